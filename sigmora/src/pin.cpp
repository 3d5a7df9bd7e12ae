/*
 * Verifies or changes a carrier's PIN, checking the arguments before the device is opened. Both
 * calls seed a local try count from the caller's value, hand it to QuorSeal, copy it back whatever
 * the result, and then fold it into the returned code through PinResult.
 */
#include "pin.h"

#include <algorithm>
#include <cstring>

#include "quorseal/quorseal.h"

namespace sigmora {

namespace {

bool PinLengthOk(const char* pin) {
  // Looking at 17 bytes is enough to tell a 16-byte PIN from a longer one.
  const size_t n = strnlen(pin, 17);
  return n >= 4 && n <= 16;
}

// QuorSeal writes the count only when the card tells it; the caller's value
// stays otherwise.
uint32_t Start(const int* triesLeft) { return triesLeft != nullptr ? static_cast<uint32_t>(*triesLeft) : 0; }

void Report(uint32_t tries, int* triesLeft) {
  if (triesLeft != nullptr) *triesLeft = static_cast<int>(tries);
}

}  // namespace

rc::Code PinResult(rc::Code quorCode, uint32_t triesLeft) {
  if (quorCode != kQuorPinWrong) return quorCode;
  // Capped, not masked: 3 tries give 0xE01863C3, and 16 give 0xE01863CF, where a mask would show
  // 0.
  return kCardPinWrong | std::min<uint32_t>(triesLeft, 0x0F);
}

rc::Code VerifyPin(const char* device, const char* pin, int* triesLeft) {
  static constexpr const char* kFn = "VOK_VerifyPIN";
  if (device == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  if (pin != nullptr && !PinLengthOk(pin)) return SIG_LOGGED(kFn, kPinLength);
  return SIG_WITH_DEVICE(kFn, device, [&](Device d) {
    uint32_t tries = Start(triesLeft);
    const rc::Code r =
        pin != nullptr ? Quor_VerifyPIN(d, pin, &tries, 0) : Quor_VerifyPIN(d, nullptr, &tries, 1);
    Report(tries, triesLeft);
    return SIG_LOGGED(kFn, PinResult(r, tries));
  });
}

rc::Code ChangePin(const char* device, const char* oldPin, const char* newPin, int* triesLeft) {
  static constexpr const char* kFn = "VOK_ChangePIN";
  if (device == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  // If either PIN is null, the other is ignored without a length check and both go down as null.
  const bool change = oldPin != nullptr && newPin != nullptr;
  if (change && (!PinLengthOk(oldPin) || !PinLengthOk(newPin))) return SIG_LOGGED(kFn, kPinLength);
  return SIG_WITH_DEVICE(kFn, device, [&](Device d) {
    uint32_t tries = Start(triesLeft);
    const rc::Code r = change ? Quor_ChangePIN(d, oldPin, newPin, &tries, 0)
                              : Quor_ChangePIN(d, nullptr, nullptr, &tries, 1);
    Report(tries, triesLeft);
    return SIG_LOGGED(kFn, PinResult(r, tries));
  });
}

}  // namespace sigmora
