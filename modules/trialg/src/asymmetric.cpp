// Key pairs, public-key encryption, private-key decryption, signatures and
// their verification for RSA (PKCS#1 v1.5 over raw RSA) and SM2.
#include <openssl/rsa.h>

#include <cstring>

#include "core/export_guard.h"
#include "core/out_buffer.h"
#include "core/result_codes.h"
#include "rsa_key.h"
#include "secure.h"
#include "trialg/sm2.h"
#include "trialg/tri_alg.h"

using namespace trialg;

namespace {

constexpr unsigned kSm2Public = 64;
constexpr unsigned kSm2Private = 32;
constexpr unsigned kSm2Overhead = 96;  // C1 (64) and C3 (32)
constexpr unsigned kSm2Signature = 64;
constexpr unsigned kSm2Digest = 32;

// The bare RSA operation of the key: public (encrypt) or private (decrypt),
// over exactly k bytes.
bool RawRsa(EVP_PKEY* pkey, bool publicOp, const unsigned char* in, size_t k, ByteBuffer& out) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return false;
  // With RSA_NO_PADDING, OpenSSL takes the input as a bare number, so callers build or strip the
  // PKCS#1 block themselves. They also read k bytes from out afterwards, which is why a result of
  // another length counts as failure.
  if ((publicOp ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
    return false;
  out = Wiped(k);
  size_t n = k;
  const int r = publicOp ? EVP_PKEY_encrypt(ctx.get(), out.GetData(), &n, in, k)
                         : EVP_PKEY_decrypt(ctx.get(), out.GetData(), &n, in, k);
  return r == 1 && n == k;
}

// The RSA value must lie below the modulus before the bare operation.
bool BelowModulus(const unsigned char* pubBlob, const unsigned char* value, unsigned k) {
  // The public blob begins with the modulus, and both numbers are big-endian with the same width,
  // so byte order equals numeric order. A value equal to the modulus fails too.
  return std::memcmp(value, pubBlob, k) < 0;
}

// No public exponent is set, so OpenSSL's default of 65537 applies. This must stay so, because the
// private blob does not store the exponent and ReadRsaPrivate rebuilds the key with 65537.
uint32_t RsaGenerate(int bits, unsigned char* pub, unsigned char* priv) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return rc::kSoftAlgorithm;
  Pkey pkey(raw);
  return WriteRsaKey(pkey.get(), static_cast<unsigned>(bits) / 8, pub, priv) ? rc::kOk : rc::kSoftAlgorithm;
}

uint32_t RsaCalc(int kind, const unsigned char* key, unsigned keyLen, const unsigned char* in, unsigned inLen,
                 unsigned char* out, unsigned* outLen) {
  if (kind == CTriAlg::kPublicEncrypt) {
    const unsigned k = RsaModulusOfPublic(keyLen);
    if (k == 0 || inLen == 0) return rc::kBadLength;
    bool write = false;
    // Reserve runs before the key is parsed, so a size query costs no RSA work. Whether the input
    // fits is decided later by Padding, which allows at most k - 11 bytes, 117 for a 1024-bit key.
    if (rc::Code r = outbuf::Reserve(k, out, outLen, &write); r != rc::kOk || !write) return r;
    Pkey pkey = ReadRsaPublic(key, keyLen);
    if (!pkey) return rc::kSoftAlgorithm;
    ByteBuffer block = Wiped(k), cipher;
    unsigned n = k;
    if (rc::Code r = CTriAlg::Padding(CTriAlg::kPadPkcs1Type2, k, in, inLen, block.GetData(), &n);
        r != rc::kOk)
      return r;
    if (!RawRsa(pkey.get(), true, block.GetData(), k, cipher)) return rc::kSoftAlgorithm;
    std::memcpy(out, cipher.GetData(), k);
    return rc::kOk;
  }
  if (kind == CTriAlg::kPrivateDecrypt) {
    const unsigned k = RsaModulusOfPrivate(keyLen);
    if (k == 0 || inLen != k) return rc::kBadLength;
    Pkey pkey = ReadRsaPrivate(key, keyLen);
    ByteBuffer block;
    if (!pkey || !RawRsa(pkey.get(), false, in, k, block)) return rc::kSoftAlgorithm;
    // With a null destination this only checks the block and returns the payload length. The
    // payload sits at the end of the block, so with k = 128 and n = 5 it starts at offset 123. An
    // empty payload gives n = 0 and is not an error.
    const int n = CTriAlg::Pkcs1Type2Unpad(nullptr, 0, block.GetData(), k, k);
    if (n < 0) return rc::kPadding;
    return outbuf::Put(block.GetData() + (k - static_cast<unsigned>(n)), static_cast<size_t>(n), out, outLen);
  }
  return rc::kBadKey;
}

uint32_t Sm2Calc(int kind, const unsigned char* key, unsigned keyLen, const unsigned char* in, unsigned inLen,
                 unsigned char* out, unsigned* outLen) {
  if (kind != CTriAlg::kPublicEncrypt && kind != CTriAlg::kPrivateDecrypt) return rc::kTypeError;
  const bool encrypt = kind == CTriAlg::kPublicEncrypt;
  if (encrypt ? (keyLen != kSm2Public || inLen == 0) : (keyLen != kSm2Private || inLen < kSm2Overhead))
    return rc::kBadLength;
  // The length test above keeps this subtraction from wrapping. Encrypting 16 bytes needs 112,
  // while decrypting exactly 96 bytes yields an empty plaintext, hence the guard on the final
  // copy.
  const size_t needed = encrypt ? size_t{inLen} + kSm2Overhead : inLen - kSm2Overhead;
  bool write = false;
  if (rc::Code r = outbuf::Reserve(needed, out, outLen, &write); r != rc::kOk || !write) return r;
  Sm2Key k;
  if ((encrypt ? Sm2SetKey(key, keyLen, 1, 256, &k) : Sm2SetPrivateKey(key, &k, false)) != 1)
    return rc::kSoftAlgorithm;
  // The result is built in its own buffer and copied only on success, so a failed operation leaves
  // no partial result in out.
  ByteBuffer result = Wiped(needed);
  const int r =
      encrypt ? Sm2Encrypt(k, in, inLen, result.GetData()) : Sm2Decrypt(k, in, inLen, result.GetData());
  if (r != 1) return rc::kSoftAlgorithm;
  if (needed > 0) std::memcpy(out, result.GetData(), needed);
  return rc::kOk;
}

// SHA-1 DigestInfo of the data, PKCS#1 type 1 block of k bytes.
bool RsaSignatureBlock(const unsigned char* data, unsigned dataLen, unsigned k, ByteBuffer& block) {
  // The first call has no output buffer and only obtains the size in n; the second fills a buffer
  // of that size. The data is wrapped as given, not hashed here. A 20-byte digest grows by the
  // 15-byte prefix to 35 bytes, and with k = 128 Padding puts 90 filler bytes before it.
  unsigned n = 0;
  if (CTriAlg::AddDigestInfo(CTriAlg::kHashSha1, data, dataLen, nullptr, &n) != rc::kOk) return false;
  ByteBuffer info = Wiped(n);
  if (CTriAlg::AddDigestInfo(CTriAlg::kHashSha1, data, dataLen, info.GetData(), &n) != rc::kOk) return false;
  block = Wiped(k);
  unsigned m = k;
  return CTriAlg::Padding(CTriAlg::kPadPkcs1Type1, k, info.GetData(), n, block.GetData(), &m) == rc::kOk;
}

}  // namespace

