// PIN reload and carrier reset, through the security module on a second
// reader.
#pragma once

#include <string>

#include "frame.h"

namespace sigmora {

rc::Code ReloadPin(const char* psamDevice, const char* cardDevice, const char* newPin);
// With `expectedSerial` (upper-case hex), a carrier with another serial is
// left untouched: 0xE0170034.
rc::Code ResetUserKey(const char* psamDevice, const char* cardDevice,
                      const std::string* expectedSerial = nullptr);

}  // namespace sigmora
