/*
 * Checks the parts the card engines share: APDU parsing, ATRs, the journal, injected faults and
 * the answer to internal errors. Most tests send hex commands to a PSAM or chip engine built from
 * a Scenario and compare the bytes returned. The fault tests also look at a stored file byte,
 * which tells a command that ran from one whose answer was merely replaced.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_util.h"
#include "testbed/psam_engine.h"
#include "testbed/seal_chip_engine.h"

namespace {

using namespace cardtest;
using testbed::Apdu;
using testbed::JournalEntry;
using testbed::Scenario;

// Goes through the four APDU shapes: header only, header with Le, header with data, and data
// followed by Le.
TEST(Apdu, CasesAreToldByLength) {
  auto c1 = Apdu::Parse(HexBytes("80 E0 00 80"));
  ASSERT_TRUE(c1);
  EXPECT_FALSE(c1->hasLc);
  EXPECT_FALSE(c1->le);

  auto c2 = Apdu::Parse(HexBytes("80 3A 1B 51 01"));
  ASSERT_TRUE(c2);
  EXPECT_FALSE(c2->hasLc);
  EXPECT_EQ(c2->le, 1u);
  // An Le byte of 00 asks for 256 bytes, not for none.
  EXPECT_EQ(Apdu::Parse(HexBytes("00 B0 00 00 00"))->le, 256u);

  auto c3 = Apdu::Parse(HexBytes("00 A4 02 00 02 00 05"));
  ASSERT_TRUE(c3);
  EXPECT_EQ(c3->data, HexBytes("0005"));
  EXPECT_FALSE(c3->le);

  auto c4 = Apdu::Parse(HexBytes("00 88 00 01 02 AA BB 10"));
  ASSERT_TRUE(c4);
  EXPECT_EQ(c4->data, HexBytes("AABB"));
  EXPECT_EQ(c4->le, 16u);

  // In turn: a cut header, an Lc of 3 with two bytes behind it, two bytes left over after the
  // data, and a zero fifth byte with one more byte following.
  for (const char* bad :
       {"00 A4 02", "00 A4 02 00 03 00 05", "00 A4 02 00 02 00 05 00 00", "00 B0 00 00 00 00"}) {
    EXPECT_FALSE(Apdu::Parse(HexBytes(bad))) << bad;
  }
}

TEST(CardEngineBase, MalformedCommandsGetWrongLength) {
  testbed::PsamEngine psam(Scenario().MakePsam());
  EXPECT_EQ(Send(psam, "00 A4 02"), HexBytes("6700"));
  EXPECT_EQ(Send(psam, "00 A4 02 00 03 00 05"), HexBytes("6700"));
}

TEST(CardEngineBase, AtrsArePlausible) {
  Scenario s;
  testbed::PsamEngine psam(s.MakePsam());
  testbed::SealChipEngine chip(s.MakeChip());
  Bytes contact = psam.Atr();
  ASSERT_GE(contact.size(), 2u);
  EXPECT_EQ(contact[0], 0x3B);
  // The low half of the second byte counts the historical bytes, which are all that follows here.
  EXPECT_EQ(contact.size(), 2u + (contact[1] & 0x0F));  // no interface bytes: T=0

  Bytes cl = chip.Atr();
  ASSERT_GE(cl.size(), 5u);
  EXPECT_EQ(Bytes(cl.begin(), cl.begin() + 4), HexBytes("3B 88 80 01"));
  uint8_t x = 0;
  // The check byte makes the XOR of everything after the first byte zero, so the loop starts at 1
  // and includes the check byte itself.
  for (size_t i = 1; i < cl.size(); ++i) x ^= cl[i];
  EXPECT_EQ(x, 0) << "TCK";
  // Four bytes in front and the check byte behind are cut off; what remains must be the historical
  // bytes.
  EXPECT_EQ(Bytes(cl.begin() + 4, cl.end() - 1), chip.HistoricalBytes());

  psam.SetAtr(HexBytes("3B 02 14 50"));
  EXPECT_EQ(psam.Atr(), HexBytes("3B 02 14 50"));
}

TEST(CardEngineBase, JournalKeepsExchangesAndPowerEventsInOrder) {
  testbed::PsamEngine psam(Scenario().MakePsam());
  Send(psam, "00 A4 02 00 02 00 05");
  psam.Reset();
  Send(psam, "00 B0 00 01 08");
  psam.PowerOff();
  // Sent while the card is off: the answer is empty, yet the command is still journalled.
  Bytes mute = Send(psam, "00 A4 02 00 02 00 05");
  psam.PowerOn();

  auto e = psam.journal().Entries();
  // Three commands and three power events.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].kind, JournalEntry::Kind::kCommand);
  EXPECT_EQ(e[0].response, HexBytes("9000"));
  EXPECT_EQ(e[1].kind, JournalEntry::Kind::kReset);
  EXPECT_EQ(e[2].response, HexBytes("6986")) << "the reset forgot the selection";
  EXPECT_EQ(e[3].kind, JournalEntry::Kind::kPowerOff);
  EXPECT_TRUE(mute.empty()) << "an unpowered card answers nothing";
  EXPECT_TRUE(e[4].response.empty());
  EXPECT_EQ(e[5].kind, JournalEntry::Kind::kPowerOn);
  // Equal times are allowed because two entries can fall on the same clock tick.
  for (size_t i = 1; i < e.size(); ++i) EXPECT_GE(e[i].time, e[i - 1].time);

  // Commands() and CommandCount() leave the power events out.
  EXPECT_EQ(psam.journal().Commands(), (std::vector<Bytes>{HexBytes("00A40200020005"), HexBytes("00B0000108"),
                                                           HexBytes("00A40200020005")}));
  EXPECT_EQ(psam.journal().CommandCount(), 3u);
  EXPECT_EQ(psam.journal().LastCommand().command, HexBytes("00A40200020005"));
  psam.journal().Clear();
  EXPECT_TRUE(psam.journal().Entries().empty());
}

// Each test starts with the write direction authenticated and file 0007 selected, so a single
// write command succeeds unless a fault interferes.
class FaultTest : public ::testing::Test {
 protected:
  // The chip with write access open, so that a write shows whether the
  // command was carried out.
  void SetUp() override {
    Scenario s;
    chip_ = std::make_unique<testbed::SealChipEngine>(s.MakeChip());
    // The authentication has to be the very next command, since the chip drops the challenge on
    // any other. Serial() below is an accessor, not a command, so it does no harm.
    Bytes challenge = Challenge(*chip_);
    Bytes crypt =
        oracle::Ecb(oracle::Div(s.Master(testbed::kChipWriteAuthMaster), chip_->Serial()), challenge);
    // P1 01 authenticates for writing; Lc 10 is the 16-byte cryptogram.
    ASSERT_EQ(Send(*chip_, testbed::Concat({HexBytes("00 82 01 00 10"), crypt})), HexBytes("9000"));
    ASSERT_EQ(Send(*chip_, "00 A4 02 00 02 00 07"), HexBytes("9000"));
  }
  // Writes one byte at offset 0 of the selected file.
  Bytes Write(uint8_t value) { return Send(*chip_, Bytes{0x00, 0xD6, 0x00, 0x00, 0x01, value}); }
  // Reads the file directly instead of sending a command, so it uses up no fault and adds nothing
  // to the journal.
  uint8_t Stored() const { return chip_->File(testbed::kFileSealData)[0]; }

  std::unique_ptr<testbed::SealChipEngine> chip_;
};

TEST_F(FaultTest, ForcedStatusWordsReplaceTheNextCommandsWithoutRunningThem) {
  // Two forced answers after letting one command through: write 1 runs, 2 and 3 are refused, 4
  // runs again.
  chip_->faults().ForceStatusWords(0x6A82, 2, 1);
  EXPECT_EQ(Write(1), HexBytes("9000"));  // let through
  EXPECT_EQ(Write(2), HexBytes("6A82"));
  EXPECT_EQ(Write(3), HexBytes("6A82"));
  // Still the value of the first write, so the two forced answers kept the card from acting.
  EXPECT_EQ(Stored(), 1);
  EXPECT_EQ(chip_->faults().Pending(), 0u);
  EXPECT_EQ(Write(4), HexBytes("9000"));
  EXPECT_EQ(Stored(), 4);
  EXPECT_EQ(chip_->journal().LastCommand().response, HexBytes("9000"));
}

TEST_F(FaultTest, ForcedRawAnswersAndCarriedOutCommands) {
  chip_->faults().ForceAnswers(HexBytes("11 22 61 10"));
  testbed::Fault lost;
  lost.kind = testbed::Fault::Kind::kStatusWord;
  lost.sw = 0x6F00;
  // The one command let through is write 5, which the raw answer takes; this fault therefore meets
  // write 6.
  lost.after = 1;
  lost.execute = true;
  chip_->faults().Inject(lost);
  EXPECT_EQ(Write(5), HexBytes("11 22 61 10"));
  EXPECT_EQ(Stored(), 0) << "not carried out";
  EXPECT_EQ(Write(6), HexBytes("6F00"));
  EXPECT_EQ(Stored(), 6) << "carried out, answer lost";
}

TEST_F(FaultTest, DropMidCommandLosesTheCardUntilPowerOn) {
  chip_->faults().DropConnection();
  EXPECT_TRUE(Write(7).empty());
  EXPECT_EQ(Stored(), 0);
  EXPECT_FALSE(chip_->Powered());
  // Queued while the card has no power, to show that a command to a mute card leaves it waiting.
  chip_->faults().ForceStatusWords(0x6A82);
  EXPECT_TRUE(Send(*chip_, "00 A4 02 00 02 00 05").empty());
  EXPECT_EQ(chip_->faults().Pending(), 1u) << "a mute card spends no fault";
  // Otherwise the waiting fault would hit the Select after power returns.
  chip_->faults().Clear();
  chip_->PowerOn();
  // Losing power also lost the authentication made in SetUp.
  EXPECT_FALSE(chip_->Authenticated(testbed::SealChipEngine::Direction::kWrite));
  EXPECT_EQ(Send(*chip_, "00 A4 02 00 02 00 05"), HexBytes("9000"));
}

TEST_F(FaultTest, DropAfterTheCardActed) {
  // The second argument lets the card carry out the command before the connection goes.
  chip_->faults().DropConnection(0, true);
  EXPECT_TRUE(Write(8).empty());
  EXPECT_EQ(Stored(), 8);
}

// Two faults act on one command here: it is both late and answered with the forced status. The
// next write shows that both are spent.
TEST_F(FaultTest, DelayCombinesWithAForcedAnswer) {
  chip_->faults().Delay(std::chrono::milliseconds(20));
  chip_->faults().ForceStatusWords(0x6581);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Write(9), HexBytes("6581"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(Write(9), HexBytes("9000"));
  // Five forced answers are queued and cleared, so the following write must run normally.
  chip_->faults().ForceStatusWords(0x6A82, 5);
  chip_->faults().Clear();
  EXPECT_EQ(Write(10), HexBytes("9000"));
}

TEST(CardEngineBase, JournalAndFaultsCanBeUsedWhileAnotherThreadDrivesTheCard) {
  testbed::PsamEngine psam(Scenario().MakePsam());
  constexpr int kCommands = 200;
  std::thread line([&] {
    for (int i = 0; i < kCommands; ++i) psam.Transmit(HexBytes("00 84 00 00 04"));
  });
  size_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    size_t now = psam.journal().CommandCount();
    EXPECT_GE(now, last);
    last = now;
    // The result is ignored; the call is there to touch the fault plan while the other thread
    // sends commands.
    psam.faults().Pending();
  }
  // The exact count holds only once the sending thread has finished; until then it may only grow.
  line.join();
  EXPECT_EQ(psam.journal().Commands().size(), static_cast<size_t>(kCommands));
}

TEST(CardEngineBase, InternalFailureAnswers6F00) {
  Scenario s;
  s.masters[testbed::kVerifySessionMaster] = Bytes(8, 0x01);  // not an SM4 key
  testbed::PsamEngine psam(s.MakePsam());
  EXPECT_EQ(Send(psam, "80 2A 1B 51 10"), HexBytes("6F00"));
  // A command that does not depend on the broken key still gets 16 bytes and a status, so the
  // failure did not disable the card.
  EXPECT_EQ(Send(psam, "80 2A 1B 61 10").size(), 18u);
}

}  // namespace
