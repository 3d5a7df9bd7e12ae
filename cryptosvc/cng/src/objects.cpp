/*
 * Creates, recognises and destroys the objects behind the router's handles. Each object starts
 * with a header holding its size and tag, which the New functions fill in and the As functions
 * check before a handle is cast. Closing and destroying go through the same checks, then wipe the
 * memory before it is freed or left to the caller. The text helpers at the end serve names in both
 * fixed fields and caller strings.
 */
#include "objects.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

namespace ternoc {
namespace {

template <class T>
T* As(void* handle, uint32_t tag) {
  // Alignment is tested before the header is read, since reading through a misaligned pointer is
  // undefined.
  if (handle == nullptr || reinterpret_cast<uintptr_t>(handle) % alignof(T) != 0) return nullptr;
  auto* header = static_cast<CngObjectHeader*>(handle);
  // The size tells apart kinds that share a tag: 24 for a hash against 40 for a key, 540 for an
  // SM3 algorithm against 544 for SM2.
  if (header->tag != tag || header->size != sizeof(T)) return nullptr;
  return static_cast<T*>(handle);
}

// The name must be at most N - 1 characters: no length check is made, and the terminator is a zero
// left by the memset.
template <size_t N>
void SetName(char16_t (&field)[N], std::u16string_view name) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name.data(), name.size() * sizeof(char16_t));
}

OidListField OneOid() { return {1, static_cast<uint32_t>(sizeof(TERNOC_SM3_OID) - 1)}; }

// OPENSSL_cleanse is used because a plain memset just before a delete may be optimised away. The
// wipe also clears pointers inside the object, so whatever it owns must be freed first.
template <class T>
void WipeAndDelete(T* object) {
  OPENSSL_cleanse(object, sizeof *object);
  delete object;
}

}  // namespace

// Runs before the vectors release their storage, so the private number is cleared while still
// reachable. The public half is not wiped.
KeyMaterial::~KeyMaterial() {
  if (!privateKey.empty()) OPENSSL_cleanse(privateKey.data(), privateKey.size());
}

Sm3AlgorithmObject* AsSm3Algorithm(void* handle) {
  return As<Sm3AlgorithmObject>(handle, TERNOC_TAG_ALGORITHM);
}
Sm2AlgorithmObject* AsSm2Algorithm(void* handle) {
  return As<Sm2AlgorithmObject>(handle, TERNOC_TAG_ALGORITHM);
}
HashObject* AsHash(void* handle) { return As<HashObject>(handle, TERNOC_TAG_OBJECT); }
KeyObject* AsKey(void* handle) { return As<KeyObject>(handle, TERNOC_TAG_OBJECT); }

Sm3AlgorithmObject* NewSm3Algorithm() {
  auto* o = new Sm3AlgorithmObject{};
  o->header = {sizeof(Sm3AlgorithmObject), TERNOC_TAG_ALGORITHM};
  o->digestLength = TERNOC_HASH_DIGEST_LENGTH;
  o->hashObjectLength = TERNOC_HASH_OBJECT_LENGTH;
  SetName(o->name, TERNOC_HASH_ALGORITHM);
  o->blockLength = TERNOC_HASH_BLOCK_LENGTH;
  o->oids = OneOid();
  return o;
}

Sm2AlgorithmObject* NewSm2Algorithm() {
  auto* o = new Sm2AlgorithmObject{};
  o->header = {sizeof(Sm2AlgorithmObject), TERNOC_TAG_ALGORITHM};
  o->keyObjectLength = sizeof(KeyObject);
  o->keyBytes = kSm2PrivateBytes;
  o->keyLength = kSm2KeyBits;
  o->keyStrength = kSm2KeyBits;
  SetName(o->name, TERNOC_SIGNATURE_ALGORITHM);
  o->oids = OneOid();
  return o;
}

bool CloseAlgorithm(void* handle) {
  if (auto* o = AsSm3Algorithm(handle)) {
    WipeAndDelete(o);
    return true;
  }
  if (auto* o = AsSm2Algorithm(handle)) {
    WipeAndDelete(o);
    return true;
  }
  return false;
}

// The caller's `bits` goes into keyLength alone; the byte count and strength are fixed. The
// material starts with both halves empty and belongs to the key until DestroyObject.
KeyObject* NewKey(uint32_t bits) {
  auto* k = new KeyObject{};
  k->header = {sizeof(KeyObject), TERNOC_TAG_OBJECT};
  k->keyBytes = kSm2PrivateBytes;
  k->keyLength = bits;
  k->keyStrength = kSm2KeyBits;
  k->material = new KeyMaterial;
  return k;
}

bool DestroyObject(void* handle) {
  if (auto* h = AsHash(handle)) {
    if (h->message != nullptr) {
      // The bytes are wiped separately, since they sit in the vector's own storage. The later wipe
      // of the object clears its tag, so a second destroy on the same memory returns false.
      OPENSSL_cleanse(h->message->bytes.data(), h->message->bytes.size());
      delete h->message;
    }
    // The object itself is the caller's memory.
    OPENSSL_cleanse(h, sizeof *h);
    return true;
  }
  if (auto* k = AsKey(handle)) {
    // Must come before the wipe, which would zero this pointer and leak the keys.
    delete k->material;
    WipeAndDelete(k);
    return true;
  }
  return false;
}

// The result is a view into the object, valid only as long as the object is. A field without a
// terminator yields all 256 characters.
std::u16string_view NameOf(const char16_t (&name)[kNameChars]) {
  size_t n = 0;
  while (n < kNameChars && name[n] != 0) ++n;
  return {name, n};
}

// Stops at the first difference, so a shorter text is not read past its terminator: "SM" fails
// against "SM3" at index 2. A longer one, "SM3x", fails the final check at index 3.
bool SameText(CngStr text, std::u16string_view expected) {
  if (text == nullptr) return false;
  // Bounded by the expected text plus its terminator.
  for (size_t i = 0; i < expected.size(); ++i)
    if (text[i] != expected[i]) return false;
  return text[expected.size()] == 0;
}

}  // namespace ternoc
