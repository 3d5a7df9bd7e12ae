// SM3 (GB/T 32905).
#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "be32.h"
#include "trialg/tri_alg.h"

namespace {

using trialg::Load32;
using trialg::Store32;

constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// T_j <<< (j mod 32), precomputed.
constexpr auto kT = [] {
  struct {
    uint32_t v[64];
  } t{};
  for (int j = 0; j < 64; ++j) t.v[j] = std::rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
  return t;
}();

inline uint32_t P0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }

// Keeps the compiler from reassociating the sums around x, so that E, the
// last input to arrive, meets a single add before each use.
[[gnu::always_inline]] inline void Settle(uint32_t& x) { asm("" : "+r"(x)); }

// One round with the registers renamed instead of moved: the caller passes
// them rotated by one place each round, so after four rounds they are back.
// E arrives last (P0 ends the previous round), so everything else is summed
// first: E -> SS1 -> TT2 -> P0 is the chain that bounds the speed.
template <bool kFirst>
[[gnu::always_inline]] inline void Round(uint32_t A, uint32_t& B, uint32_t C, uint32_t& D, uint32_t E,
                                         uint32_t& F, uint32_t G, uint32_t& H, uint32_t t, uint32_t w,
                                         uint32_t w1) {
  const uint32_t a12 = std::rotl(A, 12);
  uint32_t k = a12 + t;
  Settle(k);
  const uint32_t ss1 = std::rotl(E + k, 7);
  const uint32_t ff = kFirst ? CTriAlg::Sm3FF0(A, B, C) : CTriAlg::Sm3FF1(A, B, C);
  uint32_t fg = F ^ G;  // GG0 and GG1 with the part that does not wait for E first
  Settle(fg);
  const uint32_t gg = kFirst ? E ^ fg : (fg & E) ^ G;
  uint32_t hw = H + w, dw = D + w1;
  Settle(hw);
  Settle(dw);
  uint32_t rest1 = ff + dw, rest2 = gg + hw;
  Settle(rest1);
  Settle(rest2);
  const uint32_t tt1 = rest1 + (ss1 ^ a12);
  const uint32_t tt2 = rest2 + ss1;
  B = std::rotl(B, 9);
  D = tt1;
  F = std::rotl(F, 19);
  H = P0(tt2);
}

template <bool kFirst>
[[gnu::always_inline]] inline void FourRounds(int j, const uint32_t* W, uint32_t& A, uint32_t& B, uint32_t& C,
                                              uint32_t& D, uint32_t& E, uint32_t& F, uint32_t& G,
                                              uint32_t& H) {
  Round<kFirst>(A, B, C, D, E, F, G, H, kT.v[j], W[j], W[j] ^ W[j + 4]);
  Round<kFirst>(D, A, B, C, H, E, F, G, kT.v[j + 1], W[j + 1], W[j + 1] ^ W[j + 5]);
  Round<kFirst>(C, D, A, B, G, H, E, F, kT.v[j + 2], W[j + 2], W[j + 2] ^ W[j + 6]);
  Round<kFirst>(B, C, D, A, F, G, H, E, kT.v[j + 3], W[j + 3], W[j + 3] ^ W[j + 7]);
}

inline uint32_t Expand(const uint32_t* W, int i) {
  return P1(W[i - 16] ^ W[i - 9] ^ std::rotl(W[i - 3], 15)) ^ std::rotl(W[i - 13], 7) ^ W[i - 6];
}

[[gnu::always_inline]] inline void CompressBlock(uint32_t V[8], const unsigned char* p) {
  uint32_t W[68];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) W[i] = Load32(p + 4 * i);
  uint32_t A = V[0], B = V[1], C = V[2], D = V[3], E = V[4], F = V[5], G = V[6], H = V[7];
  // The expansion runs just ahead of the rounds: expanded in one pass
  // beforehand, compilers vectorise it into stalls on W[i - 3].
#pragma GCC unroll 3
  for (int j = 0; j < 12; j += 4) FourRounds<true>(j, W, A, B, C, D, E, F, G, H);
#pragma GCC unroll 4
  for (int i = 16; i < 20; ++i) W[i] = Expand(W, i);
  FourRounds<true>(12, W, A, B, C, D, E, F, G, H);
