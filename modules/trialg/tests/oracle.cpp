/*
 * Gives the tests independent answers from OpenSSL. The module passes keys, signatures and
 * ciphertexts as flat fixed-width fields, while OpenSSL wants key parameters and DER, so most of
 * the code converts between the two: FromData builds keys, Der and Items pack and unpack
 * sequences, and Run drives one public-key operation. Failed steps throw through Check and so fail
 * the running test; the two verify functions instead return false for a signature that does not
 * match.
 */
#include "oracle.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "util/codecs.h"

namespace oracle {

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

Bn ToBn(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

// Gives a number 32 bytes with leading zeros restored, since DER integers drop them. A value too
// large for 32 bytes makes BN_bn2binpad return -1, and Check throws.
Bytes Pad32(const BIGNUM* v) {
  Bytes out(32);
  Check(BN_bn2binpad(v, out.data(), 32) == 32, "bn2binpad");
  return out;
}

// Takes over bld and frees it, so callers must not use it afterwards. The selection says whether
// the parameters describe a public key or a full pair.
Pkey FromData(const char* name, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* key = nullptr;
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &key, selection, params) == 1;
  // Freed before Check so that a throw does not leak the parameters; the key has its own copy by
  // now.
  OSSL_PARAM_free(params);
  Check(ok, "fromdata");
  return Pkey(key);
}

// Encodes the items as one SEQUENCE and frees them together with the stack, so the caller gives
// them up. With der null on entry, OpenSSL allocates the output, which is copied and released
// here.
Bytes Der(ASN1_TYPE* seq_items[], int count) {
  STACK_OF(ASN1_TYPE)* sk = sk_ASN1_TYPE_new_null();
  for (int i = 0; i < count; ++i) sk_ASN1_TYPE_push(sk, seq_items[i]);
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_SEQUENCE_ANY(sk, &der);
  sk_ASN1_TYPE_pop_free(sk, ASN1_TYPE_free);
  Check(n > 0, "i2d");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Reads the bytes as an unsigned number. DER then drops leading zeros and puts a zero byte in
// front when the top bit is set, so 32 bytes starting with 0x80 encode as 33.
ASN1_TYPE* Integer(const uint8_t* p, size_t n) {
  Bn v = ToBn(p, n);
  ASN1_TYPE* t = ASN1_TYPE_new();
  ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(v.get(), nullptr));
  return t;
}

ASN1_TYPE* Octets(const uint8_t* p, size_t n) {
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(s, p, static_cast<int>(n));
  ASN1_TYPE* t = ASN1_TYPE_new();
  // The type object takes ownership of the string, which is why s is not freed here.
  ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
  return t;
}

// The items of a DER SEQUENCE: integers padded to 32 bytes, octet strings as they are.
std::vector<Bytes> Items(const Bytes& der) {
  const unsigned char* p = der.data();
  // The decoder advances p, so it works on a copy of the pointer and leaves der alone.
  STACK_OF(ASN1_TYPE)* sk = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  Check(sk != nullptr, "d2i");
  std::vector<Bytes> out;
  for (int i = 0; i < sk_ASN1_TYPE_num(sk); ++i) {
    // Borrowed from the stack, so its contents are copied out before the whole stack is freed.
    ASN1_TYPE* t = sk_ASN1_TYPE_value(sk, i);
    if (t->type == V_ASN1_INTEGER) {
      Bn v(ASN1_INTEGER_to_BN(t->value.integer, nullptr));
      out.push_back(Pad32(v.get()));
    } else {
      const ASN1_STRING* s = t->value.octet_string;
      out.emplace_back(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
    }
  }
  sk_ASN1_TYPE_pop_free(sk, ASN1_TYPE_free);
  return out;
}

// Runs any operation of the form input to output: init, optional setup, a size query, then the
// real call. Setup comes after init because padding and digest can be set only once the context
// knows its operation.
Bytes Run(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*),
          int (*op)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t), const Bytes& in,
          void (*setup)(EVP_PKEY_CTX*) = nullptr) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  Check(ctx && init(ctx.get()) == 1, "init");
  if (setup) setup(ctx.get());
  size_t n = 0;
  Check(op(ctx.get(), nullptr, &n, in.data(), in.size()) == 1, "size");
  Bytes out(n);
  Check(op(ctx.get(), out.data(), &n, in.data(), in.size()) == 1, "op");
  // The size query gives an upper bound. A DER signature varies with its integers and a decrypted
  // message is shorter than the modulus, so the result is cut to the length really written.
  out.resize(n);
  return out;
}

