// The SM2 signature table. SignHash signs the 32-byte value it is given;
// VerifySignature takes an SM3 hash value of this provider and forms
// e = SM3(Z || M) itself, Z over the default user id and the key.
#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "kept_messages.h"
#include "objects.h"
#include "provider.h"
#include "trialg/sm2.h"
#include "trialg/tri_alg.h"

namespace ternoc {
namespace {

// The default user id of the SM2 signature standard.
constexpr unsigned char kDefaultUserId[] = "1234567812345678";
// Leaves out the terminating zero: the array has 17 bytes, and 16 of them go into Z.
constexpr unsigned kDefaultUserIdLength = sizeof kDefaultUserId - 1;
constexpr uint32_t kPaddingSchemes = 1;

// The pointers are checked before the name is compared, and the name before the flags. The
// caller's handle is written on success alone.
CngStatus Open(CngAlgHandle* algorithm, CngStr algorithmId, uint32_t flags) {
  return Guarded([&] {
    if (algorithm == nullptr || algorithmId == nullptr) return CNG_STATUS_INVALID_PARAMETER;
    if (!SameText(algorithmId, TERNOC_SIGNATURE_ALGORITHM)) return CNG_STATUS_NOT_SUPPORTED;
    if (flags & CNG_ALG_HANDLE_HMAC_FLAG) return CNG_STATUS_HMAC_NOT_SUPPORTED;
    *algorithm = NewSm2Algorithm();
    return CNG_STATUS_SUCCESS;
  });
}

// Serves algorithm and key handles alike. The two lookups give null for an object of another kind,
// and the handle is refused when both do.
CngStatus GetProperty(CngHandle object, CngStr property, uint8_t* out, uint32_t outSize, uint32_t* result,
                      uint32_t) {
  return Guarded([&] {
    if (result == nullptr || property == nullptr) return CNG_STATUS_INVALID_PARAMETER;
    Sm2AlgorithmObject* algorithm = AsSm2Algorithm(object);
    KeyObject* key = AsKey(object);
    if (algorithm == nullptr && key == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (SameText(property, CNG_PROP_PADDING_SCHEMES)) return PutWord(kPaddingSchemes, out, outSize, result);
    // A key answers with its own length, which is what GenerateKeyPair was asked for, or
    // kSm2KeyBits after an import.
    if (SameText(property, CNG_PROP_KEY_LENGTH))
      return PutWord(key ? key->keyLength : algorithm->keyLength, out, outSize, result);
    // The strength belongs to the algorithm object; a key handle falls through to
    // CNG_STATUS_NOT_SUPPORTED.
    if (SameText(property, CNG_PROP_KEY_STRENGTH) && algorithm != nullptr)
      return PutWord(algorithm->keyStrength, out, outSize, result);
    return CNG_STATUS_NOT_SUPPORTED;
  });
}

// First of two steps: this makes the key object and records the wanted length, and FinalizeKeyPair
// generates the pair. A request for 384 bits therefore succeeds here and fails there.
CngStatus GenerateKeyPair(CngAlgHandle algorithm, CngKeyHandle* key, uint32_t bits, uint32_t) {
  return Guarded([&] {
    if (AsSm2Algorithm(algorithm) == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (key == nullptr || bits == 0) return CNG_STATUS_INVALID_PARAMETER;
    // The key buffers come with FinalizeKeyPair, which takes only 256 bits.
    *key = NewKey(bits);
    return CNG_STATUS_SUCCESS;
  });
}

CngStatus FinalizeKeyPair(CngKeyHandle handle, uint32_t) {
  return Guarded([&] {
    KeyObject* key = AsKey(handle);
    if (key == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (key->keyLength != kSm2KeyBits) return CNG_STATUS_UNSUCCESSFUL;
    // The pair is generated into local buffers, so a failed generation leaves the key object as it
    // was.
    std::vector<uint8_t> pub(kSm2PublicBytes), priv(kSm2PrivateBytes);
    if (Sm2GenKeyPair(pub.data(), priv.data()) != 1) {
      // The generator may have written part of a secret before it failed.
      OPENSSL_cleanse(priv.data(), priv.size());
      return CNG_STATUS_UNSUCCESSFUL;
    }
    // The key may already hold a private half, from an import or an earlier finalize. It is moved
    // out and wiped first, because assigning over it would hand its memory back with the secret
    // still in it.
    std::vector<uint8_t> old = std::move(key->material->privateKey);
    if (!old.empty()) OPENSSL_cleanse(old.data(), old.size());
    key->material->publicKey = std::move(pub);
    key->material->privateKey = std::move(priv);
    // These lengths must agree with the vectors: SignHash and VerifySignature check both and
    // refuse the key otherwise.
    key->publicLength = kSm2PublicBytes;
    key->privateLength = kSm2PrivateBytes;
    return CNG_STATUS_SUCCESS;
  });
}

CngStatus SignHash(CngKeyHandle handle, void*, uint8_t* hash, uint32_t hashSize, uint8_t* out,
                   uint32_t outSize, uint32_t* result, uint32_t) {
  return Guarded([&] {
    KeyObject* key = AsKey(handle);
    if (key == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (result == nullptr) return CNG_STATUS_INVALID_PARAMETER;
    // A null buffer of size 0 asks for the signature length. It is answered before the hash and
    // the private half are looked at, so a key that cannot sign gets the answer too.
    if (out == nullptr && outSize == 0) {
      *result = TERNOC_SIGNATURE_LENGTH;
      return CNG_STATUS_SUCCESS;
    }
    if (out == nullptr || outSize == 0) return CNG_STATUS_INVALID_PARAMETER;
    // Takes the bare 32 bytes to be signed. The 40-byte value that FinishHash produces does not
    // fit here, though VerifySignature requires it.
    if (hashSize != 32) return CNG_STATUS_INVALID_HANDLE;
    if (hash == nullptr) return CNG_STATUS_INVALID_PARAMETER;
    if (outSize < TERNOC_SIGNATURE_LENGTH) return CNG_STATUS_UNSUCCESSFUL;
    const std::vector<uint8_t>& d = key->material->privateKey;
    // ImportKeyPair accepts a private half of any length, so a key imported with 48 bytes is
    // stopped here, before the loader reads from the vector.
    if (key->privateLength != kSm2PrivateBytes || d.size() != kSm2PrivateBytes)
      return CNG_STATUS_UNSUCCESSFUL;
    Sm2Key loaded;
    if (Sm2SetPrivateKey(d.data(), &loaded, false) != 1) return CNG_STATUS_UNSUCCESSFUL;
    unsigned char sig[TERNOC_SIGNATURE_LENGTH];
    // The signature is built in a local buffer and copied once complete, so a failure leaves the
    // caller's buffer untouched.
    if (Sm2Sign(hash, nullptr, 0, sig, loaded) != 1) return CNG_STATUS_UNSUCCESSFUL;
    std::memcpy(out, sig, sizeof sig);
    *result = TERNOC_SIGNATURE_LENGTH;
    return CNG_STATUS_SUCCESS;
  });
}

// The digest alone is not enough, because e also covers Z. The hash value therefore names the kept
// message, which is hashed again behind Z; verification works only while that message can still be
// found.
CngStatus VerifySignature(CngKeyHandle handle, void*, uint8_t* hash, uint32_t hashSize, uint8_t* signature,
                          uint32_t signatureSize, uint32_t) {
  return Guarded([&] {
    if (handle == nullptr) return CNG_STATUS_INVALID_HANDLE;
    KeyObject* key = AsKey(handle);
    if (key == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (hash == nullptr || signature == nullptr || hashSize == 0 || signatureSize == 0)
      return CNG_STATUS_INVALID_PARAMETER;
    if (hashSize != sizeof(TernocSm3HashOutput) || signatureSize != TERNOC_SIGNATURE_LENGTH)
      return CNG_STATUS_UNSUCCESSFUL;
    const std::vector<uint8_t>& pub = key->material->publicKey;
    if (key->publicLength != kSm2PublicBytes || pub.size() != kSm2PublicBytes) return CNG_STATUS_UNSUCCESSFUL;
    // The caller's bytes are copied into the struct because they need not be aligned for it.
    TernocSm3HashOutput value;
    std::memcpy(&value, hash, sizeof value);
    std::array<uint8_t, 32> digest;
    std::memcpy(digest.data(), value.digest, digest.size());
    // Reference, digest and length are all passed to the lookup, and without a message there is
    // nothing to form e from.
    const Message message = FindKeptMessage(value.messageRef, digest, value.messageLength);
    if (!message) return CNG_STATUS_UNSUCCESSFUL;

    unsigned char z[32], e[32];
    Sm3Context ctx;
    // Two conventions meet in this chain: Sm2ComputeZ returns 1 on success, the CTriAlg calls
    // return 0. The order is fixed as well, since Z must be hashed before the message.
    if (Sm2ComputeZ(kDefaultUserId, kDefaultUserIdLength, pub.data(), z) != 1 ||
        CTriAlg::Sm3Init(&ctx) != 0 || CTriAlg::Sm3Update(&ctx, z, sizeof z) != 0 ||
        CTriAlg::Sm3Update(&ctx, message->data(), static_cast<unsigned>(message->size())) != 0 ||
        CTriAlg::Sm3Final(&ctx, e) != 0)
      return CNG_STATUS_UNSUCCESSFUL;
    Sm2Key loaded;
    if (Sm2SetKey(pub.data(), kSm2PublicBytes, 1, kSm2KeyBits, &loaded) != 1) return CNG_STATUS_UNSUCCESSFUL;
    // A signature that does not match and an error inside the check give the same status.
    return Sm2Verify(e, nullptr, 0, signature, loaded) == 1 ? CNG_STATUS_SUCCESS : CNG_STATUS_UNSUCCESSFUL;
  });
}

CngStatus ImportKeyPair(CngAlgHandle algorithm, CngKeyHandle, CngStr blobType, CngKeyHandle* key,
                        uint8_t* input, uint32_t inputSize, uint32_t) {
  return Guarded([&] {
    if (AsSm2Algorithm(algorithm) == nullptr) return CNG_STATUS_INVALID_HANDLE;
    if (key == nullptr) return CNG_STATUS_INVALID_PARAMETER;
    if (input == nullptr || inputSize == 0) return CNG_STATUS_INVALID_HANDLE;
    // The blob type decides which magic is expected and which half of the key is filled.
    const bool isPrivate = SameText(blobType, CNG_ECCPRIVATE_BLOB);
    if (!isPrivate && !SameText(blobType, CNG_ECCPUBLIC_BLOB)) return CNG_STATUS_NOT_SUPPORTED;
    TernocSm2KeyBlobHeader header;
    if (inputSize < sizeof header) return CNG_STATUS_INVALID_PARAMETER;
    std::memcpy(&header, input, sizeof header);
    if (header.magic != (isPrivate ? TERNOC_MAGIC_PRIVATE : TERNOC_MAGIC_PUBLIC))
      return CNG_STATUS_INVALID_HANDLE;
    // For a public blob cbKey is the size of one coordinate: 32 stands for 64 bytes of key. The
    // product is taken in 64 bits because 0x80000000 doubled would wrap to 0 in 32 bits and pass
    // the size test below.
    const uint64_t keyBytes = uint64_t{header.cbKey} * (isPrivate ? 1 : 2);
    // The subtraction cannot wrap, as the input was found to hold at least a header. Bytes beyond
    // the key are ignored.
    if (inputSize - sizeof header < keyBytes) return CNG_STATUS_INVALID_PARAMETER;
    const uint8_t* bytes = input + sizeof header;
    // The object is marked as 256 bits whatever cbKey says; a half of the wrong size shows up when
    // the key is used.
    KeyObject* k = NewKey(kSm2KeyBits);
    if (isPrivate) {
      k->material->privateKey.assign(bytes, bytes + keyBytes);
      k->privateLength = static_cast<uint32_t>(keyBytes);
    } else {
      k->material->publicKey.assign(bytes, bytes + keyBytes);
      k->publicLength = static_cast<uint32_t>(keyBytes);
    }
    *key = k;
    return CNG_STATUS_SUCCESS;
  });
}

// Hands out the bare bytes of one half, without the header that ImportKeyPair expects in front of
// them.
CngStatus ExportKey(CngKeyHandle handle, CngKeyHandle, CngStr blobType, uint8_t* out, uint32_t outSize,
                    uint32_t* result, uint32_t) {
  return Guarded([&] {
    if (handle == nullptr || blobType == nullptr || result == nullptr) return CNG_STATUS_INVALID_HANDLE;
    KeyObject* key = AsKey(handle);
    if (key == nullptr) return CNG_STATUS_INVALID_HANDLE;
    const std::vector<uint8_t>* part = nullptr;
    if (SameText(blobType, CNG_ECCPRIVATE_BLOB))
      part = &key->material->privateKey;
    else if (SameText(blobType, CNG_ECCPUBLIC_BLOB))
      part = &key->material->publicKey;
    else
      return CNG_STATUS_NOT_SUPPORTED;
    // A key without that half has nothing to export.
    if (part->empty()) return CNG_STATUS_NOT_SUPPORTED;
    // The length is reported before the buffer is judged, so a caller with a short buffer learns
    // the size to bring.
    const auto length = static_cast<uint32_t>(part->size());
    *result = length;
    if (out == nullptr && outSize == 0) return CNG_STATUS_SUCCESS;
    if (out == nullptr || outSize == 0) return CNG_STATUS_INVALID_HANDLE;
    if (outSize < length) return CNG_STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, part->data(), length);
    return CNG_STATUS_SUCCESS;
  });
}

}  // namespace

// The table is built on the first call, and later calls return the same object. Its entries are
// positional and must keep the order of the struct's fields.
CngSignatureFunctionTable& SignatureTable() {
  static CngSignatureFunctionTable table{CNG_INTERFACE_VERSION_1,
                                         Open,
                                         GetProperty,
                                         SetPropertyNotImplemented,
                                         CloseAlgorithmProvider,
                                         GenerateKeyPair,
                                         FinalizeKeyPair,
                                         SignHash,
                                         VerifySignature,
                                         ImportKeyPair,
                                         ExportKey,
                                         DestroyObjectEntry};
  return table;
}

}  // namespace ternoc
