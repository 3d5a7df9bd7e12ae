// Helpers shared by the sources of the module: buffers that wipe themselves
// and owners for OpenSSL objects.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "util/byte_buffer.h"

namespace trialg {

// Work buffers for keys and plain text: ByteBuffer wipes its bytes when it
// frees them. A size beyond its int length counts as out of memory.
inline ByteBuffer Wiped(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
  return ByteBuffer(static_cast<int>(n));
}

inline size_t Size(const ByteBuffer& b) { return static_cast<size_t>(b.GetLength()); }

// Owner of an OpenSSL object, freed (and wiped where OpenSSL can) by Free.
template <class T, auto Free>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Bn = Owned<BIGNUM, BN_clear_free>;
using BnCtx = Owned<BN_CTX, BN_CTX_free>;
using EcGroup = Owned<EC_GROUP, EC_GROUP_free>;
using EcPoint = Owned<EC_POINT, EC_POINT_clear_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;

// A big number for secrets: secure heap when there is one, constant-time paths.
inline Bn SecretBn() {
  Bn b(BN_secure_new());
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

}  // namespace trialg
