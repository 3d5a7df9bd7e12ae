// Key containers: the records of file 0FFF (their count is the first byte
// of file 3001) and the key types they name.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card_seal.h"
#include "core/result_codes.h"

namespace quorseal {

namespace key_type {
inline constexpr uint32_t kRsa1024 = 1;
inline constexpr uint32_t kRsa2048 = 2;
inline constexpr uint32_t kSm2 = 4;
inline constexpr uint32_t kSm2Second = 8;
inline constexpr uint32_t kRsa1280 = 32;
}  // namespace key_type

// The card's record, byte for byte.
#pragma pack(push, 1)
struct ContainerRecord {
  char name[41];  // zero-terminated unless it fills the field
  uint8_t keyType;
  uint8_t reserved1[6];
  uint16_t certificateFid;  // little-endian, as is every file id here
  uint16_t privateKeyFid;
  uint16_t publicKeyFid;
  uint8_t reserved2[6];
};
#pragma pack(pop)
static_assert(sizeof(ContainerRecord) == 60);
static_assert(offsetof(ContainerRecord, keyType) == 41);
static_assert(offsetof(ContainerRecord, certificateFid) == 48);
static_assert(offsetof(ContainerRecord, privateKeyFid) == 50);
static_assert(offsetof(ContainerRecord, publicKeyFid) == 52);
static_assert(offsetof(ContainerRecord, reserved2) == 54);
// The file ids are read in place.
static_assert(std::endian::native == std::endian::little);

// Every record, in file order (none when the count is 0).
rc::Code ReadContainerRecords(CCardSeal& card, std::vector<ContainerRecord>* records);
// The first record named exactly `name`, else 0xE0170013.
rc::Code ReadContainerRecord(CCardSeal& card, const char* name, ContainerRecord* record);

inline uint32_t KeyFid(const ContainerRecord& r, bool privateKey) {
  return privateKey ? r.privateKeyFid : r.publicKeyFid;
}

// Modulus bits of the RSA key types; 0 for the others.
uint32_t RsaBits(uint32_t keyType);
inline bool IsSm2(uint32_t keyType) { return keyType == key_type::kSm2 || keyType == key_type::kSm2Second; }

}  // namespace quorseal
