/* The seal-chip reader interface: 36 functions exported under the same names
 * by the dispatcher (libPellDll) and by each reader driver, plus
 * GetDevIsuueInfo (drivers) and PL_Finalize (dispatcher). Plain C so any
 * application can call it. */
#ifndef PELL_PELL_API_H
#define PELL_PELL_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PELL_API __attribute__((visibility("default")))
#else
#define PELL_API
#endif

/* The interface's calling convention (stdcall on 32-bit Windows): empty on
 * x86-64 Linux. */
#ifndef PELL_CALL
#define PELL_CALL
#endif

/* Every caller sizes its reader list for this many 8-byte ids: the listing
 * call has no capacity argument. */
#define PELL_MAX_READERS 250
#define PELL_SAMID_LEN 8
#define PELL_READER_LIST_BYTES (PELL_MAX_READERS * PELL_SAMID_LEN)

/* File and key operation modes. 2 and 3 are driver dialects. */
#define PELL_MODE_PLAIN 0
#define PELL_MODE_MAC 1
#define PELL_MODE_SECURE_NO_MAC 2
#define PELL_MODE_PLAIN_WITH_MAC 3

/* PsamCipherRequest.mOpType */
#define PELL_PSAM_ENCRYPT 0
#define PELL_PSAM_DECRYPT 4
#define PELL_PSAM_MAC 6
/* CardCipherRequest.mOpType */
#define PELL_CARD_ENCRYPT 0
#define PELL_CARD_DECRYPT 4
#define PELL_CARD_ENCRYPT_IV 8
#define PELL_CARD_DECRYPT_IV 0x0A

/* PsamKeyInstallRecord.keyType of an 8-byte key; other types carry 16 bytes. */
#define PELL_KEYTYPE_8BYTE 0x1F

/* Driver result codes; other 0xE033xxxx codes come from status words. */
#define PELL_OK 0u
#define PELL_E_NO_READER 0xE0330001u      /* no reader open, or an unknown id or handle */
#define PELL_E_NO_PSAM 0xE0330002u        /* PSAM missing in listing; unknown id in ConnectDev */
#define PELL_E_NO_CARD 0xE0330003u        /* no seal chip answered the activation */
#define PELL_E_BAD_MODE 0xE0330004u       /* unsupported mode or mOpType */
#define PELL_E_EXCHANGE 0xE0330005u       /* the reader failed the exchange or the reset */
#define PELL_E_NO_SESSION_KEY 0xE0330071u /* PsamGetSKIndex: no session key for that key */
#define PELL_E_BAD_ANSWER 0xE0330080u     /* status word without a code of its own; short answer */
#define PELL_E_NO_MACFN 0xE03300A0u       /* a MAC mode without mMacMethod */
/* GetDevIsuueInfo: the driver reaches no reader. */
#define PELL_DEVINFO_NONE 0xFFFFFFFFu

/* Computes the 4-byte MAC of `cmd` (header and data; Lc already counts the
 * MAC) from the target's 16-byte challenge. Nonzero ends the operation with
 * that result. */
typedef int32_t(PELL_CALL* MacFn)(const uint8_t* challenge16, const uint8_t* cmd, int32_t cmdLen,
                                  uint8_t* mac4);
/* Called after each chunk of CardFileReadEx and CardFileWriteEx. */
typedef void(PELL_CALL* ProgressFn)(uint32_t bytesDone, int32_t percent);

/* Request records: default alignment, fields in this order. The driver
 * advances `in` and `out` of the cipher requests in place. */
typedef struct PsamCipherRequest {
  uint8_t initDone; /* 0: send the cipher init first */
  uint8_t p1;
  uint8_t p2;
  uint16_t divLen;
  const uint8_t* div;
  uint8_t mOpType; /* PELL_PSAM_* */
  const uint8_t* iv16;
  uint16_t len;
  const uint8_t* in;
  uint8_t* out;
} PsamCipherRequest;

typedef struct CardCipherRequest {
  uint8_t keyId;
  uint8_t variant;
  uint8_t mOpType; /* PELL_CARD_* */
  const uint8_t* iv16;
  uint16_t len;
  const uint8_t* in;
  uint8_t* out;
} CardCipherRequest;

