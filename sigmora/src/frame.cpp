#include "frame.h"

#include "quorseal/quorseal.h"
#include "trilog/trilog.h"

namespace sigmora {

void LogError(const char* sourceFile, int line, const char* function, rc::Code code) {
  TriLogError(CTriString(sourceFile), line, CTriString(function), static_cast<int>(code));
}

rc::Code Logged(const char* sourceFile, int line, const char* function, rc::Code code) {
  if (code != rc::kOk) LogError(sourceFile, line, function, code);
  return code;
}

rc::Code WithDevice(const char* sourceFile, const char* function, const char* readerName, CardSteps steps,
                    void* context) {
  if (readerName == nullptr) return Logged(sourceFile, __LINE__, function, rc::kInvalidParam);
  Device device = nullptr;
  rc::Code r = Quor_OpenDevice(readerName, &device, 0);
  if (r != rc::kOk) return Logged(sourceFile, __LINE__, function, r);
  // Unlocked and closed on every way out, an exception's too; a failed unlock
  // or close is not reported.
  struct Closer {
    Device device;
    ~Closer() {
      Quor_Unlock(device, 0);
      Quor_CloseDevice(device, 0);
    }
  } closer{device};
  r = Quor_Lock(device, 0);
  if (r != rc::kOk) return Logged(sourceFile, __LINE__, function, r);
  // The steps log their own failures, with their own lines.
  return steps(device, context);
}

}  // namespace sigmora
