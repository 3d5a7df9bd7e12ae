/* libSigmora.so: the electronic-seal library, the VOK_* API over seal
 * carriers on standard PC/SC readers (through libQuorSeal.so).
 *
 * Every function is cdecl and returns a result code (0 = success) except
 * VOK_GetLastErrString. Texts are zero-terminated GBK. The library serves one
 * caller at a time; only the device-change callback runs on another thread.
 *
 * A wrong PIN gives 0xE01863C0 | tries left; a blocked one 0xE0170043. */
#ifndef SIGMORA_SIGMORA_H
#define SIGMORA_SIGMORA_H

#include <stdint.h>

/* Calling conventions of the API; empty on x86-64. */
#define VOK_CALL
#define VOK_CALLBACK

#if defined(__GNUC__)
#define VOK_API __attribute__((visibility("default")))
#else
#define VOK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KW_SEAL_PROGRESS_FN_DEFINED
#define KW_SEAL_PROGRESS_FN_DEFINED
/* Called at fixed milestones of the long operations; `userData` is the
 * caller's, unchanged. */
typedef void(VOK_CALLBACK* SealProgressFn)(int percent, void* userData);
#endif

/* A reader holding a carrier arrived (event 1) or went away (0); called on a
 * thread of the card-access library. */
typedef void(VOK_CALLBACK* DeviceChangeFn)(const char* readerName, int event, void* userData, int reserved);

/* The records keep natural alignment; their layout is fixed. */

/* VOK_GetDeviceInfo. */
typedef struct DeviceInfo {
  uint32_t kind;     /* 1 */
  char serial[20];   /* carrier serial, 16 upper-case hex characters */
  uint32_t abilityA; /* seal-device ability words */
  uint32_t abilityB;
} DeviceInfo;

/* VOK_GetPicInfo. */
typedef struct PicInfo {
  uint32_t kind; /* 2 */
  uint8_t picture[65536];
  uint32_t pictureLength;
  uint8_t reserved[12];
  uint32_t width;
  uint32_t height;
  char text[11]; /* item 18 of the seal information, at most 10 characters */
} PicInfo;

/* A carrier certificate, decoded (VOK_GetCertInfo). */
typedef struct CertInfoResult {
  uint32_t kind; /* 1 */
  uint8_t der[1500];
  uint32_t derLength;
  char version[3];
  char subjectCN[256];
  char subjectO[256]; /* first word: the seal type code */
  char issuerCN[256];
  char serialNumber[64];
  char signatureAlgorithm[10];
  char notBefore[30];
  char notAfter[30];
  uint8_t publicKey[64]; /* SM2: X then Y */
  char extText1[128];
  char extText2[13];
  char extText3[30];
  uint8_t reserved[20];
  char extText4[64];
  char extText5[20];
  uint8_t extBytes[32];
  char extText6[3];
  char extText7[54];
  char extText8[3];
  char extText9[23];
} CertInfoResult;

/* Signature information; bytes 0 to 2003 are the signed part. */
typedef struct SignResInfo {
  uint32_t kind; /* 1 */
  char signer[200];
  uint8_t digest[32];
  char text[256];
  uint8_t certificate[1500];
  char algorithm[12];
  uint8_t signature[64]; /* r then s */
  char confirmation[100];
  uint8_t serverPart[1200];
  uint8_t further[300];
} SignResInfo;

/* Online seal verification. */
typedef struct SealVerifyResult {
  int32_t kind; /* 1 */
  char product[10];
  char vendor[10];
  char sealCode[23];
  char sealName[161];
  char useUnitChinese[121];
  char useUnitEnglish[121];
  char approveUnitName[121];
  char carveUnitChinese[121];
  char sealTypeCode[3];
  char makeDate[9];
  uint8_t picture[65536];
  uint32_t pictureLength;
  uint8_t reserved[12];
  int32_t width;
  int32_t height;
  char sealStatus[2];
  char approveUnitCode[13];
  char carveUnitCode[18];
  char sealOperator[31];
  char sealOperatorIdentity[19];
  char approveDate[9];
  char personName[31];
  char personIdentity[19];
  char socialCreditCode[19];
  char unitType[3];
  char sealSpec[11];
  char department[21];
  char position[11];
  char extField[5][200];
} SealVerifyResult;

/* Personalisation request. */
typedef struct PersonalizeRequest {
  uint32_t kind; /* 1 or more */
  char sealCode[20];
  char sealName[161];
  char sealStatus[2];
  char useUnitCode[18];
  char useUnitChinese[121];
  char useUnitMinority[121];
  char useUnitEnglish[121];
  char approveUnitCode[13];
  char approveUnitName[121];
  char carveUnitCode[18];
  char carveUnitChinese[121];
  char carveUnitMinority[121];
  char carveUnitEnglish[121];
  char sealTypeCode[3];
  char sealMaterialCode[3];
  char printExplain[41];
  char sealOperator[31];
  char sealOperatorIdentity[19];
  char approval[31];
  char approveDate[9];
  char acceptDate[9];
  char makeDate[9];
  char markCompress[2];
  char personName[31];
  char personIdentity[19];
  uint8_t picture[2097152];
  uint32_t pictureLength;
  uint8_t png[65536];
  uint32_t pngLength;
  char socialCreditCode[19];
  char unitType[3];
  char sealSpec[11];
  char department[21];
  char position[11];
  char recordStatus[3];
  char extField[5][200];
} PersonalizeRequest;

