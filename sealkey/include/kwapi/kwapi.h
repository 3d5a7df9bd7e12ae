/* libKwApi: the seal-key API over dedicated seal readers.
 *
 * Every function is cdecl and returns a result code (0 = success); texts are
 * zero-terminated GBK. The library serves one caller at a time: progress
 * callbacks run on the caller's thread, inside the call. */
#ifndef KWAPI_KWAPI_H
#define KWAPI_KWAPI_H

#include <stdint.h>

#include "kwapi/seal_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KW_API __attribute__((visibility("default")))
#else
#define KW_API
#endif

/* The calling conventions of the exports (cdecl) and of the progress
 * callback (stdcall on 32-bit Windows): empty on x86-64 Linux. */
#ifndef KWAPI_CALL
#define KWAPI_CALL
#endif
#ifndef KWAPI_CALLBACK
#define KWAPI_CALLBACK
#endif

#ifndef KW_SEAL_PROGRESS_FN_DEFINED
#define KW_SEAL_PROGRESS_FN_DEFINED
/* Called at fixed milestones of the long operations; `userData` is the
 * caller's, unchanged. */
typedef void(KWAPI_CALLBACK* SealProgressFn)(int percent, void* userData);
#endif

/* `flag` of KW_SealVerify: classify the dedicated readers by their security
 * modules, or take the single listed reader as it is. */
#define KW_VERIFY_CLASSIFY 0
#define KW_VERIFY_SINGLE_READER 1

/* Issues a seal onto the carrier on the personalisation reader. */
KW_API uint32_t KWAPI_CALL KW_SealPersonalize(const char* url, PersonalizeInfo* info, SealProgressFn cb,
                                              void* userData, int flag);
/* Verifies the carrier's seal with the verification server; fills `out`.
 * `reserved` is never read. */
KW_API uint32_t KWAPI_CALL KW_SealVerify(const char* url, const void* reserved, SealInfo* out,
                                         SealProgressFn cb, void* userData, int flag);
/* The carrier's 8-byte chip serial and (dedicated reader) its 20-byte seal
 * code text. */
KW_API uint32_t KWAPI_CALL KW_GetSealSerialUID(uint8_t* uid8, char* sealCode20);
/* The text of a result code. The pointer stays valid until the next call,
 * which overwrites the text; never free it. */
KW_API const char* KWAPI_CALL KW_GetErrorString(int code);
/* `reserved` is never read. */
KW_API uint32_t KWAPI_CALL KW_SealRevoke(const char* url, const char* sealCode, const char* sealName,
                                         const char* cause, const void* reserved, int flag);
/* Reads and decrypts the carrier's seal without a server; *withPicture != 0
 * also reads the picture. */
KW_API uint32_t KWAPI_CALL KW_SealLocalCheck(const int* withPicture, SealInfo* out, SealProgressFn cb,
                                             void* userData);
/* Erases the carrier's seal data. */
KW_API uint32_t KWAPI_CALL KW_ClearCard(void);
/* 0 when the carrier holds seal data. */
KW_API uint32_t KWAPI_CALL KW_ReadCardInfo(void);

#ifdef __cplusplus
}
#endif

#endif /* KWAPI_KWAPI_H */
