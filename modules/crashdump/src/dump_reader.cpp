/*
 * Turns the raw bytes of a dump into a DumpInfo and prints one as a text report. ParseDump moves a
 * Cursor once through the input: the fixed header, any extra header bytes, then section after
 * section until the bytes run out. Every read is bounds-checked by the Cursor, and one failed read
 * discards the whole result. DescribeDump works on the filled DumpInfo alone and leaves out the
 * heading of an empty part.
 */
#include "crashdump/dump_reader.h"

#include <signal.h>
#include <string.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace crashdump {
namespace {

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : bytes_(b) {}
  bool Take(size_t n, const uint8_t** out) {
    // pos_ never passes the size, so this subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (n > bytes_.size() - pos_) return false;
    *out = bytes_.data() + pos_;
    pos_ += n;
    return true;
  }
  template <class T>
  bool Read(T* out) {
    const uint8_t* p = nullptr;
    if (!Take(sizeof(T), &p)) return false;
    // Copied rather than cast, because a section of odd length leaves what follows it unaligned.
    std::memcpy(out, p, sizeof(T));
    return true;
  }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

std::vector<uint64_t> Words(const uint8_t* p, size_t n) {
  // Bytes after the last whole word are dropped: 20 bytes give 2 words.
  std::vector<uint64_t> out(n / sizeof(uint64_t));
  if (!out.empty()) std::memcpy(out.data(), p, out.size() * sizeof(uint64_t));
  return out;
}

const char* kRegisterNames[] = {"r8",  "r9",  "r10",    "r11", "r12",    "r13",     "r14", "r15",
                                "rdi", "rsi", "rbp",    "rbx", "rdx",    "rax",     "rcx", "rsp",
                                "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};

}  // namespace

std::optional<DumpInfo> ParseDump(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  DumpInfo info;
  if (!c.Read(&info.header)) return std::nullopt;
  const DumpHeader& h = info.header;
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion ||
      h.headerSize < sizeof(DumpHeader))
    return std::nullopt;
  const uint8_t* skip = nullptr;
  // The check above rules out a size below 64, so this cannot wrap; a header size of 72 skips 8
  // bytes.
  if (!c.Take(h.headerSize - sizeof(DumpHeader), &skip)) return std::nullopt;
  while (!c.AtEnd()) {
    DumpSection s{};
    const uint8_t* data = nullptr;
    if (!c.Read(&s) || !c.Take(s.length, &data)) return std::nullopt;
    if (s.type == kSectionRegisters) {
      info.registers = Words(data, s.length);
    } else if (s.type == kSectionBacktrace) {
      info.backtrace = Words(data, s.length);
    } else if (s.type == kSectionMaps) {
      info.maps.assign(reinterpret_cast<const char*>(data), s.length);
    }
  }
  return info;
}

std::string DescribeDump(const DumpInfo& info) {
  const DumpHeader& h = info.header;
  std::string out;
  char line[256];
  // Null for a number that is no known signal, hence the "?" below.
  const char* name = sigabbrev_np(h.signo);
  std::snprintf(line, sizeof line, "dump version %u\npid %d thread %d\nsignal %d (SIG%s) code %d\n",
                h.version, h.pid, h.tid, h.signo, name != nullptr ? name : "?", h.code);
  out += line;
  std::snprintf(line, sizeof line, "fault address 0x%016" PRIx64 "\ntime %" PRId64 ".%09" PRId64 "\n",
                h.faultAddress, h.timeSec, h.timeNsec);
  out += line;
  if (!info.registers.empty()) out += "registers:\n";
  for (size_t i = 0; i < info.registers.size(); ++i) {
    const char* reg = i < std::size(kRegisterNames) ? kRegisterNames[i] : "?";
    std::snprintf(line, sizeof line, "  %-7s 0x%016" PRIx64 "\n", reg, info.registers[i]);
    out += line;
  }
  if (!info.backtrace.empty()) out += "backtrace:\n";
  for (size_t i = 0; i < info.backtrace.size(); ++i) {
    std::snprintf(line, sizeof line, "  #%-2zu 0x%016" PRIx64 "\n", i, info.backtrace[i]);
    out += line;
  }
  if (!info.maps.empty()) out += "maps:\n" + info.maps;
  return out;
}

}  // namespace crashdump
