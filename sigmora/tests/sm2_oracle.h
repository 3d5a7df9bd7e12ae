// OpenSSL's SM2 as the tests' oracle: keys as X || Y, signatures as r || s,
// with a distinguishing id or over a given e.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sigtest {

using Bytes = std::vector<uint8_t>;

inline std::string HexText(const Bytes& b) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += kHex[v >> 4];
    s += kHex[v & 0xF];
  }
  return s;
}

// X || Y of a key's public point.
inline Bytes PublicXY(EVP_PKEY* key) {
  Bytes pub(65);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n) != 1 ||
      n != 65)
    return {};
  return Bytes(pub.begin() + 1, pub.end());
}

inline Bytes RsToDer(const uint8_t* rs) {
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(s, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return out;
}

// SM2 with SM3 and `id` over the message (DigestSign / DigestVerify).
class IdContext {
 public:
  IdContext(EVP_PKEY* key, const std::string& id)
      : key_(key), pctx_(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free) {
    EVP_PKEY_CTX_set1_id(pctx_.get(), id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md_.get(), pctx_.get());
  }
  Bytes Sign(const uint8_t* data, size_t length) {
    uint8_t der[80];
    size_t derLength = sizeof der;
    if (EVP_DigestSignInit(md_.get(), nullptr, EVP_sm3(), nullptr, key_) != 1 ||
        EVP_DigestSign(md_.get(), der, &derLength, data, length) != 1)
      return {};
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
    Bytes rs(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
  }
  bool Verify(const uint8_t* rs, const uint8_t* data, size_t length) {
    const Bytes der = RsToDer(rs);
    return EVP_DigestVerifyInit(md_.get(), nullptr, EVP_sm3(), nullptr, key_) == 1 &&
           EVP_DigestVerify(md_.get(), der.data(), der.size(), data, length) == 1;
  }

 private:
  EVP_PKEY* key_;
  // pctx_ outlives md_, which refers to it.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// The signature r || s of e as given.
inline bool VerifiesE(EVP_PKEY* key, const uint8_t* rs, const uint8_t* e) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> v(EVP_PKEY_CTX_new(key, nullptr),
                                                                &EVP_PKEY_CTX_free);
  const Bytes der = RsToDer(rs);
  return EVP_PKEY_verify_init(v.get()) == 1 && EVP_PKEY_verify(v.get(), der.data(), der.size(), e, 32) == 1;
}

}  // namespace sigtest