/* Context and devices: straight through to libQuorSeal.so. */
VOK_API uint32_t VOK_CALL VOK_Initialize(void);
VOK_API uint32_t VOK_CALL VOK_Finalize(void);
/* The array stays owned by the library until the next call or the last
 * VOK_Finalize; never free it. */
VOK_API uint32_t VOK_CALL VOK_GetDeviceList(char*** names, unsigned* count, int kind);
/* Returns at once; `callback` runs on a watcher thread. */
VOK_API uint32_t VOK_CALL VOK_WaitForDeviceChange(DeviceChangeFn callback, void* userData, int kind);
VOK_API uint32_t VOK_CALL VOK_CancelWaitForDeviceChange(int all);
/* The text of a result code. The pointer stays valid until the next call,
 * which overwrites the text; never free it. */
VOK_API const char* VOK_CALL VOK_GetLastErrString(int code);

/* Device, certificate and picture information. */
/* The carrier's serial and seal-device ability; answered from memory for a
 * carrier seen before in this process. */
VOK_API uint32_t VOK_CALL VOK_GetDeviceInfo(const char* device, DeviceInfo* out);
/* choice 0: the signature certificate, 1: the authentication certificate. */
VOK_API uint32_t VOK_CALL VOK_GetCertInfo(const char* device, CertInfoResult* out, int choice);
VOK_API uint32_t VOK_CALL VOK_GetPicInfo(const char* device, PicInfo* out);

/* PIN. `pin` null: only the tries left are asked. */
VOK_API uint32_t VOK_CALL VOK_VerifyPIN(const char* device, const char* pin, int* triesLeft);
/* Both PINs given: change; otherwise only the tries left are asked. */
VOK_API uint32_t VOK_CALL VOK_ChangePIN(const char* device, const char* oldPin, const char* newPin,
                                        int* triesLeft);

/* PIN maintenance through the security module on `psamDevice`. */
/* A new PIN without the old one; the tries are restored. */
VOK_API uint32_t VOK_CALL VOK_ReloadPIN(const char* psamDevice, const char* cardDevice, const char* newPin);
/* Back to the issued state: the reset PIN (a setting, default "8065"), no
 * seal data or picture, cleared key and digest files. */
VOK_API uint32_t VOK_CALL VOK_ResetUserKey(const char* psamDevice, const char* cardDevice);

/* Digest, signature and signature verification. */
/* SM3 of the data; with `signer`, the digest a mode-0 VOK_Sign signs for the
 * same data, certificate and text. 32 bytes. */
VOK_API uint32_t VOK_CALL VOK_Digest(const unsigned char* data, int length, unsigned char* digest,
                                     unsigned* digestLength, const CertInfoResult* signer, const char* text);
/* mode 0 SM3 of the data, 1 the data is the 32-byte digest, 2 as 0 through
 * the private-key operation. url null: the locally signed record; a server
 * address gives 0xE0170002 in this build. */
VOK_API uint32_t VOK_CALL VOK_Sign(const char* url, const char* device, const unsigned char* data, int length,
                                   const char* text, SignResInfo* out, SealProgressFn progress,
                                   void* userData, int mode);
/* *verified is 1 when the result is 0, else 0. The signer certificate must
 * come from a configured issuer and be valid now (0xE0170054 otherwise). A
 * record that asks for the online confirmation gives 0xE0170002 in this
 * build. */
VOK_API uint32_t VOK_CALL VOK_VerifySignature(const SignResInfo* record, int* verified);

/* Encryption with the carrier's fixed key; with a 16-byte `key`, SM4 on the
 * host under that key as the carrier encrypts it. 0x80 padding. */
VOK_API uint32_t VOK_CALL VOK_EncryptData(const char* device, const unsigned char* key, int keyLength,
                                          const unsigned char* in, int inLength, unsigned char* out,
                                          unsigned* outLength);
VOK_API uint32_t VOK_CALL VOK_DecryptData(const char* device, const unsigned char* key, int keyLength,
                                          const unsigned char* in, int inLength, unsigned char* out,
                                          unsigned* outLength);
/* kind 0 sign, 1 decrypt; keyChoice 0 the authentication pair, 1 the
 * signature pair (the reverse of VOK_GetCertInfo's choice). */
VOK_API uint32_t VOK_CALL VOK_PrivateKeyCalc(const char* device, int kind, const unsigned char* in,
                                             int inLength, unsigned char* out, unsigned* outLength,
                                             int keyChoice);
/* kind 0 signature check: the 32-byte digest in `out` (*outLength 32), the
 * 64-byte signature in `in`; 0 means valid. kind 1 encrypt. keyChoice as
 * above. */
VOK_API uint32_t VOK_CALL VOK_PublickKeyCalc(const char* device, int kind, const unsigned char* in,
                                             int inLength, unsigned char* out, unsigned* outLength,
                                             int keyChoice);

/* Extension files: choice 1 or 2, offset + length at most 15,350. */
VOK_API uint32_t VOK_CALL VOK_ReadExtFile(const char* device, int choice, unsigned offset,
                                          unsigned char* buffer, unsigned length);
VOK_API uint32_t VOK_CALL VOK_WriteExtFile(const char* device, int choice, unsigned offset,
                                           const unsigned char* data, unsigned length);

#ifdef __cplusplus
}
#endif

#endif /* SIGMORA_SIGMORA_H */
