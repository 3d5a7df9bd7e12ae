// A program's 32-bit result and its process exit status. The status holds
// only 8 bits here, so the programs also print the whole result as one line
// "0xXXXXXXXX" on standard output; the status is the result's low byte (1
// when that byte is 0 and the result is not), so 0 still means success.
#pragma once

#include <cstdint>

namespace update {

int ExitStatusOf(uint32_t result);

// Prints the line and gives the exit status.
int ReportResult(uint32_t result);

}  // namespace update
