// Authentication, card random numbers, session keys, digests and the
// security-module ciphers: each export checks its own arguments before it
// selects the application or sends anything.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "containers.h"
#include "core/out_buffer.h"
#include "library.h"
#include "quor_codes.h"
#include "trialg/tri_alg.h"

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
    for (uint64_t done = 0; done < length && r == rc::kOk; done += kChallengeBlock) {
      r = d.card.GetChallenge(kChallengeBlock, block);
      if (r == rc::kOk) std::memcpy(out + done, block, std::min<uint64_t>(kChallengeBlock, length - done));
    }
    OPENSSL_cleanse(block, sizeof block);
    return r;
  });
}

namespace {

// A session-key algorithm of the API: the card's code, key and block bytes.
struct Algorithm {
  uint32_t id;
  uint8_t cardCode;
  uint32_t keyBytes;
  uint32_t blockBytes;
};

constexpr Algorithm kAlgorithms[] = {
    {1, 1, 16, 16}, {4, 2, 16, 16}, {8, 4, 8, 8}, {16, 5, 16, 8}, {32, 6, 24, 8}, {64, 7, 16, 16},
};

const Algorithm* FindAlgorithm(uint32_t id) {
  for (const Algorithm& a : kAlgorithms)
    if (a.id == id) return &a;
  return nullptr;
}

// The card's fixed key.
constexpr uint32_t kFixedKeyIndex = 6;
constexpr uint32_t kFixedKeyAlgorithm = 4;

// How a container's key pair wraps a session key.
struct Wrapping {
  uint32_t kind;         // 0 RSA-1024, 1 RSA-2048, 2 SM2
  uint8_t importBits;    // P2 bits of the import
  uint32_t exactLength;  // 0: any length
};

rc::Code WrappingOf(uint32_t keyType, Wrapping* w) {
  switch (keyType) {
    case key_type::kRsa1024:
      *w = {0, 0x80, 128};
      return rc::kOk;
    case key_type::kRsa2048:
      *w = {1, 0xE0, 256};
      return rc::kOk;
    case key_type::kSm2:
      *w = {2, 0xA0, 0};
      return rc::kOk;
    default:
      return rc::kAlgorithm;
  }
}

// API padding 1 is 80 00.., 2 is n bytes of n.
int PadType(uint32_t padding) { return padding == 1 ? CTriAlg::kPad80 : CTriAlg::kPadPkcs5; }

bool ValidDiversifierLength(uint32_t n) { return n >= 8 && n <= 56 && n % 8 == 0; }

// Copies a secret out under the output rule and wipes the source.
rc::Code PutSecret(Bytes& secret, uint8_t* out, uint32_t* outLength) {
  rc::Code r = outbuf::Put(secret.data(), secret.size(), out, outLength);
  OPENSSL_cleanse(secret.data(), secret.size());
  return r;
}

}  // namespace

SessionKeyHandle* Library::OwnKey(DeviceEntry& entry, const SessionKeyHandle* key) {
  if (key == nullptr) return nullptr;
  for (const auto& k : entry.sessionKeys)
    if (k.get() == key) return k.get();
  return nullptr;
}

rc::Code Library::AddKey(DeviceEntry& entry, uint32_t keyIndex, uint32_t algorithmId,
                         SessionKeyHandle** out) {
  auto handle = std::make_unique<SessionKeyHandle>();
  handle->keyIndex = keyIndex;
  handle->algorithmId = algorithmId;
  *out = handle.get();
  entry.sessionKeys.push_back(std::move(handle));
  return rc::kOk;
}

rc::Code Library::ExternalAuth(void* handle, uint32_t keyId, uint32_t challengeLength, QuorCryptogramFn fn,
                               uint32_t* triesLeft, void* userData, uint32_t flags) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (keyId > 0xFF) return rc::kInvalidParam;
    if (challengeLength == 0) return rc::kBadLength;
    if (fn == nullptr || triesLeft == nullptr) return rc::kInvalidParam;
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    return d.card.ExternalAuthenticate(keyId, challengeLength, fn, triesLeft, userData, flags);
  });
}

