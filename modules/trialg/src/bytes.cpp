// Random bytes and small byte helpers.
#include <openssl/rand.h>

#include <climits>

#include "core/result_codes.h"
#include "trialg/tri_alg.h"
#include "util/byte_buffer.h"

uint32_t CTriAlg::GenRandom(unsigned len, unsigned char* buf, int /*seed*/) {
  if (len == 0) return rc::kOk;
  if (buf == nullptr) return rc::kInvalidParam;
  // Challenges and tokens must never go out unfilled.
  while (len > 0) {
    // RAND_bytes takes an int count, so longer requests go in pieces: 3000000000 bytes become
    // 2147483647 and then 852516353.
    const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(buf, n) != 1) return rc::kSoftAlgorithm;
    buf += n;
    len -= static_cast<unsigned>(n);
  }
  return rc::kOk;
}

uint32_t CTriAlg::ReverseBytes(unsigned char* dst, const unsigned char* src, unsigned len) {
  // The leading :: selects the global helper; without it the method would call itself without end.
  return ::ReverseBytes(dst, src, len);
}

unsigned CTriAlg::XorBytes(unsigned char* dst, const unsigned char* src, unsigned len) {
  if (dst == nullptr || src == nullptr) return 0;
  for (unsigned i = 0; i < len; ++i) dst[i] ^= src[i];
  return len;
}

unsigned CTriAlg::NotBytes(unsigned char* dst, const unsigned char* src, unsigned len) {
  if (dst == nullptr || src == nullptr) return 0;
  // The operand is promoted to int before ~, so the cast keeps just the low byte: 0x0F gives 0xF0.
  for (unsigned i = 0; i < len; ++i) dst[i] = static_cast<unsigned char>(~src[i]);
  return len;
}
