/*
 * Does SM2, RSA, digests and block ciphers with OpenSSL on keys and data kept as plain fixed-width
 * byte strings. SM2 values are converted to and from the DER structures OpenSSL works with, while
 * RSA is computed directly on big numbers read from the key files. Input of the wrong size or form
 * gives an empty optional, false or a null pointer, whereas a failed OpenSSL call mostly throws.
 * Only SessionCipher keeps state between calls: Start fixes key, mode and direction, and each
 * Update carries on from the block before.
 */
#include "carrier_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace testbed::carrier {
namespace {

// One deleter for the OpenSSL types used here, chosen by overload. Numbers go through
// BN_clear_free because some hold private keys, and their memory is wiped before release.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

// Takes ownership of p, so a later throw in the caller still frees it.
template <typename T>
Owned<T> Must(T* p) {
  if (!p) throw std::runtime_error("OpenSSL allocation failed");
  return Owned<T>(p);
}

// OpenSSL reports failure as 0 in some calls and as a negative value in others, so only positive
// results pass.
void Check(int ok) {
  if (ok <= 0) throw std::runtime_error("OpenSSL call failed");
}

Owned<BIGNUM> Bn(const Bytes& b) { return Must(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Pads with zeros on the left to exactly len bytes, which the fixed offsets in keys and signatures
// rely on. The value 5 with len 4 gives 00 00 00 05; a number that needs more than len bytes
// throws.
Bytes BnBytes(const BIGNUM* bn, size_t len) {
  Bytes out(len);
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0) throw std::runtime_error("number too long");
  return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// --- SM2 ---

Owned<EC_GROUP> Sm2Group() { return Must(EC_GROUP_new_by_curve_name(NID_sm2)); }

// 04 || X || Y of d * G.
Bytes Sm2PublicOf(const Bytes& d) {
  auto group = Sm2Group();
  auto point = Must(EC_POINT_new(group.get()));
  auto bn = Bn(d);
  auto ctx = Must(BN_CTX_new());
  Check(EC_POINT_mul(group.get(), point.get(), bn.get(), nullptr, nullptr, ctx.get()));
  Bytes out(65);
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         ctx.get()) != out.size()) {
    throw std::runtime_error("SM2 point encoding failed");
  }
  return out;
}

// A key from X || Y and/or d (an empty d gives a public key).
std::optional<Owned<EVP_PKEY>> Sm2Key(Bytes pub65, const Bytes& d) {
  if (pub65.size() != 65 || pub65[0] != 0x04) return std::nullopt;
  auto group = Sm2Group();
  auto point = Must(EC_POINT_new(group.get()));
  // The point is decoded only to test it: OpenSSL refuses coordinates that are not on the curve.
  // The key itself is built from the bytes below.
  if (EC_POINT_oct2point(group.get(), point.get(), pub65.data(), pub65.size(), nullptr) != 1)
    return std::nullopt;
  auto bld = Must(OSSL_PARAM_BLD_new());
  Check(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0));
  Check(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub65.data(), pub65.size()));
  // Declared outside the if because the builder keeps only a pointer to the number until
  // OSSL_PARAM_BLD_to_param has copied it.
  Owned<BIGNUM> priv;
  if (!d.empty()) {
    priv = Bn(d);
    Check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()));
  }
  auto params = Must(OSSL_PARAM_BLD_to_param(bld.get()));
  auto ctx = Must(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  Check(EVP_PKEY_fromdata_init(ctx.get()));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) <=
      0) {
    return std::nullopt;
  }
  return Owned<EVP_PKEY>(key);
}

std::optional<Owned<EVP_PKEY>> Sm2PublicKey(const Bytes& xy) {
  if (xy.size() != 64) return std::nullopt;
  Bytes pub{0x04};
  pub.insert(pub.end(), xy.begin(), xy.end());
  return Sm2Key(pub, {});
}

std::optional<Owned<EVP_PKEY>> Sm2PrivateKey(const Bytes& d) {
  // A zero d would give the point at infinity, which has no 65-byte encoding, so Sm2PublicOf would
  // throw instead of the key being refused.
  if (d.size() != 32 || Bytes(32, 0) == d) return std::nullopt;
  return Sm2Key(Sm2PublicOf(d), d);
}