typedef struct PsamKeyInstallRecord {
  uint8_t keyIndex;
  uint8_t keyType;
  uint8_t keyId;
  uint8_t attr[6];
  uint8_t key[16];
  const uint8_t* prepared;
  uint8_t preparedLen;
  MacFn mMacMethod;
} PsamKeyInstallRecord;

typedef struct PsamKeyModifyRecord {
  uint8_t keyIndex;
  uint8_t keyType;
  uint8_t keyId;
  uint8_t attr;
  uint8_t key[16];
  const uint8_t* prepared;
  uint8_t preparedLen;
  MacFn mMacMethod;
} PsamKeyModifyRecord;

typedef struct CardKeyInstallRecord {
  uint8_t block[24];
  const uint8_t* prepared;
  uint8_t preparedLen;
  MacFn mMacMethod;
} CardKeyInstallRecord;

typedef struct CardKeyModifyRecord {
  uint8_t keyIndex;
  uint8_t data[18];
  const uint8_t* prepared;
  uint8_t preparedLen;
  MacFn mMacMethod;
} CardKeyModifyRecord;

/* Every function returns a result code, 0 for success. A samID is 8 bytes;
 * a card handle names the chip that ConnectDev activated (0 names none). */

/* Readers */
PELL_API uint32_t PELL_CALL GetReaderList(uint8_t* samIDList, int32_t* piCount);
PELL_API uint32_t PELL_CALL GetSamIDBySNum(const char* devPath, uint8_t* samID);
PELL_API uint32_t PELL_CALL ConnectDev(const uint8_t* samID, uint32_t* cardHandle);
PELL_API uint32_t PELL_CALL DisconnectDev(const uint8_t* samID);

/* Security module */
PELL_API uint32_t PELL_CALL PsamGetSerial(const uint8_t* samID, uint8_t* serial32);
PELL_API uint32_t PELL_CALL PsamReadSerialFile(const uint8_t* samID, uint8_t* serial8);
PELL_API uint32_t PELL_CALL PsamReset(const uint8_t* samID);
PELL_API uint32_t PELL_CALL PsamInternalAuth(const uint8_t* samID, uint8_t keyIndex,
                                             const uint8_t* authdata16, uint8_t* authResult16);
PELL_API uint32_t PELL_CALL PsamExternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata,
                                             uint8_t authdatalen);
PELL_API uint32_t PELL_CALL PsamFileRead(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset,
                                         uint8_t len, MacFn mMacMethod, uint8_t* pucContent,
                                         uint16_t* pusOutLen);
PELL_API uint32_t PELL_CALL PsamFileWrite(const uint8_t* samID, int32_t mode, uint16_t fileId,
                                          uint16_t offset, uint16_t len, MacFn mMacMethod,
                                          const uint8_t* data);
PELL_API uint32_t PELL_CALL PsamKeyInstall(const uint8_t* samID, int32_t mode,
                                           const PsamKeyInstallRecord* pstParam);
PELL_API uint32_t PELL_CALL PsamKeyModify(const uint8_t* samID, int32_t mode,
                                          const PsamKeyModifyRecord* pstParam);
PELL_API uint32_t PELL_CALL PsamCipher(const uint8_t* samID, PsamCipherRequest* pstParam);
PELL_API uint32_t PELL_CALL PsamGenerateToken1(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId,
                                               uint8_t* token1);
PELL_API uint32_t PELL_CALL PsamGenerateSK(const uint8_t* samID, const uint8_t* token2, uint8_t keyUsage,
                                           uint8_t keyId, uint32_t* SKIndex);
PELL_API uint32_t PELL_CALL PsamGetSKIndex(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId,
                                           uint32_t* SKIndex);
PELL_API uint32_t PELL_CALL PsamGetRandom(const uint8_t* samID, uint8_t length, uint8_t* random);
PELL_API uint32_t PELL_CALL PsamCreateFile(const uint8_t* samID, uint8_t p2, uint8_t length,
                                           const uint8_t* pFileData);
PELL_API uint32_t PELL_CALL PsamSerialWritable(const uint8_t* samID);
PELL_API uint32_t PELL_CALL PsamEndPerso(const uint8_t* samID);

