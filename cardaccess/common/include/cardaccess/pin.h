// PIN blocks and the PIN status mapping, parameterised by card profile.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result_codes.h"

namespace cardaccess {

// PIN text of 4 to 16 characters as packed BCD, an odd count ending in F.
// digitsOnly: only 0-9, checked before the length (else 0xE0170005);
// otherwise hexadecimal digits (else 0xE0170028), the length checked first.
// A bad length: 0xE017001D. A null PIN: 0xE0170005.
rc::Code EncodePinBlock(const char* pin, bool digitsOnly, std::vector<uint8_t>* block);

enum class PinCommand { kVerify, kChange, kReload };

struct PinProfile {
  // The PIN pads' system results 2, 31 and 995 mean a cancelled entry.
  bool systemCancelResults = false;
};

// 63Cx: tries = x, 0xE0170044 (VERIFY with x = 0: 0xE0170043); 6983: tries
// 0, 0xE0170043; 6D00 and 8005: 0xE0170020; 8025: 0xE0170046; 8026:
// 0xE017001D. Other results pass unchanged.
rc::Code MapPinStatus(rc::Code result, PinCommand command, uint32_t* triesLeft, const PinProfile& profile);

}  // namespace cardaccess