// A minimal DER reader for the SM2 ciphertext structure.
struct Der {
  // Held by reference, so the bytes must outlive the reader. After a failed Take the position may
  // already be past the tag, so reading can't go on from there.
  const Bytes& b;
  size_t at = 0;
  std::optional<Bytes> Take(uint8_t tag) {
    if (at + 2 > b.size() || b[at] != tag) return std::nullopt;
    size_t len = b[at + 1];
    at += 2;
    if (len & 0x80) {
      size_t n = len & 0x7F;
      // One or two length bytes are accepted: 82 01 2C means 0x012C, or 300 bytes. The indefinite
      // form 80 has n == 0 and is refused.
      if (n == 0 || n > 2 || at + n > b.size()) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | b[at++];
    }
    if (at + len > b.size()) return std::nullopt;
    Bytes v = Slice(b, at, len);
    at += len;
    return v;
  }
};

// Uses the shortest length form, as DER demands: 5 bytes give 05, 200 give 81 C8 and 300 give 82
// 01 2C. Two length bytes are the most it writes, so v must stay below 65536 bytes.
void DerAppend(Bytes& out, uint8_t tag, const Bytes& v) {
  out.push_back(tag);
  if (v.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(v.size()));
  } else if (v.size() < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(v.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(v.size() >> 8));
    out.push_back(static_cast<uint8_t>(v.size()));
  }
  out.insert(out.end(), v.begin(), v.end());
}

// DER integers are signed and as short as possible. Leading zeros go, except the last byte of a
// zero value, and a 00 is put in front when the top bit is set: 00 00 8F becomes 00 8F. The input
// must not be empty.
Bytes DerInteger(const Bytes& unsignedBigEndian) {
  size_t i = 0;
  while (i + 1 < unsignedBigEndian.size() && unsignedBigEndian[i] == 0) ++i;
  Bytes v(unsignedBigEndian.begin() + static_cast<std::ptrdiff_t>(i), unsignedBigEndian.end());
  if (v[0] & 0x80) v.insert(v.begin(), 0x00);
  return v;
}

// Undoes DerInteger: a sign byte in front disappears in the number and a short value gets its
// leading zeros back.
Bytes Unsigned32(const Bytes& derInteger) {
  auto bn = Bn(derInteger);
  return BnBytes(bn.get(), 32);
}

// --- RSA ---

struct RsaPrivateParts {
  Owned<BIGNUM> p, q, dp, dq, qinv;
};

// The file holds p, q, dp, dq and qinv in that order, each half as long as the modulus. For a
// 256-byte modulus that is 5 * 128 = 640 bytes.
std::optional<RsaPrivateParts> SplitPrivate(const Bytes& file, size_t modulusBytes) {
  size_t half = modulusBytes / 2;
  if (modulusBytes == 0 || file.size() != 5 * half) return std::nullopt;
  RsaPrivateParts parts{Bn(Slice(file, 0, half)), Bn(Slice(file, half, half)),
                        Bn(Slice(file, 2 * half, half)), Bn(Slice(file, 3 * half, half)),
                        Bn(Slice(file, 4 * half, half))};
  if (BN_is_zero(parts.p.get()) || BN_is_zero(parts.q.get())) return std::nullopt;
  return parts;
}

Owned<BIGNUM> BnParam(const EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which the caller then owns.
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &bn));
  return Owned<BIGNUM>(bn);
}

