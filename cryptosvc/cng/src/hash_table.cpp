// The SM3 hash table. Hash objects live in the caller's memory and own the
// message accumulated so far; FinishHash hands the message to the kept store
// so a later VerifySignature can read it back by reference.
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "kept_messages.h"
#include "objects.h"
#include "provider.h"
#include "trialg/tri_alg.h"

namespace ternoc {
namespace {

// HashObject holds a pointer and is built in place in the caller's buffer, so the buffer must meet
// its alignment. With an alignment of 8, an address ending in 4 is refused.
bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % alignof(HashObject) == 0; }

CngStatus Open(CngAlgHandle* algorithm, CngStr algorithmId, uint32_t flags) {
  return Guarded([&] {
    if (algorithm == nullptr || algorithmId == nullptr) return CNG_STATUS_INVALID_PARAMETER;
    if (!SameText(algorithmId, TERNOC_HASH_ALGORITHM)) return CNG_STATUS_NOT_SUPPORTED;
    if (flags & CNG_ALG_HANDLE_HMAC_FLAG) return CNG_STATUS_HMAC_NOT_SUPPORTED;
    *algorithm = NewSm3Algorithm();
    return CNG_STATUS_SUCCESS;
  });
}

// The one-entry OID list with its entry and bytes, laid out in `out`.
CngStatus PutOidList(uint8_t* out, uint32_t outSize, uint32_t* result) {
  static constexpr char kOid[] = TERNOC_SM3_OID;
  // The terminator is left out: the text is 19 characters, so kBytes is 19 while sizeof kOid is
  // 20.
  constexpr uint32_t kBytes = sizeof kOid - 1;
  constexpr uint32_t kTotal = sizeof(CngOidList) + sizeof(CngOid) + kBytes;
  *result = kTotal;
  // A null buffer is a size query, answered by the total already stored in *result.
  if (out == nullptr) return CNG_STATUS_SUCCESS;
  if (outSize < kTotal) return CNG_STATUS_BUFFER_TOO_SMALL;
  // Both pointers aim into `out` itself, so the list is valid only while the buffer stays at this
  // address; a byte copy elsewhere would still point back here. The structs are built locally and
  // copied in because `out` has no alignment guarantee.
  const CngOidList list{1, reinterpret_cast<CngOid*>(out + sizeof(CngOidList))};
  const CngOid entry{kBytes, out + sizeof(CngOidList) + sizeof(CngOid)};
  std::memcpy(out, &list, sizeof list);
  std::memcpy(out + sizeof list, &entry, sizeof entry);
  std::memcpy(out + sizeof list + sizeof entry, kOid, kBytes);
  return CNG_STATUS_SUCCESS;
}

CngStatus GetProperty(CngHandle object, CngStr property, uint8_t* out, uint32_t outSize, uint32_t* result,
                      uint32_t) {
  return Guarded([&] {
    if (result == nullptr || property == nullptr) return CNG_STATUS_INVALID_PARAMETER;
    Sm3AlgorithmObject* algorithm = AsSm3Algorithm(object);
    // Either an algorithm or a hash handle will do. From here on, a null `algorithm` means the
    // handle is a hash object.
    if (algorithm == nullptr && AsHash(object) == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (SameText(property, CNG_PROP_ALGORITHM_NAME)) {
      // A hash object carries no name; it is always an SM3 hash.
      const std::u16string_view name = algorithm ? NameOf(algorithm->name) : TERNOC_HASH_ALGORITHM;
      // The copy guarantees a terminator after the name, and the reported size counts it: "SM3"
      // takes (3 + 1) * 2 = 8 bytes.
      std::u16string text(name);
      return PutProperty(text.c_str(), static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t)), out,
                         outSize, result);
    }
    // This is the size FinishHash insists on, 40 bytes: the 32-byte digest plus the message length
    // and reference.
    if (SameText(property, CNG_PROP_HASH_LENGTH))
      return PutWord(TERNOC_HASH_DIGEST_LENGTH, out, outSize, result);
    // The remaining properties are read from the algorithm object or describe the algorithm, so a
    // hash handle stops here.
    if (algorithm == nullptr) return CNG_STATUS_NOT_SUPPORTED;
    if (SameText(property, CNG_PROP_OBJECT_LENGTH))
      return PutWord(algorithm->hashObjectLength, out, outSize, result);
    if (SameText(property, CNG_PROP_HASH_BLOCK_LENGTH))
      return PutWord(algorithm->blockLength, out, outSize, result);
    if (SameText(property, CNG_PROP_HASH_OID_LIST)) return PutOidList(out, outSize, result);
    return CNG_STATUS_NOT_SUPPORTED;
  });
}

