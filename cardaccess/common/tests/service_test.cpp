// The smart-card service start: the starter program is run from its folder
// when the service does not answer, and the step that found it down runs
// again. The fake stands for the service, which pcscd's harness keeps up.
#include "cardaccess/service.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cardaccess/atr_table.h"
#include "cardaccess/device_watch.h"
#include "cardaccess/reader.h"
#include "cardaccess/reader_list.h"
#include "compat/process.h"
#include "fake_pcsc.h"
#include "test_support.h"

namespace cardaccess {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::FakePcsc;
using namespace std::chrono_literals;

class ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadAtrTable();
    dir = fs::temp_directory_path() / ("cardaccess_service_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ServiceSettings() = ServiceStartSettings{dir.string(), 10s, 2s};
  }
  void TearDown() override {
    ServiceSettings() = ServiceStartSettings{};
    fs::remove_all(dir);
  }
  void InstallStarter() {
    fs::copy_file(SERVICE_STAND_IN_PROGRAM, dir / kServiceStarterName);
    fs::permissions(dir / kServiceStarterName, fs::perms::owner_all);
  }
  fs::path Marker() const { return dir / "service-started"; }

  fs::path dir;
  FakePcsc pcsc;
};

TEST_F(ServiceStart, ARunningServiceNeedsNoStarter) {
  EXPECT_EQ(StartSmartCardService(pcsc), rc::kOk);
  EXPECT_EQ(pcsc.OpenContexts(), 0);
}

TEST_F(ServiceStart, TheFirstEnumerationStartsTheStarterAndThenSucceeds) {
  InstallStarter();
  pcsc.AddReader("Seal Reader 0", testing::AtrOf(0));
  pcsc.StopServiceUntil(Marker().string());
  uint32_t len = 0;
  ASSERT_EQ(ListReadersByAtr(nullptr, &len, 0, pcsc), rc::kOk);
  EXPECT_TRUE(fs::exists(Marker()));
  std::string expected("Seal Reader 0\0\0", 15);
  EXPECT_EQ(len, expected.size());
}

TEST_F(ServiceStart, ConnectRestartsTheServiceToo) {
  InstallStarter();
  pcsc.AddReader("R", Bytes{0x3B, 0x00});
  pcsc.StopServiceUntil(Marker().string());
  CReaderPCSC reader(pcsc);
  EXPECT_EQ(reader.Connect("R", 0), rc::kOk);
  EXPECT_TRUE(fs::exists(Marker()));
  EXPECT_STREQ(reader.Name(), "R");
}

TEST_F(ServiceStart, AMissingStarterGivesItsError) {
  pcsc.StopService();
  uint32_t len = 0;
  EXPECT_EQ(ListReadersByAtr(nullptr, &len, 0, pcsc), static_cast<rc::Code>(ENOENT));
  uint32_t kind = 0, initialised = 0;
  EXPECT_EQ(InitAtrTable(&kind, &initialised, pcsc), static_cast<rc::Code>(ENOENT));
  EXPECT_EQ(kind, kReaderKindPcsc);
  EXPECT_EQ(initialised, 0u);
}

TEST_F(ServiceStart, AStarterThatLeavesTheServiceDownEndsInATimeOut) {
  InstallStarter();
  std::ofstream(dir / "stay-down") << "1";
  pcsc.StopServiceUntil(Marker().string());
  ServiceSettings().serviceTimeout = 200ms;
  CReaderPCSC reader(pcsc);
  EXPECT_EQ(reader.Connect("R", 0), static_cast<rc::Code>(ETIMEDOUT));
  EXPECT_FALSE(reader.Connected());
  EXPECT_EQ(pcsc.OpenContexts(), 0);
}

void SEAL_STDCALL NoCallback(const char* reader, int, void*, int) { ADD_FAILURE() << "callback " << reader; }

// A watcher that finds the service down restarts it; cancelling the watcher
// ends that restart at once, whether the starter is still running or has left
// the service down and the service is being awaited.
TEST_F(ServiceStart, CancellingAWatcherEndsItsServiceRestartAtOnce) {
  InstallStarter();
  pcsc.StopServiceUntil(Marker().string());
  ServiceSettings().programTimeout = 15s;
  ServiceSettings().serviceTimeout = 15s;
  for (const char* starter : {"stay-down", "hang"}) {
    SCOPED_TRACE(starter);
    std::ofstream(dir / starter) << "1";
    fs::remove(dir / "starter-ran");
    const int before = pcsc.Establishes();
    DeviceWatchers watchers(pcsc);
    ASSERT_EQ(watchers.Detect(&NoCallback, nullptr, 0), rc::kOk);
    // In the restart: the starter runs, or the service is being probed after it.
    auto inRestart = [&] {
      return fs::exists(dir / "starter-ran") && (starter[0] == 'h' || pcsc.Establishes() >= before + 3);
    };
    for (int i = 0; i < 500 && !inRestart(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(inRestart());
    auto cancel = std::async(std::launch::async, [&] { return watchers.CancelAll(); });
    EXPECT_EQ(cancel.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cancel.get(), rc::kOk);
    EXPECT_EQ(pcsc.OpenContexts(), 0);
    fs::remove(dir / starter);
  }
}

TEST_F(ServiceStart, InitialisationSetsTheReaderKindAndTheFlag) {
  uint32_t kind = 0, initialised = 0;
  EXPECT_EQ(InitAtrTable(&kind, &initialised, pcsc), rc::kOk);
  EXPECT_EQ(kind, kReaderKindPcsc);
  EXPECT_EQ(initialised, 1u);
  EXPECT_EQ(AtrTable().size(), BuiltInAtrTable().size());
  // Loading again keeps one copy of each row.
  LoadAtrTable();
  EXPECT_EQ(AtrTable().size(), 11u);
}

TEST_F(ServiceStart, TheStarterIsNeverLookedUpInTheCurrentFolder) {
  if (fs::exists(fs::path(compat::HostProgramFolder()) / kServiceStarterName))
    GTEST_SKIP() << "a starter is installed beside the tests";
  InstallStarter();
  pcsc.StopServiceUntil(Marker().string());
  // The settings name no folder: the host program's folder holds no starter,
  // and one in the current folder is not used.
  ServiceSettings().folder.clear();
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  rc::Code r = StartSmartCardService(pcsc);
  fs::current_path(cwd);
  EXPECT_EQ(r, static_cast<rc::Code>(ENOENT));
  EXPECT_FALSE(fs::exists(Marker()));
}

}  // namespace
}  // namespace cardaccess
