/* libQuorSeal.so: the Quor_* API over a standard PC/SC reader holding a seal
 * card. Every function returns a result code: 0 for success, 0xE017xxxx for a
 * library error, 0xE0180000 | SW1SW2 for a card status word other than 9000,
 * or a PC/SC (0x8010xxxx) or system error code unchanged. A trailing
 * `reserved` argument is ignored.
 *
 * Order of checks in every function that takes a device handle: the library
 * is initialised (0xE0170015), the handle is open (0xE0170017), the
 * function's own arguments; then the seal application is selected again
 * unless the function says otherwise.
 *
 * Output buffers: a null buffer asks for the length, which is written with
 * result 0; a buffer that is too small gives 0xE017003B with the length.
 *
 * The symbols carry the version QUORSEAL_1, so a process can also load the
 * identity-card library, whose functions have the same names. */
#ifndef QUORSEAL_QUORSEAL_H
#define QUORSEAL_QUORSEAL_H

#include <stdint.h>

/* Calling conventions of the API; empty on x86-64. */
#define QUOR_CALL
#define QUOR_CDECL

#if defined(__GNUC__)
#define QUOR_API __attribute__((visibility("default")))
#else
#define QUOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A reader holding a seal card arrived (event 1) or went away (0); called on
 * a thread of the library. */
typedef void(QUOR_CALL* QuorDeviceChangeFn)(const char* readerName, int event, void* userData, int reserved);

/* Turns the card's challenge into an external-authentication cryptogram.
 * *outLength is the capacity (255) in, the length out. 0 is success. */
typedef uint32_t(QUOR_CALL* QuorCryptogramFn)(const uint8_t* challenge, uint32_t challengeLength,
                                              uint8_t* out, uint32_t* outLength, void* userData,
                                              uint32_t flags);

/* Encrypts the plain block of a protected write under a key tied to the
 * challenge. *outLength is the capacity in, the length out. 0 is success. */
typedef uint32_t(QUOR_CALL* QuorReloadAuthFn)(const uint8_t* challenge, uint32_t challengeLength,
                                              const uint8_t* plain, uint32_t plainLength, uint8_t* out,
                                              uint32_t* outLength, void* userData, uint32_t flags);

/* Computes the 4-byte MAC of an encoded command (header, Lc, body). 0 is
 * success. */
typedef uint32_t(QUOR_CALL* QuorReloadMacFn)(const uint8_t* challenge, uint32_t challengeLength,
                                             const uint8_t* command, uint32_t commandLength, uint8_t* mac,
                                             void* userData, uint32_t flags);

/* Progress of a file transfer: 0 first, then done * 100 / total after each
 * command. The return value is ignored. */
typedef int(QUOR_CALL* QuorProgressFn)(int percent, void* userData, int reserved);

/* A session key inside the card: the card's key index and the algorithm id
 * (1, 4, 8, 16, 32 or 64). Made and owned by the library; valid until
 * Quor_DelSessionKey, the device's close or the last Quor_Finalize. */
typedef struct SessionKeyHandle {
  uint32_t keyIndex;
  uint32_t algorithmId;
} SessionKeyHandle;

/* Context and devices. */
QUOR_API uint32_t QUOR_CALL Quor_Initialize(int reserved);
QUOR_API uint32_t QUOR_CALL Quor_Finalize(int reserved);
/* Readers holding a card of `family` (0: every family). The array and names
 * belong to the library until the next call or the last Quor_Finalize.
 * No such reader: 0xE0170019 with an empty array and count 0. */
QUOR_API uint32_t QUOR_CALL Quor_GetDeviceList(char*** names, uint32_t* count, int family);
QUOR_API uint32_t QUOR_CDECL Quor_DetectDeviceChange(QuorDeviceChangeFn fn, void* userData, int family);
/* which 0: the oldest watcher the calling thread started; bit 0 set: all. */
QUOR_API uint32_t QUOR_CDECL Quor_CancelDetectDeviceChange(int which);
QUOR_API uint32_t QUOR_CALL Quor_OpenDevice(const char* readerName, void** device, int reserved);
QUOR_API uint32_t QUOR_CALL Quor_CloseDevice(void* device, int reserved);
/* The card's reset command (00 4A 00 00 00), without application selection. */
QUOR_API uint32_t QUOR_CALL Quor_Reset(void* device, int reserved);
/* A PC/SC transaction on the device's reader, so that other processes do
 * not interleave commands with a multi-command operation. */
