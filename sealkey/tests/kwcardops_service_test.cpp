// The smart-card service check with a stand-in starter program, over a probe
// the test controls and over pcsc-lite pointed at a socket nobody serves.
#include <PCSC/winscard.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kwflows/card_ops.h"

namespace {

namespace fs = std::filesystem;

class ServiceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kwco_service_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mark_ = dir_ + "/starts";
    setenv("KWCO_STARTER_MARK", mark_.c_str(), 1);
    unsetenv("KWCO_STARTER_HANG");
    kw::ServiceSettings() = kw::ServiceCheckSettings{};
    kw::ServiceSettings().folder = dir_;
    kw::ServiceSettings().serviceTimeout = std::chrono::milliseconds(300);
  }
  void TearDown() override {
    kw::ServiceSettings() = kw::ServiceCheckSettings{};
    fs::remove_all(dir_);
  }
  void InstallStarter() {
    fs::copy_file(KWCO_STARTER_PROGRAM, dir_ + "/StartService");
    fs::permissions(dir_ + "/StartService", fs::perms::owner_all);
  }
  int Starts() const {
    std::ifstream in(mark_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Down until the starter has run `upAfterStarts` times.
  void ProbeComesUpAfter(int upAfterStarts) {
    kw::ServiceSettings().probe = [this, upAfterStarts]() -> uint32_t {
      ++probes_;
      return Starts() >= upAfterStarts ? 0u : static_cast<uint32_t>(SCARD_E_NO_SERVICE);
    };
  }

  std::string dir_, mark_;
  int probes_ = 0;
};

TEST_F(ServiceCheck, RunningServiceStartsNothing) {
  InstallStarter();
  ProbeComesUpAfter(0);
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), 0u);
  EXPECT_EQ(Starts(), 0);
}

TEST_F(ServiceCheck, StoppedServiceIsStartedAwaitedAndThenUsed) {
  InstallStarter();
  ProbeComesUpAfter(1);
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), 0u);
  EXPECT_EQ(Starts(), 1);
}

TEST_F(ServiceCheck, ServiceThatNeverAnswersIsStartedABoundedNumberOfTimes) {
  InstallStarter();
  ProbeComesUpAfter(1000);
  kw::ServiceSettings().maxStarts = 3;
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), static_cast<uint32_t>(SCARD_E_NO_SERVICE));
  EXPECT_EQ(Starts(), 3);
}

TEST_F(ServiceCheck, MissingOrHangingStarter) {
  ProbeComesUpAfter(1);
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), static_cast<uint32_t>(ENOENT));
  // A relative folder is never searched.
  kw::ServiceSettings().folder = "relative/folder";
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), static_cast<uint32_t>(ENOENT));

  kw::ServiceSettings().folder = dir_;
  InstallStarter();
  setenv("KWCO_STARTER_HANG", "1", 1);
  kw::ServiceSettings().programTimeout = std::chrono::milliseconds(300);
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), static_cast<uint32_t>(ETIMEDOUT));
}

TEST_F(ServiceCheck, OtherProbeFailurePassesThroughWithoutStart) {
  InstallStarter();
  kw::ServiceSettings().probe = [] { return static_cast<uint32_t>(SCARD_E_NO_MEMORY); };
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), static_cast<uint32_t>(SCARD_E_NO_MEMORY));
  EXPECT_EQ(Starts(), 0);
}

// pcsc-lite itself, with no service behind its socket: the check sees the
// service down and runs the starter, which cannot bring it up.
TEST_F(ServiceCheck, RealProbeSeesTheServiceDown) {
  setenv("PCSCLITE_CSOCK_NAME", (dir_ + "/no-pcscd.comm").c_str(), 1);
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), static_cast<uint32_t>(ENOENT));
  InstallStarter();
  kw::ServiceSettings().maxStarts = 1;
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), static_cast<uint32_t>(SCARD_E_NO_SERVICE));
  EXPECT_EQ(Starts(), 1);
}

}  // namespace
