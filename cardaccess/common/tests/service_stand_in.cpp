// Stands in for the smart-card service starter in the tests: it leaves
// "starter-ran" in its own folder and brings the fake service up by leaving
// "service-started" there, or, when that folder holds "stay-down", ends
// without doing so; with "hang" there it does not end for a minute.
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

int main() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return 1;
  std::string folder(buf, static_cast<size_t>(n));
  folder.resize(folder.rfind('/') + 1);
  std::ofstream(folder + "starter-ran") << "1";
  if (std::ifstream(folder + "hang")) std::this_thread::sleep_for(std::chrono::minutes(1));
  if (std::ifstream(folder + "stay-down")) return 0;
  std::ofstream(folder + "service-started") << "1";
  return 0;
}
