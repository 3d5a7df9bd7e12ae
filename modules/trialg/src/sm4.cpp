// SM4 (GB/T 32907): key schedule, modes, and the choice of block core.
//
// No table is indexed by key or data. The S-box is computed from its algebra
// (sm4_field.h: an inversion in GF(2^8) between two affine maps): on x86-64
// with AES-NI the inversion is AESENCLAST's, reached through affine maps done
// as PSHUFB nibble lookups inside registers (or GF2P8AFFINE where GFNI is
// present), 16 or 32 blocks side by side (sm4_x86.cpp); elsewhere a bitsliced
// circuit of AND and XOR computes it (sm4_portable.cpp). Neither has a branch
// or a memory address that depends on key or data, so their timing and cache
// footprint reveal neither. The core is chosen once from CPUID.
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "be32.h"
#include "sm4_core.h"
#include "trialg/tri_alg.h"

namespace trialg::sm4 {

std::span<const Engine* const> Engines() {
  static const std::vector<const Engine*> engines = [] {
    const auto x86 = X86Engines();
    std::vector<const Engine*> v(x86.begin(), x86.end());
    v.push_back(&PortableEngine());
    return v;
  }();
  return engines;
}

namespace {
std::atomic<const Engine*> forced{nullptr};
}  // namespace

const Engine& Current() {
  const Engine* e = forced.load(std::memory_order_relaxed);
  return e != nullptr ? *e : *Engines().front();
}

void UseEngine(const Engine* engine) { forced.store(engine, std::memory_order_relaxed); }

}  // namespace trialg::sm4

namespace {

using trialg::Load32;
using trialg::sm4::Current;
using trialg::sm4::Engine;

constexpr uint32_t kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// Key-schedule transform: S-box, then L'(B) = B ^ B<<<13 ^ B<<<23.
uint32_t TKey(const Engine& engine, uint32_t x) {
  const uint32_t b = engine.sbox(x);
  return b ^ std::rotl(b, 13) ^ std::rotl(b, 23);
}

void KeySchedule(const unsigned char key[16], uint32_t rk[32]) {
  const Engine& engine = Current();
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = Load32(key + 4 * i) ^ kFk[i];
  for (int i = 0; i < 32; ++i) {
    uint32_t ck = 0;
    for (int j = 0; j < 4; ++j) ck = (ck << 8) | static_cast<uint8_t>((4 * i + j) * 7);
    const uint32_t next = k[0] ^ TKey(engine, k[1] ^ k[2] ^ k[3] ^ ck);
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
  Current().block(rk, in, out);
}

// The round keys decide the direction; `encrypt` matters for the chaining only.
void CTriAlg::Sm4EcbCrypt(const Sm4Context* ctx, int /*encrypt*/, unsigned len, const unsigned char* in,
                          unsigned char* out) {
  Current().blocks(ctx->rk, in, out, len / 16);
}

// Encryption chains each block into the next, one at a time; decryption
// deciphers a chunk of blocks side by side, then chains.
void CTriAlg::Sm4CbcCrypt(const Sm4Context* ctx, int encrypt, unsigned len, unsigned char iv[16],
                          const unsigned char* in, unsigned char* out) {
  const Engine& engine = Current();
  const size_t count = len / 16;
  if (encrypt) {
    engine.cbcEncrypt(ctx->rk, iv, in, out, count);
    return;
  }
  constexpr size_t kChunk = 64;
  unsigned char cipher[16 * kChunk], plain[16 * kChunk];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kChunk, count - done);
    std::memcpy(cipher, in + 16 * done, 16 * n);  // in may equal out
    engine.blocks(ctx->rk, cipher, plain, n);
    for (int i = 0; i < 16; ++i) plain[i] ^= iv[i];
    for (size_t i = 16; i < 16 * n; ++i) plain[i] ^= cipher[i - 16];
    std::memcpy(out + 16 * done, plain, 16 * n);
    std::memcpy(iv, cipher + 16 * (n - 1), 16);
    done += n;
  }
  OPENSSL_cleanse(plain, sizeof plain);
}
