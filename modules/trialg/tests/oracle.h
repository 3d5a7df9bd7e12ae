// OpenSSL used directly as the reference for the module's results: native
// digests, ciphers, SM2 and RSA, with the DER <-> raw conversions they need.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes Hex(const std::string& hex);
std::string ToHex(const Bytes& b);
Bytes Random(size_t n);

Bytes Digest(const char* name, const Bytes& data);
// Block cipher without padding ("SM4-ECB", "SM4-CBC", "DES-EDE3-CBC", ...).
Bytes Cipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data);
// The same from a library context of its own with the legacy provider, for
// single DES ("DES-ECB", "DES-CBC", "DES-CFB", "DES-OFB").
Bytes LegacyCipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data);

// Native SM2 keys from the raw forms (X||Y, d).
Pkey Sm2Public(const Bytes& xy);
Pkey Sm2Private(const Bytes& d);
// Signature over e as given, r||s raw.
Bytes Sm2Sign(EVP_PKEY* key, const Bytes& e);
bool Sm2Verify(EVP_PKEY* key, const Bytes& e, const Bytes& rs);
// Signature over a message with OpenSSL's own Z for the user id, r||s raw.
Bytes Sm2SignMessage(EVP_PKEY* key, const std::string& id, const Bytes& message);
// Raw C1(X||Y)||C3||C2 on both sides.
Bytes Sm2Encrypt(EVP_PKEY* key, const Bytes& m);
Bytes Sm2Decrypt(EVP_PKEY* key, const Bytes& c);

// RSA keys from the module's blobs, rebuilt here from p and q.
Pkey RsaPublic(const Bytes& blob);
Pkey RsaPrivate(const Bytes& blob);
// PKCS#1 v1.5 with SHA-1 over a 20-byte digest.
bool RsaVerifySha1(EVP_PKEY* key, const Bytes& digest, const Bytes& sig);
Bytes RsaSignSha1(EVP_PKEY* key, const Bytes& digest);
Bytes RsaEncryptPkcs1(EVP_PKEY* key, const Bytes& m);
Bytes RsaDecryptPkcs1(EVP_PKEY* key, const Bytes& c);

}  // namespace oracle
