/*
 * Runs a program as a child process under a time limit, and finds the folder of the running
 * executable. RunProgram spawns the child and passes its pid to AwaitEnd, which loops over Reaped,
 * the caller's stop callback and the deadline, sleeping on a pidfd where it can get one. A child
 * that outlasts the wait is killed and waited for again, so that it does not stay behind as a
 * zombie. Results are errno values, and 0 means that the child has ended.
 */
#include "compat/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

extern char** environ;

namespace compat {

namespace {

int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Reaps `pid` without blocking; true once it has ended.
bool Reaped(pid_t pid, int* exitStatus) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // waitpid gives 0 while the child still runs, which falls through to false. A child that calls
  // exit(3) gives 3; one ended by a signal has no exit code and gives -1.
  if (r == pid) {
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  if (r < 0) {  // ECHILD: someone else reaped it
    *exitStatus = -1;
    return true;
  }
  return false;
}

enum class End { kEnded, kTimedOut, kStopped };

// Waits for the child to end within `timeout` or until `stopped()`.
End AwaitEnd(pid_t pid, std::chrono::milliseconds timeout, int* exitStatus,
             const std::function<bool()>& stopped) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = PidFd(pid);
  End end = End::kTimedOut;
  for (;;) {
    // Asked before the stop callback and the clock, so a child that has already ended counts as
    // ended even with a timeout of 0.
    if (Reaped(pid, exitStatus)) {
      end = End::kEnded;
      break;
    }
    if (stopped && stopped()) {
      end = End::kStopped;
      break;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll cannot notice the callback, so the wait is cut into slices and the callback is asked
    // between them.
    if (stopped) left = std::min(left, kStopSlice);
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      int ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
      // Ready, timed out and interrupted all lead back to Reaped. Another error drops the pidfd,
      // and the loop goes on with short sleeps.
      if (poll(&p, 1, ms) < 0 && errno != EINTR) {
        close(fd);
        fd = -1;
      }
    } else {
      // No pidfd on this kernel: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (fd >= 0) close(fd);
  return end;
}

}  // namespace

std::string HostProgramFolder() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  // readlink adds no terminator, so the length comes from n. "/opt/bin/tool" gives "/opt/bin", and
  // "/tool" gives "/".
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int RunProgram(const std::string& path, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout, int* exitStatus) {
  return RunProgram(path, args, timeout, exitStatus, {});
}

int RunProgram(const std::string& path, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout, int* exitStatus, const std::function<bool()>& stopped) {
  if (exitStatus == nullptr || path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
    return EINVAL;
  *exitStatus = -1;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;

  std::vector<char*> argv;
  // The pointers borrow from `path` and `args`; the two extra slots are for argv[0] and the
  // closing null.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  // The child inherits no descriptor above 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever the host set.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int r = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return r;

  const End end = AwaitEnd(pid, timeout, exitStatus, stopped);
  if (end == End::kEnded) return 0;
  kill(pid, SIGKILL);
  int ignored = 0;
  // Collects the killed child. The empty callback keeps a stop request from cutting this short,
  // and the limit keeps the caller from hanging.
  AwaitEnd(pid, std::chrono::seconds(5), &ignored, {});
  *exitStatus = -1;
  return end == End::kStopped ? ECANCELED : ETIMEDOUT;
}

}  // namespace compat
