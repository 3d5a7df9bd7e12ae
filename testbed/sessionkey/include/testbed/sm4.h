// SM4 with 16-byte keys through OpenSSL, padding always off. Wrong key, IV or
// data lengths throw std::invalid_argument; an OpenSSL failure throws
// std::runtime_error.
#pragma once

#include <cstddef>

#include "testbed/bytes.h"

namespace testbed::sm4 {

inline constexpr size_t kBlock = 16;

Bytes EcbEncrypt(const Bytes& key, const Bytes& data);
Bytes EcbDecrypt(const Bytes& key, const Bytes& data);
Bytes CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
Bytes CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data);

// 80 then zeros up to a whole block; always adds at least one byte.
Bytes Pad80(const Bytes& data);
// Last block of the CBC encryption of Pad80(data) starting from iv.
Bytes CbcMac(const Bytes& key, const Bytes& iv, const Bytes& data);
// The 4-byte MAC of secured commands and of secured chip answers: the first
// 4 bytes of CbcMac with the target's 16-byte challenge as IV.
Bytes LineMac(const Bytes& key, const Bytes& challenge, const Bytes& message);

// Key diversification of the security module: for each 8-byte chunk d of div,
// K = SM4-ECB_K(d || NOT d), starting from the master; an empty div gives the
// master itself. div must be whole 8-byte chunks.
Bytes Diversify(const Bytes& master, const Bytes& div);

Bytes Random(size_t n);

}  // namespace testbed::sm4
