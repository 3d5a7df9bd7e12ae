// The crash-dump file, "<client folder>/<n>.dmp", version 1. Integers are in
// the writing machine's byte order (little-endian on x86-64).
//
//   DumpHeader (64 bytes)
//   then sections until the end of the file, each a DumpSection header
//   followed by `length` bytes:
//     kSectionRegisters  uint64 values of the crashing thread's general
//                        registers, in <sys/ucontext.h> order (x86-64: R8 ..
//                        CR2, 23 values)
//     kSectionBacktrace  uint64 return addresses, innermost first
//     kSectionMaps       the text of /proc/self/maps (the module list), cut at
//                        kMaxMapsBytes
// Readers skip section types they do not know. Raw stack and heap bytes are
// never written: PINs and keys live there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crashdump {

inline constexpr char kMagic[8] = {'Z', 'U', 'N', 'D', 'U', 'M', 'P', '\0'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kSectionRegisters = 1;
inline constexpr uint32_t kSectionBacktrace = 2;
inline constexpr uint32_t kSectionMaps = 3;
inline constexpr size_t kMaxMapsBytes = 4u << 20;
inline constexpr int kMaxFrames = 64;

#pragma pack(push, 1)
struct DumpHeader {
  char magic[8];
  uint32_t version;
  uint32_t headerSize;  // sizeof(DumpHeader); sections start here
  int32_t pid;
  int32_t tid;
  int32_t signo;
  int32_t code;           // si_code
  uint64_t faultAddress;  // si_addr
  int64_t timeSec;        // CLOCK_REALTIME at the crash
  int64_t timeNsec;
  uint8_t reserved[8];
};
struct DumpSection {
  uint32_t type;
  uint32_t length;
};
#pragma pack(pop)

static_assert(sizeof(DumpHeader) == 64);
static_assert(offsetof(DumpHeader, pid) == 16);
static_assert(offsetof(DumpHeader, faultAddress) == 32);
static_assert(offsetof(DumpHeader, timeSec) == 40);
static_assert(sizeof(DumpSection) == 8);

}  // namespace crashdump
