// What every export shares: failure logging under the export's name and the
// device access frame (open, lock, steps, unlock, close).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/result_codes.h"

namespace sigmora {

// Codes of this library beyond the shared ones.
inline constexpr rc::Code kPinLength = 0xE017001D;     // PIN of 4 to 16 characters
inline constexpr rc::Code kQuorPinWrong = 0xE0170044;  // QuorSeal: wrong PIN, tries written
inline constexpr rc::Code kCardPinWrong = 0xE01863C0;  // | tries left
inline constexpr rc::Code kBadChoice = 0xE017007B;     // choice or mode out of range

// One TriLogError record: this library's source file, the line, the function
// name (the export's, or the shared routine's) and the code.
void LogError(const char* sourceFile, int line, const char* function, rc::Code code);

// One TriLogAddLine record of a UTF-8 text, logged as GBK.
void LogLine(const std::string& utf8);

// "...%dms" lines: the milliseconds since `start` put into `utf8Format`.
void LogDuration(const char* utf8Format, std::chrono::steady_clock::time_point start);

// A block of log records: TriLogAddHead now, TriLogFlush on every way out.
class LogBlock {
 public:
  LogBlock();
  ~LogBlock();
  LogBlock(const LogBlock&) = delete;
  LogBlock& operator=(const LogBlock&) = delete;
};

// Logs `code` when it is a failure and returns it.
rc::Code Logged(const char* sourceFile, int line, const char* function, rc::Code code);

// A device handle of libQuorSeal.so, null when none.
using Device = void*;

// The card steps of one export, run on an open and locked device.
using CardSteps = rc::Code (*)(Device device, void* context);

// Whether the frame takes a card transaction around the steps.
enum class Transaction { kLock, kNone };

// The caller's progress callback (null: none) with its user data.
struct Progress {
  void (*fn)(int percent, void* userData) = nullptr;
  void* userData = nullptr;
  void Report(int percent) const {
    if (fn != nullptr) fn(percent, userData);
  }
};

// Milestones a long export reports from inside the frame.
struct FrameMilestones {
  const Progress* progress = nullptr;
  int opened = 0;
  int locked = 0;
};

// Opens `readerName` and (kLock) takes a card transaction, runs `steps`,
// then always unlocks and closes whatever was opened. The first failure is
// logged under `function` and returned.
rc::Code WithDevice(const char* sourceFile, const char* function, const char* readerName, CardSteps steps,
                    void* context, Transaction transaction, const FrameMilestones& milestones);

template <class F>
rc::Code WithDevice(const char* sourceFile, const char* function, const char* readerName, F&& steps,
                    Transaction transaction = Transaction::kLock, const FrameMilestones& milestones = {}) {
  return WithDevice(
      sourceFile, function, readerName,
      [](Device d, void* c) -> rc::Code { return (*static_cast<F*>(c))(d); }, &steps, transaction,
      milestones);
}

}  // namespace sigmora

#define SIG_LOGGED(function, code) ::sigmora::Logged(__FILE_NAME__, __LINE__, function, code)
#define SIG_LOG_ERROR(function, code) ::sigmora::LogError(__FILE_NAME__, __LINE__, function, code)
#define SIG_WITH_DEVICE(function, reader, steps) ::sigmora::WithDevice(__FILE_NAME__, function, reader, steps)
#define SIG_WITH_OPEN_DEVICE(function, reader, steps) \
  ::sigmora::WithDevice(__FILE_NAME__, function, reader, steps, ::sigmora::Transaction::kNone)
