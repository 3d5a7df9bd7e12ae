/*
 * Tests named locks: how names map to files, how holders exclude each other, what probing leaves
 * behind and what happens when a holder dies. The fixture gives each test its own config home, so
 * lock files from one test cannot disturb another. Exclusion is tried both between threads of one
 * process and between a parent and a forked child.
 */
#include "compat/named_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "testbed/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using compat::LockResult;
using compat::NamedLock;
using compat::NamedLockState;
using namespace std::chrono_literals;

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(config_.path().empty()); }
  fs::path Locks() const { return fs::path(config_.path()) / "ZunClient" / "locks"; }
  testbed::TempFolderEnv config_{"named-lock", "XDG_CONFIG_HOME"};
};

TEST_F(NamedLockTest, NamesCannotLeaveTheLocksFolder) {
  // The names are picked to collide or escape under a careless mapping. "a/b" and "a%2Fb" would
  // meet if '/' were escaped but '%' were not. The long pairs differ only in their last character,
  // so plain cutting would merge them.
  const std::string names[] = {
      "Quor_GetDeviceList",
      "../../etc/passwd",
      "..",
      ".",
      "a/b",
      "a%2Fb",
      "Virtual PCD 00 00",
      "\xE5\x90\x8D",
      std::string(1000, 'x'),
      std::string(999, 'x') + "y",
      std::string(400, '/') + "z",
      std::string(400, '/') + "w",
  };
  std::set<std::string> files;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    fs::path file = compat::NamedLockFile(name);
    EXPECT_EQ(file.parent_path(), Locks());
    std::string leaf = file.filename().string();
    // 255 bytes is the usual limit for a file name on Linux.
    EXPECT_LE(leaf.size(), 255u);
    EXPECT_EQ(leaf.find('/'), std::string::npos);
    EXPECT_NE(leaf.substr(0, 1), ".");
    files.insert(leaf);
    NamedLock lock;
    ASSERT_EQ(compat::AcquireNamedLock(name, 0ms, &lock), LockResult::kAcquired);
    EXPECT_TRUE(fs::is_regular_file(file));
  }
  EXPECT_EQ(files.size(), std::size(names));  // distinct names, distinct files
  EXPECT_EQ(compat::NamedLockFile(""), "");
  NamedLock none;
  EXPECT_EQ(compat::AcquireNamedLock("", std::nullopt, &none), LockResult::kFailed);
  // Everything stayed inside the folder.
  size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(config_.path())) count += e.is_regular_file();
  // One regular file per name in the whole config home: the refused empty name left none, and no
  // lock added a second.
  EXPECT_EQ(count, std::size(names));
}

TEST_F(NamedLockTest, ThreadsOfOneProcessTakeTurns) {
  NamedLock held;
  ASSERT_EQ(compat::AcquireNamedLock("Quor_GetDeviceList", std::nullopt, &held), LockResult::kAcquired);
  EXPECT_EQ(compat::ProbeNamedLock("Quor_GetDeviceList"), NamedLockState::kHeld);
  NamedLock other;
  // A timeout of 0ms and a short wait must both give up while `held` has the lock.
  EXPECT_EQ(compat::AcquireNamedLock("Quor_GetDeviceList", 0ms, &other), LockResult::kTimedOut);
  EXPECT_EQ(compat::AcquireNamedLock("Quor_GetDeviceList", 30ms, &other), LockResult::kTimedOut);
  EXPECT_FALSE(other.Held());
  // The object that just failed can take another name, so the exclusion is per name.
  EXPECT_EQ(compat::AcquireNamedLock("another name", 0ms, &other), LockResult::kAcquired);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    NamedLock mine;
    if (compat::AcquireNamedLock("Quor_GetDeviceList", std::nullopt, &mine) == LockResult::kAcquired) {
      acquired = true;
    }
  });
  // Gives the waiter time to block. A waiter that starts late cannot fail the check, since the
  // lock is still held.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired);
  // The move must hand the lock over without freeing it; the waiter gets its turn only after
  // `moved` releases.
  NamedLock moved = std::move(held);
  EXPECT_FALSE(held.Held());
  EXPECT_TRUE(moved.Held());
  moved.Release();
  waiter.join();
  EXPECT_TRUE(acquired);
  // The waiter's own lock went out of scope with its thread.
  EXPECT_EQ(compat::ProbeNamedLock("Quor_GetDeviceList"), NamedLockState::kFree);
}

TEST_F(NamedLockTest, ProbeMakesNoFile) {
  EXPECT_EQ(compat::ProbeNamedLock("Virtual PCD 00 01"), NamedLockState::kFree);
  EXPECT_FALSE(fs::exists(compat::NamedLockFile("Virtual PCD 00 01")));
}

TEST_F(NamedLockTest, AHolderThatDiesReleasesTheLock) {
  // The pipe tells the parent when the child has the lock, so no sleep is needed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedLock lock;
    char ok =
        compat::AcquireNamedLock("card number cache", std::nullopt, &lock) == LockResult::kAcquired ? 1 : 0;
    // _exit skips the exit handlers and static destructors that the child copied from the test
    // process.
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes read return 0 instead of
  // blocking forever.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(compat::ProbeNamedLock("card number cache"), NamedLockState::kHeld);
  NamedLock lock;
  EXPECT_EQ(compat::AcquireNamedLock("card number cache", 0ms, &lock), LockResult::kTimedOut);
  // SIGKILL lets no destructor run, so the release must come from the end of the process itself.
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is gone; without this the 0ms attempt below could come too early.
  waitpid(child, &status, 0);
  EXPECT_EQ(compat::AcquireNamedLock("card number cache", 0ms, &lock), LockResult::kAcquired);
}

}  // namespace
