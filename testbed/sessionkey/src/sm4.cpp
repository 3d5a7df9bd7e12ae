/*
 * Wraps OpenSSL's SM4 in ECB and CBC mode and builds padding, MACs and key diversification on it.
 * The four cipher functions go through Run, which checks lengths and turns OpenSSL failures into
 * exceptions. CbcMac chains Pad80 and CbcEncrypt, LineMac shortens its result, and Diversify
 * repeats EcbEncrypt with a changing key.
 */
#include "testbed/sm4.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace testbed::sm4 {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// A null iv means ECB. Output is as long as the input, and empty data returns empty once key and
// IV have passed their checks.
Bytes Run(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes* iv, const Bytes& data) {
  if (key.size() != kBlock) throw std::invalid_argument("SM4 key must be 16 bytes");
  if (iv && iv->size() != kBlock) throw std::invalid_argument("SM4 IV must be 16 bytes");
  if (data.size() % kBlock != 0) throw std::invalid_argument("SM4 data must be whole blocks");
  if (data.empty()) return {};
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // With padding left on, encrypting 16 bytes would yield 32 and overrun the output buffer, which
  // is sized to the input.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv ? iv->data() : nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw std::runtime_error("SM4 init failed");
  }
  Bytes out(data.size());
  int len = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != data.size()) {
    throw std::runtime_error("SM4 failed");
  }
  return out;
}

}  // namespace

Bytes EcbEncrypt(const Bytes& key, const Bytes& data) { return Run(EVP_sm4_ecb(), true, key, nullptr, data); }
Bytes EcbDecrypt(const Bytes& key, const Bytes& data) {
  return Run(EVP_sm4_ecb(), false, key, nullptr, data);
}
Bytes CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
  return Run(EVP_sm4_cbc(), true, key, &iv, data);
}
Bytes CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
  return Run(EVP_sm4_cbc(), false, key, &iv, data);
}

// Lengths 0 and 15 both pad to 16, while 16 grows to 32.
Bytes Pad80(const Bytes& data) {
  Bytes out = data;
  out.push_back(0x80);
  while (out.size() % kBlock != 0) out.push_back(0x00);
  return out;
}

Bytes CbcMac(const Bytes& key, const Bytes& iv, const Bytes& data) {
  Bytes chain = CbcEncrypt(key, iv, Pad80(data));
  // The padded input is at least one block, so stepping back 16 bytes stays inside the buffer.
  return Bytes(chain.end() - kBlock, chain.end());
}

Bytes LineMac(const Bytes& key, const Bytes& challenge, const Bytes& message) {
  Bytes mac = CbcMac(key, challenge, message);
  mac.resize(4);
  return mac;
}

Bytes Diversify(const Bytes& master, const Bytes& div) {
  if (div.size() % 8 != 0) throw std::invalid_argument("diversification data must be whole 8-byte chunks");
  Bytes key = master;
  // Each round's output is the key of the next, so chunk order matters: 16 bytes of div make two
  // rounds.
  for (size_t i = 0; i < div.size(); i += 8) {
    Bytes block(div.begin() + static_cast<std::ptrdiff_t>(i),
                div.begin() + static_cast<std::ptrdiff_t>(i + 8));
    // Appends the complement of the first 8 bytes, such as FE for 01, filling the block to 16.
    for (size_t j = 0; j < 8; ++j) block.push_back(static_cast<uint8_t>(~block[j]));
    Bytes next = EcbEncrypt(key, block);
    // This wipes the local copy or an intermediate key, never the caller's master.
    Wipe(key);
    key = std::move(next);
  }
  // With an empty div no cipher call has checked the master's length, so it is checked here.
  if (key.size() != kBlock) throw std::invalid_argument("SM4 key must be 16 bytes");
  return key;
}

Bytes Random(size_t n) {
  Bytes out(n);
  // Failure throws, so an unfilled buffer is not returned as random data.
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

}  // namespace testbed::sm4
