// Forked children load a library that links the handler and then crash.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "crashdump/dump_reader.h"
#include "testbed/temp_folder.h"

// The sanitizers' own fault handlers would keep ours out (as any host's
// handler must); leave these signals at their defaults in this program.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

namespace {

namespace fs = std::filesystem;

// Mapped once in the parent, so each forked child has it at the same address and the parent can
// compare that address with the dump's fault address.
char* g_guardPage = nullptr;

void ThrowNow() { throw std::runtime_error("uncaught"); }
// Read through volatile at each call, so the compiler cannot assume which function runs there and
// that it throws.
void (*volatile g_thrower)() = ThrowNow;
// Ends in std::terminate, as an uncaught exception in a host does.
void ThrowPastNoexcept() noexcept { g_thrower(); }

// Runs in the child, where a failed load ends in exit code 98; the parent then sees a normal exit
// instead of the signal it expects.
void* LoadProbe() {
  void* h = dlopen(CRASHDUMP_PROBE, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) _exit(98);
  return h;
}

// The page is mapped without any access, so the write raises SIGSEGV at exactly g_guardPage.
void Fault() { *reinterpret_cast<volatile char*>(g_guardPage) = 1; }

// Goes by the flag pair SA_SIGINFO and SA_ONSTACK that InstallCrashHandler sets, since OnCrash has
// internal linkage and cannot be named here.
bool OursInstalled(int sig) {
  struct sigaction sa {};
  return sigaction(sig, nullptr, &sa) == 0 && (sa.sa_flags & SA_SIGINFO) != 0 &&
         (sa.sa_flags & SA_ONSTACK) != 0;
}

// Exit code 42 shows the parent that this handler ran, and _exit may be called from a signal
// handler.
void OwnHandler(int) { _exit(42); }

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a fresh config folder and runs the crashing code in a forked child, so that the
// test program survives. The parent judges a child by its wait status and by the dump files it
// left; gtest assertions inside a child would not reach the parent, so child bodies report through
// distinct exit codes.
class CrashDump : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.empty());
    if (g_guardPage == nullptr) {
      void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(p, MAP_FAILED);
      g_guardPage = static_cast<char*>(p);
    }
  }

  // The child's wait status.
  int RunChild(const std::function<void()>& body, const std::string& configHome) {
    // Empties the stdio buffers first, or the child would inherit pending output and could print
    // it a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // Must come before the body loads the probe, because the handler fixes its folder at install
      // time. The parent's environment stays as it was.
      setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
      body();
      // Marks a body that returned without crashing. _exit skips static destructors and exit
      // handlers inherited from the test program.
      _exit(99);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    childPid_ = pid;
    return status;
  }
  int RunChild(const std::function<void()>& body) { return RunChild(body, home_); }

  std::vector<std::string> Dumps(const std::string& under) {
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives the end iterator instead of an
    // exception, so the list is empty.
    for (auto it = fs::recursive_directory_iterator(under, ec); it != fs::recursive_directory_iterator();
         ++it)
      if (it->path().extension() == ".dmp") found.push_back(it->path().filename());
    // Directory order is unspecified; sorting makes the comparison with an expected list stable.
    std::sort(found.begin(), found.end());
    return found;
  }

  testbed::TempFolderEnv configHome_{"crashdump", "XDG_CONFIG_HOME"};
  // Refers into configHome_, which therefore has to be declared first.
  const std::string& home_ = configHome_.path();
  const std::string folder_ = home_ + "/ZunClient/";
  pid_t childPid_ = 0;
};

