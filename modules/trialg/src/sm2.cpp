// SM2 signature, encryption and key derivation over OpenSSL's big numbers and
// points on the recommended curve.
#include "trialg/sm2.h"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>

#include "core/export_guard.h"
#include "secure.h"
#include "trialg/tri_alg.h"

using namespace trialg;

namespace {

// Retries for the rare draws the standard sends back to the start (r = 0,
// r + k = n, s = 0, an all-zero key stream); far beyond any real need.
constexpr int kMaxDraws = 16;
// The KDF takes its length in bits as 32 bits.
constexpr unsigned kMaxMessage = 0xFFFFFFFFu / 8;

bool AllZero(const uint8_t* p, size_t n) {
  // The loop ORs in each byte without stopping early, so its run time depends on n and not on
  // where a non-zero byte sits in the key stream. With n = 0 the answer is true.
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// X||Y of a finite point, 32 bytes each.
bool WritePoint(const EC_GROUP* group, const EC_POINT* point, unsigned char out[64], BN_CTX* ctx) {
  // An uncompressed point is one format byte and two 32-byte coordinates, 65 in all; the copy
  // starts at oct + 1 to drop that byte. out is untouched on failure.
  unsigned char oct[65];
  if (EC_POINT_is_at_infinity(group, point)) return false;
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx) != sizeof oct)
    return false;
  std::memcpy(out, oct + 1, 64);
  // SharedPoint sends the secret x2 || y2 through this buffer, so it is wiped for every caller.
  OPENSSL_cleanse(oct, sizeof oct);
  return true;
}

// A point on the curve from X||Y; anything else fails.
EcPoint ReadPoint(const EC_GROUP* group, const unsigned char in[64], BN_CTX* ctx) {
  unsigned char oct[65];
  oct[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::memcpy(oct + 1, in, 64);
  EcPoint p(EC_POINT_new(group));
  // EC_POINT_oct2point rejects coordinates that do not satisfy the curve equation. Callers see
  // just a null pointer, so bad input and a failed allocation look alike to them.
  if (!p || EC_POINT_oct2point(group, p.get(), oct, sizeof oct, ctx) != 1 ||
      EC_POINT_is_at_infinity(group, p.get()))
    p.reset();
  return p;
}

// A scalar drawn uniformly from [1, limit - 1].
bool RandomScalar(Bn& k, const BIGNUM* limit) {
  // Whatever k held before is released. BN_priv_rand_range yields 0 to limit - 1, so drawing again
  // on zero keeps the result uniform over the rest.
  k = SecretBn();
  if (!k) return false;
  for (int i = 0; i < kMaxDraws; ++i) {
    if (BN_priv_rand_range(k.get(), limit) != 1) return false;
    if (!BN_is_zero(k.get())) return true;
  }
  return false;
}

bool WriteBn(const BIGNUM* v, unsigned char* out, int width) {
  // BN_bn2binpad pads on the left with zeros, which keeps the formats fixed-width: the value 5 at
  // width 32 becomes 31 zero bytes and then 05.
  return BN_num_bytes(v) <= width && BN_bn2binpad(v, out, width) == width;
}

// out = (x2 || y2) of the shared point, as the KDF and C3 need it.
bool SharedPoint(const EC_GROUP* group, const EC_POINT* point, const BIGNUM* scalar, unsigned char out[64],
                 BN_CTX* ctx) {
  // The null third argument leaves out the generator term, so this is scalar * point alone.
  // Encryption passes k and the public point d * G, decryption passes d and C1 = k * G, and both
  // arrive at the same k * d * G.
  EcPoint s(EC_POINT_new(group));
  return s && EC_POINT_mul(group, s.get(), nullptr, point, scalar, ctx) == 1 &&
         WritePoint(group, s.get(), out, ctx);
}

// C3 = SM3(x2 || M || y2): the message goes between the two halves of xy, and m is always the
// plain text, in decryption too.
void HashC3(const unsigned char xy[64], const unsigned char* m, unsigned mLen, unsigned char out[32]) {
  Sm3Context c;
  CTriAlg::Sm3Init(&c);
  CTriAlg::Sm3Update(&c, xy, 32);
  CTriAlg::Sm3Update(&c, m, mLen);
  CTriAlg::Sm3Update(&c, xy + 32, 32);
  CTriAlg::Sm3Final(&c, out);
}

EcGroup NewCurve() { return EcGroup(EC_GROUP_new_by_curve_name(NID_sm2)); }

}  // namespace