void Pkcs1(EVP_PKEY_CTX* c) { Check(EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1, "pad"); }
void Pkcs1Sha1(EVP_PKEY_CTX* c) {
  Pkcs1(c);
  // Naming the digest makes OpenSSL wrap the 20 input bytes in the SHA-1 DigestInfo; it does not
  // hash them again.
  Check(EVP_PKEY_CTX_set_signature_md(c, EVP_sha1()) == 1, "md");
}

// The blob is five equal fields, of which just the first two, the primes, are read: 640 / 5 = 128
// bytes each. The modulus and d are computed afresh from them with e = 65537, so the module's
// other three fields cannot influence OpenSSL's answer.
Pkey Rsa(const Bytes& blob, bool withPrivate) {
  const size_t half = blob.size() / 5;
  Bn p = ToBn(blob.data(), half), q = ToBn(blob.data() + half, half);
  Bn n(BN_new()), e(BN_new()), phi(BN_new()), d(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get()));
  BN_CTX* ctx = BN_CTX_new();
  BN_mul(n.get(), p.get(), q.get(), ctx);
  BN_set_word(e.get(), 65537);
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  BN_mul(phi.get(), p1.get(), q1.get(), ctx);
  // d is the inverse of e modulo (p - 1)(q - 1); it does not exist if e shares a factor with that
  // product, and then this throws.
  Check(BN_mod_inverse(d.get(), e.get(), phi.get(), ctx) != nullptr, "inverse");
  BN_CTX_free(ctx);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  if (withPrivate) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  return FromData("RSA", bld, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

}  // namespace

Bytes Hex(const std::string& hex) {
  unsigned n = static_cast<unsigned>(hex.size() / 2);
  // The spare byte keeps the buffer from being empty when the string is; the resize below removes
  // it.
  Bytes out(n + 1);
  Check(HexToBytes(hex.c_str(), out.data(), &n) == 0, "hex");
  out.resize(n);
  return out;
}

// Upper case matters, because the tests compare the text with upper-case literals.
std::string ToHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

Bytes Random(size_t n) {
  Bytes out(n);
  // An empty request returns an empty vector without calling OpenSSL, as the zero-length SM3 case
  // needs.
  if (n > 0) Check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "rand");
  return out;
}

Bytes Digest(const char* name, const Bytes& data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  const bool ok = md && EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) == 1;
  // Released before Check, so a throw leaves nothing behind; this also holds when the fetch
  // failed, since freeing null does nothing.
  EVP_MD_free(md);
  Check(ok, "digest");
  out.resize(n);
  return out;
}

namespace {

// A null lib means OpenSSL's default context. An empty iv is passed as null, for modes such as ECB
// that take none.
Bytes CipherIn(OSSL_LIB_CTX* lib, const char* name, bool encrypt, const Bytes& key, const Bytes& iv,
               const Bytes& data) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(lib, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 32);
  int n = 0, tail = 0;
  const bool ok =
      c && ctx &&
      EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  Check(ok, name);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

Bytes Cipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
  return CipherIn(nullptr, name, encrypt, key, iv, data);
}

Bytes LegacyCipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
  // Kept apart from the default context, which the module under test uses.
  static OSSL_LIB_CTX* lib = [] {
    OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
    // Loading any provider by hand stops OpenSSL from loading the default one by itself in that
    // context, so it is named here as well.
    Check(l && OSSL_PROVIDER_load(l, "legacy") && OSSL_PROVIDER_load(l, "default"), "legacy provider");
    return l;
  }();
  return CipherIn(lib, name, encrypt, key, iv, data);
}

Pkey Sm2Public(const Bytes& xy) {
  // OpenSSL expects an encoded point: 0x04 marks the uncompressed form, followed by x and y, 1 +
  // 64 = 65 bytes.
  Bytes oct{0x04};
  oct.insert(oct.end(), xy.begin(), xy.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size());
  return FromData("SM2", bld, EVP_PKEY_PUBLIC_KEY);
}

