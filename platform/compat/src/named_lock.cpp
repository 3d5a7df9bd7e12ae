/*
 * Maps a lock name to a file under the client folder and holds an flock on it. FileName builds the
 * file's name from the escaped lock name, OpenLockFile opens it, and on success AcquireNamedLock
 * hands the descriptor to the caller's NamedLock, which owns it until Release. ProbeNamedLock
 * finds the file the same way but opens it without creating it. The lock files are left in place
 * after release.
 */
#include "compat/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "compat/client_folder.h"

namespace compat {
namespace {

constexpr size_t kMaxEscaped = 200;  // well inside a file name's 255 bytes
constexpr size_t kKeptPrefix = 160;

// Letters, digits, '_' and '-' stay; every other byte becomes %XX, so no
// name can reach '/', "." or "..".
std::string Escape(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// FNV-1a: stable across processes and builds.
uint64_t NameHash(std::string_view name) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

std::string FileName(std::string_view name) {
  std::string escaped = Escape(name);
  if (escaped.size() <= kMaxEscaped) return escaped + ".lock";
  // '~' never appears in an escaped name, so these cannot meet a short one.
  size_t cut = 0;  // never inside a %XX
  // Whole steps only: with a %XX starting at 159, 159 + 3 passes kKeptPrefix, so 159 characters
  // are kept. The longest result is 160 + 1 + 16 + 5 = 182 characters.
  while (cut < escaped.size()) {
    size_t step = escaped[cut] == '%' ? 3 : 1;
    if (cut + step > kKeptPrefix) break;
    cut += step;
  }
  char hash[17];
  static const char kHex[] = "0123456789abcdef";
  uint64_t h = NameHash(name);
  // Filled from the right, four bits at a time, so leading zeros are kept and the hash is 16
  // digits.
  for (int i = 15; i >= 0; --i, h >>= 4) hash[i] = kHex[h & 0x0F];
  hash[16] = '\0';
  return escaped.substr(0, cut) + "~" + hash + ".lock";
}

// The descriptor of a lock file: a regular file, never through a link.
int OpenLockFile(const std::string& path, bool create) {
  // O_NONBLOCK keeps open from waiting on a FIFO at this path; the fstat check below then rejects
  // it.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? (O_RDWR | O_CREAT) : O_RDONLY);
  int fd = -1;
  do {
    fd = open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close, so ProbeNamedLock sees a definite errno and does not take the file for a
    // missing one.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int Flock(int fd, int op) {
  int r = 0;
  do {
    r = flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

NamedLock::~NamedLock() { Release(); }

// The source is set to -1 so that its destructor does not close the descriptor the new object
// owns.
NamedLock::NamedLock(NamedLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void NamedLock::Release() {
  if (fd_ < 0) return;
  // Unlock first: a forked child that shares the descriptor must not keep it.
  Flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}

std::string NamedLockFile(std::string_view name) {
  if (name.empty()) return {};
  std::string folder = ClientFolder();
  if (folder.empty()) return {};
  return folder + "locks/" + FileName(name);
}

LockResult AcquireNamedLock(std::string_view name, std::optional<std::chrono::milliseconds> wait,
                            NamedLock* lock) {
  if (lock == nullptr) return LockResult::kFailed;
  // Released before anything below can fail, so on failure *lock holds nothing; it also keeps a
  // caller that reuses the object for the same name from waiting for itself.
  lock->Release();
  std::string path = NamedLockFile(name);
  if (path.empty() || !MakePrivateFolder(path.substr(0, path.rfind('/')))) return LockResult::kFailed;
  int fd = OpenLockFile(path, true);
  if (fd < 0) return LockResult::kFailed;
  if (!wait) {
    if (Flock(fd, LOCK_EX) != 0) {
      close(fd);
      return LockResult::kFailed;
    }
    lock->fd_ = fd;
    return LockResult::kAcquired;
  }
  // flock has no time-out: try, then sleep a little longer each round.
  auto deadline = std::chrono::steady_clock::now() + *wait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock->fd_ = fd;
      return LockResult::kAcquired;
    }
    if (errno != EWOULDBLOCK) {
      close(fd);
      return LockResult::kFailed;
    }
    auto now = std::chrono::steady_clock::now();
    // Checked after a try, so a zero wait still gets one attempt.
    if (now >= deadline) {
      close(fd);
      return LockResult::kTimedOut;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // Pauses run 1, 2, 4, 8, 16, then 20 ms; the sleep is also cut to the time left.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

NamedLockState ProbeNamedLock(std::string_view name) {
  std::string path = NamedLockFile(name);
  if (path.empty()) return NamedLockState::kUnknown;
  int fd = OpenLockFile(path, false);
  // Only ENOENT means free; other open errors, such as denied access, leave the state unknown.
  if (fd < 0) return errno == ENOENT ? NamedLockState::kFree : NamedLockState::kUnknown;
  NamedLockState state = NamedLockState::kUnknown;
  if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
    Flock(fd, LOCK_UN);
    state = NamedLockState::kFree;
  } else if (errno == EWOULDBLOCK) {
    state = NamedLockState::kHeld;
  }
  close(fd);
  return state;
}

}  // namespace compat
