/*
 * Hashes, issues and reads certificates, and checks signatures through OpenSSL, with public keys
 * crossing its boundary as 64 raw bytes, X then Y. Raw keys become OpenSSL keys in KeyFromXy,
 * which refuses points off the curve, and go back to raw bytes in XyOf, so issuing and verifying
 * share one input check. Bad caller input yields an empty result or false, while a failing library
 * call ends in Fail, which throws. No state is shared beyond the key each Authority holds.
 */
#include "ep_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace testbed::epcrypto {
namespace {

// The identity certificates are signed under (the SM2 standard's default).
constexpr char kDefaultId[] = "1234567812345678";

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("epcrypto: ") + what); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null means the input was refused: a length other than 64, or coordinates that are not on the
// curve. Callers turn that into nullopt or false instead of throwing.
Pkey KeyFromXy(const Bytes& xy) {
  if (xy.size() != 64) return nullptr;
  // 0x04 marks an uncompressed point, giving 1 + 64 = 65 bytes. The parameters below keep pointers
  // into this buffer, so it must not be resized or destroyed before the key is built.
  Bytes point{0x04};
  point.insert(point.end(), xy.begin(), xy.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), OSSL_PARAM_END};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  // fromdata does not check that the point is on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
  ok = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

// Inverse of KeyFromXy: drops the leading 0x04. A key without a 65-byte uncompressed point, such
// as an RSA key, gives an empty result, which ReadCertificate relies on to refuse it.
Bytes XyOf(const EVP_PKEY* key) {
  uint8_t point[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
      len != 65 || point[0] != 0x04)
    return {};
  return Bytes(point + 1, point + 65);
}

Pkey FreshKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  if (!key) Fail("SM2 key generation");
  return Pkey(key);
}

}  // namespace

Bytes Sm3(const Bytes& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sm3(), nullptr) != 1 || len != 32) Fail("SM3");
  return Bytes(out, out + len);
}

Bytes HmacSm3(const Bytes& key, const Bytes& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SM3", nullptr, key.data(), key.size(), data.data(), data.size(),
                 out, sizeof out, &len))
    Fail("HMAC-SM3");
  return Bytes(out, out + len);
}

// The header holds the key as void* to stay free of OpenSSL types, so ownership leaves the smart
// pointer here and the destructor must free it.
Authority::Authority() { key_ = FreshKey().release(); }

Authority::~Authority() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

Bytes Authority::PublicXy() const { return XyOf(static_cast<EVP_PKEY*>(key_)); }

std::optional<Bytes> Authority::Issue(const Bytes& publicXy, const std::string& organisation,
                                      const std::string& commonName) const {
  Pkey subjectKey = KeyFromXy(publicXy);
  if (!subjectKey) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) Fail("X509_new");
  uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("RAND_bytes");
  // With the top bit clear, the serial is a positive INTEGER of at most 8 bytes; a first byte of
  // 0xFF becomes 0x7F, and no padding zero is needed in the DER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // X.509 versions count from zero, so 2 means v3.
  bool ok = bn && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  const std::string issuerCn = "EpServers Test CA";
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The subject's texts keep their bytes (seal names may be in the host's code page).
  ok = ok &&
       X509_NAME_add_entry_by_txt(issuer, "CN", V_ASN1_UTF8STRING, bytes(issuerCn),
                                  static_cast<int>(issuerCn.size()), -1, 0) == 1 &&
       X509_NAME_add_entry_by_txt(subject, "O", V_ASN1_UTF8STRING, bytes(organisation),
                                  static_cast<int>(organisation.size()), -1, 0) == 1 &&
       X509_NAME_add_entry_by_txt(subject, "CN", V_ASN1_UTF8STRING, bytes(commonName),
                                  static_cast<int>(commonName.size()), -1, 0) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400) != nullptr &&
       X509_set_pubkey(cert.get(), subjectKey.get()) == 1;
  if (!ok) Fail("certificate fields");

  EVP_PKEY* ca = static_cast<EVP_PKEY*>(key_);
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(ca, nullptr);
  // The identity is mixed into the digest ahead of the certificate body, so it must be set before
  // the signing init. Its length leaves out the terminating NUL: 17 - 1 = 16 bytes.
  ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kDefaultId, sizeof kDefaultId - 1) == 1;
  if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  ok = ok && EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, ca) == 1 &&
       X509_sign_ctx(cert.get(), mctx) > 0;
  // The digest context does not own a key context attached by the caller, so both are freed, on
  // success and failure alike, before Fail can throw.
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  if (!ok) Fail("certificate signature");
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) Fail("i2d_X509");
  Bytes der(static_cast<size_t>(len));
  // i2d_X509 moves the pointer it is given past the written bytes, hence a copy of the buffer's
  // address. The earlier call with null only measured the length.
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

Bytes FreshPublicKey() { return XyOf(FreshKey().get()); }

std::optional<Signer> ReadCertificate(const Bytes& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  if (!cert) return std::nullopt;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return std::nullopt;
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!cn || !key) return std::nullopt;
  // The name and key are borrowed from the certificate, so both are copied out before it is freed
  // on return. The length is passed explicitly because the text may hold NUL bytes.
  Signer s{std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                       static_cast<size_t>(ASN1_STRING_length(cn))),
           XyOf(key)};
  if (s.publicXy.empty()) return std::nullopt;
  return s;
}

bool Sm2Verify(const Bytes& publicXy, const std::string& id, const Bytes& message, const Bytes& rs) {
  // The signature is r and s at a fixed 32 bytes each, leading zeros kept.
  if (rs.size() != 64) return false;
  Pkey key = KeyFromXy(publicXy);
  if (!key) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  // Once set0 succeeds, the signature object owns r and s, and freeing it frees them. Only on this
  // failure path are they released one by one.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    Fail("ECDSA_SIG");
  }
  // OpenSSL verifies a DER sequence of two integers, not raw r || s. Passing a null pointer makes
  // the encoder allocate the buffer, which is why it is released with OPENSSL_free.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) Fail("i2d_ECDSA_SIG");
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) == 1;
  if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  // Only a result of 1 counts as valid; a mismatch (0) and an error (negative) both come back as
  // false.
  ok = ok && EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, key.get()) == 1 &&
       EVP_DigestVerify(mctx, der, static_cast<size_t>(derLen), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  OPENSSL_free(der);
  return ok;
}

}  // namespace testbed::epcrypto
