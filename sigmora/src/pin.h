// PIN verification and change on a carrier.
#pragma once

#include "frame.h"

namespace sigmora {

// QuorSeal's wrong-PIN code with its tries becomes 0xE01863C0 | tries (the
// count kept to its four bits); every other code passes unchanged.
rc::Code PinResult(rc::Code quorCode, uint32_t triesLeft);

rc::Code VerifyPin(const char* device, const char* pin, int* triesLeft);
rc::Code ChangePin(const char* device, const char* oldPin, const char* newPin, int* triesLeft);

}  // namespace sigmora
