// OpenSSL as the tests' oracle for the plug-in's digests and signatures.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  // Sized for the longest digest; EVP_Digest sets n to the real length, such as 20 for SHA-1, and
  // the resize cuts to it.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

inline std::string Base64(const Bytes& data) {
  if (data.empty()) return "";
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 8 + 1, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline Bytes Unbase64(const std::string& text) {
  if (text.empty()) return {};
  Bytes out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" gives n = 3, and its two '='
  // bring that down to 1.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --n;
  out.resize(static_cast<size_t>(n));
  return out;
}

// The DER DigestInfo of SHA-1 followed by the digest.
inline Bytes Sha1DigestInfo(const Bytes& digest) {
  // 0x21 counts the 33 bytes after it, 13 here and 20 of digest, so the digest must be 20 bytes
  // long.
  Bytes out{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// r || s (32 bytes each) as the DER of an ECDSA signature.
inline Bytes RsToDer(const Bytes& rs) {
  if (rs.size() != 64) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature takes over both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is freed once copied.
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// An SM2 signature (DER) of `message` under that user id, as OpenSSL checks it.
inline bool Sm2Verifies(EVP_PKEY* key, const Bytes& id, const Bytes& message, const Bytes& der) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  // The user id is set before the digest starts, because Z, which depends on it, is hashed ahead
  // of the message.
  if (!md || pctx == nullptr || EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size())) != 1) {
    EVP_PKEY_CTX_free(pctx);
    return false;
  }
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);  // md owns nothing: freed below
  const bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
  // Goes first, as md still points to pctx.
  md.reset();
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// The caller frees the key; null means the bytes did not parse.
inline EVP_PKEY* PublicKey(const Bytes& spki) {
  const unsigned char* p = spki.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

}  // namespace oracle
