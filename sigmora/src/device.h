// Device, certificate and picture information of a carrier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"
#include "sigmora/sigmora.h"

namespace sigmora {

// Certificate containers by choice: 0 signature, 1 authentication.
inline constexpr const char* kSignContainer = "{4A7A26B1-ABA5-48ef-8B6A-24A4BA42E787}";
inline constexpr const char* kAuthContainer = "{9BBA36A4-4E5D-44e3-8833-CC4DBFEA0886}";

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
