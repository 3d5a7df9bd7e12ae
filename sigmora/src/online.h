// The exports that talk to the servers: online seal verification and
// revocation.
#pragma once

#include "frame.h"
#include "sigmora/sigmora.h"

namespace sigmora {

// Bounds of a verification answer: the picture slot, and a PNG must carry
// its signature and header up to the height to give its size.
inline constexpr size_t kVerifyPictureBytes = sizeof(SealVerifyResult::picture);
inline constexpr size_t kPngSizeBytes = 33;

rc::Code SealVerify(const char* url, const char* device, SealVerifyResult* result, int* verified,
                    SealProgressFn progress, void* userData);

rc::Code Revoke(const char* url, const char* psamDevice, const char* cardDevice, const char* sealName,
                const char* sealCode, const char* cause, SealProgressFn progress, void* userData);

}  // namespace sigmora
