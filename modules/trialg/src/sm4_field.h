// The SM4 S-box as algebra instead of a table, for the constant-time cores.
//
// S(x) = A * inv(A * x + 0xD3) + 0xD3, where inv is the inverse in GF(2^8)
// modulo x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1 (0 maps to 0) and A is the
// circulant bit matrix x ^ x<<<1 ^ x<<<3 ^ x<<<6 ^ x<<<7 (rotations of the
// byte). A field isomorphism T into the AES field (modulo 0x11B) turns the
// inversion into AES's: S(x) = A T^-1 inv_aes(T A x + T 0xD3) + 0xD3; another
// into a tower field gives the bitsliced core a short circuit. Every map here
// is computed at compile time and checked against the published table.
#pragma once

#include <array>
#include <cstdint>

namespace trialg::sm4 {

constexpr unsigned kSm4Poly = 0x1F5;
constexpr unsigned kAesPoly = 0x11B;

constexpr uint8_t kSbox[256] = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05,
    0x2B, 0x67, 0x9A, 0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF, 0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62,
    0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80, 0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6,
    0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19, 0xE6, 0x85, 0x4F, 0xA8,
    0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D, 0x35,
    0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87,
    0xD4, 0x00, 0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E,
    0xEA, 0xBF, 0x8A, 0xD2, 0x40, 0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1,
    0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55, 0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3,
    0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23, 0xAB, 0x0D, 0x53, 0x4E, 0x6F,
    0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C, 0x5B, 0x51,
    0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8,
    0x0A, 0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0,
    0x89, 0x69, 0x97, 0x4A, 0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84,
    0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D, 0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48,
};

// a * b modulo poly, of degree `bits`.
constexpr uint8_t PolyMul(unsigned a, unsigned b, unsigned poly, int bits = 8) {
  unsigned r = 0, x = a;
  for (int i = 0; i < bits; ++i) {
    if ((b >> i) & 1) r ^= x;
    x <<= 1;
    if (x & (1u << bits)) x ^= poly;
  }
  return static_cast<uint8_t>(r);
}
constexpr uint8_t FieldMul(uint8_t a, uint8_t b, unsigned poly) { return PolyMul(a, b, poly); }

// a^254, which is a^-1 for a != 0 and 0 for 0.
constexpr uint8_t FieldInv(uint8_t a, unsigned poly) {
  uint8_t r = 1, p = a;
  for (unsigned e = 254; e != 0; e >>= 1) {
    if (e & 1) r = FieldMul(r, p, poly);
    p = FieldMul(p, p, poly);
  }
  return r;
}

// A linear map of bytes over GF(2), kept as the images of the eight unit bytes.
struct Linear {
  std::array<uint8_t, 8> col{};
  constexpr uint8_t operator()(uint8_t x) const {
    uint8_t y = 0;
    for (int j = 0; j < 8; ++j)
      if ((x >> j) & 1) y ^= col[j];
    return y;
  }
  constexpr bool Bit(int row, int column) const { return (col[column] >> row) & 1; }
};

constexpr Linear Compose(const Linear& outer, const Linear& inner) {
  Linear m;
  for (int j = 0; j < 8; ++j) m.col[j] = outer(inner.col[j]);
  return m;
}

constexpr Linear Inverse(const Linear& m) {
  Linear r;
  for (int x = 0; x < 256; ++x)
    for (int j = 0; j < 8; ++j)
      if (m(static_cast<uint8_t>(x)) == (1u << j)) r.col[j] = static_cast<uint8_t>(x);
  return r;
}

constexpr uint8_t Rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

constexpr Linear Circulant(unsigned rotations) {
  Linear m;
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 8; ++k)
      if ((rotations >> k) & 1) m.col[j] ^= Rotl8(static_cast<uint8_t>(1u << j), k);
  return m;
}

constexpr Linear kA = Circulant(0xCB);  // rotations by 0, 1, 3, 6 and 7
constexpr uint8_t kC = 0xD3;

