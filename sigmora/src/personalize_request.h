// The parts of a personalisation that need no device or server: the
// caller's record read within its slots, the carrier-status machine, the
// seal-field text and the host-side picture encryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "sigmora/sigmora.h"

namespace sigmora {

inline constexpr size_t kRequestPictureBytes = sizeof(PersonalizeRequest::picture);  // 2,097,152
inline constexpr size_t kRequestPngBytes = sizeof(PersonalizeRequest::png);          // 65,536
inline constexpr unsigned kPngLimit = 0xFFFF;
inline constexpr size_t kCompressedPictureBytes = 512000;
inline constexpr size_t kPngCipherBytes = 65535;

// A text slot of the record, read up to its terminator or its width.
template <size_t N>
std::string Slot(const char (&slot)[N]) {
  return std::string(slot, strnlen(slot, N));
}

// The seal type code read as a number is 50.
bool IsType50(const PersonalizeRequest& request);
// The compression mark is exactly "1": the picture is converted here.
bool ConvertsPicture(const PersonalizeRequest& request);

// Lengths the caller gives: a picture above its slot, or (when not converted
// here) a PNG above its slot, gives 0xE0170006.
rc::Code CheckRequestLengths(const PersonalizeRequest& request);

// What the flow does for a carrier state.
enum class CarrierMode {
  kApprove = 0,  // approval, then as kApply
  kApply = 1,    // application, writing, registration, confirmation
  kWrite = 2,    // the seal data of the status answer: writing onwards
  kStop = 3,     // the carrier cannot be personalised
  kConfirm = 4,  // confirmation only
};

struct CarrierChoice {
  CarrierMode mode = CarrierMode::kStop;
  const char* stateText = nullptr;  // UTF-8, the state's own text
};

// `carrier_status` of the status answer; a text that is not a whole number,
// or a state outside -4..5, gives 0xE0170032.
rc::Code ChooseCarrierMode(const std::string& carrierStatus, bool type50, CarrierChoice* out);

// The 36 seal fields as one compact JSON object, values as the caller's
// bytes.
std::string SealFieldText(const PersonalizeRequest& request);

// SM4-ECB under `key` of `data` with 0x80 padding, refused (0xE017003B) when
// the ciphertext would pass `capacity`.
rc::Code EncryptUnderPictureKey(const uint8_t (&key)[16], const uint8_t* data, size_t length, size_t capacity,
                                std::vector<uint8_t>* out);

// A zlib stream of the picture within 512,000 bytes; any failure 0xE0170056.
rc::Code CompressPicture(const uint8_t* picture, size_t length, std::vector<uint8_t>* out);

// For log lines: every character but the last four replaced by '*'.
std::string MaskIdentity(const std::string& identity);

}  // namespace sigmora
