// The crash-dump reader (what dumpinfo prints). The input is read as a dump
// and, behind a valid header, as a dump's sections; what parses is written
// again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "crashdump/dump_reader.h"
#include "fuzz_support.h"

namespace {

using fuzzing::Require;

void AppendSection(std::vector<uint8_t>& out, uint32_t type, const void* data, size_t length) {
  const crashdump::DumpSection s{type, static_cast<uint32_t>(length)};
  const auto* head = reinterpret_cast<const uint8_t*>(&s);
  out.insert(out.end(), head, head + sizeof s);
  const auto* p = static_cast<const uint8_t*>(data);
  if (length != 0) out.insert(out.end(), p, p + length);
}

std::vector<uint8_t> Write(const crashdump::DumpInfo& info) {
  crashdump::DumpHeader h = info.header;
  h.headerSize = sizeof h;
  const auto* head = reinterpret_cast<const uint8_t*>(&h);
  std::vector<uint8_t> out(head, head + sizeof h);
  AppendSection(out, crashdump::kSectionRegisters, info.registers.data(), info.registers.size() * 8);
  AppendSection(out, crashdump::kSectionBacktrace, info.backtrace.data(), info.backtrace.size() * 8);
  AppendSection(out, crashdump::kSectionMaps, info.maps.data(), info.maps.size());
  return out;
}

void Check(std::span<const uint8_t> bytes) {
  std::optional<crashdump::DumpInfo> info = crashdump::ParseDump(bytes);
  if (!info) return;
  (void)crashdump::DescribeDump(*info);
  std::optional<crashdump::DumpInfo> again = crashdump::ParseDump(Write(*info));
  Require(again.has_value());
  Require(again->registers == info->registers && again->backtrace == info->backtrace &&
          again->maps == info->maps);
  // The header as read, but for the size of its padding.
  crashdump::DumpHeader h = info->header;
  h.headerSize = sizeof h;
  Require(std::memcmp(&again->header, &h, sizeof h) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  Check(in);
  crashdump::DumpHeader h{};
  std::memcpy(h.magic, crashdump::kMagic, sizeof h.magic);
  h.version = crashdump::kVersion;
  h.headerSize = sizeof h;
  if (size >= 8) std::memcpy(&h.signo, data, 8);
  std::vector<uint8_t> dump(reinterpret_cast<const uint8_t*>(&h),
                            reinterpret_cast<const uint8_t*>(&h) + sizeof h);
  dump.insert(dump.end(), in.begin(), in.end());
  Check(dump);
  return 0;
}
