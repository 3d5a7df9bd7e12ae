// The exported names, each a thin wrapper over the library instance. The
// seal-card library exports many of the same names, so nothing inside calls
// one of these.
#include "cardaccess/export_entry.h"
#include "library.h"
#include "quorzun/quorzun.h"

namespace {

// Takes a lambda over Library& and gives its result code back as the export's return value. The
// wrappers add no checks of their own: null pointers, lengths and handles are judged inside
// Library.
constexpr cardaccess::ExportEntry<quorzun::Library> Call;

using quorzun::Library;

}  // namespace

extern "C" {

// Calls are counted: two calls here need two of Quor_Finalize before anything is torn down. The
// unnamed int is accepted and ignored, as in the other exports that leave it unnamed.
uint32_t Quor_Initialize(int) {
  return Call([](Library& l) { return l.Initialize(); });
}
// The call that brings the count to zero stops the watchers and closes the devices still open, so
// their handles are dead afterwards.
uint32_t Quor_Finalize(int) {
  return Call([](Library& l) { return l.Finalize(); });
}
// The names stay the library's: the caller must not free them, and the next successful listing or
// the last Quor_Finalize takes them away. With no reader present the code is kNoDevice, yet both
// outputs are set.
uint32_t Quor_GetDeviceList(char*** names, uint32_t* count, int) {
  return Call([&](Library& l) { return l.GetDeviceList(names, count); });
}
// fn runs on a thread of the library's own, so userData must stay valid until the watcher has
// stopped, and whatever fn touches must bear use from that thread.
uint32_t Quor_DetectDeviceChange(QuorZunDeviceChangeFn fn, void* userData, int) {
  return Call([&](Library& l) { return l.DetectDeviceChange(fn, userData); });
}
// Here the int has a meaning: bit 0 stops every watcher, and 0 stops one that the calling thread
// started.
uint32_t Quor_CancelDetectDeviceChange(int flag) {
  return Call([&](Library& l) { return l.CancelDetectDeviceChange(flag); });
}
// *device receives a number cast to a pointer; it points at nothing and must not be dereferenced.
uint32_t Quor_OpenDevice(const char* readerName, void** device, int) {
  return Call([&](Library& l) { return l.OpenDevice(readerName, device); });
}
uint32_t Quor_CloseDevice(void* device, int) {
  return Call([&](Library& l) { return l.CloseDevice(device); });
}
uint32_t Quor_Reset(void* device, int) {
  return Call([&](Library& l) { return l.Reset(device); });
}
// Needs a matching Quor_Unlock; between the two, the reader's transaction keeps other processes
// off the card.
uint32_t Quor_Lock(void* device, int) {
  return Call([&](Library& l) { return l.Lock(device); });
}
uint32_t Quor_Unlock(void* device, int) {
  return Call([&](Library& l) { return l.Unlock(device); });
}
// Any nonzero flags value takes the PIN from the PIN pad, and pin may then be null.
uint32_t Quor_VerifyPIN(void* device, const char* pin, uint32_t* triesLeft, uint32_t flags) {
  return Call([&](Library& l) { return l.VerifyPin(device, pin, triesLeft, flags); });
}
uint32_t Quor_ChangePIN(void* device, const char* oldPin, const char* newPin, uint32_t* triesLeft,
                        uint32_t flags) {
  return Call([&](Library& l) { return l.ChangePin(device, oldPin, newPin, triesLeft, flags); });
}
uint32_t Quor_ExternalAuth(void* device, uint32_t challengeLength, ZunCryptogramFn fn, uint32_t* triesLeft,
                           int) {
  return Call([&](Library& l) { return l.ExternalAuth(device, challengeLength, fn, triesLeft); });
}
uint32_t Quor_ClearSecureState(void* device, int) {
  return Call([&](Library& l) { return l.ClearSecureState(device); });
}
uint32_t Quor_GenRandom(void* device, uint8_t* buffer, uint32_t length, int) {
  return Call([&](Library& l) { return l.GenRandom(device, buffer, length); });
}
uint32_t Quor_Hash(void* device, uint32_t kind, uint32_t algorithm, const uint8_t* data, uint32_t length,
                   uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) { return l.Hash(device, kind, algorithm, data, length, out, outLength); });
}
// info64 must have room for 64 bytes, since a successful call writes that many.
uint32_t Quor_GetAbilityInfo(void* device, uint8_t* info64, int) {
  return Call([&](Library& l) { return l.GetAbilityInfo(device, info64); });
}
uint32_t Quor_GetCardNumber(void* device, char* number, uint32_t* length, int) {
  return Call([&](Library& l) { return l.GetCardNumber(device, number, length); });
}
uint32_t Quor_GetState(void* device, uint32_t type, uint32_t* state, int) {
  return Call([&](Library& l) { return l.GetState(device, type, state); });
}
// length is both the room in buffer and the count asked of the card, so it must not exceed the
// buffer.
uint32_t Quor_ReadFile(void* device, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t length,
                       int) {
  return Call([&](Library& l) { return l.ReadFile(device, fileId, offset, buffer, length); });
}
uint32_t Quor_WriteFile(void* device, uint32_t fileId, uint32_t offset, const uint8_t* data, uint32_t length,
                        uint32_t challengeLength, ZunWrapFn wrap, ZunCommandMacFn mac, int) {
  return Call([&](Library& l) {
    return l.WriteFile(device, fileId, offset, data, length, challengeLength, wrap, mac);
  });
}
// On entry *responseLength is the room in response, on return the length of the answer. A card
// error such as 6A82 comes back in *statusWord, with the return code still rc::kOk.
uint32_t Quor_Transmit(void* device, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                       uint32_t* responseLength, uint32_t* statusWord, int) {
  return Call([&](Library& l) {
    return l.Transmit(device, command, commandLength, response, responseLength, statusWord);
  });
}