CngStatus CreateHash(CngAlgHandle algorithm, CngHashHandle* hash, uint8_t* object, uint32_t objectSize,
                     uint8_t* /*secret: an SM3 hash takes none*/, uint32_t, uint32_t) {
  return Guarded([&] {
    Sm3AlgorithmObject* alg = AsSm3Algorithm(algorithm);
    if (alg == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (hash == nullptr || object == nullptr) return CNG_STATUS_INVALID_PARAMETER;
    if (objectSize < sizeof(HashObject)) return CNG_STATUS_BUFFER_TOO_SMALL;
    if (NameOf(alg->name) != TERNOC_HASH_ALGORITHM) return CNG_STATUS_NOT_SUPPORTED;
    // Checked before the placement new below. The object then lives in this buffer, which the
    // caller must keep in place until the hash is destroyed.
    if (!Aligned(object)) return CNG_STATUS_INVALID_PARAMETER;
    *hash = new (object)
        HashObject{{sizeof(HashObject), TERNOC_TAG_OBJECT}, TERNOC_HASH_DIGEST_LENGTH, kHashReady, nullptr};
    return CNG_STATUS_SUCCESS;
  });
}

// Nothing is digested here. The input is appended to the object's message, because FinishHash
// needs the whole message both to hash it and to keep it.
CngStatus HashData(CngHashHandle hash, uint8_t* input, uint32_t length, uint32_t) {
  return Guarded([&] {
    HashObject* h = AsHash(hash);
    if (h == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (input == nullptr || length == 0) return CNG_STATUS_INVALID_PARAMETER;
    // Allocated on first input, so a fresh or just finished object carries a null message.
    if (h->message == nullptr) h->message = new HashMessage;
    // The check below keeps the size within 32 bits, so its subtraction cannot wrap. With
    // 4294967290 bytes held, 5 more are accepted and 6 are refused.
    std::vector<uint8_t>& bytes = h->message->bytes;
    // The hash value reports the message length in 32 bits.
    if (length > std::numeric_limits<uint32_t>::max() - bytes.size()) return CNG_STATUS_INVALID_PARAMETER;
    bytes.insert(bytes.end(), input, input + length);
    return CNG_STATUS_SUCCESS;
  });
}

CngStatus FinishHash(CngHashHandle hash, uint8_t* out, uint32_t outSize, uint32_t) {
  return Guarded([&] {
    HashObject* h = AsHash(hash);
    if (h == nullptr) return CNG_STATUS_INVALID_HANDLE;
    // The size must be exactly 40; a larger buffer is refused as well as a smaller one.
    if (outSize != sizeof(TernocSm3HashOutput) || out == nullptr || h->state != kHashReady)
      return CNG_STATUS_INVALID_PARAMETER;
    // A hash that received no data cannot be finished, so there is no digest of the empty message.
    if (h->message == nullptr || h->message->bytes.empty()) return CNG_STATUS_UNSUCCESSFUL;
    std::vector<uint8_t>& bytes = h->message->bytes;
    std::array<uint8_t, 32> digest{};
    if (CTriAlg::Sm3Hash(bytes.data(), static_cast<unsigned>(bytes.size()), digest.data()) != 0)
      return CNG_STATUS_UNSUCCESSFUL;
    TernocSm3HashOutput value{};
    std::memcpy(value.digest, digest.data(), digest.size());
    // The length must be read before the next line moves the bytes away, or it would be lost.
    value.messageLength = static_cast<uint32_t>(bytes.size());
    value.messageRef = KeepMessage(digest, std::move(bytes));
    std::memcpy(out, &value, sizeof value);
    // The object starts a new message.
    delete h->message;
    // Null makes the next HashData allocate again, and the state is still kHashReady, so the same
    // object can hash another message without a new CreateHash.
    h->message = nullptr;
    return CNG_STATUS_SUCCESS;
  });
}

CngStatus DuplicateHash(CngHashHandle hash, CngHashHandle* newHash, uint8_t* object, uint32_t objectSize,
                        uint32_t) {
  return Guarded([&] {
    HashObject* h = AsHash(hash);
    if (h == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (newHash == nullptr || object == nullptr) return CNG_STATUS_INVALID_PARAMETER;
    if (objectSize < h->header.size) return CNG_STATUS_BUFFER_TOO_SMALL;
    const auto* self = reinterpret_cast<const uint8_t*>(h);
    // The two ranges must not overlap, since building the copy would overwrite the source. With
    // the source at 1000 to 1024, a buffer starting at 1024 passes and one at 1016 fails. The
    // whole objectSize counts: 32 bytes at 976 reach 1008 and are refused, though the object needs
    // only 24.
    if (!Aligned(object) || (object < self + sizeof *h && self < object + objectSize))
      return CNG_STATUS_INVALID_PARAMETER;
    // Each object owns and later deletes its message, so the copy must be deep; sharing the
    // pointer would free it twice. Allocating before the placement new means a failed allocation
    // leaves the caller's buffer and *newHash untouched.
    HashMessage* copy = h->message ? new HashMessage(*h->message) : nullptr;
    *newHash = new (object) HashObject{h->header, h->digestLength, h->state, copy};
    return CNG_STATUS_SUCCESS;
  });
}

}  // namespace

// The table is built on the first call and the same address is returned from then on. Entries are
// matched to the struct's fields by position, so their order must follow CngHashFunctionTable.
CngHashFunctionTable& HashTable() {
  static CngHashFunctionTable table{CNG_INTERFACE_VERSION_1,
                                    Open,
                                    GetProperty,
                                    SetPropertyNotImplemented,
                                    CloseAlgorithmProvider,
                                    CreateHash,
                                    HashData,
                                    FinishHash,
                                    DuplicateHash,
                                    DestroyObjectEntry};
  return table;
}

}  // namespace ternoc
