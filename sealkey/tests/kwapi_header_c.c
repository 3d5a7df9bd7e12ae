/* The exported header must stay usable from C. */
#include <stddef.h>

#include "kwapi/kwapi.h"

/* The exports' types as a C caller spells them (unevaluated: no link). */
typedef uint32_t(KWAPI_CALL* VerifyFn)(const char*, const void*, SealInfo*, SealProgressFn, void*, int);
typedef uint32_t(KWAPI_CALL* LocalCheckFn)(const int*, SealInfo*, SealProgressFn, void*);
enum { kTypesAgree = sizeof((VerifyFn)0 == &KW_SealVerify) + sizeof((LocalCheckFn)0 == &KW_SealLocalCheck) };

int KwSealInfoSizeFromC(void) { return (int)sizeof(SealInfo) + 0 * kTypesAgree; }
int KwPictureCountOffsetFromC(void) { return (int)offsetof(SealInfo, pictureCount); }