TEST_F(CrashDump, FaultWritesDumpAndStillDiesOfTheSignal) {
  int status = RunChild([] {
    LoadProbe();
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
      if (!OursInstalled(sig)) _exit(97);
    Fault();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  ASSERT_EQ(Dumps(home_), std::vector<std::string>{"1.dmp"});
  struct stat st {};
  ASSERT_EQ(stat((folder_ + "1.dmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto info = crashdump::ParseDump(ReadBytes(folder_ + "1.dmp"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->header.signo, SIGSEGV);
  // The page exists but forbids access; an unmapped address would give SEGV_MAPERR instead.
  EXPECT_EQ(info->header.code, SEGV_ACCERR);
  EXPECT_EQ(info->header.faultAddress, reinterpret_cast<uintptr_t>(g_guardPage));
  EXPECT_EQ(info->header.pid, childPid_);
  // After fork the child has just one thread, whose thread id equals the process id.
  EXPECT_EQ(info->header.tid, childPid_);
  EXPECT_GT(info->header.timeSec, 1600000000);
#if defined(__x86_64__)
  ASSERT_EQ(info->registers.size(), static_cast<size_t>(NGREG));
  // CR2 is the register where x86-64 leaves the address of a page fault, so it has to agree with
  // si_addr.
  EXPECT_EQ(info->registers[REG_CR2], reinterpret_cast<uintptr_t>(g_guardPage));
#endif
  EXPECT_GE(info->backtrace.size(), 2u);
  EXPECT_NE(info->maps.find("libcrashdump_probe.so"), std::string::npos);
  EXPECT_NE(info->maps.find("[stack]"), std::string::npos);

  // The decoder prints what matters.
  std::string cmd = std::string(DUMPINFO) + " " + folder_ + "1.dmp";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // Zero only if dumpinfo itself exited with 0, that is, after it had parsed the dump.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(out.find("signal 11 (SIGSEGV)"), std::string::npos) << out;
  char addr[40];
  std::snprintf(addr, sizeof addr, "fault address 0x%016lx", reinterpret_cast<unsigned long>(g_guardPage));
  EXPECT_NE(out.find(addr), std::string::npos) << out;
}

TEST_F(CrashDump, FaultOnAnotherThreadNamesThatThread) {
  int status = RunChild([] {
    LoadProbe();
    // A thread the library never saw: no alternate stack of ours there.
    std::thread([] { Fault(); }).join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto info = crashdump::ParseDump(ReadBytes(folder_ + "1.dmp"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->header.pid, childPid_);
  // Only the main thread's id equals the pid, so a difference shows that the crashing thread was
  // recorded.
  EXPECT_NE(info->header.tid, childPid_);
  EXPECT_GT(info->header.tid, 0);
  EXPECT_EQ(info->header.faultAddress, reinterpret_cast<uintptr_t>(g_guardPage));
}

TEST_F(CrashDump, AbortAndUncaughtExceptionAreDumped) {
  struct Case {
    const char* name;
    void (*crash)();
  };
  for (const Case& c : {Case{"abort", [] { abort(); }}, Case{"throw", [] { ThrowPastNoexcept(); }}}) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's dump, so both cases expect number 1.
    fs::remove_all(folder_);
    int status = RunChild([&c] {
      LoadProbe();
      c.crash();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    ASSERT_EQ(Dumps(home_), std::vector<std::string>{"1.dmp"});
    auto info = crashdump::ParseDump(ReadBytes(folder_ + "1.dmp"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->header.signo, SIGABRT);
    // abort() sends the signal to its own thread with tgkill, which the kernel reports as
    // SI_TKILL. The uncaught exception gets there too, through std::terminate.
    EXPECT_EQ(info->header.code, SI_TKILL);
    EXPECT_EQ(info->header.pid, childPid_);
  }
}

// The numbers need not be contiguous: with 1, 3 and 4 present the search tries 1, finds it taken,
// and claims 2. Existing files must keep their content.
TEST_F(CrashDump, TakesTheFirstFreeNumber) {
  fs::create_directories(folder_);
  struct Case {
    std::vector<std::string> present;
    std::string expected;
  };
  for (const Case& c : {Case{{"1.dmp", "2.dmp"}, "3.dmp"}, Case{{"2.dmp"}, "1.dmp"},
                        Case{{"1.dmp", "3.dmp", "4.dmp"}, "2.dmp"}}) {
    for (const auto& e : fs::directory_iterator(folder_)) fs::remove(e.path());
    for (const std::string& name : c.present) std::ofstream(folder_ + name) << "old";
    int status = RunChild([] {
      LoadProbe();
      Fault();
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    auto info = crashdump::ParseDump(ReadBytes(folder_ + c.expected));
    ASSERT_TRUE(info.has_value()) << c.expected;
    // Ties the file to this child, so a dump left by an earlier case cannot satisfy the test.
    EXPECT_EQ(info->header.pid, childPid_);
    for (const std::string& name : c.present) {
      std::ifstream in(folder_ + name);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "old") << name;
    }
    EXPECT_EQ(Dumps(folder_).size(), c.present.size() + 1);
  }
}

TEST_F(CrashDump, UnwritableFolderGivesPlainCrash) {
  // No client folder can be made under a regular file.
  std::string blocker = home_ + "/file";
  std::ofstream(blocker) << "x";
  int status = RunChild(
      [] {
        LoadProbe();
        Fault();
      },
      blocker + "/config");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  // The folder turns into a file after the handler was installed.
  status = RunChild([this] {
    // The order matters: the load fixes the folder path first, and only then does a file take its
    // place. Opening "1.dmp" below a regular file fails with ENOTDIR, not EEXIST, so ClaimDumpFile
    // gives up at once instead of trying further numbers.
    LoadProbe();
    fs::remove_all(folder_);
    std::ofstream(home_ + "/ZunClient") << "not a folder";
    Fault();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(Dumps(home_).empty());
}

TEST_F(CrashDump, AHandlerInstalledBeforeIsKept) {
  int status = RunChild([] {
    struct sigaction own {};
    own.sa_handler = OwnHandler;
    sigemptyset(&own.sa_mask);
    // Set before the load, since the installer skips a signal whose disposition is no longer the
    // default.
    sigaction(SIGSEGV, &own, nullptr);
    LoadProbe();
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_handler != OwnHandler) _exit(41);
    // The signals still at their defaults did get ours.
    if (!OursInstalled(SIGABRT) || !OursInstalled(SIGBUS)) _exit(40);
    Fault();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_TRUE(Dumps(home_).empty());
}

TEST_F(CrashDump, AHostThatKeepsEverySignalKeepsItsStack) {
  // Where the host's handlers (a Java VM's, say) take every signal, nothing
  // of ours may change where they run.
  int status = RunChild([] {
    struct sigaction own {};
    own.sa_handler = OwnHandler;
    // With this flag the handler would move to an alternate stack as soon as the thread had one,
    // so a stack set up by the library would change where it runs.
    own.sa_flags = SA_ONSTACK;
    sigemptyset(&own.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &own, nullptr);
    // No alternate stack to start with (a sanitizer may have given one).
    stack_t before{};
    if (sigaltstack(nullptr, &before) != 0) _exit(44);
    if ((before.ss_flags & SS_DISABLE) == 0) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) != 0) _exit(44);
    }
    LoadProbe();
    stack_t alt{};
    // InstallCrashHandler sets up a stack only on meeting a signal still at its default. Here all
    // five are taken, so the alternate stack must still be disabled.
    if (sigaltstack(nullptr, &alt) != 0 || (alt.ss_flags & SS_DISABLE) == 0) _exit(43);
    Fault();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST_F(CrashDump, FirstLibraryKeepsTheHandler) {
  int status = RunChild([] {
    LoadProbe();
    struct sigaction first {};
    sigaction(SIGSEGV, nullptr, &first);
    Dl_info where{};
    // dladdr names the library whose mapping holds the handler's address, which shows that the
    // first probe owns it before the second is loaded.
    if (dladdr(reinterpret_cast<void*>(first.sa_sigaction), &where) == 0 ||
        std::string(where.dli_fname).find("libcrashdump_probe.so") == std::string::npos)
      _exit(41);
    // The second load runs its own install, finds SA_SIGINFO already set for SIGSEGV and passes
    // over the signal. One crash therefore leaves one dump.
    if (dlopen(CRASHDUMP_PROBE2, RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(98);
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_sigaction != first.sa_sigaction) _exit(40);
    Fault();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(Dumps(home_), std::vector<std::string>{"1.dmp"});
}

TEST_F(CrashDump, HandlerOutlivesDlclose) {
  int status = RunChild([] {
    void* h = LoadProbe();
    // The signal disposition still points into the library after this call. If dlclose unmapped
    // the code, the fault would jump to a missing address and no dump would appear.
    dlclose(h);
    Fault();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(Dumps(home_), std::vector<std::string>{"1.dmp"});
}

}  // namespace
