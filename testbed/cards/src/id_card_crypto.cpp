/*
 * Creates, imports, exports and uses RSA and SM2 keys through OpenSSL, translating between the
 * card's fixed-width byte strings and the library's key objects and DER. Imports collect
 * parameters in a builder that FromData turns into a key, while encryption and decryption for both
 * key types go through Crypt. SM2 signatures and ciphertexts are DER inside the library and plain
 * concatenations outside, so DerItem and Fixed32 unpack results, and DerInteger and Tlv repack
 * inputs. Library failures surface as null keys, empty bytes, nullopt or false.
 */
#include "id_card_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace testbed::idcrypto {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A null k gives a Key that tests false, so library results can be wrapped without checking them
// first.
Key Wrap(EVP_PKEY* k) { return Key(k, PkeyFree{}); }

Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Pads with zeros on the left up to width; a number too big for width gives empty bytes rather
// than a cut value.
Bytes BnBytes(const BIGNUM* b, size_t width) {
  Bytes out(width);
  if (BN_bn2binpad(b, out.data(), static_cast<int>(width)) < 0) return {};
  return out;
}

// Starting from a null pointer makes the library allocate a new BIGNUM, which the returned Bn then
// owns.
Bn GetBn(const Key& key, const char* name) {
  BIGNUM* b = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(), name, &b) != 1) return nullptr;
  return Bn(b);
}

// The builder stays the caller's to free. BIGNUMs pushed into it are only referenced until
// OSSL_PARAM_BLD_to_param copies them, so they must still be alive when this is called.
Key FromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* k = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &k, selection, params) == 1;
  OSSL_PARAM_free(params);
  return ok ? Wrap(k) : nullptr;
}

// Minimal DER for the SM2 signature and ciphertext structures.
bool DerItem(const Bytes& d, size_t* pos, uint8_t tag, Bytes* value) {
  // On success pos moves past the item, so repeated calls walk through a SEQUENCE body; on failure
  // pos and value stay unchanged.
  if (*pos + 2 > d.size() || d[*pos] != tag) return false;
  size_t p = *pos + 1;
  size_t len = d[p++];
  // Long form: 81 80 has one length byte and means 128. A bare 80, the indefinite length, gives n
  // == 0 and is refused, as are more than two length bytes.
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 2 || p + n > d.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | d[p++];
  }
  // p is at most d.size() here, so the subtraction cannot wrap.
  if (len > d.size() - p) return false;
  value->assign(d.begin() + static_cast<std::ptrdiff_t>(p), d.begin() + static_cast<std::ptrdiff_t>(p + len));
  *pos = p + len;
  return true;
}

// DER integers are signed and minimal. Leading zeros go, but one byte stays for the value zero,
// and a 00 is put back when the top bit is set: 00 80 is first cut to 80, then encoded as 02 02 00
// 80.
Bytes DerInteger(const Bytes& unsignedBig) {
  size_t i = 0;
  while (i + 1 < unsignedBig.size() && unsignedBig[i] == 0) ++i;
  Bytes v(unsignedBig.begin() + static_cast<std::ptrdiff_t>(i), unsignedBig.end());
  if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0x00);
  return Tlv(0x02, v);
}

// An INTEGER's value as exactly 32 bytes.
bool Fixed32(const Bytes& v, Bytes* out) {
  // A 33-byte value with a leading 00 sign byte loses that byte, and a 31-byte value gains one
  // zero in front. More than 32 significant bytes fail.
  size_t i = 0;
  while (i < v.size() && v.size() - i > 32 && v[i] == 0) ++i;
  if (v.size() - i > 32) return false;
  *out = Bytes(32 - (v.size() - i), 0x00);
  out->insert(out->end(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return true;
}

// Runs the operation twice: first without a buffer to learn the output size, then for real. A
// negative rsaPadding leaves the padding unset, which is what the SM2 callers need.
std::optional<Bytes> Crypt(const Key& key, const Bytes& in, bool encrypt, int rsaPadding) {
  if (!key) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx) return std::nullopt;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
    return std::nullopt;
  if (rsaPadding >= 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsaPadding) != 1) return std::nullopt;
  size_t len = 0;
  auto run = [&](uint8_t* out, size_t* n) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, n, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, n, in.data(), in.size());
  };
  if (run(nullptr, &len) != 1) return std::nullopt;
  Bytes out(len);
  if (run(out.data(), &len) != 1) return std::nullopt;
  // The first call may report only an upper bound, as for a PKCS#1 decryption, so the buffer is
  // cut to the length actually written.
  out.resize(len);
  return out;
}

}  // namespace

