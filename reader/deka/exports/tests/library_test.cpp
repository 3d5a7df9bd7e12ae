// The shared library itself, loaded as the dispatcher loads it: exactly the
// interface's names, each defined by the library, and working over the
// simulated bus.
#include <dlfcn.h>
#include <link.h>

#include "driver_fixture.h"

namespace deka::test {
namespace {

class LibraryTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    handle_ = dlopen(DEKA_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    link_map* own = nullptr;
    ASSERT_EQ(dlinfo(handle_, RTLD_DI_LINKMAP, &own), 0);
#define RESOLVE(fn)                                                                     \
  {                                                                                     \
    void* sym = dlsym(handle_, #fn);                                                    \
    ASSERT_NE(sym, nullptr) << #fn;                                                     \
    Dl_info info{};                                                                     \
    link_map* map = nullptr;                                                            \
    ASSERT_NE(dladdr1(sym, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP), 0); \
    EXPECT_EQ(map, own) << #fn;                                                         \
    api_.fn = reinterpret_cast<decltype(api_.fn)>(sym);                                 \
  }
    PELL_DRIVER_FUNCTIONS(RESOLVE)
#undef RESOLVE
  }
  // The library stays loaded, as the dispatcher keeps its drivers: its trace
  // state is meant to outlive everything. Each test leaves its reader closed.
  void* handle_ = nullptr;
  PellDriverTable api_{};
};

TEST_F(LibraryTest, ExportsOnlyTheInterface) {
  EXPECT_EQ(dlsym(handle_, "PL_Finalize"), nullptr);
  EXPECT_EQ(dlsym(handle_, "hid_open_path"),
            dlsym(RTLD_DEFAULT, "hid_open_path"));  // from the bus, not its own
  EXPECT_EQ(dlsym(handle_, "_ZN4deka3api13GetReaderListEPhPi"), nullptr);
}

// The contract as the seal-key API uses it: list, connect, role file,
// session key, chip authentication, chunked file transfer.
TEST_F(LibraryTest, ServesTheSealKeyApisRoad) {
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  ASSERT_EQ(api_.LogSwitch(0), 0u);
  ASSERT_EQ(api_.GetReaderList(list, &count), 0u);
  ASSERT_EQ(count, 1);
  uint32_t handle = 0;
  ASSERT_EQ(api_.ConnectDev(list, &handle), 0u);
  EXPECT_EQ(handle, 1u);

  uint8_t role[8] = {};
  uint16_t got = 0;
  ASSERT_EQ(api_.PsamFileRead(list, PELL_MODE_PLAIN, testbed::kFileSerial, 1, 8, nullptr, role, &got), 0u);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(Bytes(role, role + 8), testbed::Scenario::DefaultSamId(testbed::kRoleVerification));

  uint32_t index = 0;
  EXPECT_EQ(api_.PsamGetSKIndex(list, 0x1B, 0x51, &index), 0xE0330071u);
  uint8_t token1[16] = {};
  ASSERT_EQ(api_.PsamGenerateToken1(list, 0x1B, 0x51, token1), 0u);

  ASSERT_EQ(api_.CardWriteAuth(handle, 0, 0x3B, 0x31), 0u);
  ASSERT_EQ(api_.CardReadAuth(handle, 0, 0x3B, 0x21), 0u);
  Bytes picture = Pattern(1000, 3);
  ASSERT_EQ(
      api_.CardFileWriteEx(handle, 0, testbed::kFileSealPicture, 0, 1000, nullptr, picture.data(), nullptr),
      0u);
  std::vector<uint8_t> back(1000);
  ASSERT_EQ(
      api_.CardFileReadEx(handle, 0, testbed::kFileSealPicture, 0, 1000, nullptr, back.data(), &got, nullptr),
      0u);
  EXPECT_EQ(got, 1000);
  EXPECT_EQ(back, picture);

  uint8_t text[16] = {};
  int32_t len = 0;
  EXPECT_EQ(api_.DisconnectDev(list), 0u);
  EXPECT_EQ(api_.GetDevIsuueInfo(text, &len, 0), 0u);
  EXPECT_EQ(len, 13);
}

}  // namespace
}  // namespace deka::test
