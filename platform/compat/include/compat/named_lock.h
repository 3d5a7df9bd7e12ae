// Named locks shared by every thread and process of the user: the stand-in
// for named mutexes. A name has its own lock file under
// <client folder>locks/ (the name escaped, so it never changes the path);
// the lock is an flock() on a descriptor opened for that one acquisition,
// so it excludes other threads of the process as well as other processes,
// and a holder that dies releases it. Not recursive: a thread that holds a
// name and asks for it again waits for itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace compat {

enum class LockResult {
  kAcquired,
  kTimedOut,
  kFailed,  // empty name, no client folder, or the lock file cannot be opened
};

class NamedLock;

// Takes the lock into *lock (any lock it held is released first), waiting
// at most `wait` (zero: only tries), or without limit when `wait` is nullopt.
LockResult AcquireNamedLock(std::string_view name, std::optional<std::chrono::milliseconds> wait,
                            NamedLock* lock);

// A held lock; released by Release() or the destructor.
class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock();
  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  friend LockResult AcquireNamedLock(std::string_view, std::optional<std::chrono::milliseconds>, NamedLock*);
  int fd_ = -1;
};

enum class NamedLockState { kFree, kHeld, kUnknown };

// Whether someone holds the name now, without waiting and without making a
// lock file: a name that was never locked is free.
NamedLockState ProbeNamedLock(std::string_view name);

// The lock file of a name; empty when there is none (empty name, no client
// folder). A name too long for a file name is named by its start and a
// hash of the whole name.
std::string NamedLockFile(std::string_view name);

}  // namespace compat