// Uses the shortest length form: 127 bytes give 7F, 128 give 81 80 and 256 give 82 01 00. DER
// requires this, so the SM2 structures built here depend on it.
Bytes Tlv(uint8_t tag, const Bytes& v) {
  Bytes out{tag};
  if (v.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(v.size()));
  } else if (v.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(v.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())});
  }
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

Key GenerateRsa(unsigned bits) {
  return Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

Key GenerateSm2() { return Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

bool IsSm2(const Key& key) { return key && EVP_PKEY_is_a(key.get(), "SM2"); }

// Tests by fetching the private number itself, whose parameter name differs between SM2 and RSA.
bool HasPrivate(const Key& key) {
  if (!key) return false;
  if (IsSm2(key)) return static_cast<bool>(GetBn(key, OSSL_PKEY_PARAM_PRIV_KEY));
  return static_cast<bool>(GetBn(key, OSSL_PKEY_PARAM_RSA_D));
}

Key FromPkcs8(const Bytes& der) {
  // The decoder advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = der.data();
  return Wrap(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

Bytes ToPkcs8(const Key& key) {
  if (!HasPrivate(key)) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  Bytes out;
  if (bio && i2d_PKCS8PrivateKey_bio(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO and must be copied before BIO_free.
    if (n > 0) out.assign(data, data + n);
  }
  BIO_free(bio);
  return out;
}

Bytes ToSubjectPublicKeyInfo(const Key& key) {
  if (!key) return {};
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The width comes from the number itself, so a 2048-bit modulus gives 256 bytes with no leading
// zero.
Bytes RsaModulus(const Key& key) {
  Bn n = GetBn(key, OSSL_PKEY_PARAM_RSA_N);
  return n ? BnBytes(n.get(), static_cast<size_t>(BN_num_bytes(n.get()))) : Bytes{};
}

// 65537 becomes 00 01 00 01; an exponent longer than four bytes gives empty bytes.
Bytes RsaExponent4(const Key& key) {
  Bn e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
  return e && BN_num_bytes(e.get()) <= 4 ? BnBytes(e.get(), 4) : Bytes{};
}

Key RsaPublicFromParts(const Bytes& n, const Bytes& e) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Bn bn = ToBn(n), be = ToBn(e);
  Key k;
  if (bld && bn && be && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get()) == 1) {
    k = FromData("RSA", bld, EVP_PKEY_PUBLIC_KEY);
  }
  OSSL_PARAM_BLD_free(bld);
  return k;
}

// The CRT parts include neither n nor d, so both are derived: n = p * q, and d is the inverse of e
// modulo (p - 1)(q - 1). With p = 11, q = 3 and e = 3, n is 33, the modulus for the inverse is 20
// and d is 7. dp, dq and qinv are passed on as given, without being compared with the derived d.
Key RsaPrivateFromParts(const Bytes& e, const Bytes& p, const Bytes& q, const Bytes& dp, const Bytes& dq,
                        const Bytes& qinv) {
  Bn be = ToBn(e), bp = ToBn(p), bq = ToBn(q), bdp = ToBn(dp), bdq = ToBn(dq), bqi = ToBn(qinv);
  Bn n(BN_new()), d(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new());
  BN_CTX* bctx = BN_CTX_new();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Key k;
  // The chain stops at the first failure, including an e that has no inverse because it shares a
  // factor with (p - 1)(q - 1).
  bool ok =
      be && bp && bq && bdp && bdq && bqi && n && d && p1 && q1 && phi && bctx && bld &&
      BN_mul(n.get(), bp.get(), bq.get(), bctx) == 1 && BN_sub(p1.get(), bp.get(), BN_value_one()) == 1 &&
      BN_sub(q1.get(), bq.get(), BN_value_one()) == 1 && BN_mul(phi.get(), p1.get(), q1.get(), bctx) == 1 &&
      BN_mod_inverse(d.get(), be.get(), phi.get(), bctx) != nullptr;
  if (ok && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, bdp.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, bdq.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bqi.get()) == 1) {
    k = FromData("RSA", bld, EVP_PKEY_KEYPAIR);
  }
  OSSL_PARAM_BLD_free(bld);
  BN_CTX_free(bctx);
  return k;
}

// Without padding, decryption is plain exponentiation with the private exponent and encryption the
// same with the public one, so this pair also serves for raw signing and signature recovery.
std::optional<Bytes> RsaRaw(const Key& key, const Bytes& block, bool usePrivate) {
  if (usePrivate && !HasPrivate(key)) return std::nullopt;
  return Crypt(key, block, !usePrivate, RSA_NO_PADDING);
}

std::optional<Bytes> RsaPkcs1Encrypt(const Key& key, const Bytes& data) {
  return Crypt(key, data, true, RSA_PKCS1_PADDING);
}

std::optional<Bytes> RsaPkcs1Decrypt(const Key& key, const Bytes& data) {
  if (!HasPrivate(key)) return std::nullopt;
  return Crypt(key, data, false, RSA_PKCS1_PADDING);
}

Bytes Sm2PublicXY(const Key& key) {
  uint8_t pub[65];
  size_t len = 0;
  // Accepts only the uncompressed form, 04 followed by X and Y, and returns it without the 04.
  if (!key ||
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) != 1 ||
      len != 65 || pub[0] != 0x04) {
    return {};
  }
  return Bytes(pub + 1, pub + 65);
}

Key Sm2FromPublic(const Bytes& xy) {
  if (xy.size() != 64) return nullptr;
  // The library expects an encoded point, so the 04 that the card format omits is put back.
  Bytes point{0x04};
  point.insert(point.end(), xy.begin(), xy.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Key k;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1) {
    k = FromData("SM2", bld, EVP_PKEY_PUBLIC_KEY);
  }
  OSSL_PARAM_BLD_free(bld);
  return k;
}

// Only d is given, so the public point is computed as d times the curve's generator and both
// halves are imported together.
Key Sm2FromPrivate(const Bytes& d) {
  if (d.size() != 32) return nullptr;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  Bn bd = ToBn(d);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Key k;
  uint8_t pub[65];
  // Zero and values from the group order upwards are refused before any point is computed. The
  // null checks come first because the later calls use these objects.
  if (point && bd && bld && !BN_is_zero(bd.get()) && BN_cmp(bd.get(), EC_GROUP_get0_order(group)) < 0 &&
      EC_POINT_mul(group, point, bd.get(), nullptr, nullptr, nullptr) == 1 &&
      EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) == 65 &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bd.get()) == 1) {
    k = FromData("SM2", bld, EVP_PKEY_KEYPAIR);
  }
  OSSL_PARAM_BLD_free(bld);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return k;
}

