// The SM4 block cores: a portable one and those for x86-64 instruction set
// extensions, picked at run time by what the processor offers. All of them
// are constant time (see sm4_portable.cpp and sm4_x86.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace trialg::sm4 {

struct Engine {
  const char* name;
  // Blocks one after another under the round keys (their order sets the
  // direction); in may equal out.
  void (*blocks)(const uint32_t rk[32], const unsigned char* in, unsigned char* out, size_t count);
  // One block at the lowest latency.
  void (*block)(const uint32_t rk[32], const unsigned char in[16], unsigned char out[16]);
  // CBC encryption, where each block waits for the one before; iv receives
  // the last cipher block. in may equal out.
  void (*cbcEncrypt)(const uint32_t rk[32], unsigned char iv[16], const unsigned char* in, unsigned char* out,
                     size_t count);
  // The S-box on each byte of a word, for the key schedule.
  uint32_t (*sbox)(uint32_t x);
};

const Engine& PortableEngine();
// The x86-64 engines this processor can run, best first (empty elsewhere).
std::span<const Engine* const> X86Engines();

// The engines this processor can run, best first; the portable one is last.
std::span<const Engine* const> Engines();
const Engine& Current();
// For tests and benchmarks: every later call runs `engine` (one of
// Engines()); nullptr returns to the best one.
void UseEngine(const Engine* engine);

// The linear transform of the rounds, shared by the cores.
constexpr uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t L(uint32_t b) { return b ^ Rotl32(b, 2) ^ Rotl32(b, 10) ^ Rotl32(b, 18) ^ Rotl32(b, 24); }

}  // namespace trialg::sm4
