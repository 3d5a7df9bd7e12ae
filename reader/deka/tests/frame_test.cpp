// Report framing against the recorded reports of the simulated reader.
#include <gtest/gtest.h>

#include "fixture.h"
#include "hid_frame.h"

namespace deka::test {
namespace {

using testbed::fakehid::HidCall;
using testbed::fakehid::ReadFault;

// Calls the frame functions on a device handle of its own, without the manager, and checks the raw
// reports in both directions. Each test starts with a powered PSAM and an empty call record.
// Success returns a length or a presence flag, and failures return one of the kFrame codes. Faults
// and raw answers are queued on the reader before the call that is to meet them.
class FrameTest : public DekaFixture {
 protected:
  void SetUp() override {
    DekaFixture::SetUp();
    dev_ = hid_open_path(kPath);
    ASSERT_NE(dev_, nullptr);
    uint8_t atr[256];
    // Frame calls number their targets in their own way: 2 is the PSAM, while the chip is 1 for
    // CardConnect and 3 for CardtransmitTPDU. The result 4 is the length of the scripted ATR.
    ASSERT_EQ(CardConnect(dev_, 2, atr), 4);  // PSAM powered
    // Drops the power-on reports so that writes[0] and reads[0] belong to the test's first call.
    SimHidBus::Get().ClearCalls();
  }
  void TearDown() override {
    // Must come before the base TearDown, which expects no open handle.
    hid_close(dev_);
    DekaFixture::TearDown();
  }
  std::vector<HidCall> Reads() const {
    std::vector<HidCall> out;
    for (const HidCall& c : SimHidBus::Get().Calls())
      if (c.kind == HidCall::kRead) out.push_back(c);
    return out;
  }
  hid_device* dev_ = nullptr;
};

struct FramingCase {
  size_t commandLength;
  size_t responseLength;
  size_t writes;
  size_t reads;
};

class FramingTable : public FrameTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTable, ReportsSplitAtTwoHundredFiftyTwoBytes) {
  const FramingCase& c = GetParam();
  Bytes command = Filled(c.commandLength, 0x40);
  command[0] = 0x80;  // any class byte; the reader does not look inside
  Bytes answer = Filled(c.responseLength, 0x07);
  // The whole command is the prefix, so a byte lost or changed at the split would leave the rule
  // unmatched.
  psam_->On(command, {answer});

  std::array<uint8_t, 265> resp{};
  ASSERT_EQ(CardtransmitTPDU(dev_, 2, command, resp), static_cast<int>(c.responseLength));
  EXPECT_EQ(Bytes(resp.begin(), resp.begin() + static_cast<ptrdiff_t>(c.responseLength)), answer);
  EXPECT_EQ(psam_->Commands().back(), command);

  auto writes = SimHidBus::Get().Writes(kPath);
  ASSERT_EQ(writes.size(), c.writes);
  // Reports have a fixed size of 256 and unused bytes are zero. Byte 0 is the report number, byte
  // 1 the request, bytes 2 and 3 the length, high byte first: 260 is 01 04.
  Bytes first(256, 0);
  first[1] = 0x02;
  first[2] = static_cast<uint8_t>(c.commandLength >> 8);
  first[3] = static_cast<uint8_t>(c.commandLength);
  std::copy_n(command.begin(), std::min<size_t>(c.commandLength, 252), first.begin() + 4);
  EXPECT_EQ(writes[0], first);
  if (c.writes == 2) {
    Bytes second(256, 0);
    // The second report has no request or length; data follows the report number directly. For 260
    // bytes it carries 8, for 252 none at all.
    std::copy(command.begin() + 252, command.end(), second.begin() + 1);
    EXPECT_EQ(writes[1], second);
  }