#pragma GCC unroll 12
  for (int j = 16; j < 64; j += 4) {
#pragma GCC unroll 4
    for (int i = j + 4; i < j + 8; ++i) W[i] = Expand(W, i);
    FourRounds<false>(j, W, A, B, C, D, E, F, G, H);
  }
  V[0] ^= A;
  V[1] ^= B;
  V[2] ^= C;
  V[3] ^= D;
  V[4] ^= E;
  V[5] ^= F;
  V[6] ^= G;
  V[7] ^= H;
}

// Unrolled whole (the pragmas make -O2 builds do it too); BMI2's
// non-destructive rotate saves a register move in most steps.
__attribute__((target_clones("bmi2", "default"))) void CompressBlocks(uint32_t V[8],
                                                                      const unsigned char* data,
                                                                      size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) CompressBlock(V, data + 64 * i);
}

}  // namespace

uint32_t CTriAlg::Sm3RotateLeft(uint32_t x, unsigned n) { return std::rotl(x, static_cast<int>(n % 32)); }

uint32_t CTriAlg::Sm3ShiftRight(uint32_t x, unsigned n) { return n >= 32 ? 0 : x >> n; }

void CTriAlg::Sm3Compress(uint32_t V[8], const unsigned char* data, size_t blocks) {
  CompressBlocks(V, data, blocks);
}

void CTriAlg::Sm3FinishOneShot(uint32_t V[8], const unsigned char* tail, unsigned tailLen,
                               uint64_t totalBytes, unsigned char out[32]) {
  unsigned char last[128] = {};
  if (tailLen > 0) std::memcpy(last, tail, tailLen);
  last[tailLen] = 0x80;
  const size_t n = tailLen < 56 ? 64 : 128;
  const uint64_t bits = totalBytes * 8;
  for (int i = 0; i < 8; ++i) last[n - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  Sm3Compress(V, last, n / 64);
  OPENSSL_cleanse(last, sizeof last);
  for (int i = 0; i < 8; ++i) Store32(out + 4 * i, V[i]);
}

void CTriAlg::Sm3PadAndCompress(Sm3Context* ctx, unsigned char out[32]) {
  const uint64_t total = uint64_t{ctx->blocks} * 64 + ctx->buffered;
  Sm3FinishOneShot(ctx->V, ctx->buffer, ctx->buffered, total, out);
}

int CTriAlg::Sm3Init(Sm3Context* ctx) {
  if (ctx == nullptr) return -1;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
  ctx->buffered = 0;
  std::memcpy(ctx->V, kIv, sizeof kIv);
  ctx->blocks = 0;
  return 0;
}

int CTriAlg::Sm3Update(Sm3Context* ctx, const unsigned char* data, unsigned len) {
  if (ctx == nullptr || (data == nullptr && len > 0)) return -1;
  if (len == 0) return 0;
  if (ctx->buffered > 0) {
    const unsigned take = std::min(len, 64 - ctx->buffered);
    std::memcpy(ctx->buffer + ctx->buffered, data, take);
    ctx->buffered += take;
    data += take;
    len -= take;
    if (ctx->buffered < 64) return 0;
    CompressBlocks(ctx->V, ctx->buffer, 1);
    ++ctx->blocks;
    ctx->buffered = 0;
  }
  const unsigned whole = len / 64;
  Sm3Compress(ctx->V, data, whole);
  ctx->blocks += whole;
  data += size_t{whole} * 64;
  len -= whole * 64;
  if (len > 0) std::memcpy(ctx->buffer, data, len);
  ctx->buffered = len;
  return 0;
}

int CTriAlg::Sm3Final(Sm3Context* ctx, unsigned char out[32]) {
  if (ctx == nullptr) return -1;
  int result = -1;
  if ((ctx->blocks > 0 || ctx->buffered > 0) && out != nullptr) {
    Sm3PadAndCompress(ctx, out);
    result = 0;
  }
  OPENSSL_cleanse(ctx, sizeof *ctx);
  Sm3Init(ctx);
  return result;
}

int CTriAlg::Sm3Hash(const unsigned char* data, unsigned len, unsigned char out[32]) {
  if (out == nullptr || (data == nullptr && len > 0)) return -1;
  uint32_t V[8];
  std::memcpy(V, kIv, sizeof kIv);
  const unsigned whole = len / 64;
  Sm3Compress(V, data, whole);
  Sm3FinishOneShot(V, data + size_t{whole} * 64, len % 64, len, out);
  OPENSSL_cleanse(V, sizeof V);  // the KDF hashes shared secrets
  return 0;
}
