// The identity card's asymmetric keys and digests through OpenSSL's EVP
// interface. Failures come back as nullopt or null keys, never as throws.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "testbed/bytes.h"

namespace testbed::idcrypto {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::shared_ptr<EVP_PKEY>;

Key GenerateRsa(unsigned bits);
Key GenerateSm2();
bool IsSm2(const Key& key);
bool HasPrivate(const Key& key);
Key FromPkcs8(const Bytes& der);
Bytes ToPkcs8(const Key& key);  // empty for a public key
Bytes ToSubjectPublicKeyInfo(const Key& key);

// RSA: modulus and exponent (4 bytes, big-endian), raw modular exponentiation
// with either half, PKCS#1 v1.5 type 2 for wrapped session keys.
Bytes RsaModulus(const Key& key);
Bytes RsaExponent4(const Key& key);
Key RsaPublicFromParts(const Bytes& n, const Bytes& e);
// From the CRT parts, with e the public exponent.
Key RsaPrivateFromParts(const Bytes& e, const Bytes& p, const Bytes& q, const Bytes& dp, const Bytes& dq,
                        const Bytes& qinv);
std::optional<Bytes> RsaRaw(const Key& key, const Bytes& block, bool usePrivate);
std::optional<Bytes> RsaPkcs1Encrypt(const Key& key, const Bytes& data);
std::optional<Bytes> RsaPkcs1Decrypt(const Key& key, const Bytes& data);

// SM2: X‖Y, signatures r‖s over a given 32-byte value, ciphertexts C1 (X‖Y,
// no 04) ‖ C3 ‖ C2.
Bytes Sm2PublicXY(const Key& key);
Key Sm2FromPublic(const Bytes& xy);
Key Sm2FromPrivate(const Bytes& d);
std::optional<Bytes> Sm2Sign(const Key& key, const Bytes& e32);
bool Sm2Verify(const Key& key, const Bytes& e32, const Bytes& rs);
std::optional<Bytes> Sm2Encrypt(const Key& key, const Bytes& data);
std::optional<Bytes> Sm2Decrypt(const Key& key, const Bytes& c1c3c2);

// An X.509 v3 certificate (DER) of the key's public half, signed with the
// key itself (SHA-256 for RSA, SM3 for SM2); the issuer is named by its CN
// and serialNumber (2.5.4.5). Empty on failure.
Bytes IssueCertificate(const Key& key, const std::string& subjectCn, const std::string& issuerCn,
                       const std::string& issuerSerial, uint64_t serial);

// A one-byte tag with a BER length (short, 81 xx, 82 xx xx): the card's TLVs
// and DER alike.
Bytes Tlv(uint8_t tag, const Bytes& value);

// alg 1 SHA-1, 2 SHA-256, 3 SM3; nullptr for others.
const EVP_MD* Digest(uint8_t alg);
Bytes Hash(const EVP_MD* md, const Bytes& data);

}  // namespace testbed::idcrypto
