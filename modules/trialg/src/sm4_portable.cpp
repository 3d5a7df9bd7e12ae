// Portable constant-time SM4: the S-box is computed, bitsliced, from its
// algebra (sm4_field.h). The bytes going through the S-box in one round (up to
// 64: four from each of 16 blocks) are turned into eight 64-bit bit planes,
// and the affine maps and the inversion (in the tower field GF((2^4)^2):
// five multiplications in GF(2^4) and a few linear steps) are fixed sequences
// of AND, XOR and NOT on whole planes. No branch and no memory address depends
// on key or data.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "be32.h"
#include "sm4_core.h"
#include "sm4_field.h"

namespace trialg::sm4 {
namespace {

using Planes = std::array<uint64_t, 8>;

constexpr size_t kBatch = 16;  // blocks per batch: 64 S-box bytes, one bit of each plane

// Transposes the 8x8 bit matrix whose rows are the bytes of x.
inline uint64_t Transpose8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

// y = F(x) on every byte; the branches test the map's constant bits only.
template <const Affine& F>
inline Planes ApplyAffine(const Planes& p) {
  Planes r{};
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
      if (F.m.Bit(i, j)) r[i] ^= p[j];
    if ((F.c >> i) & 1) r[i] = ~r[i];
  }
  return r;
}

// GF(2^4) modulo x^4 + x + 1 on four planes.
using Nibbles = std::array<uint64_t, 4>;

inline Nibbles Xor(const Nibbles& a, const Nibbles& b) {
  return {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], a[3] ^ b[3]};
}

inline Nibbles Multiply(const Nibbles& a, const Nibbles& b) {
  uint64_t c[7] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) c[i + j] ^= a[i] & b[j];
  for (int k = 6; k >= 4; --k) {  // x^4 = x + 1
    c[k - 4] ^= c[k];
    c[k - 3] ^= c[k];
  }
  return {c[0], c[1], c[2], c[3]};
}

inline Nibbles Square(const Nibbles& a) { return {a[0] ^ a[2], a[2], a[1] ^ a[3], a[3]}; }

inline Nibbles TimesLambda(Nibbles a) {
  Nibbles r{};
  for (int i = 0; i < 4; ++i) {
    if ((kLambda >> i) & 1) r = Xor(r, a);
    a = {a[3], a[0] ^ a[3], a[1], a[2]};  // times x
  }
  return r;
}

inline Nibbles Invert(const Nibbles& d) {  // d^14
  const Nibbles d2 = Square(d), d4 = Square(d2);
  return Multiply(Multiply(d2, d4), Square(d4));
}

// The inverse in the tower field: planes 0-3 hold a0, 4-7 a1.
inline Planes Invert(const Planes& p) {
  const Nibbles a0{p[0], p[1], p[2], p[3]}, a1{p[4], p[5], p[6], p[7]};
  const Nibbles d = Xor(Xor(TimesLambda(Square(a1)), Multiply(a1, a0)), Square(a0));
  const Nibbles dInv = Invert(d);
  const Nibbles hi = Multiply(a1, dInv), lo = Multiply(Xor(a0, a1), dInv);
  return {lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3]};
}

// The S-box on every byte of words[0..n), n <= kBatch.
void SboxWords(uint32_t* words, size_t n) {
  const size_t groups = (n + 1) / 2;
  Planes p{};
  for (size_t g = 0; g < groups; ++g) {
    const uint64_t hi = 2 * g + 1 < n ? words[2 * g + 1] : 0;
    const uint64_t t = Transpose8(words[2 * g] | (hi << 32));
    for (int j = 0; j < 8; ++j) p[j] |= ((t >> (8 * j)) & 0xFF) << (8 * g);
  }
  p = ApplyAffine<kFromTower>(Invert(ApplyAffine<kIntoTower>(p)));
  for (size_t g = 0; g < groups; ++g) {
    uint64_t t = 0;
    for (int j = 0; j < 8; ++j) t |= ((p[j] >> (8 * g)) & 0xFF) << (8 * j);
    t = Transpose8(t);
    words[2 * g] = static_cast<uint32_t>(t);
    if (2 * g + 1 < n) words[2 * g + 1] = static_cast<uint32_t>(t >> 32);
  }
}

// Up to kBatch blocks side by side, round by round.
void Batch(const uint32_t rk[32], const unsigned char* in, unsigned char* out, size_t n) {
  uint32_t x[4][kBatch], t[kBatch];
  for (size_t b = 0; b < n; ++b)
    for (int w = 0; w < 4; ++w) x[w][b] = Load32(in + 16 * b + 4 * w);
  for (int i = 0; i < 32; ++i) {
    uint32_t* target = x[i % 4];
    for (size_t b = 0; b < n; ++b) t[b] = x[(i + 1) % 4][b] ^ x[(i + 2) % 4][b] ^ x[(i + 3) % 4][b] ^ rk[i];
    SboxWords(t, n);
    for (size_t b = 0; b < n; ++b) target[b] ^= L(t[b]);
  }
  for (size_t b = 0; b < n; ++b)
    for (int w = 0; w < 4; ++w) Store32(out + 16 * b + 4 * w, x[3 - w][b]);
  OPENSSL_cleanse(x, sizeof x);
  OPENSSL_cleanse(t, sizeof t);
}

void Blocks(const uint32_t rk[32], const unsigned char* in, unsigned char* out, size_t count) {
  for (size_t done = 0; done < count; done += kBatch)
    Batch(rk, in + 16 * done, out + 16 * done, std::min(kBatch, count - done));
}

void Block(const uint32_t rk[32], const unsigned char in[16], unsigned char out[16]) {
  Batch(rk, in, out, 1);
}

void CbcEncrypt(const uint32_t rk[32], unsigned char iv[16], const unsigned char* in, unsigned char* out,
                size_t count) {
  unsigned char block[16];
  for (size_t b = 0; b < count; ++b) {
    for (int i = 0; i < 16; ++i) block[i] = in[16 * b + i] ^ iv[i];
    Batch(rk, block, iv, 1);
    std::memcpy(out + 16 * b, iv, 16);
  }
  OPENSSL_cleanse(block, sizeof block);
}

uint32_t Sbox(uint32_t x) {
  SboxWords(&x, 1);
  return x;
}

constexpr Engine kPortable{"portable", Blocks, Block, CbcEncrypt, Sbox};

}  // namespace

const Engine& PortableEngine() { return kPortable; }

}  // namespace trialg::sm4
