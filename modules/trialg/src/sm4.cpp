// SM4 (GB/T 32907), with the S-box and linear transform folded into four
// 256-entry tables.
#include <openssl/crypto.h>

#include <array>
#include <bit>
#include <cstring>

#include "trialg/tri_alg.h"

namespace {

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

constexpr uint32_t kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

constexpr uint32_t L(uint32_t b) {
  return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
}

// kT[k][x] = L(S(x) placed in byte k from the top); L commutes with rotation.
constexpr auto kT = [] {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int x = 0; x < 256; ++x) {
    const uint32_t top = L(uint32_t{kSbox[x]} << 24);
    for (int k = 0; k < 4; ++k) t[k][x] = std::rotr(top, 8 * k);
  }
  return t;
}();

inline uint32_t Load32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void Store32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline uint32_t T(uint32_t x) {
  return kT[0][x >> 24] ^ kT[1][(x >> 16) & 0xFF] ^ kT[2][(x >> 8) & 0xFF] ^ kT[3][x & 0xFF];
}

// Key-schedule transform: S-box, then L'(B) = B ^ B<<<13 ^ B<<<23.
uint32_t TKey(uint32_t x) {
  const uint32_t b = (uint32_t{kSbox[x >> 24]} << 24) | (uint32_t{kSbox[(x >> 16) & 0xFF]} << 16) |
                     (uint32_t{kSbox[(x >> 8) & 0xFF]} << 8) | kSbox[x & 0xFF];
  return b ^ std::rotl(b, 13) ^ std::rotl(b, 23);
}

void KeySchedule(const unsigned char key[16], uint32_t rk[32]) {
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = Load32(key + 4 * i) ^ kFk[i];
  for (int i = 0; i < 32; ++i) {
    uint32_t ck = 0;
    for (int j = 0; j < 4; ++j) ck = (ck << 8) | static_cast<uint8_t>((4 * i + j) * 7);
    const uint32_t next = k[0] ^ TKey(k[1] ^ k[2] ^ k[3] ^ ck);
    rk[i] = next;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
  }
  OPENSSL_cleanse(k, sizeof k);
}

}  // namespace

void CTriAlg::Sm4SetEncryptKey(Sm4Context* ctx, const unsigned char key[16]) {
  ctx->mode = 1;
  KeySchedule(key, ctx->rk);
}

void CTriAlg::Sm4SetDecryptKey(Sm4Context* ctx, const unsigned char key[16]) {
  ctx->mode = 1;
  KeySchedule(key, ctx->rk);
  for (int i = 0; i < 16; ++i) std::swap(ctx->rk[i], ctx->rk[31 - i]);
}

void CTriAlg::Sm4CryptBlock(const uint32_t rk[32], const unsigned char in[16], unsigned char out[16]) {
  uint32_t x0 = Load32(in), x1 = Load32(in + 4), x2 = Load32(in + 8), x3 = Load32(in + 12);
  for (int i = 0; i < 32; i += 4) {
    x0 ^= T(x1 ^ x2 ^ x3 ^ rk[i]);
    x1 ^= T(x2 ^ x3 ^ x0 ^ rk[i + 1]);
    x2 ^= T(x3 ^ x0 ^ x1 ^ rk[i + 2]);
    x3 ^= T(x0 ^ x1 ^ x2 ^ rk[i + 3]);
  }
  Store32(out, x3);
  Store32(out + 4, x2);
  Store32(out + 8, x1);
  Store32(out + 12, x0);
}

// The round keys decide the direction; `encrypt` matters for the chaining only.
void CTriAlg::Sm4EcbCrypt(const Sm4Context* ctx, int /*encrypt*/, unsigned len, const unsigned char* in,
                          unsigned char* out) {
  for (unsigned off = 0; off + 16 <= len; off += 16) Sm4CryptBlock(ctx->rk, in + off, out + off);
}

void CTriAlg::Sm4CbcCrypt(const Sm4Context* ctx, int encrypt, unsigned len, unsigned char iv[16],
                          const unsigned char* in, unsigned char* out) {
  unsigned char block[16];
  for (unsigned off = 0; off + 16 <= len; off += 16) {
    if (encrypt) {
      for (int i = 0; i < 16; ++i) block[i] = in[off + i] ^ iv[i];
      Sm4CryptBlock(ctx->rk, block, out + off);
      std::memcpy(iv, out + off, 16);
    } else {
      unsigned char cipher[16];
      std::memcpy(cipher, in + off, 16);  // in may equal out
      Sm4CryptBlock(ctx->rk, cipher, block);
      for (int i = 0; i < 16; ++i) out[off + i] = block[i] ^ iv[i];
      std::memcpy(iv, cipher, 16);
    }
  }
  OPENSSL_cleanse(block, sizeof block);
}