// Calls the sign operation directly instead of a digest-and-sign one, so e32 is used as it stands.
// The DER result is then reduced to two 32-byte halves.
std::optional<Bytes> Sm2Sign(const Key& key, const Bytes& e32) {
  if (!IsSm2(key) || !HasPrivate(key) || e32.size() != 32) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, e32.data(), 32) != 1) {
    return std::nullopt;
  }
  Bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, e32.data(), 32) != 1) return std::nullopt;
  der.resize(len);
  Bytes seq, r, s, r32, s32;
  size_t pos = 0, inner = 0;
  // pos walks the outer buffer and inner the SEQUENCE body, so r and s are read in order from the
  // same offset.
  if (!DerItem(der, &pos, 0x30, &seq) || !DerItem(seq, &inner, 0x02, &r) || !DerItem(seq, &inner, 0x02, &s) ||
      !Fixed32(r, &r32) || !Fixed32(s, &s32)) {
    return std::nullopt;
  }
  r32.insert(r32.end(), s32.begin(), s32.end());
  return r32;
}

// Rebuilds the DER signature from the two halves. A wrong signature, a wrong length and a library
// error all give false.
bool Sm2Verify(const Key& key, const Bytes& e32, const Bytes& rs) {
  if (!IsSm2(key) || e32.size() != 32 || rs.size() != 64) return false;
  Bytes body = DerInteger(Bytes(rs.begin(), rs.begin() + 32));
  Bytes s = DerInteger(Bytes(rs.begin() + 32, rs.end()));
  body.insert(body.end(), s.begin(), s.end());
  Bytes der = Tlv(0x30, body);
  Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e32.data(), 32) == 1;
}