// The codes here must agree with SessionKeyBytes and SessionBlockBytes, since Start takes the
// cipher from one and the sizes from the others.
const EVP_CIPHER* SessionCipherOf(uint8_t code, bool cbc) {
  switch (code) {
    case 1:
    case 2:
    case 7:
      return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    case 4:  // single DES as three-key 3DES with K K K
    case 6:
      return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case 5:
      return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<Bytes> Digest(uint8_t code, const Bytes& data) {
  const EVP_MD* md = code == 1 ? EVP_sha1() : code == 2 ? EVP_sha256() : code == 3 ? EVP_sm3() : nullptr;
  if (!md) return std::nullopt;
  // Room for the longest digest, cut to the real length below.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
  out.resize(len);
  return out;
}

Bytes Sm3(const Bytes& data) { return *Digest(3, data); }

Sm2Pair Sm2Generate() {
  auto key = Must(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  auto d = BnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  Bytes pub(65);
  size_t len = 0;
  Check(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len));
  if (len != 65) throw std::runtime_error("SM2 public key of another form");
  // The leading 04 is dropped, so the public half is the 64 bytes X || Y that Sm2PublicKey
  // expects.
  return Sm2Pair{Slice(pub, 1, 64), BnBytes(d.get(), 32)};
}

std::optional<Bytes> Sm2Sign(const Bytes& d, const Bytes& e) {
  auto key = Sm2PrivateKey(d);
  if (!key || e.size() != 32) return std::nullopt;
  auto ctx = Must(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  Check(EVP_PKEY_sign_init(ctx.get()));
  Bytes der(128);
  size_t len = der.size();
  // EVP_PKEY_sign does no hashing: e is signed as given, so the caller must already have computed
  // the 32-byte digest.
  Check(EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()));
  const unsigned char* p = der.data();
  auto sig = Must(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  // OpenSSL returns r and s as DER integers of varying length. Padding each to 32 bytes fixes the
  // border at offset 32, where Sm2Verify splits them.
  Bytes rs = BnBytes(ECDSA_SIG_get0_r(sig.get()), 32);
  Bytes s = BnBytes(ECDSA_SIG_get0_s(sig.get()), 32);
  rs.insert(rs.end(), s.begin(), s.end());
  return rs;
}

bool Sm2Verify(const Bytes& xy, const Bytes& e, const Bytes& rs) {
  auto key = Sm2PublicKey(xy);
  if (!key || e.size() != 32 || rs.size() != 64) return false;
  Bytes seq;
  DerAppend(seq, 0x02, DerInteger(Slice(rs, 0, 32)));
  DerAppend(seq, 0x02, DerInteger(Slice(rs, 32, 32)));
  Bytes der;
  DerAppend(der, 0x30, seq);
  auto ctx = Must(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  Check(EVP_PKEY_verify_init(ctx.get()));
  // A wrong signature and an error inside OpenSSL both come out as false.
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

std::optional<Bytes> Sm2Encrypt(const Bytes& xy, const Bytes& plain) {
  auto key = Sm2PublicKey(xy);
  if (!key || plain.empty()) return std::nullopt;
  auto ctx = Must(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  Check(EVP_PKEY_encrypt_init(ctx.get()));
  size_t len = 0;
  // With no output buffer this call only gives an upper bound for the length; the second call sets
  // the real one.
  Check(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()));
  Bytes der(len);
  Check(EVP_PKEY_encrypt(ctx.get(), der.data(), &len, plain.data(), plain.size()));
  der.resize(len);
  Der outer{der};
  auto seq = outer.Take(0x30);
  if (!seq) throw std::runtime_error("SM2 ciphertext of another form");
  Der inner{*seq};
  // The order of the calls matters, since each Take moves the position on. The 32-byte hash comes
  // before the encrypted text, and the output keeps that order: x at 0, y at 32, hash at 64, text
  // at 96.
  auto x = inner.Take(0x02), y = inner.Take(0x02), c3 = inner.Take(0x04), c2 = inner.Take(0x04);
  if (!x || !y || !c3 || !c2) throw std::runtime_error("SM2 ciphertext of another form");
  Bytes out = Unsigned32(*x);
  Bytes yy = Unsigned32(*y);
  out.insert(out.end(), yy.begin(), yy.end());
  out.insert(out.end(), c3->begin(), c3->end());
  out.insert(out.end(), c2->begin(), c2->end());
  return out;
}

std::optional<Bytes> Sm2Decrypt(const Bytes& d, const Bytes& cipher) {
  auto key = Sm2PrivateKey(d);
  // 96 bytes are x, y and the hash alone. At least one byte of text must follow, just as
  // Sm2Encrypt refuses an empty plain.
  if (!key || cipher.size() <= 96) return std::nullopt;
  Bytes seq;
  DerAppend(seq, 0x02, DerInteger(Slice(cipher, 0, 32)));
  DerAppend(seq, 0x02, DerInteger(Slice(cipher, 32, 32)));
  DerAppend(seq, 0x04, Slice(cipher, 64, 32));
  DerAppend(seq, 0x04, Slice(cipher, 96, cipher.size() - 96));
  Bytes der;
  DerAppend(der, 0x30, seq);
  auto ctx = Must(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  Check(EVP_PKEY_decrypt_init(ctx.get()));
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) <= 0) return std::nullopt;
  Bytes out(len);
  // Fails when the hash in the ciphertext does not match the decrypted text, so altered input
  // gives no plaintext.
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) <= 0) return std::nullopt;
  out.resize(len);
  return out;
}

RsaPair RsaGenerate(int bits) {
  auto key = Must(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  size_t n = static_cast<size_t>(bits) / 8, half = n / 2;
  RsaPair pair;
  // The public file is the modulus followed by a 4-byte exponent: 256 + 4 = 260 bytes for 2048
  // bits.
  pair.publicFile = BnBytes(BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N).get(), n);
  Bytes e = BnBytes(BnParam(key.get(), OSSL_PKEY_PARAM_RSA_E).get(), 4);
  pair.publicFile.insert(pair.publicFile.end(), e.begin(), e.end());
  // The order of the names is the file layout that SplitPrivate reads back by offset; change both
  // together.
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    Bytes part = BnBytes(BnParam(key.get(), name).get(), half);
    pair.privateFile.insert(pair.privateFile.end(), part.begin(), part.end());
  }
  return pair;
}

std::optional<Bytes> RsaPublic(const Bytes& publicFile, size_t modulusBytes, const Bytes& in) {
  if (modulusBytes == 0 || publicFile.size() != modulusBytes + 4 || in.size() != modulusBytes)
    return std::nullopt;
  auto n = Bn(Slice(publicFile, 0, modulusBytes));
  auto e = Bn(Slice(publicFile, modulusBytes, 4));
  auto m = Bn(in);
  // RSA works modulo n, so an input of n or more could not be recovered from the result.
  if (BN_is_zero(n.get()) || BN_cmp(m.get(), n.get()) >= 0) return std::nullopt;
  auto r = Must(BN_new());
  auto ctx = Must(BN_CTX_new());
  // Bare exponentiation without padding; RsaWrap builds its block before coming here.
  Check(BN_mod_exp(r.get(), m.get(), e.get(), n.get(), ctx.get()));
  return BnBytes(r.get(), modulusBytes);
}

std::optional<Bytes> RsaPrivate(const Bytes& privateFile, size_t modulusBytes, const Bytes& in) {
  auto parts = SplitPrivate(privateFile, modulusBytes);
  if (!parts || in.size() != modulusBytes) return std::nullopt;
  auto ctx = Must(BN_CTX_new());
  auto n = Must(BN_new());
  // The private file does not store the modulus, so it is rebuilt to check the range of the input.
  Check(BN_mul(n.get(), parts->p.get(), parts->q.get(), ctx.get()));
  auto c = Bn(in);
  if (BN_cmp(c.get(), n.get()) >= 0) return std::nullopt;
  // CRT: m1 = c^dp mod p, m2 = c^dq mod q, h = qinv (m1 - m2) mod p, m = m2 + h q.
  auto m1 = Must(BN_new()), m2 = Must(BN_new()), h = Must(BN_new()), m = Must(BN_new());
  Check(BN_mod_exp(m1.get(), c.get(), parts->dp.get(), parts->p.get(), ctx.get()));
  Check(BN_mod_exp(m2.get(), c.get(), parts->dq.get(), parts->q.get(), ctx.get()));
  // BN_mod_sub never gives a negative result, which matters when m1 < m2. With p = 5, q = 11, qinv
  // = 1, m1 = 3 and m2 = 7, h is (3 - 7) mod 5 = 1 and m is 7 + 1 * 11 = 18.
  Check(BN_mod_sub(h.get(), m1.get(), m2.get(), parts->p.get(), ctx.get()));
  Check(BN_mod_mul(h.get(), h.get(), parts->qinv.get(), parts->p.get(), ctx.get()));
  Check(BN_mul(m.get(), h.get(), parts->q.get(), ctx.get()));
  Check(BN_add(m.get(), m.get(), m2.get()));
  return BnBytes(m.get(), modulusBytes);
}

std::optional<Bytes> RsaWrap(const Bytes& publicFile, size_t modulusBytes, const Bytes& plain) {
  // 11 bytes are the fixed 00, 02 and 00 plus the least padding of 8.
  if (plain.size() + 11 > modulusBytes) return std::nullopt;
  Bytes block(modulusBytes, 0x00);
  block[1] = 0x02;
  // Index of the 00 that ends the padding. For 16 bytes of plain in a 256-byte block it is 239, so
  // random bytes fill 2 to 238 and plain starts at 240.
  size_t padEnd = modulusBytes - plain.size() - 1;
  for (size_t i = 2; i < padEnd; ++i) {
    // A zero byte in the padding would be taken by RsaUnwrap for its end, so zeros are drawn
    // again.
    do {
      Check(RAND_bytes(&block[i], 1));
    } while (block[i] == 0);
  }
  std::copy(plain.begin(), plain.end(), block.begin() + static_cast<std::ptrdiff_t>(padEnd + 1));
  return RsaPublic(publicFile, modulusBytes, block);
}

std::optional<Bytes> RsaUnwrap(const Bytes& privateFile, size_t modulusBytes, const Bytes& block) {
  auto plain = RsaPrivate(privateFile, modulusBytes, block);
  if (!plain || (*plain)[0] != 0x00 || (*plain)[1] != 0x02) return std::nullopt;
  size_t i = 2;
  while (i < plain->size() && (*plain)[i] != 0x00) ++i;
  // The padding starts at index 2, so i < 10 means fewer than 8 bytes of it, and i at the end
  // means no separator was found. A separator in the last place is valid and gives an empty
  // result.
  if (i < 10 || i == plain->size()) return std::nullopt;
  return Bytes(plain->begin() + static_cast<std::ptrdiff_t>(i + 1), plain->end());
}

size_t SessionKeyBytes(uint8_t code) {
  switch (code) {
    case 1:
    case 2:
    case 5:
    case 7:
      return 16;
    case 4:
      return 8;
    case 6:
      return 24;
    default:
      return 0;
  }
}

// 0 for an unknown code, like SessionKeyBytes.
size_t SessionBlockBytes(uint8_t code) {
  size_t k = SessionKeyBytes(code);
  return k == 0 ? 0 : (code == 1 || code == 2 || code == 7) ? 16 : 8;
}

std::unique_ptr<SessionCipher> SessionCipher::Start(uint8_t code, const Bytes& key, const Bytes& iv,
                                                    bool decrypt) {
  // An empty iv selects ECB and a present one CBC.
  const EVP_CIPHER* cipher = SessionCipherOf(code, !iv.empty());
  if (!cipher || key.size() != SessionKeyBytes(code)) return nullptr;
  size_t block = SessionBlockBytes(code);
  if (!iv.empty() && iv.size() != block) return nullptr;
  Bytes k = key;
  // Three-key 3DES wants 24 bytes, so the 8-byte key is written three times. Encrypting,
  // decrypting and encrypting with one key equals single DES.
  if (code == 4) {
    k.insert(k.end(), key.begin(), key.end());
    k.insert(k.end(), key.begin(), key.end());
  }
  std::unique_ptr<SessionCipher> run(new SessionCipher);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) throw std::runtime_error("OpenSSL allocation failed");
  // Handed to run before the first Check, so the destructor frees the context if that throws.
  run->ctx_ = ctx;
  run->block_ = block;
  Check(EVP_CipherInit_ex(ctx, cipher, nullptr, k.data(), iv.empty() ? nullptr : iv.data(), decrypt ? 0 : 1));
  // Without padding, decryption does not hold back its last block, so whole blocks in give the
  // same number of bytes out and no final call is needed.
  Check(EVP_CIPHER_CTX_set_padding(ctx, 0));
  Wipe(k);
  return run;
}

SessionCipher::~SessionCipher() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

std::optional<Bytes> SessionCipher::Update(const Bytes& in) {
  // Data must come in whole blocks, since a partial one would wait inside the context and shift
  // later output. Under CBC the chaining value carries over, so two calls of 16 bytes give the
  // same as one of 32.
  if (in.size() % block_) return std::nullopt;
  Bytes out(in.size() + block_);
  int len = 0;
  Check(EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), out.data(), &len, in.data(),
                         static_cast<int>(in.size())));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace testbed::carrier
