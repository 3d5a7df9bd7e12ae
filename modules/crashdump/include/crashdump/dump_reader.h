// Reads a crash dump (dump_format.h) through a checked cursor: a file that
// is short, or whose sections overrun it, is rejected as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crashdump/dump_format.h"

namespace crashdump {

struct DumpInfo {
  DumpHeader header{};
  std::vector<uint64_t> registers;
  std::vector<uint64_t> backtrace;
  std::string maps;
};

std::optional<DumpInfo> ParseDump(std::span<const uint8_t> bytes);

// A readable report of the dump, as the dumpinfo tool prints it.
std::string DescribeDump(const DumpInfo& info);

}  // namespace crashdump
