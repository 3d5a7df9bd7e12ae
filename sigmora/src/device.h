// Device, certificate and picture information of a carrier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/seal_carrier.h"
#include "frame.h"
#include "sigmora/sigmora.h"

namespace sigmora {

// Certificate containers by choice: 0 signature, 1 authentication.
using sealcarrier::kAuthContainer;
using sealcarrier::kSignContainer;

// The seal information item of card file 7 is at most this long.
inline constexpr size_t kSealInfoItemBytes = 1500;

rc::Code GetDeviceInfo(const char* device, DeviceInfo* out);
rc::Code GetCertInfo(const char* device, CertInfoResult* out, int choice);
rc::Code GetPicInfo(const char* device, PicInfo* out);

// The text of item 18 of the seal information item `item` (at most 10
// characters into `text`, which holds 11). Inner items must lie inside the
// value (0xE0170057); the walk ends at the value's end or a 0 header byte.
rc::Code SealInfoText(const uint8_t* item, size_t length, char (&text)[11]);

}  // namespace sigmora
