/* The public header compiles as C on its own. */
#include <stddef.h>

#include "sigmora/sigmora.h"

#ifdef WINAPI
#error the header must not define WINAPI in its callers
#endif
#ifdef CALLBACK
#error the header must not define CALLBACK in its callers
#endif

/* The exports' types as a C caller spells them (unevaluated: no link). */
typedef uint32_t (*VerifyPinFn)(const char*, const char*, int*);
typedef uint32_t (*WaitFn)(DeviceChangeFn, void*, int);
enum {
  kTypesAgree = sizeof((VerifyPinFn)0 == &VOK_VerifyPIN) + sizeof((WaitFn)0 == &VOK_WaitForDeviceChange)
};

int SigmoraRecordSizesFromC(size_t* sizes);
int SigmoraRecordSizesFromC(size_t* sizes) {
  SealProgressFn progress = 0;
  (void)progress;
  sizes[0] = sizeof(DeviceInfo);
  sizes[1] = sizeof(PicInfo);
  sizes[2] = sizeof(CertInfoResult);
  sizes[3] = sizeof(SignResInfo);
  sizes[4] = sizeof(SealVerifyResult);
  sizes[5] = sizeof(PersonalizeRequest);
  sizes[6] = offsetof(SignResInfo, signature);
  sizes[7] = offsetof(PicInfo, text);
  return 8 + 0 * kTypesAgree;
}
