/*
 * Answers the device, certificate and picture queries by reading the carrier and filling the
 * caller's structure. Each query checks its pointers, then does its card work in a lambda that
 * SIG_WITH_DEVICE runs with a device handle, and the first failing step ends it. Only the device
 * query remembers anything: it reads the serial each time, and a serial already in the
 * process-wide cache spares the ability query.
 */
#include "device.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card.h"
#include "cert_records.h"
#include "quorseal/quorseal.h"
#include "seal_data.h"
#include "util/link_list.h"

namespace sigmora {

namespace {

// Process-wide, never cleared (also not by VOK_Finalize): one entry per
// carrier serial, oldest first.
CLinkList<DeviceInfo>& DeviceInfoCache() {
  static CLinkList<DeviceInfo> cache;
  return cache;
}

// `out->serial` is the search key and must be set beforehand; a hit overwrites the whole
// structure, a miss leaves it alone.
bool FromCache(DeviceInfo* out) {
  const CLinkList<DeviceInfo>& cache = DeviceInfoCache();
  for (int i = 0; i < cache.GetCount(); ++i) {
    const DeviceInfo entry = cache.GetAt(i);
    if (std::strncmp(entry.serial, out->serial, sizeof entry.serial) == 0) {
      *out = entry;
      return true;
    }
  }
  return false;
}

// Bytes 00 00 01 2C give 300.
uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr size_t kSealInfoFirstRead = 240;
// Counted from 0, so this is the nineteenth item.
constexpr int kSealInfoTextItem = 18;

}  // namespace

rc::Code GetDeviceInfo(const char* device, DeviceInfo* out) {
  static constexpr const char* kFn = "VOK_GetDeviceInfo";
  DeviceInfoCache();
  if (device == nullptr || out == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  std::memset(out, 0, sizeof *out);
  out->kind = 1;
  return SIG_WITH_DEVICE(kFn, device, [&](Device d) {
    std::string serial;
    if (const rc::Code r = ReadCardSerial(d, &serial); r != rc::kOk) return SIG_LOGGED(kFn, r);
    std::memcpy(out->serial, serial.data(), std::min(serial.size(), sizeof out->serial - 1));
    if (FromCache(out)) return rc::kOk;
    const rc::Code r = Quor_GetSealDeviceAbility(d, &out->abilityA, &out->abilityB, 0);
    if (r != rc::kOk) return SIG_LOGGED(kFn, r);
    // Added only after the ability was read, so a failed query is asked of the card again next
    // time.
    DeviceInfoCache().Add(*out);
    return rc::kOk;
  });
}

rc::Code GetCertInfo(const char* device, CertInfoResult* out, int choice) {
  static constexpr const char* kFn = "VOK_GetCertInfo";
  if (device == nullptr || out == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  const char* container = choice == 0 ? kSignContainer : choice == 1 ? kAuthContainer : nullptr;
  return SIG_WITH_DEVICE(kFn, device, [&](Device d) {
    std::vector<uint8_t> der(sizeof out->der);
    uint32_t length = static_cast<uint32_t>(der.size());
    if (const rc::Code r = Quor_ReadCert(d, container, der.data(), &length, 0); r != rc::kOk)
      return SIG_LOGGED(kFn, r);
    if (length == 0) return SIG_LOGGED(kFn, rc::kFileNotFound);
    return SIG_LOGGED(kFn, FillCertInfo(der.data(), std::min<size_t>(length, der.size()), choice, out));
  });
}

// Unwraps the outer length-value item, then steps through the ones inside it. A zero length byte
// or the end of the value stops the walk, so with fewer than 19 items `text` stays empty and the
// result is still kOk.
rc::Code SealInfoText(const uint8_t* item, size_t length, char (&text)[11]) {
  std::memset(text, 0, sizeof text);
  const uint8_t* value = nullptr;
  size_t valueLength = 0;
  if (const rc::Code r = ReadLv(item, length, &value, &valueLength, nullptr); r != rc::kOk) return r;
  const uint8_t* at = value;
  const uint8_t* const end = value + valueLength;
  for (int index = 0; at < end && *at != 0; ++index) {
    const uint8_t* inner = nullptr;
    size_t innerLength = 0;
    const uint8_t* next = nullptr;
    if (const rc::Code r = ReadLv(at, static_cast<size_t>(end - at), &inner, &innerLength, &next);
        r != rc::kOk)
      return r;
    if (index == kSealInfoTextItem) {
      std::memcpy(text, inner, std::min(innerLength, sizeof text - 1));
      break;
    }
    at = next;
  }
  return rc::kOk;
}

rc::Code GetPicInfo(const char* device, PicInfo* out) {
  static constexpr const char* kFn = "VOK_GetPicInfo";
  if (device == nullptr || out == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  std::memset(out, 0, sizeof *out);
  out->kind = 2;
  return SIG_WITH_DEVICE(kFn, device, [&](Device d) {
    out->pictureLength = 0xFFFF;
    if (const rc::Code r =
            Quor_GetSealPic(d, sealcarrier::kFileSealPicture, out->picture, &out->pictureLength, 0);
        r != rc::kOk)
      return SIG_LOGGED(kFn, r);
    // The seal information item: its header first, the rest when it is longer.
    std::vector<uint8_t> item(kSealInfoItemBytes);
    rc::Code r =
        Quor_ReadFile(d, sealcarrier::kFileSealData, 0, item.data(), kSealInfoFirstRead, nullptr, nullptr, 0);
    if (r != rc::kOk) return SIG_LOGGED(kFn, r);
    const uint8_t* value = nullptr;
    size_t valueLength = 0;
    size_t itemLength = 0;
    // A first byte of 0 means no seal information: the text stays empty and the picture is still
    // returned.
    if (item[0] != 0) {
      // The limit is the full item size although only 240 bytes have been read so far; just the
      // header is needed to learn the total length.
      r = ReadLv(item.data(), kSealInfoItemBytes, &value, &valueLength, nullptr);
      if (r == rc::kBadLv) r = rc::kInvalidData;  // longer than an item may be
      if (r != rc::kOk) return SIG_LOGGED(kFn, r);
      itemLength = static_cast<size_t>(value - item.data()) + valueLength;
    }
    // An item of 300 bytes in all takes a second read of 60 bytes at offset 240; one of 240 or
    // less is already complete.
    if (itemLength > kSealInfoFirstRead) {
      r = Quor_ReadFile(d, sealcarrier::kFileSealData, kSealInfoFirstRead, item.data() + kSealInfoFirstRead,
                        static_cast<uint32_t>(itemLength - kSealInfoFirstRead), nullptr, nullptr, 0);
      if (r != rc::kOk) return SIG_LOGGED(kFn, r);
    }
    if (itemLength != 0) {
      if (r = SealInfoText(item.data(), itemLength, out->text); r != rc::kOk) return SIG_LOGGED(kFn, r);
    }
    // In a PNG the width follows the 8-byte signature and the IHDR chunk's length and type, at 8 +
    // 4 + 4 = 16, with the height 4 bytes on.
    out->width = BigEndian32(out->picture + 16);
    out->height = BigEndian32(out->picture + 20);
    return rc::kOk;
  });
}

}  // namespace sigmora
