// libdcreader with the real engines: the dedicated reader's PSAM (behind the
// T=0 line layer) in the contact slot and the seal chip in the field, driven
// the way the Decard driver drives them.
#include <gtest/gtest.h>

#include <string>

#include "dcreader/dcreader.h"
#include "testbed/psam_engine.h"
#include "testbed/scenario.h"
#include "testbed/seal_chip_engine.h"
#include "testbed/session_key.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace {

using testbed::Bytes;
using testbed::HexBytes;

// The last two bytes are the status word. A shorter answer gives empty bytes, so a comparison with
// an expected status fails instead of reading before the start of the buffer.
Bytes Sw(const Bytes& answer) { return answer.size() < 2 ? Bytes{} : Bytes(answer.end() - 2, answer.end()); }
Bytes Data(const Bytes& answer) {
  return answer.size() < 2 ? Bytes{} : Bytes(answer.begin(), answer.end() - 2);
}

class DcreaderE2e : public ::testing::Test {
 protected:
  DcreaderE2e()
      : psam_(scenario_.MakePsam(testbed::kRoleVerification)),
        line_(psam_),
        chip_(scenario_.MakeChip()),
        psamCard_(line_, Entry().Port(0)),
        chipCard_(chip_, Entry().Port(1)) {}

  // The constructor needs ports before SetUp can check the environment, so an empty environment
  // yields a default entry here and the assertion in SetUp then stops the test.
  static testbed::vpcd::Entry Entry() {
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    return entries.empty() ? testbed::vpcd::Entry{} : entries[0];
  }

  void SetUp() override {
    ASSERT_EQ(testbed::vpcd::EntriesFromEnvironment().size(), 1u) << "run through pcscd_harness";
    ASSERT_TRUE(testbed::vpcd::StartDecardStation(Entry(), psamCard_, chipCard_));
    dev_ = dc_init_name(100, 0, "t10-u");
    ASSERT_GT(dev_, 0);
    // The slot has to be selected before the reset, which then powers up the PSAM and returns its
    // ATR for comparison with the engine's own.
    ASSERT_EQ(dc_setcpu(dev_, DC_PSAM_SLOT), DC_OK);
    uint8_t atr[DC_MAX_ATR];
    uint8_t atrLen = 0;
    ASSERT_EQ(dc_cpureset(dev_, &atrLen, atr), DC_OK);
    EXPECT_EQ(Bytes(atr, atr + atrLen), psam_.Atr());
  }
  void TearDown() override {
    if (dev_ > 0) dc_exit(dev_);
  }

  Bytes Psam(const std::string& hex) { return Psam(HexBytes(hex)); }
  Bytes Psam(const Bytes& cmd) {
    uint8_t rsp[DC_MAX_ANSWER];
    uint32_t len = 0;
    // EXPECT rather than ASSERT, because ASSERT can return only from a void function. A failed
    // exchange is thus recorded and the test goes on with whatever length was reported.
    EXPECT_EQ(dc_cpuapduInt(dev_, static_cast<uint32_t>(cmd.size()), cmd.data(), &len, rsp), DC_OK);
    return Bytes(rsp, rsp + len);
  }
  // A T=0 answer 61 xx is fetched with GET RESPONSE, as the caller must.
  Bytes PsamWithData(const Bytes& cmd) {
    Bytes r = Psam(cmd);
    // The second status byte is the number of bytes waiting and becomes the expected length: 61 10
    // leads to 00 C0 00 00 10. Any other answer is returned unchanged.
    if (r.size() == 2 && r[0] == 0x61) r = Psam(Bytes{0x00, 0xC0, 0x00, 0x00, r[1]});
    return r;
  }
  Bytes Chip(const std::string& hex) { return Chip(HexBytes(hex)); }
  Bytes Chip(const Bytes& cmd) {
    uint8_t rsp[DC_MAX_ANSWER];
    uint32_t len = 0;
    EXPECT_EQ(dc_pro_commandlinkInt(dev_, static_cast<uint32_t>(cmd.size()), cmd.data(), &len, rsp, 7),
              DC_OK);
    return Bytes(rsp, rsp + len);
  }
  // Finding the chip comes before activating it, and buf serves first for the UID, then for the
  // ATS. An ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void ActivateChip() {
    uint8_t buf[64] = {};
    uint32_t uidLen = 0;
    ASSERT_EQ(dc_card_n(dev_, 0, &uidLen, buf), DC_OK);
    EXPECT_EQ(Bytes(buf, buf + uidLen), chip_.Uid());
    uint8_t atsLen = 0;
    ASSERT_EQ(dc_pro_reset(dev_, &atsLen, buf), DC_OK);
  }
  // Read authentication as the driver runs it: chip serial, PSAM cipher
  // init over it, chip challenge, PSAM cryptogram, EXTERNAL AUTHENTICATE.
  Bytes ReadAuth() {
    EXPECT_EQ(Chip("00 A4 02 00 02 00 05"), HexBytes("90 00"));
    // Reads 8 bytes from offset 1 of the file just selected; the status word is cut off so that
    // only the serial goes into the PSAM command.
    Bytes serial = Data(Chip("00 B0 00 01 08"));
    EXPECT_EQ(serial, chip_.Serial());
    EXPECT_EQ(PsamWithData(testbed::Concat({HexBytes("80 1A 3B 21 08"), serial})), HexBytes("90 00"));
    Bytes challenge = Data(Chip("00 84 00 00 10"));
    // The 16-byte challenge matches the 0x10 length byte. PsamWithData is needed because the
    // cryptogram may be announced with 61 xx first, and Data strips the status before the bytes go
    // to the chip.
    Bytes crypt = Data(PsamWithData(testbed::Concat({HexBytes("80 FA 00 00 10"), challenge})));
    return Chip(testbed::Concat({HexBytes("00 82 00 00 10"), crypt}));
  }

  // Declaration order matters: members are built top to bottom and destroyed in reverse, so the
  // engines exist before the line layer and cards that use them and outlive those cards.
  testbed::Scenario scenario_;
  testbed::PsamEngine psam_;
  testbed::T0Layer line_;
  testbed::SealChipEngine chip_;
  testbed::vpcd::VirtualCard psamCard_;
  testbed::vpcd::VirtualCard chipCard_;
  int32_t dev_ = 0;
};

