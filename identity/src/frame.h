// The plug-in's frame: result codes and their rewrites, the worker registry,
// the card session every card worker runs in, and the reader-busy test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quorzun_table.h"

namespace zundll {

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidParam = 0xE0170005;
inline constexpr uint32_t kNotInitialized = 0xE0170015;
inline constexpr uint32_t kPinLength = 0xE017001D;
inline constexpr uint32_t kDialogCancelled = 0xE0170020;
inline constexpr uint32_t kReaderBusy = 0xE0170031;
inline constexpr uint32_t kCardRemoved = 0xE0170034;
inline constexpr uint32_t kNoApplication = 0xE0170010;
inline constexpr uint32_t kThread = 0xE0170042;
inline constexpr uint32_t kPinBlocked = 0xE0170043;
inline constexpr uint32_t kWrongPin = 0xE0170044;
inline constexpr uint32_t kUserCancelled = 0xE0120020;
inline constexpr uint32_t kSecurityStatus = 0xE0186982;
inline constexpr uint32_t kStatusWordBase = 0xE0180000;

// Which worker's rewrite applies.
enum class Rewrite { kNone, kPin, kHash, kSign };

// The code a worker hands the host: removal codes (995, 1112, pcsc-lite's
// "no smart card" standing in for 1112, "card removed") for hash and sign,
// the dialog's cancel for PIN, PIN change and sign.
uint32_t RewriteResult(Rewrite kind, uint32_t code);

// Starts `work` on a worker thread of the registry; false when no thread
// could be started (`work` is then destroyed unrun).
bool StartWorker(std::function<void()> work);

// Running worker threads of the registry (tests).
size_t WorkerCount();

// Device-watch contexts stay in the registry until the unload frees them,
// after the workers; one whose watch could not start is dropped at once.
void KeepWatchContext(std::shared_ptr<void> context);
void DropWatchContext(const void* context);
size_t WatchContextCount();  // tests

// True once the process has begun to exit.
bool ProcessExiting();
// Called when the library unloads: cancels every QuorZun watcher and waits
// for every worker, unless the process is exiting.
void UnloadRegistry();
// Lets the unload tell process exit from dlclose; once, after the unload
// handler is registered.
void WatchProcessExit();

// 0, or kReaderBusy while another thread or process holds the reader's
// named lock. Never creates the lock.
uint32_t IsReaderBusy(const std::wstring& readerName);

// An opened and locked reader; unlocked and closed by the destructor, even
// after a failure. `result` is the open's or the lock's code.
class CardSession {
 public:
  explicit CardSession(const std::string& readerName);
  ~CardSession();
  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;

  uint32_t result() const { return result_; }
  void* device() const { return device_; }

 private:
  void* device_ = nullptr;
  uint32_t result_ = kOk;
};

}  // namespace zundll