  auto reads = Reads();
  ASSERT_EQ(reads.size(), c.reads);
  for (const HidCall& r : reads) {
    EXPECT_EQ(r.length, 255u);
    EXPECT_EQ(r.timeoutMs, 10000);
  }
  EXPECT_EQ(reads[0].bytes[0], 0x00);
  // Answers have three leading bytes, a type and a two-byte length, so 252 data bytes fill a
  // 255-byte read; 258 is announced as 01 02.
  EXPECT_EQ((reads[0].bytes[1] << 8 | reads[0].bytes[2]), static_cast<int>(c.responseLength));
}

// The rows sit on both sides of the split: 251 needs one report, while 252 already takes two in
// either direction.
INSTANTIATE_TEST_SUITE_P(Lengths, FramingTable,
                         ::testing::Values(FramingCase{251, 10, 1, 1}, FramingCase{252, 251, 2, 1},
                                           FramingCase{260, 252, 2, 2}, FramingCase{5, 258, 1, 2}));

TEST_F(FrameTest, PresenceBitsAndRequests) {
  EXPECT_EQ(CheckCardConnect(dev_), 1);  // PSAM powered: 01
  uint8_t act[256];
  EXPECT_EQ(CardConnect(dev_, 1, act), 4);
  EXPECT_EQ(CheckCardConnect(dev_), 1);  // 03
  // Bit 0 of the last byte stands for the PSAM and bit 1 for the chip. Only bit 0 decides the
  // result, so 02 gives 0.
  reader_->QueueRawAnswer({{0x05, 0x00, 0x01, 0x02}});
  EXPECT_EQ(CheckCardConnect(dev_), 0);  // chip only is not connected
  reader_->QueueRawAnswer({{0x05, 0x00, 0x01, 0x00}});
  EXPECT_EQ(CheckCardConnect(dev_), 0);
  auto writes = SimHidBus::Get().Writes(kPath);
  Bytes presence(256, 0);
  presence[1] = 0x07;
  EXPECT_EQ(writes[0], presence);
  Bytes activate(256, 0);
  activate[1] = 0x01;
  EXPECT_EQ(writes[1], activate);
}

TEST_F(FrameTest, FailuresGiveTheirFrameResults) {
  uint8_t buf[265];
  const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  // Each fault is used up by the next call; otherwise this write failure would hide the read
  // failure set up after it.
  reader_->FailWrite();
  EXPECT_EQ(CheckCardConnect(dev_), kFrameWriteFailed);
  reader_->FailRead(ReadFault::kFails);
  EXPECT_EQ(CardConnect(dev_, 2, std::span(buf, 256)), kFrameReadFailed);
  reader_->FailRead(ReadFault::kTimeout);
  EXPECT_EQ(CardtransmitTPDU(dev_, 2, cmd, buf), kFrameTimeout);
  reader_->RemoveChip();
  EXPECT_EQ(CardConnect(dev_, 1, std::span(buf, 256)), kFrameErrorAnswer);
  EXPECT_EQ(CardtransmitTPDU(dev_, 3, cmd, buf), kFrameErrorAnswer);  // chip not active
  // A failing second write of a long command.
  Bytes longCmd = Filled(260);
  // The 260 bytes need two reports, and the first goes through before the second fails.
  reader_->FailWrite(2);
  EXPECT_EQ(CardtransmitTPDU(dev_, 2, longCmd, buf), kFrameWriteFailed);
}

// Lengths come from what arrived, never from the length field alone.
TEST_F(FrameTest, LengthFieldsBeyondWhatArrivedOrFitsAreRefused) {
  std::array<uint8_t, 265> resp;
  const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  struct Case {
    std::vector<Bytes> reports;
    size_t shortRead;  // 0: whole reports
  };
  // Lengths from 252 up come with a second, empty report, matching the two reads such an answer
  // takes. A short read of 8 leaves 5 data bytes after the three leading ones.
  const Case cases[] = {
      {{{0x00, 0x01, 0x2C}, {}}, 0},    // 300 bytes: more than the TPDU area
      {{{0x00, 0xFF, 0xFF}, {}}, 0},    // 65535
      {{{0x00, 0x00, 0x0A}}, 8},        // 10 announced, 5 arrived
      {{{0x00, 0x01, 0x02}, {}}, 100},  // 258 announced, the first report cut short
  };
  for (const Case& c : cases) {
    // The fill value shows whether anything was written: a refused answer must leave the caller's
    // buffer untouched.
    resp.fill(0xEE);
    reader_->QueueRawAnswer(c.reports);
    if (c.shortRead != 0) reader_->FailRead(ReadFault::kShort, 1, c.shortRead);
    EXPECT_EQ(CardtransmitTPDU(dev_, 2, cmd, resp), kFrameBadLength);
    EXPECT_TRUE(std::all_of(resp.begin(), resp.end(), [](uint8_t b) { return b == 0xEE; })) << "copied";
  }
  // A response that does not fit the caller's buffer.
  psam_->On({0x00, 0xB0}, {Ok(Filled(100))});
  const uint8_t read[] = {0x00, 0xB0, 0x00, 0x00, 0x64};
  // The answer has 102 bytes with its status, and the caller offers 50.
  EXPECT_EQ(CardtransmitTPDU(dev_, 2, read, std::span(resp).first(50)), kFrameBadLength);
  // Power-on: the low length byte beyond the received bytes.
  uint8_t atr[256];
  reader_->QueueRawAnswer({{0x00, 0x00, 0xFF}});
  // Ten bytes arrive, at most 7 of them ATR, against an announced 255.
  reader_->FailRead(ReadFault::kShort, 1, 10);
  EXPECT_EQ(CardConnect(dev_, 2, atr), kFrameBadLength);
  // The reader is still in step: the next exchange gets its own answer.
  EXPECT_EQ(CardtransmitTPDU(dev_, 2, read, resp), 102);
}

}  // namespace
}  // namespace deka::test
