/*
 * Loads the provider library as a client would and wraps its function tables for the tests. Ternoc
 * resolves the exports once and fetches both tables; the classes and helpers below reach the
 * provider through them. Hash and Sm2Algorithm open their handles on construction and release them
 * on destruction, while imported keys are left to the caller. Blob and FakeObject build raw input,
 * the latter for objects that the provider should refuse.
 */
#include "router.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace router {

const Provider& Ternoc() {
  // Runs once, on first use. If it throws, the static stays unset and the next call tries again.
  static const Provider provider = [] {
    // The library is not closed again, because the pointers kept in the static must stay valid
    // until the process ends. RTLD_NOW makes an unresolved symbol fail here and not in the middle
    // of a test.
    void* lib = dlopen(TERNOC_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw std::runtime_error(dlerror());
    auto get = [&](const char* name) {
      void* f = dlsym(lib, name);
      if (f == nullptr) throw std::runtime_error(std::string("missing export ") + name);
      return f;
    };
    Provider p{};
    p.getHashInterface = reinterpret_cast<CngGetHashInterfaceFn>(get("GetHashInterface"));
    p.getSignatureInterface = reinterpret_cast<CngGetSignatureInterfaceFn>(get("GetSignatureInterface"));
    p.registerServer = reinterpret_cast<CngDllRegisterFn>(get("DllRegisterServer"));
    p.unregisterServer = reinterpret_cast<CngDllRegisterFn>(get("DllUnregisterServer"));
    if (p.getHashInterface(TERNOC_PROVIDER_NAME, u"SM3", &p.hash, 0) != CNG_STATUS_SUCCESS ||
        p.getSignatureInterface(TERNOC_PROVIDER_NAME, u"SM2", &p.signature, 0) != CNG_STATUS_SUCCESS)
      throw std::runtime_error("no tables");
    return p;
  }();
  return provider;
}

Hash::Hash() {
  const auto& t = *Ternoc().hash;
  EXPECT_EQ(t.OpenAlgorithmProvider(&algorithm_, u"SM3", 0), CNG_STATUS_SUCCESS);
  EXPECT_EQ(t.CreateHash(algorithm_, &handle_, object_, sizeof object_, nullptr, 0, 0), CNG_STATUS_SUCCESS);
}

// The hash goes before the algorithm it was created from. A handle that stayed null after a failed
// constructor is skipped.
Hash::~Hash() {
  const auto& t = *Ternoc().hash;
  if (handle_ != nullptr) t.DestroyHash(handle_);
  if (algorithm_ != nullptr) t.CloseAlgorithmProvider(algorithm_, 0);
}

CngStatus Hash::Add(const Bytes& piece) {
  return Ternoc().hash->HashData(handle_, const_cast<uint8_t*>(piece.data()),
                                 static_cast<uint32_t>(piece.size()), 0);
}

// An empty result stands for a refusal, since a finished value has a fixed size above zero.
Bytes Hash::Finish() {
  Bytes out(sizeof(TernocSm3HashOutput));
  if (Ternoc().hash->FinishHash(handle_, out.data(), static_cast<uint32_t>(out.size()), 0) !=
      CNG_STATUS_SUCCESS)
    return {};
  return out;
}

Bytes HashValue(const std::vector<Bytes>& pieces) {
  Hash h;
  for (const Bytes& p : pieces) EXPECT_EQ(h.Add(p), CNG_STATUS_SUCCESS);
  return h.Finish();
}

Sm2Algorithm::Sm2Algorithm() {
  EXPECT_EQ(Ternoc().signature->OpenAlgorithmProvider(&handle_, u"SM2", 0), CNG_STATUS_SUCCESS);
}

Sm2Algorithm::~Sm2Algorithm() {
  if (handle_ != nullptr) Ternoc().signature->CloseAlgorithmProvider(handle_, 0);
}

// The input is both coordinates in a row, so 64 bytes give a cbKey of 32. Returns null on refusal;
// otherwise the caller must destroy the key.
CngKeyHandle Sm2Algorithm::ImportPublic(const Bytes& xy) {
  Bytes blob = Blob(TERNOC_MAGIC_PUBLIC, static_cast<uint32_t>(xy.size() / 2), xy);
  CngKeyHandle key = nullptr;
  if (Ternoc().signature->ImportKeyPair(handle_, nullptr, CNG_ECCPUBLIC_BLOB, &key, blob.data(),
                                        static_cast<uint32_t>(blob.size()), 0) != CNG_STATUS_SUCCESS)
    return nullptr;
  return key;
}

CngKeyHandle Sm2Algorithm::ImportPrivate(const Bytes& d) {
  Bytes blob = Blob(TERNOC_MAGIC_PRIVATE, static_cast<uint32_t>(d.size()), d);
  CngKeyHandle key = nullptr;
  if (Ternoc().signature->ImportKeyPair(handle_, nullptr, CNG_ECCPRIVATE_BLOB, &key, blob.data(),
                                        static_cast<uint32_t>(blob.size()), 0) != CNG_STATUS_SUCCESS)
    return nullptr;
  return key;
}

// Size and tag are just what the header claims. The storage is shared, so a new call overwrites
// the object returned before.
void* FakeObject::Make(uint32_t size, uint32_t tag) {
  std::memset(bytes_, 0, sizeof bytes_);
  const CngObjectHeader h{size, tag};
  std::memcpy(bytes_, &h, sizeof h);
  return bytes_;
}

// Magic at offset 0, cbKey at 4, key bytes from 8. The value of cbKey is not checked against the
// key, which allows blobs that contradict themselves.
Bytes Blob(uint32_t magic, uint32_t cbKey, const Bytes& key) {
  Bytes blob(8);
  std::memcpy(blob.data(), &magic, 4);
  std::memcpy(blob.data() + 4, &cbKey, 4);
  blob.insert(blob.end(), key.begin(), key.end());
  return blob;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace router
