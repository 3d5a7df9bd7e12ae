// The dispatcher choosing this driver; the Decard driver beside it reaches
// no reader here (no pcscd runs).
#include "dispatcher_copy.h"
#include "driver_fixture.h"

namespace deka::test {
namespace {

class DispatchTest : public DriverTest {
 protected:
  void SetUp() override {
    // Cleared before a Dispatcher is built, so that a value inherited from the environment cannot
    // reach the library it loads.
    unsetenv("DCREADER_PAIRS");
    // Must precede the base SetUp, which builds the PSAM from psamRole_; set afterwards, the
    // module would keep the verification role.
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
  // The personalisation role's id differs from the fixture's default role, so a match ties the
  // answer to the PSAM this test set up.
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
  // The dispatcher reports an empty bus as an error, while the driver's own GetReaderList returns
  // 0 with a count of 0.
  EXPECT_EQ(d.api.GetReaderList(list, &count), kE_NoReader);
}

}  // namespace
}  // namespace deka::test
