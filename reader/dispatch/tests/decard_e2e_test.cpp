// The real libPellDll.so choosing the real libPellDll_Decard.so beside it,
// over the PSAM and seal-chip engines on vpcd.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pell/pell_api.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"
#include "trilog/trilog_capture.h"

namespace {

testbed::vpcd::Entry Entry() {
  auto entries = testbed::vpcd::EntriesFromEnvironment();
  return entries.empty() ? testbed::vpcd::Entry{} : entries[0];
}

struct Lines {
  Lines() { TriLogSetCapture(&Lines::Take, this); }
  ~Lines() { TriLogSetCapture(nullptr, nullptr); }
  static void Take(const TriLogRecord* record, void* user) {
    if (record->kind == kTriLogLine) static_cast<Lines*>(user)->lines.push_back(record->text);
  }
  std::vector<std::string> lines;
};

// One personalisation station: the PSAM in the contact slot, a chip in the
// field.
class DispatcherWithDecard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testbed::vpcd::EntriesFromEnvironment().size(), 1u) << "run through pcscd_harness";
    ASSERT_TRUE(testbed::vpcd::StartDecardStation(Entry(), psamCard_, chipCard_));
  }

  testbed::Scenario scenario_;
  testbed::PsamEngine psam_{scenario_.MakePsam(testbed::kRolePersonalisation)};
  testbed::T0Layer line_{psam_};
  testbed::SealChipEngine chip_{scenario_.MakeChip()};
  testbed::vpcd::VirtualCard psamCard_{line_, Entry().Port(0)};
  testbed::vpcd::VirtualCard chipCard_{chip_, Entry().Port(1)};
};

const uint8_t kFirstSlot[PELL_SAMID_LEN] = {0, 0, 0, 0, 0, 0, 0, 0x0C};

TEST_F(DispatcherWithDecard, ChoosesTheDecardDriverForOnePersonalisationReader) {
  Lines lines;
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  ASSERT_EQ(GetReaderList(list, &count), PELL_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::memcmp(list, kFirstSlot, PELL_SAMID_LEN), 0);
  ASSERT_FALSE(lines.lines.empty());
  EXPECT_EQ(lines.lines.back(), "当前插入为读卡器2,ID为:deka,pernum:1,authnum:0");

  // Later calls reach the chosen driver.
  uint8_t samId[PELL_SAMID_LEN] = {};
  ASSERT_EQ(PsamReadSerialFile(list, samId), PELL_OK);
  EXPECT_EQ(testbed::Bytes(samId, samId + PELL_SAMID_LEN),
            testbed::Scenario::DefaultSamId(testbed::kRolePersonalisation));
  EXPECT_EQ(PL_Finalize(0), PELL_OK);
  uint32_t handle = 0;
  EXPECT_EQ(ConnectDev(list, &handle), PELL_OK);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(DisconnectDev(list), PELL_OK);  // closes the driver's readers
}

// The seal-key API selects through LogSwitch when it loads and may never list
// a reader: the readers the selection opened are closed again (else their
// reader-library context stays open for the life of the process).
TEST_F(DispatcherWithDecard, LogSwitchLeavesNoReaderOpen) {
  Lines lines;
  ASSERT_EQ(LogSwitch(0), PELL_OK);
  ASSERT_FALSE(lines.lines.empty());
  EXPECT_EQ(lines.lines.back(), "当前插入为读卡器2,ID为:deka,pernum:1,authnum:0");
  uint8_t samId[PELL_SAMID_LEN] = {};
  EXPECT_EQ(PsamReadSerialFile(kFirstSlot, samId), PELL_E_NO_READER);

  // The choice stands: listing reopens the readers.
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  ASSERT_EQ(GetReaderList(list, &count), PELL_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(PsamReadSerialFile(list, samId), PELL_OK);
  EXPECT_EQ(DisconnectDev(list), PELL_OK);
}

}  // namespace