Pkey Sm2Private(const Bytes& d) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* pt = EC_POINT_new(group);
  Bn dv = ToBn(d.data(), d.size());
  unsigned char oct[65];
  // The private blob holds just d, so the public point is computed as d times the generator, which
  // is what the third argument of EC_POINT_mul does.
  Check(EC_POINT_mul(group, pt, dv.get(), nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, pt, POINT_CONVERSION_UNCOMPRESSED, oct, 65, nullptr) == 65,
        "sm2 point");
  EC_POINT_free(pt);
  EC_GROUP_free(group);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, dv.get());
  return FromData("SM2", bld, EVP_PKEY_KEYPAIR);
}

// Signs e directly, as no digest is configured, then turns the DER pair into r and s of 32 bytes
// each, the 64-byte form the module uses.
Bytes Sm2Sign(EVP_PKEY* key, const Bytes& e) {
  const std::vector<Bytes> rs = Items(Run(key, EVP_PKEY_sign_init, EVP_PKEY_sign, e));
  Check(rs.size() == 2, "sig items");
  Bytes out = rs[0];
  out.insert(out.end(), rs[1].begin(), rs[1].end());
  return out;
}

// Rebuilds the DER form from the two 32-byte halves; rs must therefore hold at least 64 bytes.
bool Sm2Verify(EVP_PKEY* key, const Bytes& e, const Bytes& rs) {
  ASN1_TYPE* items[] = {Integer(rs.data(), 32), Integer(rs.data() + 32, 32)};
  const Bytes der = Der(items, 2);
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  Check(ctx && EVP_PKEY_verify_init(ctx.get()) == 1, "verify init");
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

Bytes Sm2SignMessage(EVP_PKEY* key, const std::string& id, const Bytes& message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  // The id has to be in place before the signing starts, because Z depends on it and is hashed
  // ahead of the message.
  Check(md && pctx && EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) == 1, "sm2 id");
  // The digest context only borrows pctx, so both are freed separately at the end.
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  size_t n = 0;
  Check(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &n, message.data(), message.size()) == 1,
        "digest sign init");
  Bytes der(n);
  Check(EVP_DigestSign(md, der.data(), &n, message.data(), message.size()) == 1, "digest sign");
  der.resize(n);
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  const std::vector<Bytes> rs = Items(der);
  Check(rs.size() == 2, "sig items");
  Bytes out = rs[0];
  out.insert(out.end(), rs[1].begin(), rs[1].end());
  return out;
}

Bytes Sm2Encrypt(EVP_PKEY* key, const Bytes& m) {
  const std::vector<Bytes> it = Items(Run(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, m));
  Check(it.size() == 4, "cipher items");
  Bytes out;
  // The coordinates were padded to 32 bytes by Items and C3 is an SM3 digest, so C2 starts at
  // offset 96 and a 10-byte message gives 106 bytes.
  for (const Bytes& b : it) out.insert(out.end(), b.begin(), b.end());  // x, y, C3, C2
  return out;
}

// Cuts the flat form at 32, 64 and 96 and rebuilds the sequence. The input must have at least 96
// bytes, as the unsigned subtraction would otherwise wrap.
Bytes Sm2Decrypt(EVP_PKEY* key, const Bytes& c) {
  ASN1_TYPE* items[] = {Integer(c.data(), 32), Integer(c.data() + 32, 32), Octets(c.data() + 64, 32),
                        Octets(c.data() + 96, c.size() - 96)};
  return Run(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, Der(items, 4));
}

Pkey RsaPublic(const Bytes& blob) { return Rsa(blob, false); }
Pkey RsaPrivate(const Bytes& blob) { return Rsa(blob, true); }

// Expects the bare 20-byte digest; the setup must match the signing side, or a good signature
// would come back as false.
bool RsaVerifySha1(EVP_PKEY* key, const Bytes& digest, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  Check(ctx && EVP_PKEY_verify_init(ctx.get()) == 1, "verify init");
  Pkcs1Sha1(ctx.get());
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

Bytes RsaSignSha1(EVP_PKEY* key, const Bytes& digest) {
  return Run(key, EVP_PKEY_sign_init, EVP_PKEY_sign, digest, Pkcs1Sha1);
}

Bytes RsaEncryptPkcs1(EVP_PKEY* key, const Bytes& m) {
  return Run(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, m, Pkcs1);
}

Bytes RsaDecryptPkcs1(EVP_PKEY* key, const Bytes& c) {
  return Run(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, c, Pkcs1);
}

}  // namespace oracle
