/*
 * Converts RSA keys between flat big-endian blobs and OpenSSL key objects. With k the modulus
 * length in bytes, a public blob is n in k bytes and e in 3, and a private blob is p, q, both CRT
 * exponents and the coefficient in k / 2 bytes each. The blob length alone selects k. Both readers
 * gather numbers in a parameter builder and finish in FromParams, while WriteRsaKey produces the
 * same layouts through PutBn.
 */
#include "rsa_key.h"

#include <openssl/core_names.h>

namespace trialg {

namespace {

constexpr unsigned kModuli[] = {128, 160, 256};  // 1024, 1280, 2048 bits
constexpr unsigned long kPublicExponent = 65537;

Pkey FromParams(OSSL_PARAM_BLD* bld, int selection) {
  // The builder refers to the pushed BIGNUMs until this conversion, so the readers must keep them
  // alive until they call here.
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1)
    return nullptr;
  return Pkey(raw);
}

bool PutBn(const EVP_PKEY* pkey, const char* name, unsigned char* out, int width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return false;
  Bn v(raw);
  // Pads with zeros on the left to a fixed width, so 65537 in 3 bytes becomes 01 00 01. A number
  // too wide for its field fails instead of being cut.
  return BN_num_bytes(v.get()) <= width && BN_bn2binpad(v.get(), out, width) == width;
}

}  // namespace

unsigned RsaModulusOfPublic(unsigned keyLen) {
  for (unsigned k : kModuli)
    if (keyLen == k + 3) return k;
  return 0;
}

unsigned RsaModulusOfPrivate(unsigned keyLen) {
  for (unsigned k : kModuli)
    if (keyLen == k / 2 * 5) return k;
  return 0;
}

Pkey ReadRsaPublic(const unsigned char* key, unsigned keyLen) {
  const unsigned k = RsaModulusOfPublic(keyLen);
  if (k == 0) return nullptr;
  Bn n(BN_bin2bn(key, static_cast<int>(k), nullptr));
  Bn e(BN_bin2bn(key + k, 3, nullptr));
  ParamBld bld(OSSL_PARAM_BLD_new());
  // A modulus shorter than its field would change every length behind it.
  if (!n || !e || !bld || static_cast<unsigned>(BN_num_bytes(n.get())) != k || !BN_is_odd(e.get()) ||
      BN_is_one(e.get()))
    return nullptr;
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  return FromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

// The blob lacks n, e and d, so they are derived: n is p times q, e is fixed at 65537, and d is
// the inverse of e modulo lambda. A key made with another exponent would not be rebuilt correctly.
Pkey ReadRsaPrivate(const unsigned char* key, unsigned keyLen) {
  const unsigned k = RsaModulusOfPrivate(keyLen);
  if (k == 0) return nullptr;
  const int half = static_cast<int>(k / 2);
  Bn part[5];
  for (int i = 0; i < 5; ++i) {
    part[i] = SecretBn();
    if (!part[i] || BN_bin2bn(key + i * half, half, part[i].get()) == nullptr) return nullptr;
  }
  const BIGNUM* p = part[0].get();
  const BIGNUM* q = part[1].get();
  BnCtx ctx(BN_CTX_secure_new());
  Bn n(BN_new()), e(BN_new()), d = SecretBn(), p1 = SecretBn(), q1 = SecretBn(), g = SecretBn(),
                               lambda = SecretBn();
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!ctx || !n || !e || !d || !p1 || !q1 || !g || !lambda || !bld) return nullptr;
  // Zero factors are refused before the arithmetic, and the product must fill exactly k bytes,
  // because callers size their blocks by k.
  if (BN_is_zero(p) || BN_is_zero(q) || BN_mul(n.get(), p, q, ctx.get()) != 1 ||
      static_cast<unsigned>(BN_num_bytes(n.get())) != k || BN_set_word(e.get(), kPublicExponent) != 1)
    return nullptr;
  // lambda = (p - 1)(q - 1) / gcd(p - 1, q - 1)
  if (BN_sub(p1.get(), p, BN_value_one()) != 1 || BN_sub(q1.get(), q, BN_value_one()) != 1 ||
      BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_mul(lambda.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_div(lambda.get(), nullptr, lambda.get(), g.get(), ctx.get()) != 1 ||
      BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx.get()) == nullptr)
    return nullptr;
  // The order must match the fields of the blob and the same list in WriteRsaKey, since the index
  // ties each name to its part.
  const char* names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                          OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                          OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1)
    return nullptr;
  for (int i = 0; i < 5; ++i)
    if (OSSL_PARAM_BLD_push_BN(bld.get(), names[i], part[i].get()) != 1) return nullptr;
  return FromParams(bld.get(), EVP_PKEY_KEYPAIR);
}

bool WriteRsaKey(const EVP_PKEY* pkey, unsigned k, unsigned char* pub, unsigned char* priv) {
  const int width = static_cast<int>(k);
  if (pub != nullptr &&
      (!PutBn(pkey, OSSL_PKEY_PARAM_RSA_N, pub, width) || !PutBn(pkey, OSSL_PKEY_PARAM_RSA_E, pub + k, 3)))
    return false;
  if (priv != nullptr) {
    const char* names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                            OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                            OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (int i = 0; i < 5; ++i) {
      if (!PutBn(pkey, names[i], priv + i * (k / 2), width / 2)) {
        // Clears all five fields, including those already written, so a failure leaves no part of
        // the private key behind.
        OPENSSL_cleanse(priv, k / 2 * 5);
        return false;
      }
    }
  }
  return true;
}

}  // namespace trialg
