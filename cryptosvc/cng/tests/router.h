// What the crypto router does with a provider: load it by path, take its
// exports and its tables, and call the entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ternoc/ternoc.h"

namespace router {

using Bytes = std::vector<uint8_t>;

struct Provider {
  CngGetHashInterfaceFn getHashInterface;
  CngGetSignatureInterfaceFn getSignatureInterface;
  CngDllRegisterFn registerServer;
  CngDllRegisterFn unregisterServer;
  CngHashFunctionTable* hash;
  CngSignatureFunctionTable* signature;
};

// The library, loaded once per test program.
const Provider& Ternoc();

// An open SM3 algorithm and one hash object in the caller's memory.
class Hash {
 public:
  Hash();
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  CngHashHandle handle() const { return handle_; }
  CngStatus Add(const Bytes& piece);
  CngStatus Add(const std::string& piece) { return Add(Bytes(piece.begin(), piece.end())); }
  // The 40-byte hash value; empty when FinishHash fails.
  Bytes Finish();

 private:
  CngAlgHandle algorithm_ = nullptr;
  alignas(8) uint8_t object_[64] = {};
  CngHashHandle handle_ = nullptr;
};

// The hash value of a message hashed in the given pieces.
Bytes HashValue(const std::vector<Bytes>& pieces);

// An open SM2 algorithm for the duration of a test.
class Sm2Algorithm {
 public:
  Sm2Algorithm();
  ~Sm2Algorithm();
  Sm2Algorithm(const Sm2Algorithm&) = delete;
  Sm2Algorithm& operator=(const Sm2Algorithm&) = delete;
  CngAlgHandle handle() const { return handle_; }

  // Keys from import blobs; null when the import fails.
  CngKeyHandle ImportPublic(const Bytes& xy);
  CngKeyHandle ImportPrivate(const Bytes& d);

 private:
  CngAlgHandle handle_ = nullptr;
};

// A stand-in object with a chosen header and zeros behind it.
class FakeObject {
 public:
  void* Make(uint32_t size, uint32_t tag);
  const CngObjectHeader& header() const { return *reinterpret_cast<const CngObjectHeader*>(bytes_); }

 private:
  alignas(8) uint8_t bytes_[600] = {};
};

Bytes Blob(uint32_t magic, uint32_t cbKey, const Bytes& key);
Bytes Text(const std::string& s);

}  // namespace router
