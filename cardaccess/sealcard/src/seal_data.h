// The seal operation (80 CD) shared by the signature, the picture and the
// watermarked picture.
#pragma once

#include <cstdint>

#include "card_seal.h"
#include "core/result_codes.h"

namespace quorseal {

struct QuorDevice;

inline constexpr uint32_t kSealOpWatermark = 0;
inline constexpr uint32_t kSealOpSign = 1;
inline constexpr uint32_t kSealOpPicture = 2;

struct SealOperationRequest {
  uint32_t op = kSealOpPicture;
  uint32_t privateKeyFid = 0;  // watermark and sign
  uint32_t fileId = 0;         // watermark and picture
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  const char* name = nullptr;  // optional, at most 64 characters
};

// Checks the request, builds its TLV list and sends it.
rc::Code RunSealOperation(QuorDevice& device, const SealOperationRequest& request, Bytes* answer);
// Operation 1: the 64-byte signature by the caller-buffer rule.
rc::Code SignSeal(QuorDevice& device, const SealOperationRequest& request, uint8_t* signature,
                  uint32_t* signatureLength);
// Operations 0 and 2: the picture file's length, or (with room) its bytes.
// *length is the capacity in and must not be 0.
rc::Code SealPicture(QuorDevice& device, const SealOperationRequest& request, uint8_t* buffer,
                     uint32_t* length);

}  // namespace quorseal
