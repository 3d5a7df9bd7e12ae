// The exported names, each a thin wrapper over the library instance. The
// identity-card library exports many of the same names, so nothing inside
// calls one of these.
#include "core/export_guard.h"
#include "library.h"
#include "quorseal/quorseal.h"

namespace {

// Never destroyed: watcher threads and open devices must not be torn down
// by static destructors at exit.
quorseal::Library& Instance() {
  // The language runs this initializer once, on the first call, even if several threads arrive
  // together. Only the pointer is static, so no destructor is registered for exit.
  static quorseal::Library* library = new quorseal::Library();
  return *library;
}

// Instance() is called inside the lambda, so building the library on first use also happens under
// guard::Run. An export that reached the instance outside Call would lose that cover. The lambdas
// capture by reference, which works because the result is returned before the export's arguments
// go out of scope.
template <class F>
uint32_t Call(F&& f) {
  return guard::Run([&] { return f(Instance()); });
}

using quorseal::Library;

}  // namespace

extern "C" {

// The unnamed int is accepted and ignored, here and wherever else a parameter has no name. It must
// stay in the signature, since callers pass it.
uint32_t Quor_Initialize(int) {
  return Call([](Library& l) { return l.Initialize(); });
}
// This calls Finalize on the instance but does not delete it, so later calls reach the same
// object.
uint32_t Quor_Finalize(int) {
  return Call([](Library& l) { return l.Finalize(); });
}
// Here the trailing int has a name and is forwarded, so its value matters, unlike the unnamed one
// in neighbouring exports.
uint32_t Quor_GetDeviceList(char*** names, uint32_t* count, int family) {
  return Call([&](Library& l) { return l.GetDeviceList(names, count, family); });
}
// fn and userData are handed to the library as given, so both must stay usable for as long as
// detection can call back.
uint32_t Quor_DetectDeviceChange(QuorDeviceChangeFn fn, void* userData, int family) {
  return Call([&](Library& l) { return l.DetectDeviceChange(fn, userData, family); });
}
// The only argument is forwarded, not ignored as in Quor_Finalize.
uint32_t Quor_CancelDetectDeviceChange(int which) {
  return Call([&](Library& l) { return l.CancelDetectDeviceChange(which); });
}
// The handle stored in *device is opaque to the caller. The other exports pass it back as device,
// and the library methods resolve it on each call before they use the card.
uint32_t Quor_OpenDevice(const char* readerName, void** device, int) {
  return Call([&](Library& l) { return l.OpenDevice(readerName, device); });
}
uint32_t Quor_CloseDevice(void* device, int) {
  return Call([&](Library& l) { return l.CloseDevice(device); });
}
uint32_t Quor_Reset(void* device, int) {
  return Call([&](Library& l) { return l.Reset(device); });
}
uint32_t Quor_Lock(void* device, int) {
  return Call([&](Library& l) { return l.Lock(device); });
}
uint32_t Quor_Unlock(void* device, int) {
  return Call([&](Library& l) { return l.Unlock(device); });
}
// This takes a reader name in place of a device handle, so the caller needs no handle to ask for
// it.
uint32_t Quor_GetAtr(const char* readerName, uint8_t* atr, uint32_t* atrLength, int) {
  return Call([&](Library& l) { return l.GetAtr(readerName, atr, atrLength); });
}
// The status word has its own output, apart from the response buffer and its length.
uint32_t Quor_Transmit(void* device, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                       uint32_t* responseLength, uint32_t* statusWord, int) {
  return Call([&](Library& l) {
    return l.Transmit(device, command, commandLength, response, responseLength, statusWord);
  });
}
uint32_t Quor_ClearSecureState(void* device, int) {
  return Call([&](Library& l) { return l.ClearSecureState(device); });
}
// flags is forwarded here, so a caller cannot fill it with an arbitrary value as it could an
// unnamed int.
uint32_t Quor_VerifyPIN(void* device, const char* pin, uint32_t* triesLeft, uint32_t flags) {
  return Call([&](Library& l) { return l.VerifyPin(device, pin, triesLeft, flags); });
}
// The old PIN comes before the new one. Both are const char*, so the compiler would not notice if
// they were swapped on the way to ChangePin.
uint32_t Quor_ChangePIN(void* device, const char* oldPin, const char* newPin, uint32_t* triesLeft,
                        uint32_t flags) {
  return Call([&](Library& l) { return l.ChangePin(device, oldPin, newPin, triesLeft, flags); });
}
// Both callbacks receive the one userData, so a caller whose callbacks need different state must
// put it all behind that pointer. The argument order of ReloadPin differs from the export only in
// keeping userData and flags last after triesLeft.
uint32_t Quor_ReloadPIN(void* device, uint32_t challengeLength, QuorReloadAuthFn encrypt, QuorReloadMacFn mac,
                        const char* pin, uint32_t* triesLeft, void* userData, uint32_t flags) {
  return Call([&](Library& l) {
    return l.ReloadPin(device, challengeLength, encrypt, mac, pin, triesLeft, userData, flags);
  });
}
// length is passed by value, so the export has no way to report a different byte count.
uint32_t Quor_ReadFile(void* device, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t length,
                       QuorProgressFn progress, void* userData, uint32_t flags) {
  return Call([&](Library& l) {
    return l.ReadFile(device, fileId, offset, buffer, length, progress, userData, flags);
  });
}
// Three callbacks share the single userData here: encrypt, mac and progress. Keep the order in
// step with WriteFile, where offset, length and challengeLength are all uint32_t and would convert
// silently if exchanged.
uint32_t Quor_WriteFile(void* device, uint32_t fileId, uint32_t offset, const uint8_t* data, uint32_t length,
                        uint32_t challengeLength, QuorReloadAuthFn encrypt, QuorReloadMacFn mac,
                        QuorProgressFn progress, void* userData, uint32_t flags) {
  return Call([&](Library& l) {
    return l.WriteFile(device, fileId, offset, data, length, challengeLength, encrypt, mac, progress,
                       userData, flags);
  });
}
uint32_t Quor_ClearAppFile(void* device, uint32_t fileId, int) {
  return Call([&](Library& l) { return l.ClearAppFile(device, fileId); });
}

// Authentication, session keys, digests and card ciphers.
uint32_t Quor_InternalAuth(void* device, uint32_t keyId, const uint8_t* data, uint32_t length, uint8_t* out,
                           uint32_t* outLength, uint32_t flags) {
  // flags is forwarded, though many neighbours end in an ignored int.
  return Call([&](Library& l) { return l.InternalAuth(device, keyId, data, length, out, outLength, flags); });
}
// The caller states the exact number of bytes wanted; there is no length output.
uint32_t Quor_GenRandom(void* device, uint8_t* out, uint32_t length, uint32_t flags) {
  return Call([&](Library& l) { return l.GenRandom(device, out, length, flags); });
}
// A single callback, fn, is used here, where reloading a PIN takes separate encrypt and mac
// functions.
uint32_t Quor_ExternalAuth(void* device, uint32_t keyId, uint32_t challengeLength, QuorCryptogramFn fn,
                           uint32_t* triesLeft, void* userData, uint32_t flags) {
  return Call([&](Library& l) {
    return l.ExternalAuth(device, keyId, challengeLength, fn, triesLeft, userData, flags);
  });
}
// The handle stored in *out is tied to its device. WriteKey, for one, looks a wrapKey up among the
// keys of the entry it was called with and answers kBadKey when it is not there.
uint32_t Quor_ImportSessionKey(void* device, uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                               const char* wrapContainer, SessionKeyHandle** out, int) {
  return Call([&](Library& l) {
    return l.ImportSessionKey(device, algorithmId, key, keyLength, wrapContainer, out);
  });
}
// Here key is the existing handle and out receives bytes; in the import above, key is the bytes
// and out the handle.
uint32_t Quor_ExportSessionKey(void* device, SessionKeyHandle* key, const char* wrapContainer, uint8_t* out,
                               uint32_t* outLength, int) {
  return Call([&](Library& l) { return l.ExportSessionKey(device, key, wrapContainer, out, outLength); });
}
uint32_t Quor_DelSessionKey(void* device, SessionKeyHandle* key, int) {
  return Call([&](Library& l) { return l.DelSessionKey(device, key); });
}
// Encryption and decryption share SessionKeyCipher, and the bool after device chooses the
// direction: false encrypts.
uint32_t Quor_SessionKeyEncrypt(void* device, SessionKeyHandle* key, uint32_t useIv, uint32_t padding,
                                const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                                uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) {
    return l.SessionKeyCipher(device, false, key, useIv, padding, iv, ivLength, in, inLength, out, outLength);
  });
}
// The same call as for encryption with the direction set to true. The two argument lists must stay
// identical otherwise, so a change to one belongs in both.
uint32_t Quor_SessionKeyDecrypt(void* device, SessionKeyHandle* key, uint32_t useIv, uint32_t padding,
                                const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                                uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) {
    return l.SessionKeyCipher(device, true, key, useIv, padding, iv, ivLength, in, inLength, out, outLength);
  });
}
// This gives the same handle type as importing a session key, but takes no key bytes from the
// caller.
uint32_t Quor_GetEnDeKeyHandle(void* device, SessionKeyHandle** out, int) {
  return Call([&](Library& l) { return l.GetEnDeKeyHandle(device, out); });
}
// The last argument is a file id and is forwarded, although it stands where other exports have an
// ignored int.
uint32_t Quor_Hash(void* device, uint32_t mode, uint32_t algorithm, const uint8_t* data, uint32_t length,
                   uint8_t* out, uint32_t* outLength, uint32_t fileId) {
  return Call(
      [&](Library& l) { return l.Hash(device, mode, algorithm, data, length, out, outLength, fileId); });
}
uint32_t Quor_DeliveryKey(void* device, uint32_t keyUsage, uint32_t keyId, const uint8_t* diversifier,
                          uint32_t diversifierLength, int) {
  return Call(
      [&](Library& l) { return l.DeliveryKey(device, keyUsage, keyId, diversifier, diversifierLength); });
}
// Encrypt, decrypt and MAC all go through CipherData and differ in the CipherKind passed. This
// export and the decrypting one have the same signature, so the kind is all that separates them.
uint32_t Quor_CipherDataEncrypt(void* device, const uint8_t* diversifier, uint32_t diversifierLength,
                                const uint8_t* iv, uint32_t ivLength, uint32_t useIv, const uint8_t* in,
                                uint32_t inLength, uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) {
    return l.CipherData(device, quorseal::CCardSeal::CipherKind::kEncrypt, diversifier, diversifierLength, iv,
                        ivLength, useIv, in, inLength, out, outLength);
  });
}
// kDecrypt is the one difference from the export above.
uint32_t Quor_CipherDataDecrypt(void* device, const uint8_t* diversifier, uint32_t diversifierLength,
                                const uint8_t* iv, uint32_t ivLength, uint32_t useIv, const uint8_t* in,
                                uint32_t inLength, uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) {
    return l.CipherData(device, quorseal::CCardSeal::CipherKind::kDecrypt, diversifier, diversifierLength, iv,
                        ivLength, useIv, in, inLength, out, outLength);
  });
}
// There is no useIv parameter, so the shared call gets a fixed 1 in its place. A caller that ports
// code from the encrypting export has one argument fewer between ivLength and in.
uint32_t Quor_CipherDataMac(void* device, const uint8_t* diversifier, uint32_t diversifierLength,
                            const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                            uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) {
    return l.CipherData(device, quorseal::CCardSeal::CipherKind::kMac, diversifier, diversifierLength, iv,
                        ivLength, 1, in, inLength, out, outLength);
  });
}
// The output comes with a length pointer, while the matching Quor_GenerateSK takes its input
// length by value and returns nothing but the result code.
uint32_t Quor_GenerateToken1(void* device, uint32_t keyUsage, uint32_t keyId, uint8_t* out,
                             uint32_t* outLength, int) {
  return Call([&](Library& l) { return l.GenerateToken1(device, keyUsage, keyId, out, outLength); });
}
uint32_t Quor_GenerateSK(void* device, uint32_t keyUsage, uint32_t keyId, const uint8_t* token2,
                         uint32_t length, int) {
  return Call([&](Library& l) { return l.GenerateSk(device, keyUsage, keyId, token2, length); });
}
uint32_t Quor_ExportAppAuthKey(void* device, uint32_t keyIndex, uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) { return l.ExportAppAuthKey(device, keyIndex, out, outLength); });
}

