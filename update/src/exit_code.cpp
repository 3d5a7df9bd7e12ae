/*
 * Prints a full 32-bit result and reduces it to an exit status.
 */
#include "exit_code.h"

#include <cstdio>

namespace update {

int ExitStatusOf(uint32_t result) {
  if (result == 0) return 0;
  int low = static_cast<int>(result & 0xFF);
  // 0x1205 gives 5, 0x1200 gives 1.
  return low != 0 ? low : 1;
}

int ReportResult(uint32_t result) {
  std::printf("0x%08X\n", result);
  std::fflush(stdout);
  return ExitStatusOf(result);
}

}  // namespace update