// The isomorphism from the SM4 field into another representation of GF(2^8)
// with multiplication Mul: x (the class of the SM4 polynomial's variable)
// goes to a root of that polynomial there, and x^j to its powers.
template <auto Mul>
constexpr Linear FromSm4Field() {
  uint8_t root = 0;
  for (int b = 2; b < 256 && root == 0; ++b) {
    uint8_t value = 0, power = 1;
    for (int k = 0; k <= 8; ++k) {
      if ((kSm4Poly >> k) & 1) value ^= power;
      power = Mul(power, static_cast<uint8_t>(b));
    }
    if (value == 0) root = static_cast<uint8_t>(b);
  }
  Linear m;
  uint8_t power = 1;
  for (int j = 0; j < 8; ++j, power = Mul(power, root)) m.col[j] = power;
  return m;
}

constexpr uint8_t AesMul(uint8_t a, uint8_t b) { return PolyMul(a, b, kAesPoly); }
constexpr Linear kToAes = FromSm4Field<AesMul>();

// AES SubBytes(y) = kAesAffine * inv_aes(y) + 0x63.
constexpr Linear kAesAffine = Circulant(0x1F);
constexpr uint8_t kAesConstant = 0x63;

// An affine map y = m * x + c.
struct Affine {
  Linear m;
  uint8_t c;
  constexpr uint8_t operator()(uint8_t x) const { return static_cast<uint8_t>(m(x) ^ c); }
};

// Into the AES field, before the inversion.
constexpr Affine kIntoAes{Compose(kToAes, kA), kToAes(kC)};
// Back after AES SubBytes (AESENCLAST): undoes AES's affine map, then SM4's.
constexpr Affine kFromAesSubBytes = [] {
  const Linear m = Compose(kA, Compose(Inverse(kToAes), Inverse(kAesAffine)));
  return Affine{m, static_cast<uint8_t>(m(kAesConstant) ^ kC)};
}();
// Back after a bare AES-field inversion (GF2P8AFFINEINVQB).
constexpr Affine kFromAesInverse{Compose(kA, Inverse(kToAes)), kC};

constexpr bool SboxMatches() {
  for (int x = 0; x < 256; ++x) {
    const auto b = static_cast<uint8_t>(x);
    const uint8_t sm4 = static_cast<uint8_t>(kA(FieldInv(static_cast<uint8_t>(kA(b) ^ kC), kSm4Poly)) ^ kC);
    const uint8_t in = kIntoAes(b);
    const auto subBytes = static_cast<uint8_t>(kAesAffine(FieldInv(in, kAesPoly)) ^ kAesConstant);
    if (sm4 != kSbox[x] || kFromAesSubBytes(subBytes) != kSbox[x] ||
        kFromAesInverse(FieldInv(in, kAesPoly)) != kSbox[x])
      return false;
  }
  return true;
}
static_assert(SboxMatches());

// The same inversion in a tower field GF((2^4)^2), for the bitsliced core:
// a byte is a1 * y + a0 with nibbles a1 (high) and a0 over GF(2^4) modulo
// x^4 + x + 1, and y^2 = y + kLambda.
constexpr unsigned kNibblePoly = 0x13;

constexpr uint8_t NibbleMul(uint8_t a, uint8_t b) { return PolyMul(a, b, kNibblePoly, 4); }

// The smallest lambda for which y^2 + y + lambda has no root in GF(2^4).
constexpr uint8_t kLambda = [] {
  for (int l = 1; l < 16; ++l) {
    bool root = false;
    for (int t = 0; t < 16; ++t)
      if ((NibbleMul(static_cast<uint8_t>(t), static_cast<uint8_t>(t)) ^ t) == l) root = true;
    if (!root) return static_cast<uint8_t>(l);
  }
  return uint8_t{0};
}();

