// SM2 (GB/T 32918) on the recommended 256-bit curve. Functions return 1 for
// success and 0 or -1 for failure. Formats: public key X||Y (64 bytes),
// private key d (32), ciphertext C1(X||Y)||C3||C2, signature r||s; every
// number big-endian and zero-padded to 32 bytes.
#pragma once

#include <openssl/ec.h>

#include <cstdint>

// A loaded key: the curve, the public point (unless left out on loading a
// private key) and, for a private key, d.
class Sm2Key {
 public:
  Sm2Key() = default;
  ~Sm2Key();
  Sm2Key(const Sm2Key&) = delete;
  Sm2Key& operator=(const Sm2Key&) = delete;

  const EC_GROUP* Group() const { return group_; }
  const EC_POINT* PublicPoint() const { return pub_; }
  const BIGNUM* Private() const { return d_; }  // null for a public key

 private:
  friend int Sm2SetKey(const unsigned char*, unsigned, int, int, Sm2Key*);
  friend int Sm2SetPrivateKey(const unsigned char*, Sm2Key*, bool);
  void Reset();
  EC_GROUP* group_ = nullptr;
  EC_POINT* pub_ = nullptr;
  BIGNUM* d_ = nullptr;
};

// Loads a public key (isPublic 1, 64 bytes) or a private key (32 bytes, the
// public point is computed); bits must be 256.
int Sm2SetKey(const unsigned char* key, unsigned bytes, int isPublic, int bits, Sm2Key* out);
// A private key d (32 bytes); the public point (a whole scalar multiplication)
// only when withPublic is set. Signing and decryption need d alone.
int Sm2SetPrivateKey(const unsigned char* d, Sm2Key* out, bool withPublic);
// d drawn from [1, n-2].
int Sm2GenKeyPair(unsigned char pub[64], unsigned char priv[32]);
int Sm2CalcPublicKey(const unsigned char priv[32], unsigned char pub[64]);
// SM3 counter KDF (counter from 1), klenBits / 8 bytes. A null out returns
// that byte count; otherwise 1.
int Sm2Kdf(const unsigned char* z, unsigned zLen, unsigned klenBits, unsigned char* out);
// out (not overlapping in) receives inLen + 96 bytes; inLen must not be 0.
int Sm2Encrypt(const Sm2Key& key, const unsigned char* in, unsigned inLen, unsigned char* out);
// out (not overlapping in) receives inLen - 96 bytes, at least one; needs the
// private key.
int Sm2Decrypt(const Sm2Key& key, const unsigned char* in, unsigned inLen, unsigned char* out);
// Signs e as given; the caller computes e = SM3(Z || M). userId has no effect.
int Sm2Sign(const unsigned char e[32], const unsigned char* userId, unsigned userIdLen, unsigned char sig[64],
            const Sm2Key& key);
// 1 valid, 0 not valid, -1 failure of the computation.
int Sm2Verify(const unsigned char e[32], const unsigned char* userId, unsigned userIdLen,
              const unsigned char sig[64], const Sm2Key& key);
// Z = SM3(ENTL || ID || a || b || Gx || Gy || X || Y), ENTL = 8 * idLen as
// 16 bits (idLen up to 8191).
int Sm2ComputeZ(const unsigned char* id, unsigned idLen, const unsigned char pub[64], unsigned char out[32]);
