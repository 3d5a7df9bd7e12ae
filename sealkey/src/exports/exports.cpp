// The KW_* exports: each reorders its arguments and runs its flow under the
// guard, so no exception leaves the library.
#include <string>

#include "core/export_guard.h"
#include "errtext/error_text.h"
#include "kwapi/kwapi.h"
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

uint32_t SEAL_CDECL KW_SealVerify(const char* url, const void* /*reserved*/, SealInfo* out, SealProgressFn cb,
                                  void* userData, int flag) {
  return guard::Run([&] { return kw::SealAuthenticate(url, out, cb, userData, flag); });
}

uint32_t SEAL_CDECL KW_SealLocalCheck(const int* withPicture, SealInfo* out, SealProgressFn cb,
                                      void* userData) {
  return guard::Run([&] { return kw::SealLocalCheck(withPicture, out, cb, userData); });
}

const char* SEAL_CDECL KW_GetErrorString(int code) {
  // One caller at a time: the text stays until the next call.
  static std::string text;
  return guard::RunOr<const char*>("", [&] {
    text = GetErrorText(static_cast<uint32_t>(code));
    return text.c_str();
  });
}

}  // extern "C"