rc::Code Library::ImportSessionKey(void* handle, uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                                   const char* wrapContainer, SessionKeyHandle** out) {
  return WithEntry(handle, [&](DeviceEntry& e) -> rc::Code {
    const Algorithm* alg = FindAlgorithm(algorithmId);
    if (alg == nullptr) return rc::kAlgorithm;
    if (out == nullptr || key == nullptr) return rc::kInvalidParam;
    if (wrapContainer == nullptr && keyLength != alg->keyBytes) return rc::kBadLength;
    if (wrapContainer != nullptr && (keyLength == 0 || keyLength > 0xFFFF)) return rc::kBadLength;
    QuorDevice& d = *e.device;
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    Bytes encoding;
    uint8_t wrapBits = 0;
    const std::span<const uint8_t> value(key, keyLength);
    if (wrapContainer != nullptr) {
      ContainerRecord record;
      r = ReadContainerRecord(d.card, wrapContainer, &record);
      if (r != rc::kOk) return r;
      if (record.privateKeyFid == 0) return rc::kFileNotFound;
      Wrapping w;
      r = WrappingOf(record.keyType, &w);
      if (r != rc::kOk) return r;
      if (w.exactLength != 0 && keyLength != w.exactLength) return rc::kBadLength;
      wrapBits = w.importBits;
      AppendFid(encoding, 0xC2, record.privateKeyFid);
      r = w.kind == 2 ? AppendItem82(encoding, 0xC1, value) : AppendItem(encoding, 0xC1, value);
    } else {
      r = AppendItem(encoding, 0xC1, value);
    }
    uint32_t index = 0;
    if (r == rc::kOk) r = d.card.ImportSessionKey(alg->cardCode, wrapBits, encoding, &index);
    OPENSSL_cleanse(encoding.data(), encoding.size());
    if (r != rc::kOk) return r;
    return AddKey(e, index, algorithmId, out);
  });
}

rc::Code Library::ExportSessionKey(void* handle, SessionKeyHandle* key, const char* wrapContainer,
                                   uint8_t* out, uint32_t* outLength) {
  return WithEntry(handle, [&](DeviceEntry& e) -> rc::Code {
    const SessionKeyHandle* own = OwnKey(e, key);
    if (own == nullptr) return rc::kBadKey;
    if (outLength == nullptr) return rc::kInvalidParam;
    const Algorithm* alg = FindAlgorithm(own->algorithmId);
    if (alg == nullptr) return rc::kAlgorithm;
    if (own->keyIndex > 4) return rc::kInvalidParam;
    QuorDevice& d = *e.device;
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    uint8_t wrapBits = 0;
    uint32_t publicFid = 0;
    if (wrapContainer != nullptr) {
      ContainerRecord record;
      r = ReadContainerRecord(d.card, wrapContainer, &record);
      if (r != rc::kOk) return r;
      if (record.publicKeyFid == 0) return rc::kFileNotFound;
      Wrapping w;
      r = WrappingOf(record.keyType, &w);
      if (r != rc::kOk) return r;
      wrapBits = w.importBits;
      publicFid = record.publicKeyFid;
    }
    Bytes value;
    r = d.card.ExportSessionKey(alg->cardCode, own->keyIndex, wrapBits, publicFid, alg->keyBytes, &value);
    if (r != rc::kOk) {
      OPENSSL_cleanse(value.data(), value.size());
      return r;
    }
    return PutSecret(value, out, outLength);
  });
}

rc::Code Library::DelSessionKey(void* handle, SessionKeyHandle* key) {
  return WithEntry(handle, [&](DeviceEntry& e) -> rc::Code {
    const SessionKeyHandle* own = OwnKey(e, key);
    if (own == nullptr) return rc::kBadKey;
    rc::Code r = SelectSealApp(*e.device, false);
    if (r != rc::kOk) return r;
    r = e.device->card.DeleteSessionKey(own->keyIndex);
    if (r != rc::kOk) return r;
    std::erase_if(e.sessionKeys, [&](const auto& k) { return k.get() == own; });
    return rc::kOk;
  });
}

