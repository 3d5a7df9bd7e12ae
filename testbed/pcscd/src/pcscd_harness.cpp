// Runs a command against a private pcscd with vpcd readers:
//   pcscd_harness [--vpcd [NAME:]PORT]... [--wait SECONDS] [--verbose] -- command [args...]
// The command runs in its own mount and network namespaces (tmpfs over
// /run/pcscd, loopback up), so any number of harnesses run side by side.
// A command that only lists gtest cases runs directly, without pcscd.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testbed/vpcd.h"

namespace {

constexpr const char* kRunDir = "/run/pcscd";
constexpr const char* kConfDir = "/run/pcscd/reader.conf.d";
constexpr const char* kLogFile = "/run/pcscd/harness-pcscd.log";
constexpr const char* kDefaultName = "Virtual PCD";  // as Debian's vsmartcard-vpcd names it
constexpr const char* kDefaultDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

// Process id of the running command, or 0 when there is none to signal. The type is one a signal
// handler may read.
volatile sig_atomic_t g_child = 0;

void ForwardSignal(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

// Returns 2 for bad arguments, as distinct from 125 when the harness itself fails and 127 when an
// exec fails.
int Usage(const char* why) {
  std::fprintf(
      stderr,
      "pcscd_harness: %s\n"
      "usage: pcscd_harness [--vpcd [NAME:]PORT]... [--wait SECONDS] [--verbose] -- command [args...]\n",
      why);
  return 2;
}

// Names go into reader.conf between quotes and into reader names.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // The cast matters: isalnum is undefined for negative char values, which bytes above 127 can
    // be.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_' || c == '.'))
      return false;
  }
  return true;
}

struct Options {
  std::vector<std::pair<std::string, uint16_t>> vpcd;
  int waitSeconds = 10;
  bool verbose = false;
  std::vector<char*> command;
};

bool ParsePort(const std::string& text, uint16_t* port) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // strtoul stops at the first character that is no digit, so "12x" leaves end on the x and is
  // refused. The upper limit of 65534 keeps port + 1 within 16 bits.
  if (text.empty() || *end != '\0' || v == 0 || v > 65534) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Prints errno, so it has to be called before anything else can change it.
int Fail(const char* what) {
  std::fprintf(stderr, "pcscd_harness: %s: %s\n", what, std::strerror(errno));
  return 125;
}

// A new network namespace starts with its loopback interface down. The flags are read first so
// that setting the new ones keeps the others.
bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

