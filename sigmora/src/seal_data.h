// LV items (a length in BER form, no tag, then the value) and the seal data
// record decoded from a personalisation answer. Every length is checked
// against the input and against the field it fills.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result_codes.h"

namespace sigmora {

// The record a personalisation answer fills (zeroed before use).
struct SealDataRecord {
  uint8_t signCertificate[1500];
  uint32_t signCertificateLength;
  uint8_t authCertificate[1500];
  uint32_t authCertificateLength;
  uint8_t sealBlock[102400];
  uint32_t sealBlockLength;
  uint8_t sealTail[36];
  uint32_t sealTailLength;
  uint8_t fileContent[1024];
  uint32_t fileContentLength;
};

// The item at data[0..available): its value and the byte after it (both may
// be null). 0x80 reads as length 0; 0x81..0x84 take 1 to 4 length bytes. A
// header or value past `available`, or more than 4 length bytes, gives
// 0xE0170057; null data 0xE0170005.
rc::Code ReadLv(const uint8_t* data, size_t available, const uint8_t** value, size_t* length,
                const uint8_t** next);

// One item in the shortest form into out[0..capacity): 0xE0170005 for a null
// pointer, 0xE017003B (with *outLength the size needed) when it does not fit.
rc::Code BuildLv(uint8_t* out, size_t capacity, size_t* outLength, const uint8_t* value, size_t length);

// Total length (header included) of a DER item with a long-form length of 1
// to 4 bytes, all within `available`; 0 for any other item.
size_t DerTotalLength(const uint8_t* item, size_t available);

// One outer item holding the signature certificate, the authentication
// certificate, the seal block and the seal tail. Headers other than one
// byte below 0x80 or 0x81..0x83 give 0xE0170032, an item past the input
// 0xE0170057, an item longer than its field 0xE0170032; null data or record
// or no data 0xE0170005. Bytes after the fourth item are not looked at;
// fileContent is left alone for the caller. A refused input leaves the four
// items cleared.
rc::Code ParseSealData(const uint8_t* data, size_t length, SealDataRecord* out);

}  // namespace sigmora
