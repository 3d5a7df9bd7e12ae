// Seal verification on dedicated readers: online against the verification
// server (the reader's PSAM holds the session key) and offline (the PSAM
// decrypts the seal data the personalisation wrote on the chip).
#pragma once

#include <cstdint>

#include "kwapi/kwapi.h"
#include "kwcore/dedicated_reader.h"

namespace kw {

// Largest "sealdata" cleartext the online road takes.
inline constexpr size_t kSealAnswerMax = 3000;
// The first read of the picture file.
inline constexpr uint16_t kOfflineFirstRead = 250;

// The bodies of KW_SealVerify and KW_SealLocalCheck over the linked reader
// interface and the HTTP client.
uint32_t SealAuthenticate(const char* url, SealInfo* out, SealProgressFn cb, void* userData, int flag);
uint32_t SealLocalCheck(const int* withPicture, SealInfo* out, SealProgressFn cb, void* userData);

// The same over any reader table and transport.
uint32_t SealAuthenticate(const kwcore::ReaderContext& ctx, const char* url, SealInfo* out, SealProgressFn cb,
                          void* userData, int flag);
uint32_t SealLocalCheck(const kwcore::ReaderContext& ctx, const int* withPicture, SealInfo* out,
                        SealProgressFn cb, void* userData);

}  // namespace kw
