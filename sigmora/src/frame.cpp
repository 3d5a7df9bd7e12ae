/*
 * Wraps the logging library and gives card work its open, lock, run and close frame. WithDevice
 * opens the reader, hands the handle to the caller's steps and cleans up through a local
 * destructor, so the steps must not close the handle or keep it. Failures of the frame are logged
 * here through Logged, while the steps log their own, which keeps one record per failure. Texts
 * enter as UTF-8 and are turned into GBK just before they are written.
 */
#include "frame.h"

#include <cstdio>

#include "compat/text.h"
#include "quorseal/quorseal.h"
#include "trilog/trilog.h"

namespace sigmora {

void LogError(const char* sourceFile, int line, const char* function, rc::Code code) {
  TriLogError(CTriString(sourceFile), line, CTriString(function), static_cast<int>(code));
}

void LogLine(const std::string& utf8) { TriLogAddLine(CTriString(compat::Utf8ToGbk(utf8))); }

void LogDuration(const char* utf8Format, std::chrono::steady_clock::time_point start) {
  // The steady clock does not jump when the system time is changed, so the duration cannot come
  // out negative.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  char line[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format must hold exactly one %d, because one int is passed. A line of more than 255 bytes
  // is cut, not overrun.
  std::snprintf(line, sizeof line, utf8Format, static_cast<int>(ms));
#pragma GCC diagnostic pop
  LogLine(line);
}

LogBlock::LogBlock() { TriLogAddHead(); }
LogBlock::~LogBlock() { TriLogFlush(); }

rc::Code Logged(const char* sourceFile, int line, const char* function, rc::Code code) {
  if (code != rc::kOk) LogError(sourceFile, line, function, code);
  return code;
}

rc::Code WithDevice(const char* sourceFile, const char* function, const char* readerName, CardSteps steps,
                    void* context, Transaction transaction, const FrameMilestones& milestones) {
  // Refused before anything is opened, so there is nothing to undo yet.
  if (readerName == nullptr) return Logged(sourceFile, __LINE__, function, rc::kInvalidParam);
  Device device = nullptr;
  rc::Code r = Quor_OpenDevice(readerName, &device, 0);
  if (r != rc::kOk) return Logged(sourceFile, __LINE__, function, r);
  // Unlocked and closed on every way out, an exception's too; a failed unlock
  // or close is not reported.
  struct Closer {
    Device device;
    // Unlock runs even when no lock was taken or the lock failed. It has to come before the close,
    // which ends the handle.
    ~Closer() {
      Quor_Unlock(device, 0);
      Quor_CloseDevice(device, 0);
    }
  } closer{device};
  if (milestones.progress != nullptr) milestones.progress->Report(milestones.opened);
  if (transaction == Transaction::kLock) {
    r = Quor_Lock(device, 0);
    if (r != rc::kOk) return Logged(sourceFile, __LINE__, function, r);
    if (milestones.progress != nullptr) milestones.progress->Report(milestones.locked);
  }
  // The steps log their own failures, with their own lines.
  return steps(device, context);
}

}  // namespace sigmora
