// Prints a crash dump: dumpinfo FILE.dmp
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "crashdump/dump_reader.h"

int main(int argc, char** argv) {
  // Exit codes: 2 for wrong usage, 1 for a file that cannot be opened or parsed, 0 once the report
  // is printed.
  if (argc != 2) {
    std::fprintf(stderr, "usage: dumpinfo FILE.dmp\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "dumpinfo: cannot open %s\n", argv[1]);
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto info = crashdump::ParseDump(bytes);
  if (!info) {
    std::fprintf(stderr, "dumpinfo: %s is not a readable crash dump\n", argv[1]);
    return 1;
  }
  std::fputs(crashdump::DescribeDump(*info).c_str(), stdout);
  return 0;
}
