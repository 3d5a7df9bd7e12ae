/*
 * Resolves the /proc/self/exe link to the running executable and cuts off the file name, leaving
 * its folder.
 */
#include "program_folder.h"

#include <filesystem>
#include <system_error>

namespace update {

std::string ProgramFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    errno = ec.value();
    return {};
  }
  return exe.parent_path().string();
}

}  // namespace update
