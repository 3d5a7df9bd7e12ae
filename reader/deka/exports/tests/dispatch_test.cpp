// The real dispatcher copied beside this driver (built over the simulated
// HID bus), loaded by absolute path as an application loads it.
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include "driver_fixture.h"
#include "trilog/trilog_capture.h"

namespace fs = std::filesystem;

namespace deka::test {
namespace {

struct Lines {
  Lines() { TriLogSetCapture(&Lines::Take, this); }
  ~Lines() { TriLogSetCapture(nullptr, nullptr); }
  static void Take(const TriLogRecord* record, void* user) {
    if (record->kind == kTriLogLine) static_cast<Lines*>(user)->lines.push_back(record->text);
  }
  std::vector<std::string> lines;
};

// One private folder: the dispatcher, this driver and, when built, the
// Decard driver (which reaches no reader here: no pcscd runs).
class Dispatcher {
 public:
  Dispatcher() {
    std::string pattern = (fs::temp_directory_path() / "pelldeka-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    folder_ = pattern;
    fs::copy_file(PELLDLL_FILE, folder_ / "libPellDll.so");
    fs::copy_file(DEKA_SIM_LIBRARY, folder_ / "libPellDll_Deka.so");
    if (std::string(DECARD_FILE).size() > 0) fs::copy_file(DECARD_FILE, folder_ / "libPellDll_Decard.so");
    handle_ = dlopen((folder_ / "libPellDll.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
#define RESOLVE(fn) api.fn = reinterpret_cast<decltype(api.fn)>(dlsym(handle_, #fn));
    PELL_DRIVER_FUNCTIONS(RESOLVE)
#undef RESOLVE
  }
  ~Dispatcher() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  PellDriverTable api{};

 private:
  fs::path folder_;
  void* handle_ = nullptr;
};

class DispatchTest : public DriverTest {
 protected:
  void SetUp() override {
    unsetenv("DCREADER_PAIRS");
    psamRole_ = testbed::kRolePersonalisation;
    DriverTest::SetUp();
  }
};

TEST_F(DispatchTest, ChoosesThisDriverWhenOnlyADekaReaderIsAttached) {
  Dispatcher d;
  Lines lines;
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  ASSERT_EQ(d.api.GetReaderList(list, &count), 0u);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Bytes(list, list + 8), (Bytes{0, 0, 0, 1, 0, 0, 0, 0}));
  ASSERT_FALSE(lines.lines.empty());
  EXPECT_EQ(lines.lines.back(), "当前插入为读卡器2,ID为:deka_plreader,pernum:1,authnum:0");

  // Later calls reach this driver's reader.
  uint32_t handle = 0;
  ASSERT_EQ(d.api.ConnectDev(list, &handle), 0u);
  EXPECT_EQ(handle, 1u);
  uint8_t samId[8] = {};
  ASSERT_EQ(d.api.PsamReadSerialFile(list, samId), 0u);
  EXPECT_EQ(Bytes(samId, samId + 8), testbed::Scenario::DefaultSamId(testbed::kRolePersonalisation));
  ASSERT_EQ(d.api.CardReadAuth(handle, 0, 0x3B, 0x21), 0u);
  uint8_t serial[8] = {};
  ASSERT_EQ(d.api.CardReadSerialFile(handle, serial), 0u);
  EXPECT_EQ(Bytes(serial, serial + 8), chip_->Serial());
  EXPECT_EQ(d.api.DisconnectDev(list), 0u);
}

TEST_F(DispatchTest, NoReaderOnEitherDriver) {
  SimHidBus::Get().Clear();
  Dispatcher d;
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  EXPECT_EQ(d.api.GetReaderList(list, &count), kE_NoReader);
}

}  // namespace
}  // namespace deka::test
