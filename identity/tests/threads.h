// The process's thread count, for tests that a worker has ended.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace zundll_test {

inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A worker ends just after its callback; waits (bounded) until the count is
// back at `baseline`.
inline void WaitForThreads(size_t baseline) {
  for (int i = 0; i < 1000 && ThreadCount() > baseline; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace zundll_test