std::optional<Bytes> Sm2Encrypt(const Key& key, const Bytes& data) {
  // Empty data is refused, which matches Sm2Decrypt demanding at least one byte of C2.
  if (!IsSm2(key) || data.empty()) return std::nullopt;
  auto der = Crypt(key, data, true, -1);
  if (!der) return std::nullopt;
  // SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING }
  Bytes seq, x, y, c3, c2, x32, y32;
  size_t pos = 0, inner = 0;
  if (!DerItem(*der, &pos, 0x30, &seq) || !DerItem(seq, &inner, 0x02, &x) ||
      !DerItem(seq, &inner, 0x02, &y) || !DerItem(seq, &inner, 0x04, &c3) ||
      !DerItem(seq, &inner, 0x04, &c2) || !Fixed32(x, &x32) || !Fixed32(y, &y32)) {
    return std::nullopt;
  }
  // A 16-byte plaintext gives 64 + 32 + 16 = 112 bytes. The coordinates are padded to 32 bytes
  // each because the reader finds the parts by fixed offsets.
  return Concat({x32, y32, c3, c2});
}

std::optional<Bytes> Sm2Decrypt(const Key& key, const Bytes& c1c3c2) {
  // C1 and C3 take 96 bytes, so anything longer has a C2; 112 bytes leave 16 for it.
  if (!IsSm2(key) || !HasPrivate(key) || c1c3c2.size() <= 96) return std::nullopt;
  auto at = [&](size_t from, size_t to) {
    return Bytes(c1c3c2.begin() + static_cast<std::ptrdiff_t>(from),
                 c1c3c2.begin() + static_cast<std::ptrdiff_t>(to));
  };
  Bytes body = Concat({DerInteger(at(0, 32)), DerInteger(at(32, 64)), Tlv(0x04, at(64, 96)),
                       Tlv(0x04, at(96, c1c3c2.size()))});
  return Crypt(key, Tlv(0x30, body), false, -1);
}

const EVP_MD* Digest(uint8_t alg) {
  switch (alg) {
    case 1:
      return EVP_sha1();
    case 2:
      return EVP_sha256();
    case 3:
      return EVP_sm3();
    default:
      return nullptr;
  }
}

// The buffer starts at the largest digest size and is cut to the real one, such as 20 bytes for
// SHA-1. Empty bytes mean failure.
Bytes Hash(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
  out.resize(len);
  return out;
}

Bytes IssueCertificate(const Key& key, const std::string& subjectCn, const std::string& issuerCn,
                       const std::string& issuerSerial, uint64_t serial) {
  if (!key) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_new(), &BN_free);
  if (!cert || !number || BN_set_word(number.get(), serial) != 1) return {};
  auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // Both names are owned by the certificate, so they are edited in place and must not be freed
  // here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  // Signing comes last because the signature covers all the fields set before it. Version 2 is the
  // encoded value for X.509 v3. Validity runs from one day before now to 3650 days after, so a
  // clock slightly behind still accepts the certificate. X509_sign returns the signature size,
  // hence the test for more than zero.
  const bool ok =
      X509_set_version(cert.get(), 2) == 1 &&
      BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", V_ASN1_UTF8STRING, text(subjectCn),
                                 static_cast<int>(subjectCn.size()), -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(issuer, "CN", V_ASN1_UTF8STRING, text(issuerCn),
                                 static_cast<int>(issuerCn.size()), -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(issuer, "serialNumber", V_ASN1_PRINTABLESTRING, text(issuerSerial),
                                 static_cast<int>(issuerSerial.size()), -1, 0) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 86400) != nullptr &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      X509_sign(cert.get(), key.get(), IsSm2(key) ? EVP_sm3() : EVP_sha256()) > 0;
  if (!ok) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace testbed::idcrypto
