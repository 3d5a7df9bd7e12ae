// One reader of each kind: a Decard reader on vpcd (through pcscd) and a
// Deka reader on the simulated HID bus, both behind the real dispatcher.
// A set the seal-key API cannot work with is refused with the code that
// tells the user which reader to plug in.
#include <stdlib.h>

#include "dispatcher_copy.h"
#include "driver_fixture.h"
#include "testbed/vpcd.h"

namespace deka::test {
namespace {

// One combination of PSAM roles with the code expected from GetReaderList and the line expected
// for each driver.
struct Roles {
  const char* name;
  uint8_t decard, deka;
  uint32_t code;
  const char* dekaLine;
  const char* decardLine;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Roles& r, std::ostream* os) { *os << r.name; }

constexpr uint8_t kP = testbed::kRolePersonalisation;
constexpr uint8_t kV = testbed::kRoleVerification;

// Builds both readers from one scenario; only the role of each PSAM comes from the parameter. The
// Decard side needs a running pcscd, while the Deka side lives entirely in the process.
class CrossTest : public ::testing::TestWithParam<Roles> {
 protected:
  void SetUp() override {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    // Stops the setup when the environment is missing, before entries[0] is touched.
    ASSERT_EQ(entries.size(), 1u) << "run through pcscd_harness";
    entry_ = entries[0];
    SimHidBus::Get().Clear();
    decardPsam_ = std::make_unique<testbed::PsamEngine>(scenario_.MakePsam(GetParam().decard));
    decardLine_ = std::make_unique<testbed::T0Layer>(*decardPsam_);
    decardChip_ = std::make_unique<testbed::SealChipEngine>(scenario_.MakeChip());
    psamCard_ = std::make_unique<testbed::vpcd::VirtualCard>(*decardLine_, entry_.Port(0));
    chipCard_ = std::make_unique<testbed::vpcd::VirtualCard>(*decardChip_, entry_.Port(1));
    // Names the PSAM's reader and the chip's reader joined by a bar. The order matches the ports
    // used above: 0 for the PSAM, 1 for the chip.
    setenv("DCREADER_PAIRS", (entry_.ReaderName(0) + "|" + entry_.ReaderName(1)).c_str(), 1);
    ASSERT_TRUE(psamCard_->Insert());
    ASSERT_TRUE(chipCard_->Insert());
    // Insertion reaches PC/SC asynchronously, so the test body must not list readers until both
    // cards are visible there.
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry_.ReaderName(0), true));
    ASSERT_TRUE(testbed::vpcd::WaitForCard(entry_.ReaderName(1), true));

    dekaPsam_ = std::make_shared<testbed::PsamEngine>(scenario_.MakePsam(GetParam().deka));
    dekaLine_ = std::make_shared<testbed::T0Layer>(*dekaPsam_);
    dekaChip_ = std::make_shared<testbed::SealChipEngine>(scenario_.MakeChip());
    auto reader = SimHidBus::Get().Attach("sim:hid:cross");
    reader->InsertPsam(dekaLine_);
    reader->PlaceChip(dekaChip_);
  }
  // The environment variable and the bus are shared by the whole process and would otherwise carry
  // over into the next parameter.
  void TearDown() override {
    unsetenv("DCREADER_PAIRS");
    SimHidBus::Get().Clear();
  }

  testbed::Scenario scenario_;
  testbed::vpcd::Entry entry_;
  std::unique_ptr<testbed::PsamEngine> decardPsam_;
  std::unique_ptr<testbed::T0Layer> decardLine_;
  std::unique_ptr<testbed::SealChipEngine> decardChip_;
  // Declared after the engines and the line they are built on. Members are destroyed in reverse
  // order, so the cards go first.
  std::unique_ptr<testbed::vpcd::VirtualCard> psamCard_, chipCard_;
  // Shared pointers, because the simulated reader is handed these objects as well.
  std::shared_ptr<testbed::PsamEngine> dekaPsam_;
  std::shared_ptr<testbed::T0Layer> dekaLine_;
  std::shared_ptr<testbed::SealChipEngine> dekaChip_;
};

TEST_P(CrossTest, BothDriversCountTheirReader) {
  Dispatcher d;
  Lines lines;
  uint8_t list[PELL_READER_LIST_BYTES] = {};
  int32_t count = 0;
  // The combination is refused although both readers work, so the call returns the role code and
  // not 0.
  EXPECT_EQ(d.api.GetReaderList(list, &count), GetParam().code);
  // The order matters: the Deka driver's line comes first, then the Decard driver's. Both must
  // appear even though the call fails.
  EXPECT_EQ(lines.lines, (std::vector<std::string>{GetParam().dekaLine, GetParam().decardLine}));
  // The choice stays with the Decard driver; releasing its readers ends
  // its PC/SC context.
  const uint8_t decardReader[PELL_SAMID_LEN] = {0, 0, 0, 0, 0, 0, 0, 0x0C};
  EXPECT_EQ(d.api.DisconnectDev(decardReader), 0u);
}

// The code follows from the summed roles: one of each gives 0xE0170061 whichever reader holds
// which, two personalisation PSAMs give 0xE0170060 and two verification PSAMs 0xE0170059. In each
// line pernum and authnum count that driver's own reader, so exactly one of them is 1.
INSTANTIATE_TEST_SUITE_P(OneReaderOfEachKind, CrossTest,
                         ::testing::Values(Roles{"DecardPersonalisationDekaVerification", kP, kV, 0xE0170061,
                                                 "当前插入为读卡器2,ID为:deka_plreader,pernum:0,authnum:1",
                                                 "当前插入为读卡器2,ID为:deka,pernum:1,authnum:0"},
                                           Roles{"DecardVerificationDekaPersonalisation", kV, kP, 0xE0170061,
                                                 "当前插入为读卡器2,ID为:deka_plreader,pernum:1,authnum:0",
                                                 "当前插入为读卡器2,ID为:deka,pernum:0,authnum:1"},
                                           Roles{"BothPersonalisation", kP, kP, 0xE0170060,
                                                 "当前插入为读卡器2,ID为:deka_plreader,pernum:1,authnum:0",
                                                 "当前插入为读卡器2,ID为:deka,pernum:1,authnum:0"},
                                           Roles{"BothVerification", kV, kV, 0xE0170059,
                                                 "当前插入为读卡器2,ID为:deka_plreader,pernum:0,authnum:1",
                                                 "当前插入为读卡器2,ID为:deka,pernum:0,authnum:1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace deka::test
