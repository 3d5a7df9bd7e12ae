// Stands in for the smart-card service starter in the tests: it brings the
// fake service up by leaving "service-started" in its own folder, or, when
// that folder holds "stay-down", ends without doing so.
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <string>

int main() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return 1;
  std::string folder(buf, static_cast<size_t>(n));
  folder.resize(folder.rfind('/') + 1);
  if (std::ifstream(folder + "stay-down")) return 0;
  std::ofstream(folder + "service-started") << "1";
  return 0;
}
