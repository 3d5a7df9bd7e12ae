// PIN reload and carrier reset, through the security module on a second
// reader.
#pragma once

#include "frame.h"

namespace sigmora {

rc::Code ReloadPin(const char* psamDevice, const char* cardDevice, const char* newPin);
rc::Code ResetUserKey(const char* psamDevice, const char* cardDevice);

}  // namespace sigmora
