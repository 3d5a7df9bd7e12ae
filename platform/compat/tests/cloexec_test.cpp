// Files that hold secrets while they are written must not reach programs
// that another thread of the host starts meanwhile: every descriptor that is
// synced (as each such file is before it is put in place) is close-on-exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "compat/profile.h"
#include "compat/user_protect.h"
#include "testbed/temp_folder.h"

namespace {
std::vector<int> g_syncedWithoutCloexec;
int g_synced = 0;
}  // namespace

// Stands in for the C library's, to look at each descriptor as it is synced.
extern "C" int fsync(int fd) {
  ++g_synced;
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) == 0) g_syncedWithoutCloexec.push_back(fd);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

TEST(CloseOnExec, FilesBeingWrittenAreNotInherited) {
  {
    testbed::TempFolderEnv home("cloexec", "XDG_CONFIG_HOME");
    ASSERT_FALSE(home.path().empty());
    const uint8_t secret[] = {'p', 'w'};
    EXPECT_TRUE(compat::ProtectForUser(secret));
    EXPECT_TRUE(compat::ProfileWriteString(home.path() + "/proxy.ini", "HTTP", "PASSWORD", "x"));
  }
  EXPECT_GE(g_synced, 2);
  EXPECT_TRUE(g_syncedWithoutCloexec.empty()) << g_syncedWithoutCloexec.size() << " descriptors";
}

}  // namespace