/* Seal chip */
PELL_API uint32_t PELL_CALL CardReset(uint32_t cardHandle);
PELL_API uint32_t PELL_CALL CardGetSerial(uint32_t cardHandle, uint8_t* serial8);
PELL_API uint32_t PELL_CALL CardReadSerialFile(uint32_t cardHandle, uint8_t* serial8);
PELL_API uint32_t PELL_CALL CardReadAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage,
                                         uint8_t keyId);
PELL_API uint32_t PELL_CALL CardWriteAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage,
                                          uint8_t keyId);
PELL_API uint32_t PELL_CALL CardFileRead(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                         uint16_t len, MacFn mMacMethod, uint8_t* pucContent,
                                         uint16_t* pusOutLen);
PELL_API uint32_t PELL_CALL CardFileReadEx(uint32_t cardHandle, int32_t mode, uint16_t fileId,
                                           uint16_t offset, uint16_t len, MacFn mMacMethod,
                                           uint8_t* pucContent, uint16_t* pusOutLen, ProgressFn progress);
PELL_API uint32_t PELL_CALL CardFileWrite(uint32_t cardHandle, int32_t mode, uint16_t fileId, uint16_t offset,
                                          uint16_t len, MacFn mMacMethod, const uint8_t* data);
PELL_API uint32_t PELL_CALL CardFileWriteEx(uint32_t cardHandle, int32_t mode, uint16_t fileId,
                                            uint16_t offset, uint16_t len, MacFn mMacMethod,
                                            const uint8_t* data, ProgressFn progress);
PELL_API uint32_t PELL_CALL CardKeyModify(uint32_t cardHandle, int32_t mode,
                                          const CardKeyModifyRecord* record);
PELL_API uint32_t PELL_CALL CardKeyInstall(uint32_t cardHandle, int32_t mode,
                                           const CardKeyInstallRecord* record);
PELL_API uint32_t PELL_CALL CardGetRandom(uint32_t cardHandle, uint8_t length, uint8_t* random);
PELL_API uint32_t PELL_CALL CardPrivate(uint32_t cardHandle, int32_t cmdType);
PELL_API uint32_t PELL_CALL CardCipher(uint32_t cardHandle, CardCipherRequest* request);

PELL_API uint32_t PELL_CALL LogSwitch(int32_t on);

/* Drivers only: the driver's identification text when it reaches a reader,
 * else an empty text, length 0 and PELL_DEVINFO_NONE. */
PELL_API uint32_t PELL_CALL GetDevIsuueInfo(uint8_t* text, int32_t* textLen, int32_t reserved);
/* Dispatcher only: releases the chosen driver. */
PELL_API uint32_t PELL_CALL PL_Finalize(int32_t reserved);

/* The functions a driver exports, in table order: X(name). */
#define PELL_DRIVER_FUNCTIONS(X) \
  X(GetReaderList)               \
  X(GetSamIDBySNum)              \
  X(ConnectDev)                  \
  X(DisconnectDev)               \
  X(PsamGetSerial)               \
  X(PsamReadSerialFile)          \
  X(PsamReset)                   \
  X(PsamInternalAuth)            \
  X(PsamExternalAuth)            \
  X(PsamFileRead)                \
  X(PsamFileWrite)               \
  X(PsamKeyInstall)              \
  X(PsamKeyModify)               \
  X(PsamCipher)                  \
  X(PsamGenerateToken1)          \
  X(PsamGenerateSK)              \
  X(PsamGetSKIndex)              \
  X(PsamGetRandom)               \
  X(PsamCreateFile)              \
  X(PsamSerialWritable)          \
  X(PsamEndPerso)                \
  X(CardReset)                   \
  X(CardGetSerial)               \
  X(CardReadSerialFile)          \
  X(CardReadAuth)                \
  X(CardWriteAuth)               \
  X(CardFileRead)                \
  X(CardFileReadEx)              \
  X(CardFileWrite)               \
  X(CardFileWriteEx)             \
  X(CardKeyModify)               \
  X(CardKeyInstall)              \
  X(CardGetRandom)               \
  X(CardPrivate)                 \
  X(CardCipher)                  \
  X(LogSwitch)                   \
  X(GetDevIsuueInfo)