constexpr uint8_t TowerMul(uint8_t a, uint8_t b) {
  const uint8_t a1 = a >> 4, a0 = a & 15, b1 = b >> 4, b0 = b & 15;
  const uint8_t hh = NibbleMul(a1, b1);
  const auto hi = static_cast<uint8_t>(hh ^ NibbleMul(a1, b0) ^ NibbleMul(a0, b1));
  const auto lo = static_cast<uint8_t>(NibbleMul(hh, kLambda) ^ NibbleMul(a0, b0));
  return static_cast<uint8_t>((hi << 4) | lo);
}

constexpr Linear kToTower = FromSm4Field<TowerMul>();

// (a1 y + a0)^-1 = (a1 y + a0 + a1) / d with d = lambda a1^2 + a1 a0 + a0^2.
constexpr uint8_t TowerInv(uint8_t a) {
  const uint8_t a1 = a >> 4, a0 = a & 15;
  const auto d =
      static_cast<uint8_t>(NibbleMul(NibbleMul(a1, a1), kLambda) ^ NibbleMul(a1, a0) ^ NibbleMul(a0, a0));
  uint8_t dInv = 1;  // d^14
  for (int e = 0; e < 14; ++e) dInv = NibbleMul(dInv, d);
  return static_cast<uint8_t>((NibbleMul(a1, dInv) << 4) | NibbleMul(static_cast<uint8_t>(a0 ^ a1), dInv));
}

constexpr Affine kIntoTower{Compose(kToTower, kA), kToTower(kC)};
constexpr Affine kFromTower{Compose(kA, Inverse(kToTower)), kC};

constexpr bool TowerSboxMatches() {
  for (int x = 0; x < 256; ++x)
    if (kFromTower(TowerInv(kIntoTower(static_cast<uint8_t>(x)))) != kSbox[x]) return false;
  return true;
}
static_assert(kLambda != 0 && TowerSboxMatches());

// x <<< 2 on a word moves bits 6 and 7 of each byte into the next byte, so
// L(s) = Q0(s) ^ Q1(s) <<< 8 ^ Q1(s) <<< 16 ^ Q3(s) <<< 24 with maps of each
// byte Q0 = x ^ x << 2, Q1 = x << 2 ^ x >> 6 and Q3 = x ^ x >> 6. Maps of
// bytes pass through byte rotations, so a round can go from one S-box input
// to the next without leaving the AES field.
constexpr Linear ByteMap(int shiftLeft2, int self, int shiftRight6) {
  Linear m;
  for (int j = 0; j < 8; ++j) {
    const unsigned x = 1u << j;
    m.col[j] = static_cast<uint8_t>(
        ((shiftLeft2 ? x << 2 : 0) ^ (self ? x : 0) ^ (shiftRight6 ? x >> 6 : 0)) & 0xFF);
  }
  return m;
}
constexpr Linear kQ0 = ByteMap(1, 1, 0), kQ1 = ByteMap(1, 0, 1), kQ3 = ByteMap(0, 1, 1);

// pshufb tables of an affine map: low[n] = m * n + c, high[n] = m * (n << 4).
struct NibbleTables {
  alignas(16) uint8_t low[16];
  alignas(16) uint8_t high[16];
};

constexpr NibbleTables Nibbles(const Affine& a) {
  NibbleTables t{};
  for (int n = 0; n < 16; ++n) {
    t.low[n] = a(static_cast<uint8_t>(n));
    t.high[n] = a.m(static_cast<uint8_t>(n << 4));
  }
  return t;
}

// The matrix operand of GF2P8AFFINEQB: result bit i is the parity of byte 7 - i
// of the operand and the input byte.
constexpr uint64_t GfniMatrix(const Linear& m) {
  uint64_t q = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int j = 0; j < 8; ++j)
      if (m.Bit(i, j)) row |= 1u << j;
    q |= row << (8 * (7 - i));
  }
  return q;
}

}  // namespace trialg::sm4
