#include "drumel/drumel.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/export_guard.h"
#include "core/result_codes.h"
#include "trialg/tri_alg.h"

namespace {

constexpr unsigned kBlock = 16;

// Wipes a stack buffer that held key material on every way out.
template <size_t N>
struct Secret {
  unsigned char bytes[N] = {};
  ~Secret() { OPENSSL_cleanse(bytes, N); }
};

uint32_t Sm4(bool encrypt, const unsigned char* key, const unsigned char* in, unsigned inLength,
             unsigned char* out, unsigned* outLength) {
  return CTriAlg::SymmetricKeyCalc(encrypt ? 1 : 0, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPadNone,
                                   key, kBlock, nullptr, 0, in, inLength, out, outLength);
}

// One cipher step whose result must be exactly as long as its input.
uint32_t Sm4Exact(bool encrypt, const unsigned char* key, const unsigned char* in, unsigned length,
                  unsigned char* out) {
  unsigned n = length;
  if (uint32_t r = Sm4(encrypt, key, in, length, out, &n); r != rc::kOk) return r;
  return n == length ? rc::kOk : rc::kSoftAlgorithm;
}

uint32_t Token1(const uint8_t* key, uint8_t* token1) {
  if (key == nullptr || token1 == nullptr) return rc::kInvalidParam;
  Secret<kBlock> random;
  Secret<kBlock> token;
  if (uint32_t r = CTriAlg::GenRandom(kBlock, random.bytes, 0); r != rc::kOk) return r;
  if (uint32_t r = Sm4Exact(true, key, random.bytes, kBlock, token.bytes); r != rc::kOk) return r;
  std::memcpy(token1, token.bytes, kBlock);
  return rc::kOk;
}

uint32_t SessionKey(const uint8_t* token2, const uint8_t* key, uint8_t* sessionKey) {
  if (token2 == nullptr || key == nullptr || sessionKey == nullptr) return rc::kInvalidParam;
  Secret<2 * kBlock> p;
  if (uint32_t r = Sm4Exact(false, key, token2, 2 * kBlock, p.bytes); r != rc::kOk) return r;
  Secret<kBlock> notP1;
  CTriAlg::NotBytes(notP1.bytes, p.bytes, kBlock);
  Secret<kBlock> derived;
  if (uint32_t r = Sm4Exact(true, key, notP1.bytes, kBlock, derived.bytes); r != rc::kOk) return r;
  Secret<kBlock> sk;
  if (uint32_t r = Sm4Exact(true, derived.bytes, p.bytes + kBlock, kBlock, sk.bytes); r != rc::kOk) return r;
  std::memcpy(sessionKey, sk.bytes, kBlock);
  return rc::kOk;
}

}  // namespace

extern "C" {

uint32_t GenerateToken1(const uint8_t key[16], uint8_t token1[16]) {
  return guard::Run([&] { return Token1(key, token1); });
}

uint32_t GenerateSk(const uint8_t token2[32], const uint8_t key[16], uint8_t sessionKey[16]) {
  return guard::Run([&] { return SessionKey(token2, key, sessionKey); });
}

uint32_t EnDecrypt(int32_t encrypt, const uint8_t key[16], const uint8_t* in, uint32_t inLength, uint8_t* out,
                   uint32_t* outLength) {
  return guard::Run([&] { return Sm4(encrypt != 0, key, in, inLength, out, outLength); });
}

}  // extern "C"
