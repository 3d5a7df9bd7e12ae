// Encryption with the carrier's fixed key, the key containers' private- and
// public-key operations, and the extension files.
#pragma once

#include <cstdint>

#include "frame.h"

namespace sigmora {

// With a null `key` the card's key does the work; otherwise `key` must have 16 bytes. `outLength`
// must not be null.
rc::Code EncryptData(const char* device, const uint8_t* key, int keyLength, const uint8_t* in, int inLength,
                     uint8_t* out, unsigned* outLength);
rc::Code DecryptData(const char* device, const uint8_t* key, int keyLength, const uint8_t* in, int inLength,
                     uint8_t* out, unsigned* outLength);
// `kind` is 0 or 1; `keyChoice` is 0 for authentication, 1 for signature.
rc::Code PrivateKeyCalc(const char* device, int kind, const uint8_t* in, int inLength, uint8_t* out,
                        unsigned* outLength, int keyChoice);
// For `kind` 0, put the 32-byte digest in `out`, 32 in `*outLength` and the 64-byte signature in
// `in`.
rc::Code PublicKeyCalc(const char* device, int kind, const uint8_t* in, int inLength, uint8_t* out,
                       unsigned* outLength, int keyChoice);
// `choice` is 1 or 2, for the write too.
rc::Code ReadExtFile(const char* device, int choice, unsigned offset, uint8_t* buffer, unsigned length);
rc::Code WriteExtFile(const char* device, int choice, unsigned offset, const uint8_t* data, unsigned length);

}  // namespace sigmora
