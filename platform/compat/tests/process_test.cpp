/*
 * Runs a small helper program through RunProgram and checks the two results it gives apart from
 * each other: the returned errno-style code, which is 0 when the program ran to its end, and the
 * program's own exit status, written through a pointer. The helper's first argument picks how it
 * behaves. The tests that stop it early also measure elapsed time, since a correct code alone
 * would not show that the call came back promptly.
 */
#include "compat/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStandIn = COMPAT_STAND_IN_PROGRAM;

std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(HostProgramFolder, IsTheFolderOfTheRunningProgram) {
  EXPECT_EQ(compat::HostProgramFolder(), fs::canonical("/proc/self/exe").parent_path().string());
}

TEST(RunProgram, ReportsTheExitStatus) {
  for (int code : {0, 1, 42}) {
    // No exit status can be -7, so a match also proves that the call wrote the value, even for
    // code 0.
    int status = -7;
    EXPECT_EQ(compat::RunProgram(kStandIn, {"exit", std::to_string(code)}, 10s, &status), 0);
    EXPECT_EQ(status, code);
  }
}

TEST(RunProgram, PassesArgumentsVerbatimWithoutAShell) {
  fs::path dir = fs::temp_directory_path() / ("compat_process_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "args.txt";
  fs::path canary = dir / "canary";
  // The first two items are the helper's mode and its output file. A shell would run the touch
  // command and create the canary, expand the star and split at the semicolon.
  std::vector<std::string> args = {"args", out.string(), "a b", "$(touch " + canary.string() + ")",
                                   "*",    "; ls",       ""};
  int status = -1;
  ASSERT_EQ(compat::RunProgram(kStandIn, args, 10s, &status), 0);
  EXPECT_EQ(status, 0);
  // The last argument is empty and still counts: the helper writes a bare line end for it, which
  // ReadLines returns as an empty string, so five lines are expected.
  EXPECT_EQ(ReadLines(out), std::vector<std::string>(args.begin() + 2, args.end()));
  EXPECT_FALSE(fs::exists(canary));
  fs::remove_all(dir);
}

TEST(RunProgram, RefusesPathsThatWouldBeSearched) {
  int status = 0;
  for (std::string p : {"stand_in", "./stand_in", "bin/stand_in", ""})
    EXPECT_EQ(compat::RunProgram(p, {}, 1s, &status), EINVAL) << p;
  EXPECT_EQ(compat::RunProgram(kStandIn, {}, 1s, nullptr), EINVAL);
}

TEST(RunProgram, MissingOrUnusableProgramsFailAtOnce) {
  int status = 0;
  EXPECT_EQ(compat::RunProgram("/nonexistent/StartService", {}, 1s, &status), ENOENT);
  // A folder exists but cannot be executed, hence EACCES and not ENOENT.
  EXPECT_EQ(compat::RunProgram(fs::temp_directory_path().string(), {}, 1s, &status), EACCES);
}

TEST(RunProgram, AProgramThatDoesNotEndIsKilledAtTheBound) {
  int status = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(compat::RunProgram(kStandIn, {"sleep"}, 200ms, &status), ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(status, -1);
}

TEST(RunProgram, AStoppedWaitKillsTheProgramAtOnce) {
  int status = 0;
  auto t0 = std::chrono::steady_clock::now();
  // Turns true 100 ms after t0, far below the 60 s bound, so the result must be ECANCELED and not
  // ETIMEDOUT.
  auto stopped = [&] { return std::chrono::steady_clock::now() - t0 > 100ms; };
  EXPECT_EQ(compat::RunProgram(kStandIn, {"sleep"}, 60s, &status, stopped), ECANCELED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(status, -1);
  // A program that ends is not stopped.
  EXPECT_EQ(compat::RunProgram(kStandIn, {"exit", "3"}, 10s, &status, [] { return false; }), 0);
  EXPECT_EQ(status, 3);
}

TEST(RunProgram, OpenDescriptorsAreNotInherited) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, which the child may hold open in its own right.
  ASSERT_GE(fd, 3);
  int status = -1;
  EXPECT_EQ(compat::RunProgram(kStandIn, {"closed", std::to_string(fd)}, 10s, &status), 0);
  EXPECT_EQ(status, 0);
  close(fd);
}

}  // namespace
