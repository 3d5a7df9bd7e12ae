/*
 * Chooses the log file and appends a block of records to it, reporting failure only through an
 * empty path or false.
 */
#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "compat/client_folder.h"

namespace trilog {

std::string LogFilePath() {
  if (const char* file = std::getenv("TRILOG_FILE"); file != nullptr && file[0] != '\0') return file;
  std::string folder = compat::ClientFolder();
  if (folder.empty()) return {};
  folder += "log";
  if (!compat::MakePrivateFolder(folder)) return {};
  // The date is taken at each call, so a block written after midnight goes into the new day's
  // file.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return {};
  char name[32];
  if (std::strftime(name, sizeof name, "/trilog-%Y%m%d.log", &local) == 0) return {};
  return folder + name;
}

bool AppendToFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // A write may take only part of the data; the loop continues with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) ok = false;
  return ok;
}

}  // namespace trilog