QUOR_API uint32_t QUOR_CALL Quor_Lock(void* device, int reserved);
QUOR_API uint32_t QUOR_CALL Quor_Unlock(void* device, int reserved);
/* The ATR of a named reader, without a device or a connection. */
QUOR_API uint32_t QUOR_CALL Quor_GetAtr(const char* readerName, uint8_t* atr, uint32_t* atrLength,
                                        int reserved);

/* Files, PIN and raw access. */
QUOR_API uint32_t QUOR_CALL Quor_Transmit(void* device, const uint8_t* command, uint32_t commandLength,
                                          uint8_t* response, uint32_t* responseLength, uint32_t* statusWord,
                                          int reserved);
QUOR_API uint32_t QUOR_CALL Quor_ClearSecureState(void* device, int reserved);
/* flags 0: verify `pin`; otherwise ask for the tries left. A wrong PIN gives
 * 0xE0170044 with the tries, a blocked one 0xE0170043. */
QUOR_API uint32_t QUOR_CALL Quor_VerifyPIN(void* device, const char* pin, uint32_t* triesLeft,
                                           uint32_t flags);
/* flags bit 0: ask for the tries left. */
QUOR_API uint32_t QUOR_CALL Quor_ChangePIN(void* device, const char* oldPin, const char* newPin,
                                           uint32_t* triesLeft, uint32_t flags);
QUOR_API uint32_t QUOR_CALL Quor_ReloadPIN(void* device, uint32_t challengeLength, QuorReloadAuthFn encrypt,
                                           QuorReloadMacFn mac, const char* pin, uint32_t* triesLeft,
                                           void* userData, uint32_t flags);
/* flags 1: no application selection, file selected under the current DF. */
QUOR_API uint32_t QUOR_CALL Quor_ReadFile(void* device, uint32_t fileId, uint32_t offset, uint8_t* buffer,
                                          uint32_t length, QuorProgressFn progress, void* userData,
                                          uint32_t flags);
/* offset + length may not pass 0x10000 (0xE017001E). With `mac` the chunks
 * go protected (the encrypt callback is then required). */
QUOR_API uint32_t QUOR_CALL Quor_WriteFile(void* device, uint32_t fileId, uint32_t offset,
                                           const uint8_t* data, uint32_t length, uint32_t challengeLength,
                                           QuorReloadAuthFn encrypt, QuorReloadMacFn mac,
                                           QuorProgressFn progress, void* userData, uint32_t flags);
QUOR_API uint32_t QUOR_CALL Quor_ClearAppFile(void* device, uint32_t fileId, int reserved);

/* Authentication, session keys, digests and card ciphers. */
/* 16 bytes in, 16 out; flags 1: no application selection. */
QUOR_API uint32_t QUOR_CALL Quor_InternalAuth(void* device, uint32_t keyId, const uint8_t* data,
                                              uint32_t length, uint8_t* out, uint32_t* outLength,
                                              uint32_t flags);
/* `length` card random bytes, drawn 16 at a time; flags 1: no application
 * selection. */
QUOR_API uint32_t QUOR_CALL Quor_GenRandom(void* device, uint8_t* out, uint32_t length, uint32_t flags);
/* The cryptogram of fn over a GET CHALLENGE of challengeLength (4, 8 or 16)
 * bytes. A wrong cryptogram gives 0xE0170044 with the tries, a blocked key
 * 0xE0170043. */
QUOR_API uint32_t QUOR_CALL Quor_ExternalAuth(void* device, uint32_t keyId, uint32_t challengeLength,
                                              QuorCryptogramFn fn, uint32_t* triesLeft, void* userData,
                                              uint32_t flags);
/* Session keys. With wrapContainer the key comes wrapped under (import) or
 * goes wrapped for (export) that container's key pair. */
QUOR_API uint32_t QUOR_CALL Quor_ImportSessionKey(void* device, uint32_t algorithmId, const uint8_t* key,
                                                  uint32_t keyLength, const char* wrapContainer,
                                                  SessionKeyHandle** out, int reserved);
QUOR_API uint32_t QUOR_CALL Quor_ExportSessionKey(void* device, SessionKeyHandle* key,
                                                  const char* wrapContainer, uint8_t* out,
                                                  uint32_t* outLength, int reserved);
QUOR_API uint32_t QUOR_CALL Quor_DelSessionKey(void* device, SessionKeyHandle* key, int reserved);
/* padding 0 none, 1 80 00.., 2 n bytes of n. */
QUOR_API uint32_t QUOR_CALL Quor_SessionKeyEncrypt(void* device, SessionKeyHandle* key, uint32_t useIv,
                                                   uint32_t padding, const uint8_t* iv, uint32_t ivLength,
                                                   const uint8_t* in, uint32_t inLength, uint8_t* out,
                                                   uint32_t* outLength, int reserved);
