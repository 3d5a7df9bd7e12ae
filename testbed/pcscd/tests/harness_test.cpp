// The harness itself: exit codes, the private pcscd and its readers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

int RunHarness(const std::string& args) {
  int status = std::system((std::string(HARNESS_PATH) + " " + args).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PcscdHarness, ReturnsTheCommandsExitCode) {
  EXPECT_EQ(RunHarness("-- /bin/sh -c 'exit 7'"), 7);
  EXPECT_EQ(RunHarness("--vpcd 35990 -- /bin/true"), 0);
}

TEST(PcscdHarness, CommandSeesOnlyItsOwnPcscdAndLoopback) {
  // The socket lives on the private tmpfs; the entries name the readers.
  EXPECT_EQ(RunHarness("--vpcd h1:35990 --vpcd h2:35992 -- /bin/sh -c "
                       "'test -S /run/pcscd/pcscd.comm && test \"$SEAL_VPCD\" = \"h1 00=35990;h2 00=35992\" "
                       "&& ip -o link show lo | grep -q UP'"),
            0);
}

TEST(PcscdHarness, RefusesBadArguments) {
  EXPECT_EQ(RunHarness("--vpcd 'x\"y:35990' -- /bin/true"), 2);
  EXPECT_EQ(RunHarness("--vpcd name:0 -- /bin/true"), 2);
  EXPECT_EQ(RunHarness("--vpcd 35990"), 2);
  EXPECT_EQ(RunHarness("--vpcd a:35990 --vpcd a:35992 -- /bin/true"), 2);
}

TEST(PcscdHarness, ListingTestsNeedsNoPcscd) {
  // A listing runs outside the namespaces, so it is not given entries.
  EXPECT_EQ(RunHarness("--vpcd 35990 -- /bin/sh -c 'test -z \"$SEAL_VPCD\"' --gtest_list_tests"), 0);
}

}  // namespace
