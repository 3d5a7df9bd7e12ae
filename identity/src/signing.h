// Hash and signature requests: checks on the caller's thread, the card work
// on a worker.
#pragma once

#include <cstdint>

#include "zundll/zundll.h"

namespace zundll {

uint32_t Hash(HashParam* record, ZunHashFn callback);
uint32_t Sign(SignParam* record, ZunSignFn callback);

// The carrier's key containers, and the files of their SM2 public keys
// (2 bytes of header, X, Y).
inline constexpr const char* kFirstContainer = "{4A7A26B1-ABA5-48ef-8B6A-24A4BA42E787}";
inline constexpr const char* kSecondContainer = "{A677D82B-35F5-4094-BC41-883EC0F67D79}";
inline constexpr uint32_t kFirstPublicKeyFile = 0x1013;
inline constexpr uint32_t kSecondPublicKeyFile = 0x1213;

}  // namespace zundll
