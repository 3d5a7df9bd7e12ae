// Authentication, card random numbers, session keys, digests and the
// security-module ciphers: each export checks its own arguments before it
// selects the application or sends anything.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/out_buffer.h"
#include "library.h"
#include "quor_codes.h"

namespace quorseal {

namespace {

constexpr uint32_t kChallengeBlock = 16;
constexpr uint32_t kAuthBlock = 16;

}  // namespace

rc::Code Library::InternalAuth(void* handle, uint32_t keyId, const uint8_t* data, uint32_t length,
                               uint8_t* out, uint32_t* outLength, uint32_t flags) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (data == nullptr) return rc::kInvalidParam;
    if (length != kAuthBlock) return rc::kBadLength;
    if (outLength == nullptr) return rc::kInvalidParam;
    if (keyId > 0xFF) return rc::kInvalidParam;
    bool write = false;
    rc::Code r = outbuf::Reserve(kAuthBlock, out, outLength, &write);
    if (!write) return r;
    if (flags != 1) {
      r = SelectSealApp(d, false);
      if (r != rc::kOk) return r;
    }
    // The answer is key material for the caller's session key.
    uint8_t answer[kAuthBlock] = {};
    r = d.card.InternalAuthenticate(keyId, data, length, answer);
    if (r == rc::kOk) std::memcpy(out, answer, kAuthBlock);
    OPENSSL_cleanse(answer, sizeof answer);
    return r;
  });
}

rc::Code Library::GenRandom(void* handle, uint8_t* out, uint32_t length, uint32_t flags) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (out == nullptr) return rc::kInvalidParam;
    if (length == 0) return rc::kBadLength;
    // Cards that answer GET CHALLENGE outside the application still serve.
    if (flags != 1) (void)SelectSealApp(d, false);
    uint8_t block[kChallengeBlock] = {};
    rc::Code r = rc::kOk;
    for (uint32_t done = 0; done < length && r == rc::kOk; done += kChallengeBlock) {
      r = d.card.GetChallenge(kChallengeBlock, block);
      if (r == rc::kOk) std::memcpy(out + done, block, std::min(kChallengeBlock, length - done));
    }
    OPENSSL_cleanse(block, sizeof block);
    return r;
  });
}

}  // namespace quorseal