QUOR_API uint32_t QUOR_CALL Quor_SessionKeyDecrypt(void* device, SessionKeyHandle* key, uint32_t useIv,
                                                   uint32_t padding, const uint8_t* iv, uint32_t ivLength,
                                                   const uint8_t* in, uint32_t inLength, uint8_t* out,
                                                   uint32_t* outLength, int reserved);
/* A new handle of the card's fixed key; nothing is sent. */
QUOR_API uint32_t QUOR_CALL Quor_GetEnDeKeyHandle(void* device, SessionKeyHandle** out, int reserved);
/* mode 0 the data, 1 card file fileId, 2 the file's content and the data;
 * algorithm 1 SHA-1, 2 SHA-256, 3 SM3. */
QUOR_API uint32_t QUOR_CALL Quor_Hash(void* device, uint32_t mode, uint32_t algorithm, const uint8_t* data,
                                      uint32_t length, uint8_t* out, uint32_t* outLength, uint32_t fileId);
/* Security-module commands. The diversifier (8 to 56 bytes, a multiple of
 * 8) is required. */
QUOR_API uint32_t QUOR_CALL Quor_DeliveryKey(void* device, uint32_t keyUsage, uint32_t keyId,
                                             const uint8_t* diversifier, uint32_t diversifierLength,
                                             int reserved);
QUOR_API uint32_t QUOR_CALL Quor_CipherDataEncrypt(void* device, const uint8_t* diversifier,
                                                   uint32_t diversifierLength, const uint8_t* iv,
                                                   uint32_t ivLength, uint32_t useIv, const uint8_t* in,
                                                   uint32_t inLength, uint8_t* out, uint32_t* outLength,
                                                   int reserved);
QUOR_API uint32_t QUOR_CALL Quor_CipherDataDecrypt(void* device, const uint8_t* diversifier,
                                                   uint32_t diversifierLength, const uint8_t* iv,
                                                   uint32_t ivLength, uint32_t useIv, const uint8_t* in,
                                                   uint32_t inLength, uint8_t* out, uint32_t* outLength,
                                                   int reserved);
/* A 4-byte MAC; the IV is always used. */
QUOR_API uint32_t QUOR_CALL Quor_CipherDataMac(void* device, const uint8_t* diversifier,
                                               uint32_t diversifierLength, const uint8_t* iv,
                                               uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                                               uint8_t* out, uint32_t* outLength, int reserved);
QUOR_API uint32_t QUOR_CALL Quor_GenerateToken1(void* device, uint32_t keyUsage, uint32_t keyId, uint8_t* out,
                                                uint32_t* outLength, int reserved);
/* With token2 (32 bytes) makes the session key; without, asks whether one
 * exists (0xE0170010 when none). */
QUOR_API uint32_t QUOR_CALL Quor_GenerateSK(void* device, uint32_t keyUsage, uint32_t keyId,
                                            const uint8_t* token2, uint32_t length, int reserved);
QUOR_API uint32_t QUOR_CALL Quor_ExportAppAuthKey(void* device, uint32_t keyIndex, uint8_t* out,
                                                  uint32_t* outLength, int reserved);

/* Key containers, key pairs and certificates. Key types: 1 RSA-1024,
 * 2 RSA-2048, 32 RSA-1280, 4 SM2, 8 SM2 of the card's second kind. */
/* The names belong to the device until it is closed or the library is
 * finalised. */
QUOR_API uint32_t QUOR_CALL Quor_GetContainerList(void* device, char*** names, uint32_t* count, int reserved);
/* keyType must be the container's own. */
QUOR_API uint32_t QUOR_CALL Quor_GenKeyPair(void* device, const char* container, uint32_t keyType,
                                            int reserved);
/* RSA keys come as modulus then exponent (4 bytes); SM2 keys as X then Y.
 * `first` receives the card's value of the first command. */
QUOR_API uint32_t QUOR_CALL Quor_ExportPublicKey(void* device, uint32_t mode, const char* container,
                                                 uint32_t type, uint8_t* key, uint32_t* keyLength,
                                                 uint8_t* first, uint32_t* firstLength, int reserved);
/* part 1 modulus, 2 exponent, 3 to 7 the private components (RSA, always
 * under a MAC); SM2 keys in one part. */