// *handle stays owned by the device it was made on, and calls on another device refuse it.
uint32_t Quor_ImportSessionKey(void* device, uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                               const char* wrapContainer, ZunSessionKeyHandle** handle, int) {
  return Call([&](Library& l) {
    return l.ImportSessionKey(device, algorithmId, key, keyLength, wrapContainer, handle);
  });
}
uint32_t Quor_ExportSessionKey(void* device, ZunSessionKeyHandle* handle, const char* wrapContainer,
                               uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) { return l.ExportSessionKey(device, handle, wrapContainer, out, outLength); });
}
// After success the handle's memory is gone and must not be used again; after a failure the handle
// is still good.
uint32_t Quor_DelSessionKey(void* device, ZunSessionKeyHandle* handle, int) {
  return Call([&](Library& l) { return l.DelSessionKey(device, handle); });
}
// Encrypting and decrypting share one Library method, told apart by its first argument: false
// here, true in Quor_SessionKeyDecrypt.
uint32_t Quor_SessionKeyEncrypt(void* device, ZunSessionKeyHandle* handle, uint32_t useIv, uint32_t padding,
                                const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                                uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) {
    return l.SessionKeyCipher(false, device, handle, useIv, padding, iv, ivLength, in, inLength, out,
                              outLength);
  });
}
uint32_t Quor_SessionKeyDecrypt(void* device, ZunSessionKeyHandle* handle, uint32_t useIv, uint32_t padding,
                                const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                                uint8_t* out, uint32_t* outLength, int) {
  return Call([&](Library& l) {
    return l.SessionKeyCipher(true, device, handle, useIv, padding, iv, ivLength, in, inLength, out,
                              outLength);
  });
}
// false picks the public key file. A nonzero pad encrypts; 0 checks an SM2 signature or recovers
// the data from an RSA one.
uint32_t Quor_PublicKeyCalc(void* device, const char* container, uint32_t pad, const uint8_t* in,
                            uint32_t inLength, uint8_t* out, uint32_t* outLength, int) {
  return Call(
      [&](Library& l) { return l.KeyCalc(false, device, container, pad, in, inLength, out, outLength); });
}
// true picks the private key file. A nonzero pad signs; 0 decrypts.
uint32_t Quor_PrivateKeyCalc(void* device, const char* container, uint32_t pad, const uint8_t* in,
                             uint32_t inLength, uint8_t* out, uint32_t* outLength, int) {
  return Call(
      [&](Library& l) { return l.KeyCalc(true, device, container, pad, in, inLength, out, outLength); });
}
// A null buffer asks for the certificate's length; otherwise *length must hold the buffer's size
// on entry.
uint32_t Quor_ReadCert(void* device, const char* container, uint8_t* buffer, uint32_t* length, int) {
  return Call([&](Library& l) { return l.ReadCert(device, container, buffer, length); });
}
uint32_t Quor_GenKeyPair(void* device, const char* container, uint32_t keyType, int) {
  return Call([&](Library& l) { return l.GenKeyPair(device, container, keyType); });
}
// The list belongs to the device and is replaced by the next successful call on the same handle.
uint32_t Quor_GetContainerList(void* device, char*** names, uint32_t* count, int) {
  return Call([&](Library& l) { return l.GetContainerList(device, names, count); });
}

// false sends the data to the container's public key file. wrapKey may be null, for data sent
// unwrapped; mac may not.
uint32_t Quor_WritePublicKey(void* device, const char* container, uint32_t keyAlgorithm, uint32_t part,
                             const uint8_t* data, uint32_t length, ZunSessionKeyHandle* wrapKey,
                             uint32_t challengeLength, ZunCommandMacFn mac, int) {
  return Call([&](Library& l) {
    return l.WriteKey(false, device, container, keyAlgorithm, part, data, length, wrapKey, challengeLength,
                      mac);
  });
}
// Differs from Quor_WritePublicKey in the leading flag alone, so a change to one argument list
// belongs in both.
uint32_t Quor_WritePrivateKey(void* device, const char* container, uint32_t keyAlgorithm, uint32_t part,
                              const uint8_t* data, uint32_t length, ZunSessionKeyHandle* wrapKey,
                              uint32_t challengeLength, ZunCommandMacFn mac, int) {
  return Call([&](Library& l) {
    return l.WriteKey(true, device, container, keyAlgorithm, part, data, length, wrapKey, challengeLength,
                      mac);
  });
}
// The two results have their own buffers and lengths. A null first asks for that result's length
// and leaves key untouched.
uint32_t Quor_ExportPublicKey(void* device, uint32_t kind, const char* container, const char* wrapContainer,
                              uint32_t wrapType, uint8_t* key, uint32_t* keyLength, uint8_t* first,
                              uint32_t* firstLength, int) {
  return Call([&](Library& l) {
    return l.ExportPublicKey(device, kind, container, wrapContainer, wrapType, key, keyLength, first,
                             firstLength);
  });
}
// type must be 1 or 3; another value is refused, though not before the three containers have been
// looked up on the card.
uint32_t Quor_VerifyCertData(void* device, const char* container1, const char* container2,
                             const char* container3, uint32_t type, const uint8_t* data, uint32_t length,
                             int) {
  return Call([&](Library& l) {
    return l.VerifyCertData(device, container1, container2, container3, type, data, length);
  });
}

}  // extern "C"
