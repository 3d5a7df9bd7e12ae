// x86-64 SM4 cores. The S-box goes through the AES field (sm4_field.h): an
// affine map into it, the inversion, an affine map back, on all 16 or 32
// bytes of a vector at once:
// - "aesni" (AES-NI, SSSE3) and "avx2-aesni" (AVX2, AES-NI): the affine maps
//   are PSHUFB lookups of a 16-entry table by each nibble (every lane reads
//   the whole table inside a register, so no memory address depends on the
//   data), the inversion is AESENCLAST with a zero key (SubBytes, whose own
//   affine map the map back undoes, after the inverse ShiftRows so that
//   ShiftRows puts the bytes back in place);
// - "avx2-gfni" (AVX2, GFNI) and "avx512-gfni" (the same with AVX-512's
//   rotates in the serial path): GF2P8AFFINEQB maps in, GF2P8AFFINEINVQB
//   inverts and maps back.
// These instructions take the same time whatever their operands, and the
// rounds have no branch on key or data: the cores are constant time.
// Each core runs 4 x 4 (or 4 x 8) blocks side by side, one word of each block
// per 32-bit lane, and CBC encryption one block at a time, bound by the
// latency of each round: there one word fills all four lanes (ShiftRows then
// moves nothing) and each round goes from its S-box straight to the next
// round's input in the AES field (sm4_x86_engine.inc). The functions carry
// their instruction sets as target attributes, so the rest of the build needs
// no -m flags and only processors that have them (CPUID, at run time) reach
// them.
#include "sm4_core.h"

#if defined(__x86_64__)

#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "sm4_field.h"

