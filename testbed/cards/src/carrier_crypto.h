// The seal carrier's asymmetric keys, digests and session-key ciphers, on
// OpenSSL. Failures throw (the engine frame answers 6F 00); a key or input
// the card refuses gives nullopt or false.
#pragma once

#include <memory>
#include <optional>

#include "testbed/bytes.h"

namespace testbed::carrier {

// Digest codes of the HASH command: 1 SHA-1, 2 SHA-256, 3 SM3.
std::optional<Bytes> Digest(uint8_t code, const Bytes& data);
Bytes Sm3(const Bytes& data);

// SM2 keys as the card stores them: public X || Y (64), private d (32).
struct Sm2Pair {
  Bytes publicXy;
  Bytes privateD;
};
Sm2Pair Sm2Generate();
// The signature r || s of a 32-byte e (no identity digest: e is signed as given).
std::optional<Bytes> Sm2Sign(const Bytes& d, const Bytes& e);
bool Sm2Verify(const Bytes& xy, const Bytes& e, const Bytes& rs);
// Ciphertext C1 (X || Y, 64) || C3 (SM3, 32) || C2.
std::optional<Bytes> Sm2Encrypt(const Bytes& xy, const Bytes& plain);
std::optional<Bytes> Sm2Decrypt(const Bytes& d, const Bytes& cipher);

// RSA keys as the card stores them: the public file n || e (4 bytes), the
// private file p || q || dp || dq || qinv, each n / 2 bytes.
struct RsaPair {
  Bytes publicFile;
  Bytes privateFile;
};
RsaPair RsaGenerate(int bits);
// Raw modular exponentiation; the input must be below n and as long as n.
std::optional<Bytes> RsaPublic(const Bytes& publicFile, size_t modulusBytes, const Bytes& in);
std::optional<Bytes> RsaPrivate(const Bytes& privateFile, size_t modulusBytes, const Bytes& in);
// PKCS#1 v1.5 type 2 around a raw operation.
std::optional<Bytes> RsaWrap(const Bytes& publicFile, size_t modulusBytes, const Bytes& plain);
std::optional<Bytes> RsaUnwrap(const Bytes& privateFile, size_t modulusBytes, const Bytes& block);

// A session-key cipher run across chained commands (padding off).
class SessionCipher {
 public:
  // code: 1, 2, 7 SM4; 4 DES; 5 two-key 3DES; 6 three-key 3DES. ECB without
  // an IV, CBC with one.
  static std::unique_ptr<SessionCipher> Start(uint8_t code, const Bytes& key, const Bytes& iv, bool decrypt);
  ~SessionCipher();
  // nullopt when the input is not whole blocks.
  std::optional<Bytes> Update(const Bytes& in);
  size_t Block() const { return block_; }

 private:
  SessionCipher() = default;
  void* ctx_ = nullptr;
  size_t block_ = 0;
};

// Key and block bytes of a card code; 0 for an unknown code.
size_t SessionKeyBytes(uint8_t code);
size_t SessionBlockBytes(uint8_t code);

}  // namespace testbed::carrier
