// The KW_* exports: each reorders its arguments and runs its flow under the
// guard, so no exception leaves the library.
#include "core/export_guard.h"
#include "errtext/error_text.h"
#include "kwapi/kwapi.h"
#include "kwcore/error_string.h"
#include "kwflows/card_ops.h"
#include "kwflows/personalize.h"
#include "kwflows/verify.h"
#include "pell/pell_api.h"

namespace {

// Loading the library selects the reader driver, as the dedicated readers
// are then known before the first call. Its result is of no concern here:
// without a reader every flow finds out for itself.
__attribute__((constructor)) void AttachToProcess() {
  guard::RunVoid([] { LogSwitch(0); });
}

}  // namespace

extern "C" {

uint32_t SEAL_CDECL KW_SealPersonalize(const char* url, PersonalizeInfo* info, SealProgressFn cb,
                                       void* userData, int flag) {
  return guard::Run([&] { return kw::SealPersonalize(url, info, cb, userData, flag); });
}

uint32_t SEAL_CDECL KW_SealVerify(const char* url, const void* /*reserved*/, SealInfo* out, SealProgressFn cb,
                                  void* userData, int flag) {
  return guard::Run([&] { return kw::SealAuthenticate(url, out, cb, userData, flag); });
}

uint32_t SEAL_CDECL KW_SealLocalCheck(const int* withPicture, SealInfo* out, SealProgressFn cb,
                                      void* userData) {
  return guard::Run([&] { return kw::SealLocalCheck(withPicture, out, cb, userData); });
}

uint32_t SEAL_CDECL KW_GetSealSerialUID(uint8_t* uid8, char* sealCode20) {
  return guard::Run([&] { return kw::SealGetSealSerialIDProc(uid8, sealCode20); });
}

uint32_t SEAL_CDECL KW_SealRevoke(const char* url, const char* sealCode, const char* sealName,
                                  const char* cause, const void* /*reserved*/, int flag) {
  return guard::Run([&] { return kw::SealRevoke(url, sealCode, sealName, cause, flag); });
}

uint32_t SEAL_CDECL KW_ClearCard(void) {
  return guard::Run([] { return kw::ClearCard(); });
}

uint32_t SEAL_CDECL KW_ReadCardInfo(void) {
  return guard::Run([] { return kw::ReadCardInfo(); });
}

const char* SEAL_CDECL KW_GetErrorString(int code) {
  // One caller at a time: the text stays until the next call, which writes
  // the next one into the same buffer.
  static char text[kwcore::kErrorTextBytes];
  text[0] = '\0';
  guard::RunVoid([&] { kwcore::CopyGbkText(GetErrorText(static_cast<uint32_t>(code)), text); });
  return text;
}

}  // extern "C"
