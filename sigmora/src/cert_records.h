// The decoded carrier certificate (CertInfoResult) and the signed part of a
// signature record (SignResInfo), with the SM2 digest of that part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result_codes.h"
#include "sigmora/sigmora.h"

namespace sigmora {

// Bytes 0 to 2003 of a SignResInfo are signed.
inline constexpr size_t kSignedPartBytes = offsetof(SignResInfo, signature);

// Decodes `der` into `out` (zeroed first). The certificate's own DER length
// must lie between 1 and its 1,500-byte slot and within `length`, else
// 0xE0170032; null 0xE0170005, empty 0xE0170006; parser failures pass.
// `choice` (0 signature, 1 authentication) picks the extension slots.
rc::Code FillCertInfo(const uint8_t* der, size_t length, int choice, CertInfoResult* out);

// The signed part for `data` still to be hashed (SM3 into the digest).
rc::Code GetSignResInfo(const uint8_t* data, size_t length, const CertInfoResult& signer, const char* text,
                        SignResInfo* out);
// The same for a digest the caller computed (32 bytes).
rc::Code GetSignResInfoForDigest(const uint8_t* digest, const CertInfoResult& signer, const char* text,
                                 SignResInfo* out);

// e = SM3(Z || signed part), Z over the signer's subject common name (UTF-8)
// and public key; by the output-buffer rule (32 bytes).
rc::Code HashSignInfo(const SignResInfo& record, const CertInfoResult& signer, uint8_t* e, unsigned* eLength);

}  // namespace sigmora
