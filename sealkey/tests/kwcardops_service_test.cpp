// The smart-card service check with a stand-in starter program: over the
// card-access layer's in-memory PC/SC service, and over pcsc-lite pointed at
// a socket nobody serves.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cardaccess/service.h"
#include "fake_pcsc.h"
#include "kwflows/card_ops.h"

namespace {

namespace fs = std::filesystem;
using cardaccess::testing::FakePcsc;

class ServiceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kwco_service_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mark_ = dir_ + "/starts";
    setenv("KWCO_STARTER_MARK", mark_.c_str(), 1);
    unsetenv("KWCO_STARTER_HANG");
    cardaccess::ServiceSettings() = cardaccess::ServiceStartSettings{};
    cardaccess::ServiceSettings().folder = dir_;
    cardaccess::ServiceSettings().serviceTimeout = std::chrono::milliseconds(300);
  }
  void TearDown() override {
    cardaccess::ServiceSettings() = cardaccess::ServiceStartSettings{};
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

  std::string dir_, mark_;
  FakePcsc pcsc_;
};

TEST_F(ServiceCheck, RunningServiceStartsNothing) {
  InstallStarter();
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(pcsc_), 0u);
  EXPECT_EQ(Starts(), 0);
}

TEST_F(ServiceCheck, StoppedServiceIsStartedAwaitedAndThenUsed) {
  InstallStarter();
  pcsc_.StopServiceUntil(mark_);  // the starter's first run brings it up
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(pcsc_), 0u);
  EXPECT_EQ(Starts(), 1);
}

TEST_F(ServiceCheck, ServiceThatNeverAnswersEndsInTime) {
  InstallStarter();
  pcsc_.StopService();
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(pcsc_), static_cast<uint32_t>(ETIMEDOUT));
  EXPECT_EQ(Starts(), 1);
}

TEST_F(ServiceCheck, MissingOrHangingStarter) {
  pcsc_.StopService();
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(pcsc_), static_cast<uint32_t>(ENOENT));
  // A relative folder is never searched.
  cardaccess::ServiceSettings().folder = "relative/folder";
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(pcsc_), static_cast<uint32_t>(ENOENT));

  cardaccess::ServiceSettings().folder = dir_;
  InstallStarter();
  setenv("KWCO_STARTER_HANG", "1", 1);
  cardaccess::ServiceSettings().programTimeout = std::chrono::milliseconds(300);
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(pcsc_), static_cast<uint32_t>(ETIMEDOUT));
}

// pcsc-lite itself, with no service behind its socket: the check sees the
// service down and runs the starter, which cannot bring it up.
TEST_F(ServiceCheck, RealPcscSeesTheServiceDown) {
  setenv("PCSCLITE_CSOCK_NAME", (dir_ + "/no-pcscd.comm").c_str(), 1);
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), static_cast<uint32_t>(ENOENT));
  InstallStarter();
  EXPECT_EQ(kw::ConfirmSmartCardServiceOK(), static_cast<uint32_t>(ETIMEDOUT));
  EXPECT_EQ(Starts(), 1);
}

}  // namespace