/* One pointer per driver export, named as the export; the dispatcher fills
 * it by name from a loaded driver. */
#ifdef __cplusplus
#define PELL_FN_TYPE(name) decltype(&::name)
#else
#define PELL_FN_TYPE(name) __typeof__(&name)
#endif
#define PELL_TABLE_FIELD(name) PELL_FN_TYPE(name) name;
typedef struct PellDriverTable {
  PELL_DRIVER_FUNCTIONS(PELL_TABLE_FIELD)
} PellDriverTable;
#undef PELL_TABLE_FIELD

#define PELL_COUNT_ONE(name) +1
enum { PELL_DRIVER_FUNCTION_COUNT = 0 PELL_DRIVER_FUNCTIONS(PELL_COUNT_ONE) };
#undef PELL_COUNT_ONE

/* Layout pins for x86-64: a change of field order or type breaks callers. */
#if defined(__x86_64__) && defined(__LP64__)
#ifdef __cplusplus
#define PELL_STATIC_ASSERT(e, m) static_assert(e, m)
#else
#define PELL_STATIC_ASSERT(e, m) _Static_assert(e, m)
#endif
PELL_STATIC_ASSERT(offsetof(PsamCipherRequest, divLen) == 4 && offsetof(PsamCipherRequest, div) == 8 &&
                       offsetof(PsamCipherRequest, mOpType) == 16 &&
                       offsetof(PsamCipherRequest, iv16) == 24 && offsetof(PsamCipherRequest, len) == 32 &&
                       offsetof(PsamCipherRequest, in) == 40 && offsetof(PsamCipherRequest, out) == 48 &&
                       sizeof(PsamCipherRequest) == 56,
                   "PsamCipherRequest layout");
PELL_STATIC_ASSERT(offsetof(CardCipherRequest, iv16) == 8 && offsetof(CardCipherRequest, len) == 16 &&
                       offsetof(CardCipherRequest, in) == 24 && offsetof(CardCipherRequest, out) == 32 &&
                       sizeof(CardCipherRequest) == 40,
                   "CardCipherRequest layout");
PELL_STATIC_ASSERT(offsetof(PsamKeyInstallRecord, attr) == 3 && offsetof(PsamKeyInstallRecord, key) == 9 &&
                       offsetof(PsamKeyInstallRecord, prepared) == 32 &&
                       offsetof(PsamKeyInstallRecord, preparedLen) == 40 &&
                       offsetof(PsamKeyInstallRecord, mMacMethod) == 48 && sizeof(PsamKeyInstallRecord) == 56,
                   "PsamKeyInstallRecord layout");
PELL_STATIC_ASSERT(offsetof(PsamKeyModifyRecord, attr) == 3 && offsetof(PsamKeyModifyRecord, key) == 4 &&
                       offsetof(PsamKeyModifyRecord, prepared) == 24 &&
                       offsetof(PsamKeyModifyRecord, preparedLen) == 32 &&
                       offsetof(PsamKeyModifyRecord, mMacMethod) == 40 && sizeof(PsamKeyModifyRecord) == 48,
                   "PsamKeyModifyRecord layout");
PELL_STATIC_ASSERT(offsetof(CardKeyInstallRecord, prepared) == 24 &&
                       offsetof(CardKeyInstallRecord, preparedLen) == 32 &&
                       offsetof(CardKeyInstallRecord, mMacMethod) == 40 && sizeof(CardKeyInstallRecord) == 48,
                   "CardKeyInstallRecord layout");
PELL_STATIC_ASSERT(offsetof(CardKeyModifyRecord, data) == 1 &&
                       offsetof(CardKeyModifyRecord, prepared) == 24 &&
                       offsetof(CardKeyModifyRecord, preparedLen) == 32 &&
                       offsetof(CardKeyModifyRecord, mMacMethod) == 40 && sizeof(CardKeyModifyRecord) == 48,
                   "CardKeyModifyRecord layout");
PELL_STATIC_ASSERT(sizeof(PellDriverTable) == PELL_DRIVER_FUNCTION_COUNT * sizeof(void*), "one pointer each");
#undef PELL_STATIC_ASSERT
#endif

#ifdef __cplusplus
}
#endif

#endif