// Key containers, key pairs and certificates.
uint32_t Quor_GetContainerList(void* device, char*** names, uint32_t* count, int) {
  // The caller only reads the array and strings and must not free them, because the device entry
  // owns them.
  return Call([&](Library& l) { return l.GetContainerList(device, names, count); });
}
// keyType does not choose freely: it must equal the type in the container's record (1, 2, 4, 8 or
// 32), otherwise the result is kAlgorithm.
uint32_t Quor_GenKeyPair(void* device, const char* container, uint32_t keyType, int) {
  return Call([&](Library& l) { return l.GenKeyPair(device, container, keyType); });
}
// Despite the argument order, first is filled before key. A call with first null ends before key
// is touched, yet keyLength must be non-null even then.
uint32_t Quor_ExportPublicKey(void* device, uint32_t mode, const char* container, uint32_t type, uint8_t* key,
                              uint32_t* keyLength, uint8_t* first, uint32_t* firstLength, int) {
  return Call([&](Library& l) {
    return l.ExportPublicKey(device, mode, container, type, key, keyLength, first, firstLength);
  });
}
// false selects the public key file. An RSA part needs a mac callback even though the key is
// public; an SM2 key can go without one.
uint32_t Quor_WritePublicKey(void* device, const char* container, uint32_t keyType, uint32_t part,
                             const uint8_t* data, uint32_t length, SessionKeyHandle* wrapKey,
                             uint32_t challengeLength, QuorReloadMacFn mac, void* userData, uint32_t flags) {
  return Call([&](Library& l) {
    return l.WriteKey(device, false, container, keyType, part, data, length, wrapKey, challengeLength, mac,
                      userData, flags);
  });
}
// true selects the private key file, and for SM2 it also changes the plain length from 64 to 32
// bytes. The rest matches the public export, so the two lists should change together.
uint32_t Quor_WritePrivateKey(void* device, const char* container, uint32_t keyType, uint32_t part,
                              const uint8_t* data, uint32_t length, SessionKeyHandle* wrapKey,
                              uint32_t challengeLength, QuorReloadMacFn mac, void* userData, uint32_t flags) {
  return Call([&](Library& l) {
    return l.WriteKey(device, true, container, keyType, part, data, length, wrapKey, challengeLength, mac,
                      userData, flags);
  });
}
// For SM2 with flag 0 this verifies: in is the 96 bytes e || r || s, and out and outLength may be
// null. In the other cases outLength is required.
uint32_t Quor_PublicKeyCalc(void* device, const char* container, uint32_t flag, const uint8_t* in,
                            uint32_t inLength, uint8_t* out, uint32_t* outLength, int) {
  return Call(
      [&](Library& l) { return l.KeyCalc(device, false, container, flag, in, inLength, out, outLength); });
}
// A nonzero flag signs and zero decrypts. outLength is required in both cases, whatever the key
// type.
uint32_t Quor_PrivateKeyCalc(void* device, const char* container, uint32_t flag, const uint8_t* in,
                             uint32_t inLength, uint8_t* out, uint32_t* outLength, int) {
  return Call(
      [&](Library& l) { return l.KeyCalc(device, true, container, flag, in, inLength, out, outLength); });
}
// length is required even when buffer is null. The file is measured by its DER header, so bytes
// stored after the certificate are not returned.
uint32_t Quor_ReadCert(void* device, const char* container, uint8_t* buffer, uint32_t* length, int) {
  return Call([&](Library& l) { return l.ReadCert(device, container, buffer, length); });
}
// type must be 1 or 3, and data holds 1 to 65535 bytes. The three names take different roles, so
// their order matters.
uint32_t Quor_VerifyCertData(void* device, const char* container1, const char* container2,
                             const char* container3, uint32_t type, const uint8_t* data, uint32_t length,
                             int) {
  return Call([&](Library& l) {
    return l.VerifyCertData(device, container1, container2, container3, type, data, length);
  });
}