Sm2Key::~Sm2Key() { Reset(); }

// The key owns these raw pointers. The three free functions accept null, and clearing the members
// lets a key be reset repeatedly, reloaded or destroyed in any state.
void Sm2Key::Reset() {
  BN_clear_free(d_);
  EC_POINT_clear_free(pub_);
  EC_GROUP_free(group_);
  d_ = nullptr;
  pub_ = nullptr;
  group_ = nullptr;
}

// Returns 1 on success, 0 for unusable input and -1 when OpenSSL fails. The old key is dropped
// before the new one is checked, so after a failure past the null check out is empty rather than
// stale.
int Sm2SetPrivateKey(const unsigned char* key, Sm2Key* out, bool withPublic) {
  if (key == nullptr || out == nullptr) return 0;
  out->Reset();
  EcGroup group = NewCurve();
  BnCtx ctx(BN_CTX_new());
  Bn d = SecretBn();
  if (!group || !ctx || !d || BN_bin2bn(key, 32, d.get()) == nullptr) return -1;
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return 0;
  EcPoint pub;
  // Without the public point the key can still sign and decrypt, since neither reads it, and the
  // scalar multiplication is saved.
  if (withPublic) {
    pub.reset(EC_POINT_new(group.get()));
    if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return -1;
  }
  // Ownership moves only after the last step that can fail; until then the local owners free
  // everything on an early return.
  out->group_ = group.release();
  out->pub_ = pub.release();
  out->d_ = d.release();
  return 1;
}

int Sm2SetKey(const unsigned char* key, unsigned bytes, int isPublic, int bits, Sm2Key* out) {
  if (key == nullptr || out == nullptr || bits != 256) return 0;
  if (bytes != (isPublic ? 64u : 32u)) return 0;
  if (!isPublic) return Sm2SetPrivateKey(key, out, true);
  // A public key leaves d_ null after this, which is how Sm2Sign and Sm2Decrypt recognise that
  // they must refuse it.
  out->Reset();
  EcGroup group = NewCurve();
  BnCtx ctx(BN_CTX_new());
  if (!group || !ctx) return -1;
  EcPoint pub = ReadPoint(group.get(), key, ctx.get());
  if (!pub) return 0;
  out->group_ = group.release();
  out->pub_ = pub.release();
  return 1;
}

