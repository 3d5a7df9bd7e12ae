#include "crashdump/crash_handler.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "compat/client_folder.h"
#include "compat/fd_io.h"
#include "crashdump/dump_format.h"

namespace crashdump {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;
// Room after the folder for "<n>.dmp".
constexpr size_t kNameRoom = 24;
constexpr unsigned kMaxDumpNumber = 1000000;

// Fixed at install time: the handler may not call getenv or getpwuid.
char g_folder[PATH_MAX];
size_t g_folderLen = 0;
std::atomic<int> g_writer{0};

// Only async-signal-safe calls from here to the handler's end.

size_t FormatDecimal(unsigned n, char* out) {
  char digits[16];
  size_t len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  for (size_t i = 0; i < len; ++i) out[i] = digits[len - 1 - i];
  return len;
}

// Claims the first free "<n>.dmp": O_EXCL makes the claim atomic, so two
// crashing processes never share a number and neither loses its dump.
int ClaimDumpFile() {
  char path[PATH_MAX];
  std::memcpy(path, g_folder, g_folderLen);
  for (unsigned n = 1; n <= kMaxDumpNumber; ++n) {
    size_t len = g_folderLen + FormatDecimal(n, path + g_folderLen);
    std::memcpy(path + len, ".dmp", 5);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool WriteSection(int fd, uint32_t type, const void* data, size_t n) {
  DumpSection s{type, static_cast<uint32_t>(n)};
  return compat::WriteFully(fd, &s, sizeof s) && compat::WriteFully(fd, data, n);
}

bool WriteMaps(int fd) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  DumpSection s{kSectionMaps, 0};
  if (at < 0 || !compat::WriteFully(fd, &s, sizeof s)) return false;
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return true;
  char buf[4096];
  size_t total = 0;
  while (total < kMaxMapsBytes) {
    size_t want = sizeof buf < kMaxMapsBytes - total ? sizeof buf : kMaxMapsBytes - total;
    ssize_t r = read(maps, buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !compat::WriteFully(fd, buf, static_cast<size_t>(r))) break;
    total += static_cast<size_t>(r);
  }
  close(maps);
  s.length = static_cast<uint32_t>(total);
  return pwrite(fd, &s, sizeof s, at) == static_cast<ssize_t>(sizeof s);
}

bool WriteDump(int sig, siginfo_t* info, void* context) {
  if (g_folderLen == 0) return false;
  // The folder may have gone since install.
  g_folder[g_folderLen] = '\0';
  mkdir(g_folder, 0700);
  int fd = ClaimDumpFile();
  if (fd < 0) return false;

  DumpHeader h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.headerSize = sizeof h;
  h.pid = getpid();
  h.tid = gettid();
  h.signo = sig;
  h.code = info != nullptr ? info->si_code : 0;
  h.faultAddress = info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  h.timeSec = now.tv_sec;
  h.timeNsec = now.tv_nsec;
  bool ok = compat::WriteFully(fd, &h, sizeof h);

#if defined(__x86_64__)
  if (ok && context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    uint64_t regs[NGREG];
    for (int i = 0; i < NGREG; ++i) regs[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[i]);
    ok = WriteSection(fd, kSectionRegisters, regs, sizeof regs);
  }
#else
  (void)context;
#endif
  if (ok) {
    // backtrace() was warmed up at install, so it no longer loads anything.
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    uint64_t pcs[kMaxFrames];
    for (int i = 0; i < n; ++i) pcs[i] = reinterpret_cast<uintptr_t>(frames[i]);
    ok = WriteSection(fd, kSectionBacktrace, pcs, sizeof(uint64_t) * static_cast<size_t>(n > 0 ? n : 0));
  }
  if (ok) ok = WriteMaps(fd);
  close(fd);
  return ok;
}

void RestoreDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

void OnCrash(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  int idle = 0;
  if (g_writer.compare_exchange_strong(idle, 1)) {
    WriteDump(sig, info, context);
  } else {
    // Another thread is writing the dump and will end the process; wait
    // for that (bounded), then fall back to the default.
    for (int i = 0; i < 3000; ++i) {
      timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  RestoreDefault(sig);
  // Blocked until the handler returns; a fault also recurs on return.
  raise(sig);
  errno = saved;
}

bool SetUpAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return false;
  // The thread already has one (a host's or a runtime's): keep it.
  if ((current.ss_flags & SS_DISABLE) == 0) return true;
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, kAltStackSize);
    return false;
  }
  return true;
}

}  // namespace

int InstallCrashHandler() {
  static std::mutex mutex;
  static int installed = -1;
  std::lock_guard<std::mutex> lock(mutex);
  if (installed >= 0) return installed;
  installed = 0;

  std::string folder = compat::ClientFolder();
  if (folder.empty() || folder.size() + kNameRoom >= sizeof g_folder) return installed;
  std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
  g_folderLen = folder.size();

  void* warm[4];
  backtrace(warm, 4);

  bool altStackTried = false;
  for (int sig : kSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    // Only once a signal is ours: a host's handlers keep the stack they run
    // on. Without an alternate stack a stack overflow cannot be reported,
    // but every other crash still can.
    if (!altStackTried) {
      SetUpAltStack();
      altStackTried = true;
    }
    struct sigaction sa {};
    sa.sa_sigaction = OnCrash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int other : kSignals) sigaddset(&sa.sa_mask, other);
    if (sigaction(sig, &sa, nullptr) == 0) ++installed;
  }
  return installed;
}

}  // namespace crashdump