QUOR_API uint32_t QUOR_CALL Quor_WritePublicKey(void* device, const char* container, uint32_t keyType,
                                                uint32_t part, const uint8_t* data, uint32_t length,
                                                SessionKeyHandle* wrapKey, uint32_t challengeLength,
                                                QuorReloadMacFn mac, void* userData, uint32_t flags);
QUOR_API uint32_t QUOR_CALL Quor_WritePrivateKey(void* device, const char* container, uint32_t keyType,
                                                 uint32_t part, const uint8_t* data, uint32_t length,
                                                 SessionKeyHandle* wrapKey, uint32_t challengeLength,
                                                 QuorReloadMacFn mac, void* userData, uint32_t flags);
/* flag set: RSA encrypt / sign with PKCS#1 v1.5 padding, SM2 encrypt / sign;
 * flag 0: RSA recover / decrypt (unpadded), SM2 verify (no output) /
 * decrypt. */
QUOR_API uint32_t QUOR_CALL Quor_PublicKeyCalc(void* device, const char* container, uint32_t flag,
                                               const uint8_t* in, uint32_t inLength, uint8_t* out,
                                               uint32_t* outLength, int reserved);
QUOR_API uint32_t QUOR_CALL Quor_PrivateKeyCalc(void* device, const char* container, uint32_t flag,
                                                const uint8_t* in, uint32_t inLength, uint8_t* out,
                                                uint32_t* outLength, int reserved);
/* The container's certificate, exactly its DER length; a null buffer asks
 * for the length. */
QUOR_API uint32_t QUOR_CALL Quor_ReadCert(void* device, const char* container, uint8_t* buffer,
                                          uint32_t* length, int reserved);
/* type 1 or 3; the card stores the certificate in container3's file. */
QUOR_API uint32_t QUOR_CALL Quor_VerifyCertData(void* device, const char* container1, const char* container2,
                                                const char* container3, uint32_t type, const uint8_t* data,
                                                uint32_t length, int reserved);

/* Seal data, seal picture and card information. */
/* The seal data in chunks, then the close; the card's 32-byte answer must
 * equal `expected` (expectedLength 32), else 0xE0170032. Data above 0x10000
 * bytes: 0xE0170006. No application selection. */
QUOR_API uint32_t QUOR_CALL Quor_SealWrite(void* device, const uint8_t* data, uint32_t length,
                                           const uint8_t* expected, uint32_t expectedLength, int reserved);
/* SM2 signature (64 bytes) of `data` with the container's key; `name` is
 * optional (at most 64 characters). */
QUOR_API uint32_t QUOR_CALL Quor_SealSign(void* device, const char* container, const uint8_t* data,
                                          uint32_t length, const char* name, uint8_t* signature,
                                          uint32_t* signatureLength, int reserved);
/* The seal picture made from file `fileId`. *length is the capacity (not 0)
 * in, the picture's length out; a null buffer asks for the length. No
 * application selection. */
QUOR_API uint32_t QUOR_CALL Quor_GetSealPic(void* device, uint32_t fileId, uint8_t* buffer, uint32_t* length,
                                            int reserved);
QUOR_API uint32_t QUOR_CALL Quor_GetSealWaterMarkPic(void* device, const char* container, uint32_t fileId,
                                                     const uint8_t* data, uint32_t length, const char* name,
                                                     uint8_t* buffer, uint32_t* bufferLength, int reserved);
/* The 64-byte ability record; its 16-bit fields at 0, 2, 4, 17, 19, 21 and
 * 24 in host order. */
QUOR_API uint32_t QUOR_CALL Quor_GetAbilityInfo(void* device, uint8_t* info, int reserved);
/* From the seal application's FCI (tag 97): 0 -> (0,0), 1 -> (0,1),
 * 2 -> (1,1). */
QUOR_API uint32_t QUOR_CALL Quor_GetSealDeviceAbility(void* device, uint32_t* abilityA, uint32_t* abilityB,
                                                      int reserved);
/* The bank application's card number (track 2 up to its separator), as
 * zero-terminated text; *length counts the terminator. */
QUOR_API uint32_t QUOR_CALL Quor_GetCardNumber(void* device, char* number, uint32_t* length, int reserved);
/* type 2: the seal state (0 or 1); type 4: the bank-card kind (1 to 4). */
QUOR_API uint32_t QUOR_CALL Quor_GetState(void* device, uint32_t type, uint32_t* state, int reserved);

#ifdef __cplusplus
}
#endif

#endif /* QUORSEAL_QUORSEAL_H */