TEST_F(DcreaderE2e, SamIdAndSessionKeyThroughThePsam) {
  ASSERT_EQ(Psam("00 A4 02 00 02 00 05"), HexBytes("90 00"));
  Bytes samId = Psam("00 B0 00 01 08");
  ASSERT_EQ(Sw(samId), HexBytes("90 00"));
  EXPECT_EQ(Data(samId), testbed::Scenario::DefaultSamId(testbed::kRoleVerification));

  // token1 out, the server's token2 back, the key stays in the PSAM.
  const testbed::KeyRef ref = testbed::kVerifySessionMaster;
  Bytes token1 = Psam("80 2A 1B 51 10");
  ASSERT_EQ(Sw(token1), HexBytes("90 00"));
  // Plays the server with the same master key, so its session key can be compared with the one the
  // PSAM derives from token2.
  auto server = testbed::sessionkey::AnswerToken1(scenario_.Master(ref), Data(token1));
  Bytes index = PsamWithData(testbed::Concat({HexBytes("80 3A 1B 51 20"), server.token2}));
  ASSERT_EQ(Sw(index), HexBytes("90 00"));
  // One index byte plus the status word. The index must not be 0, since 0 is what the query below
  // returns once the key is gone.
  ASSERT_EQ(index.size(), 3u);
  EXPECT_NE(index[0], 0);
  EXPECT_EQ(psam_.SessionKey(ref), server.sessionKey);
  EXPECT_EQ(Psam("80 3A 1B 51 01"), (Bytes{index[0], 0x90, 0x00}));

  // A PSAM reset drops it.
  uint8_t atr[DC_MAX_ATR];
  uint8_t atrLen = 0;
  ASSERT_EQ(dc_cpureset(dev_, &atrLen, atr), DC_OK);
  EXPECT_EQ(Psam("80 3A 1B 51 01"), HexBytes("00 90 00"));
}

// Runs the same protected read three times: refused before authentication, answered after it, and
// refused again after a field reset and a new activation.
TEST_F(DcreaderE2e, ChipReadAuthenticationAndFieldReset) {
  ASSERT_NO_FATAL_FAILURE(ActivateChip());
  EXPECT_EQ(Chip("00 A4 02 00 02 00 07"), HexBytes("90 00"));
  EXPECT_EQ(Sw(Chip("00 B0 00 00 10")), HexBytes("69 82"));  // protected until authenticated
  ASSERT_EQ(ReadAuth(), HexBytes("90 00"));
  EXPECT_TRUE(chip_.Authenticated(testbed::SealChipEngine::Direction::kRead));
  // ReadAuth selected file 0005 on its way, so file 0007 has to be selected again before the read.
  EXPECT_EQ(Chip("00 A4 02 00 02 00 07"), HexBytes("90 00"));
  Bytes content = Chip("00 B0 00 00 10");
  ASSERT_EQ(Sw(content), HexBytes("90 00"));
  const Bytes file = chip_.File(0x0007);
  // Without this check, begin() + 16 could run past the end of a shorter file.
  ASSERT_GE(file.size(), 16u);
  EXPECT_EQ(Data(content), Bytes(file.begin(), file.begin() + 16));

  // The field reset takes the authentication away.
  ASSERT_EQ(dc_reset(dev_, 10), DC_OK);
  EXPECT_FALSE(chip_.Authenticated(testbed::SealChipEngine::Direction::kRead));
  ASSERT_NO_FATAL_FAILURE(ActivateChip());
  EXPECT_EQ(Chip("00 A4 02 00 02 00 07"), HexBytes("90 00"));
  EXPECT_EQ(Sw(Chip("00 B0 00 00 10")), HexBytes("69 82"));
}

TEST_F(DcreaderE2e, PulledChipFailsTheExchange) {
  ASSERT_NO_FATAL_FAILURE(ActivateChip());
  chipCard_.Remove();
  const Bytes cmd = HexBytes("00 84 00 00 10");
  uint8_t rsp[DC_MAX_ANSWER];
  uint32_t len = 0;
  EXPECT_EQ(dc_pro_commandlinkInt(dev_, static_cast<uint32_t>(cmd.size()), cmd.data(), &len, rsp, 7),
            DC_ERR_COMM);
  // Waits until the reader reports the slot empty; otherwise the search below could still see the
  // old card state.
  ASSERT_TRUE(testbed::vpcd::WaitForCard(Entry().ReaderName(1), false));
  uint32_t uidLen = 0;
  EXPECT_EQ(dc_card_n(dev_, 0, &uidLen, rsp), DC_ERR_NO_CARD);
}

}  // namespace
