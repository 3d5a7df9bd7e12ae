/* libQuorZun.so: the Quor_* API over standard PC/SC readers holding an
 * identity card. Every function returns a result code: 0 for success,
 * 0xE017xxxx for a library error, 0xE0180000 | SW1SW2 for a card status word
 * other than 9000, or a PC/SC (0x8010xxxx) or system error code unchanged. A
 * trailing `reserved` argument is ignored.
 *
 * Order of checks in every function that takes a device handle: the library
 * is initialised (0xE0170015), the handle is open (0xE0170017), the
 * function's own arguments; then the identity application is selected again
 * where the function says so.
 *
 * Output buffers: a null buffer asks for the length, which is written with
 * result 0; a buffer that is too small gives 0xE017003B with the length.
 *
 * The names are those of libQuorSeal.so with other signatures; the symbols
 * carry the version QUORZUN_1, so a process can load both libraries. Unlike
 * libQuorSeal.so's, the callbacks here return nonzero for success. */
#ifndef QUORZUN_QUORZUN_H
#define QUORZUN_QUORZUN_H

#include <stdint.h>

/* Calling conventions of the API; empty on x86-64. */
#define ZUN_CALL
#define ZUN_CDECL

#if defined(__GNUC__)
#define ZUN_API __attribute__((visibility("default")))
#else
#define ZUN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A reader holding an identity card arrived (event 1) or went away (0);
 * called on the watcher's thread. */
typedef void(ZUN_CALL* QuorZunDeviceChangeFn)(const char* readerName, int event, void* userData,
                                              int reserved);

/* Turns the card's challenge into an external-authentication cryptogram.
 * *outLength is the capacity (255) in, the length out. Nonzero is success. */
typedef int(ZUN_CALL* ZunCryptogramFn)(const uint8_t* challenge, uint32_t challengeLength, uint8_t* out,
                                       uint32_t* outLength);

/* Wraps the plain block of a protected write ([length][data]) under a key
 * tied to the challenge; at most 16 bytes longer. Nonzero is success. */
typedef int(ZUN_CALL* ZunWrapFn)(const uint8_t* challenge, uint32_t challengeLength, const uint8_t* in,
                                 uint32_t inLength, uint8_t* out, uint32_t* outLength);

/* Computes the 4-byte MAC of an encoded command (header, Lc, body). Nonzero
 * is success. */
typedef int(ZUN_CALL* ZunCommandMacFn)(const uint8_t* challenge, uint32_t challengeLength,
                                       const uint8_t* command, uint32_t commandLength, uint8_t* mac);

/* A session key inside the card: its index there and the API's algorithm
 * id. Made by Quor_ImportSessionKey, freed by Quor_DelSessionKey,
 * Quor_CloseDevice or the last Quor_Finalize. */
typedef struct ZunSessionKeyHandle {
  uint32_t keyIndex;
  uint32_t algorithmId;
} ZunSessionKeyHandle;

/* Context and devices. */
ZUN_API uint32_t ZUN_CALL Quor_Initialize(int reserved);
ZUN_API uint32_t ZUN_CALL Quor_Finalize(int reserved);
/* Readers holding an identity card. The array and names belong to the
 * library until the next call or the last Quor_Finalize. No such reader:
 * 0xE0170019 with count 0. */
