/*
 * Replaces a carrier's PIN without the old one, and resets a carrier by clearing its seal files,
 * using the security module alongside the card. Both entry points run their steps inside
 * WithBothDevices, which prepares the two devices and the context that the QuorSeal callbacks
 * receive. A reset stops at its first failing step and undoes nothing, so a carrier may be left
 * with the reset PIN set and only some files cleared.
 */
#include "pin_maintenance.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card.h"
#include "psam_callbacks.h"
#include "quorseal/quorseal.h"
#include "settings.h"
#include "trialg/tri_alg.h"

namespace sigmora {

namespace {

constexpr uint32_t kChallengeBytes = 16;
constexpr uint32_t kSealDataBytes = 65535;

// Both devices opened without a card transaction, the module's seal
// application selected, the carrier's security state cleared and its serial
// read; then `steps` with the reload context. Both are closed on every way.
template <class F>
rc::Code WithBothDevices(const char* function, const char* psamDevice, const char* cardDevice, F&& steps) {
  return SIG_WITH_OPEN_DEVICE(function, psamDevice, [&](Device psam) {
    // Done before the card is opened, so a module that fails here leaves the card untouched.
    if (const rc::Code r = SelectSealApplication(psam); r != rc::kOk) return SIG_LOGGED(function, r);
    return SIG_WITH_OPEN_DEVICE(function, cardDevice, [&](Device card) {
      if (const rc::Code r = Quor_ClearSecureState(card, 0); r != rc::kOk) return SIG_LOGGED(function, r);
      // Lives only while the steps run; the callbacks get its address, so nothing may keep that
      // pointer afterwards.
      PinReloadContext context;
      context.psam = psam;
      context.card = card;
      if (const rc::Code r =
              Quor_ReadFile(card, sealcarrier::kFileSerial, 1, context.cardSerial, 8, nullptr, nullptr, 0);
          r != rc::kOk)
        return SIG_LOGGED(function, r);
      return steps(card, context);
    });
  });
}

rc::Code Reload(Device card, PinReloadContext& context, const std::string& pin) {
  uint32_t tries = 0;
  return Quor_ReloadPIN(card, kChallengeBytes, ReloadAuthCallback, ReloadMacCallback, pin.c_str(), &tries,
                        &context, 0);
}

}  // namespace

rc::Code ReloadPin(const char* psamDevice, const char* cardDevice, const char* newPin) {
  static constexpr const char* kFn = "VOK_ReloadPIN";
  if (psamDevice == nullptr || cardDevice == nullptr || newPin == nullptr)
    return SIG_LOGGED(kFn, rc::kInvalidParam);
  return WithBothDevices(kFn, psamDevice, cardDevice, [&](Device card, PinReloadContext& context) {
    return SIG_LOGGED(kFn, Reload(card, context, newPin));
  });
}

rc::Code ResetUserKey(const char* psamDevice, const char* cardDevice) {
  static constexpr const char* kFn = "VOK_ResetUserKey";
  if (psamDevice == nullptr || cardDevice == nullptr) return SIG_LOGGED(kFn, rc::kInvalidParam);
  std::string resetPin;
  // Fetched before either device is opened, so a failure here changes nothing on the carrier.
  if (const rc::Code r = ResetPin(&resetPin); r != rc::kOk) return SIG_LOGGED(kFn, r);
  return WithBothDevices(kFn, psamDevice, cardDevice, [&](Device card, PinReloadContext& context) {
    // Sets the PIN to a known value first, which is what lets the verification below succeed
    // without the holder's PIN.
    if (const rc::Code r = Reload(card, context, resetPin); r != rc::kOk) return SIG_LOGGED(kFn, r);
    uint32_t tries = 0;
    if (const rc::Code r = Quor_VerifyPIN(card, resetPin.c_str(), &tries, 0); r != rc::kOk)
      return SIG_LOGGED(kFn, r);
    for (uint32_t file : {sealcarrier::kFileDigest1, sealcarrier::kFileDigest2})
      if (const rc::Code r = Quor_ClearAppFile(card, file, 0); r != rc::kOk) return SIG_LOGGED(kFn, r);
    // The module's context is used again here, after the PIN check and before the picture file is
    // cleared.
    if (const rc::Code r =
            Quor_ExternalAuth(card, 4, kChallengeBytes, ResetCryptogramCallback, &tries, &context, 0);
        r != rc::kOk)
      return SIG_LOGGED(kFn, r);
    if (const rc::Code r = Quor_ClearAppFile(card, sealcarrier::kFileSealPicture, 0); r != rc::kOk)
      return SIG_LOGGED(kFn, r);
    // A clear that left the picture in place: the seal data is overwritten.
    uint8_t head[240];
    if (const rc::Code r =
            Quor_ReadFile(card, sealcarrier::kFileSealPicture, 0, head, sizeof head, nullptr, nullptr, 0);
        r != rc::kOk)
      return SIG_LOGGED(kFn, r);
    // Only the first 240 bytes are examined; a single non-zero byte among them triggers the
    // overwrite.
    if (std::any_of(std::begin(head), std::end(head), [](uint8_t b) { return b != 0; })) {
      const std::vector<uint8_t> zeros(kSealDataBytes, 0);
      uint8_t digest[32];
      unsigned digestLength = sizeof digest;
      // Quor_SealWrite takes a digest along with the data, so the SM3 value is computed over the
      // same 65535 zero bytes that are written.
      if (const rc::Code r =
              CTriAlg::HashCalc(CTriAlg::kHashSm3, zeros.data(), kSealDataBytes, digest, &digestLength);
          r != rc::kOk)
        return SIG_LOGGED(kFn, r);
      if (const rc::Code r = Quor_SealWrite(card, zeros.data(), kSealDataBytes, digest, sizeof digest, 0);
          r != rc::kOk)
        return SIG_LOGGED(kFn, r);
    }
    // Runs whether or not the overwrite was needed, and its result is the result of the whole
    // reset.
    return SIG_LOGGED(kFn, Quor_ClearAppFile(card, sealcarrier::kFileSealData, 0));
  });
}

}  // namespace sigmora