// Seal data, seal picture and card information.
uint32_t Quor_SealWrite(void* device, const uint8_t* data, uint32_t length, const uint8_t* expected,
                        uint32_t expectedLength, int) {
  // Both buffers are inputs, each with its own length; nothing is written back to the caller.
  return Call([&](Library& l) { return l.SealWrite(device, data, length, expected, expectedLength); });
}
// Two strings surround the data: container comes before it and name after it. Both are const
// char*, so exchanging them would still compile.
uint32_t Quor_SealSign(void* device, const char* container, const uint8_t* data, uint32_t length,
                       const char* name, uint8_t* signature, uint32_t* signatureLength, int) {
  return Call([&](Library& l) {
    return l.SealSign(device, container, data, length, name, signature, signatureLength);
  });
}
// The arguments are those of Quor_SealSign with a fileId added after container and a picture
// buffer in place of the signature.
uint32_t Quor_GetSealWaterMarkPic(void* device, const char* container, uint32_t fileId, const uint8_t* data,
                                  uint32_t length, const char* name, uint8_t* buffer, uint32_t* bufferLength,
                                  int) {
  return Call([&](Library& l) {
    return l.GetSealWaterMarkPic(device, container, fileId, data, length, name, buffer, bufferLength);
  });
}
// Only the file id and the buffer are needed here; no container or name takes part.
uint32_t Quor_GetSealPic(void* device, uint32_t fileId, uint8_t* buffer, uint32_t* length, int) {
  return Call([&](Library& l) { return l.GetSealPic(device, fileId, buffer, length); });
}
// No length is passed, so the buffer must already be large enough for everything GetAbilityInfo
// writes.
uint32_t Quor_GetAbilityInfo(void* device, uint8_t* info, int) {
  return Call([&](Library& l) { return l.GetAbilityInfo(device, info); });
}
// The two values come back through separate pointers, in the same order as in the library method.
uint32_t Quor_GetSealDeviceAbility(void* device, uint32_t* abilityA, uint32_t* abilityB, int) {
  return Call([&](Library& l) { return l.GetSealDeviceAbility(device, abilityA, abilityB); });
}
// The text comes with a length pointer, so callers should go by *length and not assume a
// terminator.
uint32_t Quor_GetCardNumber(void* device, char* number, uint32_t* length, int) {
  return Call([&](Library& l) { return l.GetCardNumber(device, number, length); });
}
// type is an input passed by value; the answer comes back through state, and the return value is
// the result code alone.
uint32_t Quor_GetState(void* device, uint32_t type, uint32_t* state, int) {
  return Call([&](Library& l) { return l.GetState(device, type, state); });
}

}  // extern "C"
