// The security module's part in the carrier's protected commands: each
// callback first sets the module's key (usage 0x1B, the key id, diversified
// by the carrier serial), then has the module encrypt. QuorSeal calls them.
#pragma once

#include <cstdint>

#include "core/seal_carrier.h"
#include "frame.h"
#include "quorseal/quorseal.h"

namespace sigmora {

struct PinReloadContext {
  Device psam = nullptr;
  Device card = nullptr;
  uint8_t cardSerial[8] = {};
};

// The carrier reset's form: key 4 through module key 0x31 (context:
// PinReloadContext).
uint32_t QUOR_CALL ResetCryptogramCallback(const uint8_t* challenge, uint32_t challengeLength, uint8_t* out,
                                           uint32_t* outLength, void* context, uint32_t flags);
// K = the module's encryption of the challenge under the reload key; the
// output is SM4-ECB_K of the 0x80-padded block (context: PinReloadContext).
uint32_t QUOR_CALL ReloadAuthCallback(const uint8_t* challenge, uint32_t challengeLength,
                                      const uint8_t* plain, uint32_t plainLength, uint8_t* out,
                                      uint32_t* outLength, void* context, uint32_t flags);
// The 4-byte SM4 MAC of the command under K, IV the challenge.
uint32_t QUOR_CALL ReloadMacCallback(const uint8_t* challenge, uint32_t challengeLength,
                                     const uint8_t* command, uint32_t commandLength, uint8_t* mac,
                                     void* context, uint32_t flags);

}  // namespace sigmora
