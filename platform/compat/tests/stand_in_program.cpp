// A small program for the process-start tests:
//   stand_in exit N          ends with status N
//   stand_in sleep           waits until it is killed
//   stand_in args FILE A...  writes each A on its own line into FILE
//   stand_in closed FD       ends 0 when FD is not open in it, else 1
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0) {
    for (;;) pause();
  }
  if (argc >= 3 && std::strcmp(argv[1], "args") == 0) {
    std::ofstream out(argv[2]);
    for (int i = 3; i < argc; ++i) out << argv[i] << '\n';
    return out ? 0 : 3;
  }
  if (argc >= 3 && std::strcmp(argv[1], "closed") == 0) return fcntl(std::atoi(argv[2]), F_GETFD) < 0 ? 0 : 1;
  return 100;
}
