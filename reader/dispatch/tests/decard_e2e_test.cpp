// The real libPellDll.so choosing the real libPellDll_Decard.so beside it,
// over the PSAM and seal-chip engines on vpcd.
#include <gtest/gtest.h>

#include <cstdlib>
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

TEST(DispatcherWithDecard, ChoosesTheDecardDriverForOnePersonalisationReader) {
  ASSERT_EQ(testbed::vpcd::EntriesFromEnvironment().size(), 1u) << "run through pcscd_harness";
  testbed::Scenario scenario;
  testbed::PsamEngine psam(scenario.MakePsam(testbed::kRolePersonalisation));
  testbed::T0Layer line(psam);
  testbed::SealChipEngine chip(scenario.MakeChip());
  testbed::vpcd::VirtualCard psamCard(line, Entry().Port(0));
  testbed::vpcd::VirtualCard chipCard(chip, Entry().Port(1));
  setenv("DCREADER_PAIRS", (Entry().ReaderName(0) + "|" + Entry().ReaderName(1)).c_str(), 1);
  ASSERT_TRUE(psamCard.Insert());
  ASSERT_TRUE(chipCard.Insert());
  ASSERT_TRUE(testbed::vpcd::WaitForCard(Entry().ReaderName(0), true));
  ASSERT_TRUE(testbed::vpcd::WaitForCard(Entry().ReaderName(1), true));

  Lines lines;
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  ASSERT_EQ(GetReaderList(list, &count), PELL_OK);
  ASSERT_EQ(count, 1);
  const uint8_t firstSlot[PELL_SAMID_LEN] = {0, 0, 0, 0, 0, 0, 0, 0x0C};
  EXPECT_EQ(std::memcmp(list, firstSlot, PELL_SAMID_LEN), 0);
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

}  // namespace