// Reports sizes or generates a pair into the caller's buffers. RSA with 1024 bits needs 131 public
// and 320 private bytes. These sums must agree with RsaModulusOfPublic and RsaModulusOfPrivate,
// which recognise a key by its length, or a generated key could not be read back.
uint32_t CTriAlg::GenKeyPair(int keyType, int bits, unsigned char* pub, int* pubLen, unsigned char* priv,
                             unsigned* privLen) {
  if (pubLen == nullptr || privLen == nullptr) return rc::kInvalidParam;
  unsigned pubNeeded = 0, privNeeded = 0;
  if (keyType == kKeyRsa) {
    if (bits != 1024 && bits != 1280 && bits != 2048) return rc::kBadLength;
    pubNeeded = static_cast<unsigned>(bits) / 8 + 3;
    privNeeded = static_cast<unsigned>(bits) / 16 * 5;
  } else if (keyType == kKeySm2) {
    if (bits != 256) return rc::kBadLength;
    pubNeeded = kSm2Public;
    privNeeded = kSm2Private;
  } else {
    return rc::kAlgorithm;
  }
  // Either buffer missing: report sizes only, generate nothing.
  if (pub == nullptr || priv == nullptr) {
    // Only the length belonging to a missing buffer is set; the other keeps the caller's value.
    if (pub == nullptr) *pubLen = static_cast<int>(pubNeeded);
    if (priv == nullptr) *privLen = privNeeded;
    return rc::kOk;
  }
  // The signed comparison makes a negative *pubLen count as too small. Both lengths are then set,
  // so the caller can correct both buffers at once.
  if (*pubLen < static_cast<int>(pubNeeded) || *privLen < privNeeded) {
    *pubLen = static_cast<int>(pubNeeded);
    *privLen = privNeeded;
    return rc::kBufferTooSmall;
  }
  uint32_t r = rc::kOk;
  if (keyType == kKeyRsa) {
    r = RsaGenerate(bits, pub, priv);
  } else if (Sm2GenKeyPair(pub, priv) != 1) {
    // WriteRsaKey clears a half-written RSA private key itself, so only the SM2 branch has to do
    // it here.
    OPENSSL_cleanse(priv, privNeeded);
    r = rc::kSoftAlgorithm;
  }
  if (r != rc::kOk) return r;
  *pubLen = static_cast<int>(pubNeeded);
  *privLen = privNeeded;
  return rc::kOk;
}