namespace trialg::sm4 {
namespace {

constexpr NibbleTables kIntoAesNibbles = Nibbles(kIntoAes);
constexpr NibbleTables kFromAesNibbles = Nibbles(kFromAesSubBytes);
constexpr uint64_t kIntoAesMatrix = GfniMatrix(kIntoAes.m);
constexpr uint64_t kFromAesMatrix = GfniMatrix(kFromAesInverse.m);
// From one S-box input in the AES field straight to the part of the next that
// the S-box output gives, In(Qk(Out(y))) for k = 0, 1, 3, where y is the
// inversion's result (GF2P8AFFINEINVQB) or SubBytes' (AESENCLAST) and Out
// the map back from it; In's constant joins once, with the rest of the input.
constexpr Affine Into(const Linear& q, const Affine& out) {
  return {Compose(kIntoAes.m, Compose(q, out.m)), kIntoAes.m(q(out.c))};
}
constexpr Affine kStep0 = Into(kQ0, kFromAesInverse), kStep1 = Into(kQ1, kFromAesInverse),
                 kStep3 = Into(kQ3, kFromAesInverse);
constexpr uint64_t kStep0Matrix = GfniMatrix(kStep0.m), kStep1Matrix = GfniMatrix(kStep1.m),
                   kStep3Matrix = GfniMatrix(kStep3.m);
constexpr NibbleTables kSubStep0 = Nibbles(Into(kQ0, kFromAesSubBytes)),
                       kSubStep1 = Nibbles(Into(kQ1, kFromAesSubBytes)),
                       kSubStep3 = Nibbles(Into(kQ3, kFromAesSubBytes));

constexpr uint8_t ByteOf(uint32_t w, int k) { return static_cast<uint8_t>(w >> (8 * k)); }
constexpr uint32_t EachByte(const Linear& q, uint32_t w) {
  uint32_t r = 0;
  for (int k = 0; k < 4; ++k) r |= uint32_t{q(ByteOf(w, k))} << (8 * k);
  return r;
}
constexpr bool LinearSplits() {
  for (int b = 0; b < 32; ++b) {  // both sides are linear: the unit words decide
    const uint32_t w = uint32_t{1} << b;
    if (L(w) != (EachByte(kQ0, w) ^ Rotl32(EachByte(kQ1, w), 8) ^ Rotl32(EachByte(kQ1, w), 16) ^
                 Rotl32(EachByte(kQ3, w), 24)))
      return false;
  }
  return true;
}
static_assert(LinearSplits());

// Enumerators, so that even unoptimised builds see immediates.
enum : uint8_t {
  kIntoAesConstant = kIntoAes.c,
  kFromAesConstant = kFromAesInverse.c,
  kStep0Constant = kStep0.c,
  kStep1Constant = kStep1.c,
  kStep3Constant = kStep3.c,
};

// Byte shuffles (PSHUFB operands) within each 32-bit lane or 16-byte row.
alignas(16) constexpr uint8_t kLowNibbles[16] = {15, 15, 15, 15, 15, 15, 15, 15,
                                                 15, 15, 15, 15, 15, 15, 15, 15};
alignas(16) constexpr uint8_t kSwap32[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
alignas(16) constexpr uint8_t kRotl8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
alignas(16) constexpr uint8_t kRotl16[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr uint8_t kRotl24[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
alignas(16) constexpr uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

// The basic operations on 128-bit vectors (4 blocks each), for the "aesni"
// core and every core's serial path; SSSE3 is part of every target below.
namespace sse {

#define SM4_TARGET __attribute__((target("ssse3")))

using V = __m128i;
constexpr size_t kLanes = 4;

SM4_TARGET inline V Const(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
SM4_TARGET inline V Splat(uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }
SM4_TARGET inline V Xor(V a, V b) { return _mm_xor_si128(a, b); }
SM4_TARGET inline V And(V a, V b) { return _mm_and_si128(a, b); }
template <int N>
SM4_TARGET inline V Shl(V x) {
  return _mm_slli_epi32(x, N);
}
template <int N>
SM4_TARGET inline V Shr(V x) {
  return _mm_srli_epi32(x, N);
}
SM4_TARGET inline V Shuffle(V table, V index) { return _mm_shuffle_epi8(table, index); }
SM4_TARGET inline V Unpack32Lo(V a, V b) { return _mm_unpacklo_epi32(a, b); }
SM4_TARGET inline V Unpack32Hi(V a, V b) { return _mm_unpackhi_epi32(a, b); }
SM4_TARGET inline V Unpack64Lo(V a, V b) { return _mm_unpacklo_epi64(a, b); }
SM4_TARGET inline V Unpack64Hi(V a, V b) { return _mm_unpackhi_epi64(a, b); }
// Row k: block k, its words in native order.
SM4_TARGET inline V LoadRow(const unsigned char* p, size_t k) {
  return Shuffle(_mm_loadu_si128(reinterpret_cast<const V*>(p + 16 * k)), Const(kSwap32));
}
SM4_TARGET inline void StoreRow(unsigned char* p, size_t k, V v) {
  _mm_storeu_si128(reinterpret_cast<V*>(p + 16 * k), Shuffle(v, Const(kSwap32)));
}

#include "sm4_x86_ops.inc"

// SM4's S-box through AESENCLAST, after the inverse ShiftRows.
__attribute__((target("aes,ssse3"))) inline V AesSbox(V x) {
  const V in = Shuffle(AffineBytes(x, kIntoAesNibbles), Const(kInvShiftRows));
  return AffineBytes(_mm_aesenclast_si128(in, _mm_setzero_si128()), kFromAesNibbles);
}

SM4_TARGET inline V SerialMix(V a, V s) { return Xor(a, Lin(s)); }

SM4_TARGET inline V SerialCombine(V p, V u0, V u1, V u3) {
  const V r24 = Shuffle(u3, Const(kRotl24)), r8 = Shuffle(u1, Const(kRotl8)),
          r16 = Shuffle(u1, Const(kRotl16));
  return Xor(Xor(Xor(p, u0), r24), Xor(r8, r16));
}

// The serial path's S-box outputs through AESENCLAST; the vector holds four
// equal columns, so ShiftRows moves nothing.
SM4_TARGET inline V AesSerialEnter(V t) { return AffineBytes(t, kIntoAesNibbles); }
__attribute__((target("aes,ssse3"))) inline void AesSerialOutputs(V z, V& s, V& u0, V& u1, V& u3) {
  const V y = _mm_aesenclast_si128(z, _mm_setzero_si128());
  s = AffineBytes(y, kFromAesNibbles);
  u0 = AffineBytes(y, kSubStep0);
  u1 = AffineBytes(y, kSubStep1);
  u3 = AffineBytes(y, kSubStep3);
}

#undef SM4_TARGET

}  // namespace sse

// The same on 256-bit vectors (8 blocks each).
namespace ymm {

#define SM4_TARGET __attribute__((target("avx2")))
#include "sm4_x86_ymm.inc"
// Built on the operations above.
#include "sm4_x86_ops.inc"
#undef SM4_TARGET

}  // namespace ymm

namespace aesni {

#define SM4_TARGET __attribute__((target("aes,ssse3")))
using namespace sse;

SM4_TARGET inline V Sbox(V x) { return AesSbox(x); }
SM4_TARGET inline V SerialEnter(V t) { return AesSerialEnter(t); }
SM4_TARGET inline void SerialOutputs(V z, V& s, V& u0, V& u1, V& u3) { AesSerialOutputs(z, s, u0, u1, u3); }

#include "sm4_x86_engine.inc"

constexpr Engine kEngine{"aesni", Blocks, Block, CbcEncrypt, SboxWord};

#undef SM4_TARGET

}  // namespace aesni

namespace avx2aesni {

#define SM4_TARGET __attribute__((target("avx2,aes")))
using namespace ymm;

// Without VAES, AESENCLAST works on each half.
SM4_TARGET inline V Sbox(V x) {
  const V in = Shuffle(AffineBytes(x, kIntoAesNibbles), Const(kInvShiftRows));
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(in), zero);
  const __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(in, 1), zero);
  return AffineBytes(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), kFromAesNibbles);
}
using sse::SerialCombine;
using sse::SerialMix;
SM4_TARGET inline __m128i SerialEnter(__m128i t) { return sse::AesSerialEnter(t); }
SM4_TARGET inline void SerialOutputs(__m128i z, __m128i& s, __m128i& u0, __m128i& u1, __m128i& u3) {
  sse::AesSerialOutputs(z, s, u0, u1, u3);
}

#include "sm4_x86_engine.inc"

constexpr Engine kEngine{"avx2-aesni", Blocks, Block, CbcEncrypt, SboxWord};

#undef SM4_TARGET

}  // namespace avx2aesni

namespace avx2gfni {

#define SM4_TARGET __attribute__((target("avx2,gfni")))
using namespace ymm;

SM4_TARGET inline V Sbox(V x) {
  const V in = _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x(static_cast<long long>(kIntoAesMatrix)),
                                             kIntoAesConstant);
  return _mm256_gf2p8affineinv_epi64_epi8(in, _mm256_set1_epi64x(static_cast<long long>(kFromAesMatrix)),
                                          kFromAesConstant);
}
template <uint64_t kMatrix, uint8_t kConstant>
SM4_TARGET inline __m128i GfInverse(__m128i x) {
  return _mm_gf2p8affineinv_epi64_epi8(x, _mm_set1_epi64x(static_cast<long long>(kMatrix)), kConstant);
}
SM4_TARGET inline __m128i SerialEnter(__m128i t) {
  return _mm_gf2p8affine_epi64_epi8(t, _mm_set1_epi64x(static_cast<long long>(kIntoAesMatrix)),
                                    kIntoAesConstant);
}
SM4_TARGET inline void SerialOutputs(__m128i z, __m128i& s, __m128i& u0, __m128i& u1, __m128i& u3) {
  s = GfInverse<kFromAesMatrix, kFromAesConstant>(z);
  u0 = GfInverse<kStep0Matrix, kStep0Constant>(z);
  u1 = GfInverse<kStep1Matrix, kStep1Constant>(z);
  u3 = GfInverse<kStep3Matrix, kStep3Constant>(z);
}

using sse::SerialCombine;
using sse::SerialMix;

#include "sm4_x86_engine.inc"

constexpr Engine kEngine{"avx2-gfni", Blocks, Block, CbcEncrypt, SboxWord};

#undef SM4_TARGET

}  // namespace avx2gfni

// avx2-gfni with AVX-512's rotates and three-way XOR in the serial path,
// which is bound by the latency of each round.
namespace avx512gfni {

#define SM4_TARGET __attribute__((target("avx2,gfni,avx512f,avx512vl")))
using namespace ymm;
using avx2gfni::Sbox;
using avx2gfni::SerialEnter;
using avx2gfni::SerialOutputs;

SM4_TARGET inline __m128i SerialMix(__m128i a, __m128i s) {
  return _mm_xor_si128(
      _mm_ternarylogic_epi32(a, s, _mm_rol_epi32(s, 2), 0x96),
      _mm_ternarylogic_epi32(_mm_rol_epi32(s, 10), _mm_rol_epi32(s, 18), _mm_rol_epi32(s, 24), 0x96));
}

SM4_TARGET inline __m128i SerialCombine(__m128i p, __m128i u0, __m128i u1, __m128i u3) {
  return _mm_ternarylogic_epi32(_mm_ternarylogic_epi32(u0, _mm_rol_epi32(u1, 8), _mm_rol_epi32(u1, 16), 0x96),
                                _mm_xor_si128(p, _mm_rol_epi32(u3, 24)), _mm_setzero_si128(), 0x96);
}

#include "sm4_x86_engine.inc"

constexpr Engine kEngine{"avx512-gfni", Blocks, Block, CbcEncrypt, SboxWord};

#undef SM4_TARGET

}  // namespace avx512gfni

}  // namespace

std::span<const Engine* const> X86Engines() {
  static const std::vector<const Engine*> engines = [] {
    __builtin_cpu_init();
    const bool aes = __builtin_cpu_supports("aes"), avx2 = __builtin_cpu_supports("avx2");
    std::vector<const Engine*> v;
    const bool gfni = avx2 && __builtin_cpu_supports("gfni");
    if (gfni && __builtin_cpu_supports("avx512vl")) v.push_back(&avx512gfni::kEngine);
    if (gfni) v.push_back(&avx2gfni::kEngine);
    if (avx2 && aes) v.push_back(&avx2aesni::kEngine);
    if (aes && __builtin_cpu_supports("ssse3")) v.push_back(&aesni::kEngine);
    return v;
  }();
  return engines;
}

}  // namespace trialg::sm4

#else

namespace trialg::sm4 {
std::span<const Engine* const> X86Engines() { return {}; }
}  // namespace trialg::sm4

#endif
