// Digest, signature and signature verification with the carrier's signature
// key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame.h"
#include "sigmora/sigmora.h"

namespace sigmora {

// The signer certificate was not issued by a configured issuer key or is
// outside its validity period.
inline constexpr rc::Code kSignerNotConfirmed = 0xE0170054;

rc::Code Digest(const uint8_t* data, int length, uint8_t* digest, unsigned* digestLength,
                const CertInfoResult* signer, const char* text);
// url given: the stamp-sign exchange, not built yet (0xE0170002 after the
// carrier signed).
rc::Code Sign(const char* url, const char* device, const uint8_t* data, int length, const char* text,
              SignResInfo* out, const Progress& progress, int mode);
rc::Code VerifySignature(const SignResInfo* record, int* verified);

// 0 when `der` is signed (SM2 with SM3, the default user id) by one of
// `issuers` and now lies within its validity period; else kSignerNotConfirmed.
rc::Code CheckSigner(const uint8_t* der, size_t length, const std::vector<std::array<uint8_t, 64>>& issuers);

}  // namespace sigmora
