// The provider's objects as the router holds them. Algorithm and key objects
// are the provider's; hash objects live in the caller's memory. A handle is
// accepted only with its tag and its kind's size, since hash and key objects
// share a tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ternoc/ternoc.h"

namespace ternoc {

inline constexpr size_t kNameChars = 256;

// The OID list kept in an algorithm object: count and entry length; the
// entry's bytes are the one OID text.
struct OidListField {
  uint32_t count;
  uint32_t length;
};

struct Sm3AlgorithmObject {
  CngObjectHeader header;
  uint32_t digestLength;
  uint32_t hashObjectLength;
  char16_t name[kNameChars];
  uint32_t blockLength;
  OidListField oids;
};
static_assert(sizeof(Sm3AlgorithmObject) == 540);
static_assert(offsetof(Sm3AlgorithmObject, name) == 16);
static_assert(offsetof(Sm3AlgorithmObject, blockLength) == 528);
static_assert(offsetof(Sm3AlgorithmObject, oids) == 532);

struct Sm2AlgorithmObject {
  CngObjectHeader header;
  uint32_t keyObjectLength;
  uint32_t keyBytes;
  uint32_t keyLength;
  uint32_t keyStrength;
  char16_t name[kNameChars];
  OidListField oids;
};
static_assert(sizeof(Sm2AlgorithmObject) == 544);

// The accumulated message; the hash object owns it.
struct HashMessage {
  std::vector<uint8_t> bytes;
};

struct HashObject {
  CngObjectHeader header;
  uint32_t digestLength;
  uint32_t state;
  HashMessage* message;  // null: nothing hashed yet
};
static_assert(sizeof(HashObject) == TERNOC_HASH_OBJECT_LENGTH);
inline constexpr uint32_t kHashReady = 1;

// Both halves of a key; either may be empty.
struct KeyMaterial {
  std::vector<uint8_t> publicKey;   // X||Y
  std::vector<uint8_t> privateKey;  // d
  ~KeyMaterial();
};

struct KeyObject {
  CngObjectHeader header;
  uint32_t keyBytes;
  uint32_t keyLength;  // bits
  uint32_t keyStrength;
  uint32_t reserved;
  KeyMaterial* material;
  uint32_t publicLength;
  uint32_t privateLength;
};
static_assert(sizeof(KeyObject) == 40);

inline constexpr uint32_t kSm2KeyBits = 256;
inline constexpr uint32_t kSm2PublicBytes = 64;
inline constexpr uint32_t kSm2PrivateBytes = 32;

// Object kinds by handle; null when the handle is not of that kind.
Sm3AlgorithmObject* AsSm3Algorithm(void* handle);
Sm2AlgorithmObject* AsSm2Algorithm(void* handle);
HashObject* AsHash(void* handle);
KeyObject* AsKey(void* handle);

// Fresh algorithm objects from their templates.
Sm3AlgorithmObject* NewSm3Algorithm();
Sm2AlgorithmObject* NewSm2Algorithm();
// Wipes and frees either kind of algorithm object; false for anything else.
bool CloseAlgorithm(void* handle);

KeyObject* NewKey(uint32_t bits);
// Wipes a hash object (its message freed) or a key object (freed with its
// keys); false for anything else.
bool DestroyObject(void* handle);

// The algorithm name an object carries, up to its terminator.
std::u16string_view NameOf(const char16_t (&name)[kNameChars]);
bool SameText(CngStr text, std::u16string_view expected);

}  // namespace ternoc
