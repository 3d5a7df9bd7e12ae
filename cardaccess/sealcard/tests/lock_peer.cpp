// A second process on the same reader: opens the device, reports it, waits
// for a line on stdin, then waits in Quor_Lock and reports when the
// transaction is its own.
//   quorseal_lock_peer READER
// Prints "opened <code>" and "locked <code>", each on its own line.
#include <cstdio>

#include "quorseal/quorseal.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  uint32_t r = Quor_Initialize(0);
  void* device = nullptr;
  if (r == 0) r = Quor_OpenDevice(argv[1], &device, 0);
  std::printf("opened %08X\n", r);
  std::fflush(stdout);
  if (r != 0) return 1;
  char go[8];
  if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
  r = Quor_Lock(device, 0);
  std::printf("locked %08X\n", r);
  std::fflush(stdout);
  Quor_Unlock(device, 0);
  Quor_CloseDevice(device, 0);
  Quor_Finalize(0);
  return r == 0 ? 0 : 1;
}
