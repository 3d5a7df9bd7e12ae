// Command forms of this driver that the test bed's PSAM must take as a card
// does, and the one it refuses on purpose.
#include "driver_fixture.h"

namespace deka::test {
namespace {

using testbed::HexBytes;

class EngineForms : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Connect();
  }
};

// Every plain mode sends the 16-byte key field, also for an 8-byte key type.
TEST_F(EngineForms, EightByteKeyTypeInEveryPlainMode) {
  const Bytes key = Pattern(16, 0x40);
  PsamKeyInstallRecord ins{};
  ins.keyIndex = 0x05;
  ins.keyType = 0x1F;
  ins.keyId = 0x72;
  const uint8_t attr[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  std::copy(std::begin(attr), std::end(attr), ins.attr);
  std::copy(key.begin(), key.end(), ins.key);
  PsamKeyModifyRecord mod{};
  mod.keyIndex = 0x05;
  mod.keyType = 0x1F;
  mod.keyId = 0x72;
  mod.attr = 0x01;
  std::copy(key.begin(), key.end(), mod.key);

  for (int32_t mode : {0, 2, 3}) {
    SCOPED_TRACE(mode);
    ClearJournals();
    ASSERT_EQ(api::PsamKeyInstall(samId_, mode, &ins), 0u);
    ASSERT_EQ(api::PsamKeyModify(samId_, mode, &mod), 0u);
    EXPECT_EQ(PsamSaw(), (std::vector<Bytes>{Cat(HexBytes("80 D4 00 05 18 1F 72 01 02 03 04 06 05"), key),
                                             Cat(HexBytes("80 D4 01 05 13 1F 72 01"), key)}));
  }
  auto recorded = psam_->KeyCommands();
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_FALSE(recorded.back().withMac);
}

// Mode 2 of the file functions is CLA 04 without a challenge or a MAC: a card
// wants both.
TEST_F(EngineForms, SecuredFileCommandsWithoutAMacAreRefused) {
  uint8_t out[8] = {};
  uint16_t got = 0;
  EXPECT_EQ(api::PsamFileRead(samId_, 2, 0x0005, 1, 8, nullptr, out, &got), 0xE0330015u);
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(api::PsamFileWrite(samId_, 2, 0x0005, 9, 4, nullptr, data), 0xE0330015u);
  EXPECT_EQ(PsamSaw(),
            (std::vector<Bytes>{HexBytes("00 A4 02 00 02 00 05"), HexBytes("04 B0 00 01 08"),
                                HexBytes("00 A4 02 00 02 00 05"), HexBytes("04 D6 00 09 04 01020304")}));
}

}  // namespace
}  // namespace deka::test