int Sm2GenKeyPair(unsigned char pub[64], unsigned char priv[32]) {
  if (pub == nullptr || priv == nullptr) return 0;
  EcGroup group = NewCurve();
  BnCtx ctx(BN_CTX_new());
  Bn limit(BN_new());
  if (!group || !ctx || !limit) return -1;
  // d + 1 must be invertible mod n, so d stops at n - 2.
  Bn d;
  if (BN_sub(limit.get(), EC_GROUP_get0_order(group.get()), BN_value_one()) != 1 ||
      !RandomScalar(d, limit.get()))
    return -1;
  EcPoint p(EC_POINT_new(group.get()));
  // pub is written before priv, so the buffers form a pair only when the result is 1.
  if (!p || EC_POINT_mul(group.get(), p.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      !WritePoint(group.get(), p.get(), pub, ctx.get()) || !WriteBn(d.get(), priv, 32))
    return -1;
  return 1;
}

int Sm2CalcPublicKey(const unsigned char priv[32], unsigned char pub[64]) {
  if (pub == nullptr) return 0;
  Sm2Key key;
  // A null priv is caught inside Sm2SetKey, whose 0 or -1 is passed on unchanged.
  if (int r = Sm2SetKey(priv, 32, 0, 256, &key); r != 1) return r;
  BnCtx ctx(BN_CTX_new());
  return ctx && WritePoint(key.Group(), key.PublicPoint(), pub, ctx.get()) ? 1 : -1;
}

int Sm2Kdf(const unsigned char* z, unsigned zLen, unsigned klenBits, unsigned char* out) {
  // Only whole bytes are produced: 260 bits give 32 bytes. With a null out the call is a size
  // query and returns that count instead of a status.
  const unsigned bytes = klenBits / 8;
  if (out == nullptr) return static_cast<int>(bytes);
  if (z == nullptr && zLen > 0) return 0;
  // z is absorbed once into base; each block then copies that state and adds just its own counter,
  // which saves hashing z again.
  Sm3Context base;
  CTriAlg::Sm3Init(&base);
  CTriAlg::Sm3Update(&base, z, zLen);
  unsigned char block[32];
  uint32_t counter = 1;
  // The counter starts at 1 and is hashed big-endian. For 70 bytes, off runs through 0, 32 and 64
  // with counters 1, 2 and 3, and the copies take 32, 32 and 6 bytes.
  for (unsigned off = 0; off < bytes; off += 32, ++counter) {
    Sm3Context c = base;
    const unsigned char ct[4] = {
        static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
        static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    CTriAlg::Sm3Update(&c, ct, 4);
    CTriAlg::Sm3Final(&c, block);
    std::memcpy(out + off, block, std::min(32u, bytes - off));
  }
  // The copies c need no wiping here because Sm3Final cleanses the context it is given; base never
  // goes through it.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(&base, sizeof base);
  return 1;
}

// out receives C1 (64 bytes, no format byte), C3 (32) and C2 (inLen), so it must hold inLen + 96
// bytes.
int Sm2Encrypt(const Sm2Key& key, const unsigned char* in, unsigned inLen, unsigned char* out) {
  return guard::RunOr(-1, [&]() -> int {
    // The upper limit keeps inLen * 8 within 32 bits: 536870911 * 8 = 4294967288.
    if (key.Group() == nullptr || in == nullptr || out == nullptr || inLen == 0 || inLen > kMaxMessage)
      return 0;
    const EC_GROUP* group = key.Group();
    BnCtx ctx(BN_CTX_new());
    EcPoint c1(EC_POINT_new(group));
    if (!ctx || !c1) return -1;
    ByteBuffer t = Wiped(inLen);
    unsigned char xy[64];
    for (int i = 0; i < kMaxDraws; ++i) {
      Bn k;
      // C1 goes straight into out, and a further draw simply overwrites it. After a failure out
      // may therefore hold a C1 with nothing valid behind it.
      if (!RandomScalar(k, EC_GROUP_get0_order(group)) ||
          EC_POINT_mul(group, c1.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
          !WritePoint(group, c1.get(), out, ctx.get()) ||
          !SharedPoint(group, key.PublicPoint(), k.get(), xy, ctx.get()) ||
          Sm2Kdf(xy, 64, inLen * 8, t.GetData()) != 1) {
        OPENSSL_cleanse(xy, sizeof xy);
        return -1;
      }
      // An all-zero stream would leave C2 equal to the message. For a one-byte message that
      // happens about once in 256 draws, so this retry does occur there.
      if (AllZero(t.GetData(), inLen)) continue;
      // The hash is taken before the XOR, so a message that already lies at out + 96 is still
      // plain when it is read.
      HashC3(xy, in, inLen, out + 64);
      for (unsigned j = 0; j < inLen; ++j) out[96 + j] = in[j] ^ t.GetData()[j];
      OPENSSL_cleanse(xy, sizeof xy);
      return 1;
    }
    OPENSSL_cleanse(xy, sizeof xy);
    return 0;
  });
}

int Sm2Decrypt(const Sm2Key& key, const unsigned char* in, unsigned inLen, unsigned char* out) {
  return guard::RunOr(-1, [&]() -> int {
    // C2 is never empty: encryption refuses an empty message.
    if (key.Private() == nullptr || in == nullptr || out == nullptr || inLen <= 96 ||
        inLen - 96 > kMaxMessage)
      return 0;
    const EC_GROUP* group = key.Group();
    const unsigned mLen = inLen - 96;
    BnCtx ctx(BN_CTX_new());
    if (!ctx) return -1;
    // C1 must prove to be on the curve before the private scalar is multiplied with it.
    EcPoint c1 = ReadPoint(group, in, ctx.get());
    if (!c1) return 0;
    unsigned char xy[64];
    if (!SharedPoint(group, c1.get(), key.Private(), xy, ctx.get())) return -1;
    // The plain text is built in this self-wiping buffer and reaches out only once C3 matches; a
    // rejected ciphertext leaves out unchanged.
    ByteBuffer m = Wiped(mLen);
    int result = 0;
    unsigned char* mp = m.GetData();
    if (Sm2Kdf(xy, 64, mLen * 8, mp) == 1 && !AllZero(mp, mLen)) {
      for (unsigned j = 0; j < mLen; ++j) mp[j] ^= in[96 + j];
      unsigned char u[32];
      HashC3(xy, mp, mLen, u);
      // CRYPTO_memcmp takes the same time wherever the first difference lies.
      if (CRYPTO_memcmp(u, in + 64, 32) == 0) {
        std::memcpy(out, mp, mLen);
        result = 1;
      }
    }
    OPENSSL_cleanse(xy, sizeof xy);
    return result;
  });
}

// e is signed as given and the user id has no effect here; in the standard scheme it enters
// beforehand, through the Z that Sm2ComputeZ returns.
int Sm2Sign(const unsigned char e[32], const unsigned char* /*userId*/, unsigned /*userIdLen*/,
            unsigned char sig[64], const Sm2Key& key) {
  if (e == nullptr || sig == nullptr || key.Private() == nullptr) return 0;
  const EC_GROUP* group = key.Group();
  const BIGNUM* n = EC_GROUP_get0_order(group);
  BnCtx ctx(BN_CTX_new());
  EcPoint p1(EC_POINT_new(group));
  Bn ev(BN_bin2bn(e, 32, nullptr)), x1(BN_new()), r(BN_new()), rk(BN_new());
  Bn s = SecretBn(), inv = SecretBn(), tmp = SecretBn();
  if (!ctx || !p1 || !ev || !x1 || !r || !rk || !s || !inv || !tmp) return -1;
  // (1 + d)^-1 is the same for every draw.
  if (BN_mod_add(tmp.get(), key.Private(), BN_value_one(), n, ctx.get()) != 1) return -1;
  // 1 + d is zero mod n exactly when d = n - 1, a value Sm2SetPrivateKey accepts; such a key gets
  // 0 here.
  if (BN_is_zero(tmp.get()) || BN_mod_inverse(inv.get(), tmp.get(), n, ctx.get()) == nullptr) return 0;
  for (int i = 0; i < kMaxDraws; ++i) {
    Bn k;
    if (!RandomScalar(k, n) || EC_POINT_mul(group, p1.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, p1.get(), x1.get(), nullptr, ctx.get()) != 1 ||
        BN_mod_add(r.get(), ev.get(), x1.get(), n, ctx.get()) != 1 || BN_add(rk.get(), r.get(), k.get()) != 1)
      return -1;
    // rk is not reduced, but r and k are both below n, so comparing with n itself finds every case
    // of r + k = 0 mod n. In that case s would equal n - r, and Sm2Verify rejects r + s = 0.
    if (BN_is_zero(r.get()) || BN_cmp(rk.get(), n) == 0) continue;
    // s = (1 + d)^-1 * (k - r * d) mod n
    if (BN_mod_mul(tmp.get(), r.get(), key.Private(), n, ctx.get()) != 1 ||
        BN_mod_sub(tmp.get(), k.get(), tmp.get(), n, ctx.get()) != 1 ||
        BN_mod_mul(s.get(), inv.get(), tmp.get(), n, ctx.get()) != 1)
      return -1;
    if (BN_is_zero(s.get())) continue;
    return WriteBn(r.get(), sig, 32) && WriteBn(s.get(), sig + 32, 32) ? 1 : -1;
  }
  return 0;
}

int Sm2Verify(const unsigned char e[32], const unsigned char* /*userId*/, unsigned /*userIdLen*/,
              const unsigned char sig[64], const Sm2Key& key) {
  // Missing input gives -1 and a wrong signature 0, so callers must compare with 1; -1 counts as
  // true in a plain condition.
  if (e == nullptr || sig == nullptr || key.PublicPoint() == nullptr) return -1;
  const EC_GROUP* group = key.Group();
  const BIGNUM* n = EC_GROUP_get0_order(group);
  BnCtx ctx(BN_CTX_new());
  EcPoint pt(EC_POINT_new(group));
  Bn ev(BN_bin2bn(e, 32, nullptr)), r(BN_bin2bn(sig, 32, nullptr)), s(BN_bin2bn(sig + 32, 32, nullptr));
  Bn t(BN_new()), x1(BN_new()), v(BN_new());
  if (!ctx || !pt || !ev || !r || !s || !t || !x1 || !v) return -1;
  if (BN_is_zero(r.get()) || BN_cmp(r.get(), n) >= 0 || BN_is_zero(s.get()) || BN_cmp(s.get(), n) >= 0)
    return 0;
  if (BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get()) != 1) return -1;
  if (BN_is_zero(t.get())) return 0;
  // This computes s * G + t * P, which equals (s + (r + s) * d) * G and so k * G for a genuine
  // signature. With the numbers from Sm2Sign, t = 5 and 2 + 5 * 2 = 12 = 5 mod 7, the k used
  // there.
  if (EC_POINT_mul(group, pt.get(), s.get(), key.PublicPoint(), t.get(), ctx.get()) != 1) return -1;
  if (EC_POINT_is_at_infinity(group, pt.get())) return 0;
  if (EC_POINT_get_affine_coordinates(group, pt.get(), x1.get(), nullptr, ctx.get()) != 1 ||
      BN_mod_add(v.get(), ev.get(), x1.get(), n, ctx.get()) != 1)
    return -1;
  return BN_cmp(v.get(), r.get()) == 0 ? 1 : 0;
}

int Sm2ComputeZ(const unsigned char* id, unsigned idLen, const unsigned char pub[64], unsigned char out[32]) {
  // The id's bit length has to fit the two bytes of entl, so 8191 bytes (65528 bits) is the
  // longest id. pub is hashed as it stands, without a check that it is on the curve.
  if ((id == nullptr && idLen > 0) || pub == nullptr || out == nullptr || idLen > 0xFFFF / 8) return 0;
  EcGroup group = NewCurve();
  BnCtx ctx(BN_CTX_new());
  Bn p(BN_new()), a(BN_new()), b(BN_new());
  if (!group || !ctx || !p || !a || !b) return -1;
  // a || b || Gx || Gy, 32 bytes each
  unsigned char curve[128];
  if (EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) != 1 ||
      !WriteBn(a.get(), curve, 32) || !WriteBn(b.get(), curve + 32, 32) ||
      !WritePoint(group.get(), EC_GROUP_get0_generator(group.get()), curve + 64, ctx.get()))
    return -1;
  const unsigned bits = idLen * 8;
  // Big-endian bit count: a 16-byte id has 128 bits and gives 00 80.
  const unsigned char entl[2] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
  Sm3Context c;
  CTriAlg::Sm3Init(&c);
  CTriAlg::Sm3Update(&c, entl, 2);
  // An empty id may be null, since Sm3Update accepts null data when the length is 0.
  CTriAlg::Sm3Update(&c, id, idLen);
  CTriAlg::Sm3Update(&c, curve, sizeof curve);
  CTriAlg::Sm3Update(&c, pub, 64);
  return CTriAlg::Sm3Final(&c, out) == 0 ? 1 : -1;
}
