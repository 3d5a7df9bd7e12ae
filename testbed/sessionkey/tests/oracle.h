// Expected values for the test-peer tests, computed block by block with
// OpenSSL's SM4-ECB alone, so they do not share code with the peers.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

inline Bytes Block(const Bytes& key, const Bytes& in, bool encrypt = true) {
  Bytes out(in.size() + 16);
  int len = 0;
  int tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

inline Bytes Ecb(const Bytes& key, const Bytes& in) { return Block(key, in, true); }
inline Bytes EcbInv(const Bytes& key, const Bytes& in) { return Block(key, in, false); }

inline Bytes Not(Bytes b) {
  for (auto& x : b) x = static_cast<uint8_t>(~x);
  return b;
}

inline Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// CBC-MAC with 80-padding, chained by hand over ECB.
inline Bytes Mac(const Bytes& key, const Bytes& iv, Bytes data, size_t take = 16) {
  data.push_back(0x80);
  while (data.size() % 16) data.push_back(0);
  Bytes chain = iv;
  for (size_t i = 0; i < data.size(); i += 16) {
    Bytes x(16);
    for (size_t j = 0; j < 16; ++j) x[j] = chain[j] ^ data[i + j];
    chain = Ecb(key, x);
  }
  chain.resize(take);
  return chain;
}

// K(i+1) = ECB_K(i)(d || NOT d) for each 8-byte chunk.
inline Bytes Div(Bytes key, const Bytes& div) {
  for (size_t i = 0; i < div.size(); i += 8) {
    Bytes d = Slice(div, i, 8);
    key = Ecb(key, Cat(d, Not(d)));
  }
  return key;
}

}  // namespace oracle
