// Key containers and session-key algorithms as both card profiles keep
// them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result_codes.h"

namespace cardaccess {

// One 60-byte record of file 0FFF; the count is the first byte of file 3001.
inline constexpr uint32_t kContainerCountFile = 0x3001;
inline constexpr uint32_t kContainerFile = 0x0FFF;
inline constexpr uint32_t kContainerRecordBytes = 60;

namespace key_type {
inline constexpr uint32_t kRsa1024 = 1;
inline constexpr uint32_t kRsa2048 = 2;
inline constexpr uint32_t kSm2 = 4;
inline constexpr uint32_t kSm2Second = 8;
inline constexpr uint32_t kRsa1280 = 32;
}  // namespace key_type

struct ContainerRecord {
  std::string name;
  uint8_t keyType = 0;  // 1 RSA-1024, 2 RSA-2048, 32 RSA-1280, 4 and 8 SM2
  uint16_t certificateFid = 0;
  uint16_t privateFid = 0;
  uint16_t publicFid = 0;
};

// The records of `bytes` (count * 60 bytes): 0xE0170032 when short.
rc::Code ParseContainerRecords(std::span<const uint8_t> bytes, uint32_t count,
                               std::vector<ContainerRecord>* out);
// The first record named `name` exactly: 0xE0170013 when there is none.
rc::Code FindContainer(const std::vector<ContainerRecord>& records, const char* name, ContainerRecord* out);

// RSA modulus bits of a key type, 0 for the SM2 and unknown types.
uint32_t RsaBits(uint32_t keyType);
inline bool IsSm2(uint32_t keyType) { return keyType == key_type::kSm2 || keyType == key_type::kSm2Second; }

struct SessionAlgorithm {
  uint8_t cardCode = 0;
  uint32_t keyBytes = 0;
  uint32_t blockBytes = 0;
};
// The API's algorithm ids 1, 4, 8, 16, 32, 64: 0xE0170007 for another.
rc::Code SessionAlgorithmOf(uint32_t algorithmId, SessionAlgorithm* out);
// A wrapping container's key type as the wrap mode: 1 -> 0, 2 -> 1, 4 -> 2
// (0xE0170007 for another).
rc::Code WrapModeOf(uint8_t keyType, uint32_t* mode);
// The P2 bits that name a wrap mode (0 to 2).
uint8_t WrapBits(uint32_t mode);
// The exact length of a key wrapped in a mode (0 to 2): 0 for any.
uint32_t WrappedKeyLength(uint32_t mode);

// Adds padding 1 (80 then zeros) or 2 (n bytes of n) up to a whole block;
// padding 0 needs whole blocks (0xE0170006); another 0xE017003C.
rc::Code PadBlocks(uint32_t padding, uint32_t block, std::span<const uint8_t> in, std::vector<uint8_t>* out);
// Removes it again: a bad padding gives 0xE0170008.
rc::Code UnpadBlocks(uint32_t padding, uint32_t block, std::vector<uint8_t>* data);

}  // namespace cardaccess