ZUN_API uint32_t ZUN_CALL Quor_GetDeviceList(char*** names, uint32_t* count, int reserved);
ZUN_API uint32_t ZUN_CDECL Quor_DetectDeviceChange(QuorZunDeviceChangeFn fn, void* userData, int reserved);
/* flag 0: the oldest watcher the calling thread started; bit 0 set: all. */
ZUN_API uint32_t ZUN_CDECL Quor_CancelDetectDeviceChange(int flag);
ZUN_API uint32_t ZUN_CALL Quor_OpenDevice(const char* readerName, void** device, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_CloseDevice(void* device, int reserved);
/* Reconnects to the card, resetting it. */
ZUN_API uint32_t ZUN_CALL Quor_Reset(void* device, int reserved);
/* A PC/SC transaction on the device's reader. */
ZUN_API uint32_t ZUN_CALL Quor_Lock(void* device, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_Unlock(void* device, int reserved);

/* PIN, authentication and random numbers. flags nonzero: the reader's PIN
 * pad. A wrong PIN gives 0xE0170044 with the tries, a blocked one
 * 0xE0170043. */
ZUN_API uint32_t ZUN_CALL Quor_VerifyPIN(void* device, const char* pin, uint32_t* triesLeft, uint32_t flags);
/* Also verifies the new PIN and marks the PIN as changed on the card. */
ZUN_API uint32_t ZUN_CALL Quor_ChangePIN(void* device, const char* oldPin, const char* newPin,
                                         uint32_t* triesLeft, uint32_t flags);
ZUN_API uint32_t ZUN_CALL Quor_ExternalAuth(void* device, uint32_t challengeLength, ZunCryptogramFn fn,
                                            uint32_t* triesLeft, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_ClearSecureState(void* device, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_GenRandom(void* device, uint8_t* buffer, uint32_t length, int reserved);

/* kind 0 data, 1 the card's file 3000, 2 data with file 3000; algorithm 1
 * SHA-1, 2 SHA-256, 3 SM3. */
ZUN_API uint32_t ZUN_CALL Quor_Hash(void* device, uint32_t kind, uint32_t algorithm, const uint8_t* data,
                                    uint32_t length, uint8_t* out, uint32_t* outLength, int reserved);

/* Session keys: algorithm ids 1, 4, 64 (16-byte blocks), 8, 16, 32 (8-byte
 * blocks). With a wrapping container the key travels under its key.
 * padding 0 none (whole blocks), 1 80 then zeros, 2 n bytes of n. */
ZUN_API uint32_t ZUN_CALL Quor_ImportSessionKey(void* device, uint32_t algorithmId, const uint8_t* key,
                                                uint32_t keyLength, const char* wrapContainer,
                                                ZunSessionKeyHandle** handle, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_ExportSessionKey(void* device, ZunSessionKeyHandle* handle,
                                                const char* wrapContainer, uint8_t* out, uint32_t* outLength,
                                                int reserved);
ZUN_API uint32_t ZUN_CALL Quor_DelSessionKey(void* device, ZunSessionKeyHandle* handle, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_SessionKeyEncrypt(void* device, ZunSessionKeyHandle* handle, uint32_t useIv,
                                                 uint32_t padding, const uint8_t* iv, uint32_t ivLength,
                                                 const uint8_t* in, uint32_t inLength, uint8_t* out,
                                                 uint32_t* outLength, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_SessionKeyDecrypt(void* device, ZunSessionKeyHandle* handle, uint32_t useIv,
                                                 uint32_t padding, const uint8_t* iv, uint32_t ivLength,
                                                 const uint8_t* in, uint32_t inLength, uint8_t* out,
                                                 uint32_t* outLength, int reserved);

/* Key containers. RSA blocks are padded on the host (PKCS#1 v1.5) when
 * `pad` is set; SM2: public with `pad` encrypts, without verifies (96
 * bytes, no output); private with `pad` signs a 32-byte digest, without
 * decrypts. */
ZUN_API uint32_t ZUN_CALL Quor_PublicKeyCalc(void* device, const char* container, uint32_t pad,
                                             const uint8_t* in, uint32_t inLength, uint8_t* out,
                                             uint32_t* outLength, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_PrivateKeyCalc(void* device, const char* container, uint32_t pad,
                                              const uint8_t* in, uint32_t inLength, uint8_t* out,
                                              uint32_t* outLength, int reserved);
/* The container's certificate; its DER length (0 when the file holds none). */
ZUN_API uint32_t ZUN_CALL Quor_ReadCert(void* device, const char* container, uint8_t* buffer,
                                        uint32_t* length, int reserved);
/* keyType 1 RSA-1024, 2 RSA-2048, 32 RSA-1280, 4 and 8 SM2. */
ZUN_API uint32_t ZUN_CALL Quor_GenKeyPair(void* device, const char* container, uint32_t keyType,
                                          int reserved);
/* The names belong to the device until it is closed or the next call. */
ZUN_API uint32_t ZUN_CALL Quor_GetContainerList(void* device, char*** names, uint32_t* count, int reserved);

/* Key parts, written under the MAC of `mac` (and, with `wrapKey`, under
 * that session key). RSA parts: 0 modulus, 1 public exponent, 2 to 6 p, q,
 * dP, dQ, qInv; SM2 keys in one part (64-byte public, 32-byte private). */
ZUN_API uint32_t ZUN_CALL Quor_WritePublicKey(void* device, const char* container, uint32_t keyAlgorithm,
                                              uint32_t part, const uint8_t* data, uint32_t length,
                                              ZunSessionKeyHandle* wrapKey, uint32_t challengeLength,
                                              ZunCommandMacFn mac, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_WritePrivateKey(void* device, const char* container, uint32_t keyAlgorithm,
                                               uint32_t part, const uint8_t* data, uint32_t length,
                                               ZunSessionKeyHandle* wrapKey, uint32_t challengeLength,
                                               ZunCommandMacFn mac, int reserved);
/* kind 0 to 2; with kind 2 the wrap type is 1 or 3. `first` receives the
 * card's first answer; with a null `first` only its length is written. */
ZUN_API uint32_t ZUN_CALL Quor_ExportPublicKey(void* device, uint32_t kind, const char* container,
                                               const char* wrapContainer, uint32_t wrapType, uint8_t* key,
                                               uint32_t* keyLength, uint8_t* first, uint32_t* firstLength,
                                               int reserved);
/* type 1 or 3; the PIN-changed marker survives the command. */
ZUN_API uint32_t ZUN_CALL Quor_VerifyCertData(void* device, const char* container1, const char* container2,
                                              const char* container3, uint32_t type, const uint8_t* data,
                                              uint32_t length, int reserved);

/* Card information. */
ZUN_API uint32_t ZUN_CALL Quor_GetAbilityInfo(void* device, uint8_t* info64, int reserved);
ZUN_API uint32_t ZUN_CALL Quor_GetCardNumber(void* device, char* number, uint32_t* length, int reserved);
/* type 1 PIN changed, 2 file A0F3 set, 3 known identity reader, 4 debit
 * application (1 to 4). */
ZUN_API uint32_t ZUN_CALL Quor_GetState(void* device, uint32_t type, uint32_t* state, int reserved);

/* Files and raw access. */
ZUN_API uint32_t ZUN_CALL Quor_ReadFile(void* device, uint32_t fileId, uint32_t offset, uint8_t* buffer,
                                        uint32_t length, int reserved);
/* Protected when `mac` is given (`wrap` optional). */
ZUN_API uint32_t ZUN_CALL Quor_WriteFile(void* device, uint32_t fileId, uint32_t offset, const uint8_t* data,
                                         uint32_t length, uint32_t challengeLength, ZunWrapFn wrap,
                                         ZunCommandMacFn mac, int reserved);
/* The command as it is; the status word is handed back, not turned into a
 * result. */
ZUN_API uint32_t ZUN_CALL Quor_Transmit(void* device, const uint8_t* command, uint32_t commandLength,
                                        uint8_t* response, uint32_t* responseLength, uint32_t* statusWord,
                                        int reserved);

#ifdef __cplusplus
}
#endif

#endif /* QUORZUN_QUORZUN_H */