uint32_t CTriAlg::AsymmetricKeyCalc(int keyType, int kind, const unsigned char* key, unsigned keyLen,
                                    const unsigned char* in, unsigned inLen, unsigned char* out,
                                    unsigned* outLen) {
  return guard::Run([&]() -> rc::Code {
    // RsaCalc and Sm2Calc use these pointers without tests of their own. A null out passes,
    // because that is how a caller asks for the size.
    if (key == nullptr || in == nullptr || outLen == nullptr) return rc::kInvalidParam;
    if (keyType == kKeyRsa) return RsaCalc(kind, key, keyLen, in, inLen, out, outLen);
    if (keyType == kKeySm2) return Sm2Calc(kind, key, keyLen, in, inLen, out, outLen);
    return rc::kAlgorithm;
  });
}

uint32_t CTriAlg::Sign(int keyType, const unsigned char* data, unsigned dataLen, const unsigned char* priv,
                       unsigned privLen, const unsigned char* pub, unsigned pubLen,
                       const unsigned char* userId, unsigned userIdLen, unsigned char* sig,
                       unsigned* sigLen) {
  return guard::Run([&]() -> rc::Code {
    if (data == nullptr || priv == nullptr || sigLen == nullptr) return rc::kInvalidParam;
    if (dataLen == 0 || privLen == 0) return rc::kBadLength;
    if (keyType == kKeyRsa) {
      const unsigned k = RsaModulusOfPrivate(privLen);
      if (k == 0) return rc::kBadLength;
      bool write = false;
      if (rc::Code r = outbuf::Reserve(k, sig, sigLen, &write); r != rc::kOk || !write) return r;
      Pkey pkey = ReadRsaPrivate(priv, privLen);
      ByteBuffer block, result;
      // The block starts with a zero byte and ReadRsaPrivate accepts only a modulus that fills all
      // k bytes, so the value is below the modulus and needs no BelowModulus check.
      if (!pkey || !RsaSignatureBlock(data, dataLen, k, block) ||
          !RawRsa(pkey.get(), false, block.GetData(), k, result))
        return rc::kInvalidParam;
      std::memcpy(sig, result.GetData(), k);
      return rc::kOk;
    }
    if (keyType == kKeySm2) {
      if (pub == nullptr) return rc::kInvalidParam;
      if (dataLen != kSm2Digest || privLen != kSm2Private || pubLen != kSm2Public) return rc::kBadLength;
      bool write = false;
      if (rc::Code r = outbuf::Reserve(kSm2Signature, sig, sigLen, &write); r != rc::kOk || !write) return r;
      Sm2Key key;
      unsigned char result[kSm2Signature];
      if (Sm2SetPrivateKey(priv, &key, false) != 1 || Sm2Sign(data, userId, userIdLen, result, key) != 1)
        return rc::kInvalidParam;
      std::memcpy(sig, result, sizeof result);
      return rc::kOk;
    }
    return rc::kAlgorithm;
  });
}

uint32_t CTriAlg::Verify(int keyType, const unsigned char* data, unsigned dataLen, const unsigned char* sig,
                         unsigned sigLen, const unsigned char* pub, unsigned pubLen,
                         const unsigned char* userId, unsigned userIdLen) {
  return guard::Run([&]() -> rc::Code {
    if (data == nullptr || sig == nullptr || pub == nullptr) return rc::kInvalidParam;
    if (keyType == kKeyRsa) {
      const unsigned k = RsaModulusOfPublic(pubLen);
      if (k == 0 || sigLen != k || dataLen == 0) return rc::kBadLength;
      Pkey pkey = ReadRsaPublic(pub, pubLen);
      if (!pkey) return rc::kSoftAlgorithm;
      ByteBuffer expected, block;
      // Data too long for the block, over 102 bytes at k = 128, cannot have a matching signature,
      // so it ends as a failed verification.
      if (!RsaSignatureBlock(data, dataLen, k, expected)) return rc::kVerifySignature;
      // OpenSSL refuses a value at or above the modulus, which would surface as kSoftAlgorithm.
      // Testing first reports such a signature as not valid instead.
      if (!BelowModulus(pub, sig, k)) return rc::kVerifySignature;
      if (!RawRsa(pkey.get(), true, sig, k, block)) return rc::kSoftAlgorithm;
      // Type 1 blocks are deterministic: the whole block must match.
      return CRYPTO_memcmp(block.GetData(), expected.GetData(), k) == 0 ? rc::kOk : rc::kVerifySignature;
    }
    if (keyType == kKeySm2) {
      if (dataLen != kSm2Digest || sigLen != kSm2Signature || pubLen != kSm2Public) return rc::kBadLength;
      Sm2Key key;
      if (Sm2SetKey(pub, pubLen, 1, 256, &key) != 1) return rc::kSoftAlgorithm;
      return Sm2Verify(data, userId, userIdLen, sig, key) == 1 ? rc::kOk : rc::kVerifySignature;
    }
    return rc::kAlgorithm;
  });
}