rc::Code Library::SessionKeyCipher(void* handle, bool decrypt, SessionKeyHandle* key, uint32_t useIv,
                                   uint32_t padding, const uint8_t* iv, uint32_t ivLength, const uint8_t* in,
                                   uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  return WithEntry(handle, [&](DeviceEntry& e) -> rc::Code {
    const SessionKeyHandle* own = OwnKey(e, key);
    if (own == nullptr) return rc::kBadKey;
    const Algorithm* alg = FindAlgorithm(own->algorithmId);
    if (alg == nullptr) return rc::kAlgorithm;
    const uint32_t block = alg->blockBytes;
    if (useIv > 1) return rc::kBadMode;
    if (useIv == 1 && iv == nullptr) return rc::kInvalidParam;
    if (useIv == 1 && ivLength != block) return rc::kBadIv;
    if (padding > 2) return rc::kTypeError;
    if (in == nullptr || outLength == nullptr) return rc::kInvalidParam;
    if ((decrypt || padding == 0) && (inLength == 0 || inLength % block != 0)) return rc::kBadLength;
    QuorDevice& d = *e.device;

    if (!decrypt) {
      Bytes plain(in, in + inLength);
      if (padding != 0) {
        unsigned n = inLength + block;
        plain.resize(n);
        rc::Code r = CTriAlg::Padding(PadType(padding), block, in, inLength, plain.data(), &n);
        if (r != rc::kOk) {
          OPENSSL_cleanse(plain.data(), plain.size());
          return r;
        }
        plain.resize(n);
      }
      const uint32_t cipherLength = static_cast<uint32_t>(plain.size());
      bool write = false;
      rc::Code r = outbuf::Reserve(cipherLength, out, outLength, &write);
      if (r == rc::kOk && write) r = SelectSealApp(d, false);
      if (r == rc::kOk && write)
        r = d.card.SessionKeyCipher(false, own->keyIndex, useIv, iv, ivLength, plain.data(), cipherLength,
                                    out, outLength);
      OPENSSL_cleanse(plain.data(), plain.size());
      return r;
    }

    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    Bytes plain(inLength);
    uint32_t n = inLength;
    r = d.card.SessionKeyCipher(true, own->keyIndex, useIv, iv, ivLength, in, inLength, plain.data(), &n);
    if (r == rc::kOk && padding != 0) {
      // A count of 0 is no padding at all.
      if (padding == 2 && plain[n - 1] == 0) {
        r = rc::kPadding;
      } else {
        unsigned plainLength = n;
        r = CTriAlg::UnPadding(PadType(padding), block, plain.data(), n, plain.data(), &plainLength);
        n = plainLength;
      }
    }
    if (r == rc::kOk) {
      plain.resize(n);
      return PutSecret(plain, out, outLength);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return r;
  });
}

rc::Code Library::GetEnDeKeyHandle(void* handle, SessionKeyHandle** out) {
  return WithEntry(handle, [&](DeviceEntry& e) -> rc::Code {
    if (out == nullptr) return rc::kInvalidParam;
    return AddKey(e, kFixedKeyIndex, kFixedKeyAlgorithm, out);
  });
}

rc::Code Library::Hash(void* handle, uint32_t mode, uint32_t algorithm, const uint8_t* data, uint32_t length,
                       uint8_t* out, uint32_t* outLength, uint32_t fileId) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (mode > 2) return rc::kTypeError;
    if (algorithm < 1 || algorithm > 3) return rc::kAlgorithm;
    if (mode != 1 && data == nullptr) return rc::kInvalidParam;
    if (mode != 1 && length == 0) return rc::kBadLength;
    if (mode != 0 && fileId > 0xFFFF) return code::kBadFileId;
    if (outLength == nullptr) return rc::kInvalidParam;
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    Bytes digest;
    r = d.card.Hash(mode, algorithm, data, length, fileId, &digest);
    if (r != rc::kOk) return r;
    return outbuf::Put(digest.data(), digest.size(), out, outLength);
  });
}

rc::Code Library::DeliveryKey(void* handle, uint32_t keyUsage, uint32_t keyId, const uint8_t* diversifier,
                              uint32_t diversifierLength) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (keyUsage > 0xFF) return rc::kBadKey;
    if (keyId > 0xFF) return code::kBadFileId;
    // Sending nothing would leave the module's previous key in use.
    if (diversifier == nullptr) return rc::kInvalidParam;
    if (!ValidDiversifierLength(diversifierLength)) return rc::kBadLength;
    rc::Code r = SelectSealApp(d, false);
    if (r != rc::kOk) return r;
    return d.card.DeliveryKey(keyUsage, keyId, diversifier, diversifierLength);
  });
}

rc::Code Library::CipherData(void* handle, CCardSeal::CipherKind kind, const uint8_t* diversifier,
                             uint32_t diversifierLength, const uint8_t* iv, uint32_t ivLength, uint32_t useIv,
                             const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  return WithDevice(handle, [&](QuorDevice& d) {
    return d.card.CipherData(kind, diversifier, diversifierLength, iv, ivLength, useIv, in, inLength, out,
                             outLength);
  });
}

rc::Code Library::GenerateToken1(void* handle, uint32_t keyUsage, uint32_t keyId, uint8_t* out,
                                 uint32_t* outLength) {
  return WithDevice(handle, [&](QuorDevice& d) -> rc::Code {
    if (!ValidKeyUsage(keyUsage)) return rc::kBadKey;
    if (keyId > 0xFF) return code::kBadFileId;
    bool write = false;
    rc::Code r = outbuf::Reserve(16, out, outLength, &write);
    if (!write) return r;
    uint8_t token[16] = {};
    r = d.card.GenerateToken1(keyUsage, keyId, token);
    if (r == rc::kOk) std::memcpy(out, token, sizeof token);
    return r;
  });
}

rc::Code Library::GenerateSk(void* handle, uint32_t keyUsage, uint32_t keyId, const uint8_t* token2,
                             uint32_t length) {
  return WithDevice(handle,
                    [&](QuorDevice& d) { return d.card.GenerateSk(keyUsage, keyId, token2, length); });
}

rc::Code Library::ExportAppAuthKey(void* handle, uint32_t keyIndex, uint8_t* out, uint32_t* outLength) {
  return WithDevice(handle, [&](QuorDevice& d) { return d.card.ExportAppAuthKey(keyIndex, out, outLength); });
}

}  // namespace quorseal
