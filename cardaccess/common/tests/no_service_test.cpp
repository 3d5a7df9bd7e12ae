// Against pcsc-lite with no pcscd to talk to: the layer sees the service as
// not running and goes to the starter, whose absence or failure is the result.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cardaccess/atr_table.h"
#include "cardaccess/reader.h"
#include "cardaccess/reader_list.h"
#include "cardaccess/service.h"

namespace cardaccess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before the first PC/SC call: point the client library at no daemon.
const bool kNoService = (setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm", 1), true);

class NoService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kNoService);
    dir = fs::temp_directory_path() / ("cardaccess_no_service_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ServiceSettings() = ServiceStartSettings{dir.string(), 10s, 200ms};
  }
  void TearDown() override {
    ServiceSettings() = ServiceStartSettings{};
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(NoService, WithoutAStarterEveryServiceStepGivesItsAbsence) {
  uint32_t len = 0;
  EXPECT_EQ(ListReadersByAtr(nullptr, &len, 0), static_cast<rc::Code>(ENOENT));
  CReaderPCSC reader;
  EXPECT_EQ(reader.Connect("any reader", 0), static_cast<rc::Code>(ENOENT));
  uint32_t kind = 0, initialised = 0;
  EXPECT_EQ(InitAtrTable(&kind, &initialised), static_cast<rc::Code>(ENOENT));
  EXPECT_EQ(initialised, 0u);
  // The ATR query does not start the service: PC/SC's own answer.
  EXPECT_TRUE(pcsc::IsServiceDown(QueryReaderAtr(&len, "any reader", nullptr)));
}

TEST_F(NoService, AStarterThatBringsNothingUpEndsInATimeOut) {
  fs::copy_file(SERVICE_STAND_IN_PROGRAM, dir / kServiceStarterName);
  fs::permissions(dir / kServiceStarterName, fs::perms::owner_all);
  uint32_t len = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ListReadersByAtr(nullptr, &len, 0), static_cast<rc::Code>(ETIMEDOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // It did run.
  EXPECT_TRUE(fs::exists(dir / "service-started"));
}

}  // namespace
}  // namespace cardaccess
