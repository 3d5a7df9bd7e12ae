/*
 * Finds and creates the per-user folder. ClientFolder picks a base from the environment or the
 * password database and hands the path to MakePrivateFolder, which creates it through
 * MakeFolderPath and then checks the last folder's owner and mode.
 */
#include "compat/client_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace compat {

bool MakeFolderPath(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 steps over a leading slash: /a/b is made as /a, then /a/b.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST may also mean a plain file; the stat after the loop settles that.
    if (mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakePrivateFolder(const std::string& path) {
  if (!MakeFolderPath(path, 0700)) return false;
  struct stat st {};
  // lstat refuses a link in the last place, which MakeFolderPath's stat would follow.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 077) == 0 || chmod(path.c_str(), 0700) == 0;
}

std::string ClientFolder() {
  std::string base;
  // A relative value is ignored in favour of HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDir = home != nullptr ? home : "";
    if (homeDir.empty()) {
      long size = sysconf(_SC_GETPW_R_SIZE_MAX);
      std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
      struct passwd pw {};
      struct passwd* result = nullptr;
      if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
          result->pw_dir != nullptr)
        homeDir = result->pw_dir;
    }
    if (homeDir.empty()) return {};
    base = homeDir + "/.config";
  }
  std::string folder = base + "/ZunClient";
  if (!MakePrivateFolder(folder)) return {};
  return folder + "/";
}

}  // namespace compat
