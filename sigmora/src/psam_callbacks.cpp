/*
 * Lets the security module answer a carrier's challenge during a PIN reload or a carrier reset.
 * The callbacks recover a PinReloadContext from the untyped context pointer and work on its module
 * handle and carrier serial. The reset callback returns the module's encryption directly, while
 * the two reload callbacks first turn the challenge into a temporary key K and do their SM4 work
 * with it in software. Their bodies run inside guard::Run, which supplies the value handed back to
 * the calling library.
 */
#include "psam_callbacks.h"

#include <cstring>

#include "core/export_guard.h"
#include "trialg/tri_alg.h"

namespace sigmora {

namespace {

constexpr uint32_t kBlock = 16;

// The two calls belong together: the encrypt call names no key, so it depends on the one the
// delivery call has just set on the same device. On entry outLength holds the room in out,
// afterwards the bytes written.
rc::Code ModuleEncrypt(Device psam, uint32_t keyId, const uint8_t serial[8], const uint8_t* in,
                       uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  if (const rc::Code r = Quor_DeliveryKey(psam, sealcarrier::kKeyUsage, keyId, serial, 8, 0); r != rc::kOk)
    return r;
  return Quor_CipherDataEncrypt(psam, nullptr, 0, nullptr, 0, 0, in, inLength, out, outLength, 0);
}

// K of the reload scheme: the challenge (one block) as the module encrypts it.
rc::Code ReloadKey(const PinReloadContext& c, const uint8_t* challenge, uint32_t challengeLength,
                   uint8_t (&k)[16]) {
  // ReloadMacCallback relies on this check too, since it later copies 16 bytes of the challenge as
  // its IV.
  if (challenge == nullptr || challengeLength != kBlock) return rc::kBadLength;
  uint32_t n = sizeof k;
  const rc::Code r =
      ModuleEncrypt(c.psam, sealcarrier::kModuleKeyReload, c.cardSerial, challenge, challengeLength, k, &n);
  if (r != rc::kOk) return r;
  // A shorter result would leave part of k unset, and the callers use all 16 bytes.
  return n == kBlock ? rc::kOk : rc::kInvalidData;
}

}  // namespace

uint32_t QUOR_CALL ResetCryptogramCallback(const uint8_t* challenge, uint32_t challengeLength, uint8_t* out,
                                           uint32_t* outLength, void* context, uint32_t) {
  return guard::Run([&] {
    const auto& c = *static_cast<const PinReloadContext*>(context);
    return ModuleEncrypt(c.psam, sealcarrier::kModuleKeyCarrier4, c.cardSerial, challenge, challengeLength,
                         out, outLength);
  });
}

uint32_t QUOR_CALL ReloadAuthCallback(const uint8_t* challenge, uint32_t challengeLength,
                                      const uint8_t* plain, uint32_t plainLength, uint8_t* out,
                                      uint32_t* outLength, void* context, uint32_t) {
  return guard::Run([&] {
    const auto& c = *static_cast<const PinReloadContext*>(context);
    uint8_t k[16];
    rc::Code r = ReloadKey(c, challenge, challengeLength, k);
    if (r == rc::kOk) {
      // ECB needs no IV, hence the null and 0; kPad80 pads plain here, so the output can be longer
      // than plainLength.
      r = CTriAlg::SymmetricKeyCalc(1, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPad80, k, sizeof k,
                                    nullptr, 0, plain, plainLength, out, outLength);
    }
    // The calculation's code is kept in r instead of returned at once, so that K is wiped on
    // failure as well.
    std::memset(k, 0, sizeof k);
    return r;
  });
}

uint32_t QUOR_CALL ReloadMacCallback(const uint8_t* challenge, uint32_t challengeLength,
                                     const uint8_t* command, uint32_t commandLength, uint8_t* mac,
                                     void* context, uint32_t) {
  return guard::Run([&] {
    const auto& c = *static_cast<const PinReloadContext*>(context);
    uint8_t k[16];
    rc::Code r = ReloadKey(c, challenge, challengeLength, k);
    if (r == rc::kOk) {
      uint8_t iv[16];
      std::memcpy(iv, challenge, sizeof iv);
      // The callback has no length output, so the size is fixed here and mac needs room for 4
      // bytes.
      unsigned macLength = 4;
      r = CTriAlg::MacCalc(CTriAlg::kMacSm4, k, sizeof k, iv, sizeof iv, command, commandLength, mac,
                           &macLength);
    }
    std::memset(k, 0, sizeof k);
    return r;
  });
}

}  // namespace sigmora