std::string PcscdPath() {
  if (const char* p = std::getenv("SEAL_PCSCD")) return p;
  for (const char* p : {"/usr/sbin/pcscd", "/sbin/pcscd", "/usr/local/sbin/pcscd"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "pcscd";
}

pid_t StartPcscd(bool verbose) {
  pid_t pid = fork();
  // The parent leaves here with the child's id, or -1 when fork failed. The child does not return:
  // it becomes pcscd or exits with 127.
  if (pid != 0) return pid;
  // Ends pcscd when the harness dies, even by a signal it cannot handle. The setting survives the
  // exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!verbose) {
    // If the log cannot be opened, pcscd keeps writing to the harness's own output.
    int log = open(kLogFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
  }
  std::string path = PcscdPath();
  // -f keeps pcscd in the foreground, so the id from fork stays the one to poll and stop.
  if (verbose) {
    execl(path.c_str(), "pcscd", "-f", "-d", "-a", "-c", kConfDir, static_cast<char*>(nullptr));
  } else {
    execl(path.c_str(), "pcscd", "-f", "-c", kConfDir, static_cast<char*>(nullptr));
  }
  std::perror("pcscd_harness: exec pcscd");
  _exit(127);
}

// Polls without blocking. A true result also reaps the process, so its status is delivered once.
bool Exited(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

// Waits until pcscd serves and lists every expected reader. pcscd creates
// its socket only after it has loaded the readers of its configuration.
bool WaitForReaders(pid_t pcscd, const std::set<std::string>& expected, int seconds) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both phases: with 10 seconds, a start that takes 4 leaves 6 for the
  // readers to appear.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  SCARDCONTEXT ctx = 0;
  int status = 0;
  while (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
    if (Exited(pcscd, &status)) {
      std::fprintf(stderr, "pcscd_harness: pcscd ended before serving (status %d)\n", status);
      return false;
    }
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "pcscd_harness: pcscd did not start within %d s\n", seconds);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool ready = false;
  SCARD_READERSTATE pnp{};
  // This special name stands for the reader list itself, so the wait below wakes when a reader
  // comes or goes.
  pnp.szReader = "\\\\?PnP?\\Notification";
  pnp.dwCurrentState = SCARD_STATE_UNAWARE;
  for (;;) {
    // Built afresh in each pass. The answer that no readers are available is no error here and
    // leaves the set empty.
    std::set<std::string> have;
    DWORD len = SCARD_AUTOALLOCATE;
    char* names = nullptr;
    LONG r = SCardListReaders(ctx, nullptr, reinterpret_cast<char*>(&names), &len);
    if (r == SCARD_S_SUCCESS) {
      // The names lie one after another, each ended by a zero byte, with an empty name closing the
      // list.
      for (const char* p = names; *p != '\0'; p += std::strlen(p) + 1) have.insert(p);
      SCardFreeMemory(ctx, names);
    } else if (r != SCARD_E_NO_READERS_AVAILABLE) {
      std::fprintf(stderr, "pcscd_harness: SCardListReaders: 0x%08lX\n", static_cast<unsigned long>(r));
      break;
    }
    // Without expected readers the first pass already succeeds. Readers beyond the expected ones
    // do no harm.
    bool all = true;
    for (const auto& name : expected) all = all && have.count(name) != 0;
    if (all) {
      ready = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      std::fprintf(stderr, "pcscd_harness: readers missing after %d s:", seconds);
      for (const auto& name : expected)
        if (!have.count(name)) std::fprintf(stderr, " \"%s\"", name.c_str());
      std::fprintf(stderr, "\n");
      break;
    }
    pnp.dwEventState = 0;
    // A time-out is let through, so the next pass lists once more and then reports the missing
    // names.
    r = SCardGetStatusChange(ctx, static_cast<DWORD>(left), &pnp, 1);
    if (r != SCARD_S_SUCCESS && r != SCARD_E_TIMEOUT) break;
    // Handing back the state just seen makes the next call wait for a further change instead of
    // returning at once.
    pnp.dwCurrentState = pnp.dwEventState & ~SCARD_STATE_CHANGED;
  }
  SCardReleaseContext(ctx);
  return ready;
}

void StopPcscd(pid_t pid) {
  int status = 0;
  if (Exited(pid, &status)) return;
  // SIGTERM gives pcscd up to five seconds to shut down by itself; after that SIGKILL, which
  // cannot be caught, makes the blocking wait sufficient.
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Exited(pid, &status)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The log lies on the private tmpfs and goes away with the namespace, so it is copied to stderr. A
// missing or empty log prints nothing, not even the heading.
void DumpLog() {
  std::ifstream in(kLogFile);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) std::fprintf(stderr, "pcscd_harness: pcscd said:\n");
    first = false;
    std::fprintf(stderr, "  %s\n", line.c_str());
  }
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  // Inserting a stream buffer that yields no bytes sets out's fail state, so an empty source
  // counts as a failed copy.
  out << in.rdbuf();
  // Closed before the state is tested, so that an error while flushing the last bytes is noticed.
  out.close();
  return in.good() && out.good() && chmod(to.c_str(), 0755) == 0;
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a command ended by SIGTERM, signal 15, gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--vpcd" && i + 1 < argc) {
      std::string v = argv[++i];
      // "h1:35990" gives name h1 and port 35990, and "35990" alone takes the default name.
      // ":35990" leaves an empty name, which ValidName refuses.
      size_t colon = v.rfind(':');
      std::string name = colon == std::string::npos ? kDefaultName : v.substr(0, colon);
      uint16_t port = 0;
      if (!ParsePort(colon == std::string::npos ? v : v.substr(colon + 1), &port))
        return Usage("bad --vpcd port");
      if (!ValidName(name)) return Usage("--vpcd names take letters, digits, blanks, '-', '_' and '.'");
      opt.vpcd.emplace_back(name, port);
    } else if (a == "--wait" && i + 1 < argc) {
      opt.waitSeconds = std::atoi(argv[++i]);
      if (opt.waitSeconds <= 0 || opt.waitSeconds > 600) return Usage("bad --wait");
    } else if (a == "--verbose") {
      opt.verbose = true;
    } else {
      // The first word that is no known option starts the command, even without "--".
      break;
    }
  }
  for (; i < argc; ++i) opt.command.push_back(argv[i]);
  if (opt.command.empty()) return Usage("no command");
  // execvp needs a null pointer after the last argument.
  opt.command.push_back(nullptr);

  for (char* a : opt.command) {
    // Tested before the namespaces are made, so a listing needs no root rights.
    if (a != nullptr && std::strcmp(a, "--gtest_list_tests") == 0) {
      execvp(opt.command[0], opt.command.data());
      return Fail("exec");
    }
  }

  // Reader names as pcscd forms them, "FRIENDLYNAME 00 SS". pcscd does not
  // number two entries of one name apart, so names must differ.
  std::vector<testbed::vpcd::Entry> entries;
  std::set<std::string> expected;
  std::set<std::string> names;
  for (const auto& [name, port] : opt.vpcd) {
    // Two entries without a name both get the default one and are refused here too.
    if (!names.insert(name).second) return Usage("each --vpcd entry needs a name of its own");
    testbed::vpcd::Entry e{name + " 00", port};
    expected.insert(e.ReaderName(0));
    expected.insert(e.ReaderName(1));
    entries.push_back(e);
  }

  // Must come first: the mounts and the loopback change below then stay in this process and its
  // children.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return Fail("unshare (needs root)");
  // Where the root mount is shared, the tmpfs would otherwise also appear in the namespace the
  // harness came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("make mounts private");
  // The mount point has to exist; a directory that is already there will do.
  if (mkdir(kRunDir, 0755) != 0 && errno != EEXIST) return Fail("mkdir /run/pcscd");
  if (mount("tmpfs", kRunDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return Fail("mount tmpfs");
  if (!LoopbackUp()) return Fail("loopback up");
  if (mkdir(kConfDir, 0755) != 0) return Fail("mkdir reader.conf.d");

  // vpcd keeps its two slots in driver globals, so a second entry on the
  // same loaded driver would take over the first one's slots. Each further
  // entry gets its own copy of the driver, which pcscd loads apart. One file
  // keeps the readers in command-line order (pcscd reads the files of a
  // folder in directory order).
  const char* envDriver = std::getenv("SEAL_VPCD_DRIVER");
  const std::string driver = envDriver != nullptr ? envDriver : kDefaultDriver;
  std::ofstream conf(std::string(kConfDir) + "/vpcd");
  for (size_t k = 0; k < opt.vpcd.size(); ++k) {
    std::string lib = driver;
    if (k > 0) {
      // The second entry, k = 1, gets /run/pcscd/libifdvpcd-1.so, while the first uses the driver
      // where it lies.
      lib = std::string(kRunDir) + "/libifdvpcd-" + std::to_string(k) + ".so";
      if (!CopyFile(driver, lib)) return Fail("copy the vpcd driver");
    }
    conf << "FRIENDLYNAME \"" << opt.vpcd[k].first << "\"\n"
         << "DEVICENAME   /dev/null:" << opt.vpcd[k].second << "\n"
         << "LIBPATH      " << lib << "\n"
         << "CHANNELID    " << opt.vpcd[k].second << "\n\n";
  }
  conf.close();
  // Tested after the close, so failures to open, write or flush the file all show up here.
  if (!conf) return Fail("write reader.conf.d");

  // An inherited socket name could lead clients past the private pcscd. Both variables are settled
  // before the forks, so pcscd and the command inherit them.
  unsetenv("PCSCLITE_CSOCK_NAME");
  setenv(testbed::vpcd::kEntriesVariable, testbed::vpcd::FormatEntries(entries).c_str(), 1);

  pid_t pcscd = StartPcscd(opt.verbose);
  if (pcscd < 0) return Fail("fork");
  if (!WaitForReaders(pcscd, expected, opt.waitSeconds)) {
    StopPcscd(pcscd);
    DumpLog();
    return 125;
  }

  // Installed before the fork, so that from the command's start these signals no longer end the
  // harness by default.
  signal(SIGTERM, ForwardSignal);
  signal(SIGINT, ForwardSignal);
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Until the exec, the child would otherwise run the inherited handler with g_child still 0 and
    // lose the signal.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    execvp(opt.command[0], opt.command.data());
    std::perror("pcscd_harness: exec");
    _exit(127);
  }
  if (child < 0) {
    StopPcscd(pcscd);
    return Fail("fork");
  }
  g_child = child;
  int status = 0;
  // A handled signal may interrupt waitpid; the loop goes on until the command has really ended.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The id is free for reuse once reaped, so a late signal must not be forwarded to it.
  g_child = 0;
  StopPcscd(pcscd);
  int code = ExitCode(status);
  // In verbose mode pcscd's output has already gone to the terminal and no log was written.
  if (code != 0 && !opt.verbose) DumpLog();
  return code;
}
