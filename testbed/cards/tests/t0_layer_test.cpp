/*
 * Checks a layer that puts T=0 line behaviour in front of a card engine: answer data for a command
 * that brought data is held back, announced with 61xx and fetched with GET RESPONSE. Fixture tests
 * run it over a PSAM engine and compare the two journals, which shows what the layer answered
 * itself; a canned card supplies answers of chosen length. Held data stays until it is read or
 * until another command or a reset drops it, so the order of commands decides the results.
 */
#include "testbed/t0_layer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_util.h"
#include "testbed/psam_engine.h"

namespace {

using namespace cardtest;
using testbed::Scenario;

// Answers every command with a fixed answer, to reach lengths the real
// engines never produce.
class CannedCard : public testbed::CardEngine {
 public:
  explicit CannedCard(Bytes answer) : answer_(std::move(answer)) {}
  Bytes Atr() const override { return HexBytes("3B 00"); }
  void PowerOn() override {}
  void PowerOff() override {}
  Bytes Transmit(const Bytes&) override { return answer_; }

 private:
  Bytes answer_;
};

class T0Test : public ::testing::Test {
 protected:
  Scenario scenario_;
  testbed::PsamEngine psam_{scenario_.MakePsam()};
  // Wraps psam_ and so is declared after it; tests also use psam_ directly to set engine faults
  // and read its journal.
  testbed::T0Layer line_{psam_};
  Bytes authData_ = HexBytes("000102030405060708090A0B0C0D0E0F");
  // The 16 data bytes come back as one encrypted block, which the layer announces as 61 10.
  Bytes InternalAuth() { return Send(line_, testbed::Concat({HexBytes("00 88 00 01 10"), authData_})); }
  Bytes Expected() { return oracle::Ecb(scenario_.psamAuthKeys.at(1), authData_); }
};

TEST_F(T0Test, LineFaultsReachGetResponse) {
  // The fault lets the first command pass and hits the second; the third is served normally.
  line_.faults().ForceStatusWords(0x6A82, 1, 1);
  EXPECT_EQ(InternalAuth(), HexBytes("61 10"));
  EXPECT_EQ(Send(line_, "00 C0 00 00 10"), HexBytes("6A 82"));
  EXPECT_EQ(Send(line_, "00 C0 00 00 10"), testbed::Answer(Expected())) << "the data still waits";
  EXPECT_EQ(psam_.journal().CommandCount(), 1u);
}

TEST_F(T0Test, CommandWithDataAnswers61xxAndGetResponseServesIt) {
  EXPECT_EQ(InternalAuth(), HexBytes("61 10"));
  EXPECT_EQ(Send(line_, "00 C0 00 00 10"), testbed::Answer(Expected()));
  EXPECT_EQ(Send(line_, "00 C0 00 00 10"), HexBytes("6985")) << "nothing left";
  // The engine saw the command once; the line saw the GET RESPONSEs too.
  EXPECT_EQ(psam_.journal().CommandCount(), 1u);
  EXPECT_EQ(line_.journal().CommandCount(), 3u);
  EXPECT_EQ(line_.journal().CommandCount(0xC0), 2u);
}

TEST_F(T0Test, GetResponseInChunksAndShortLe) {
  ASSERT_EQ(InternalAuth(), HexBytes("61 10"));
  Bytes first = Send(line_, "00 C0 00 00 06");
  // 6 of 16 bytes are taken, so 10 remain and 61 0A announces them.
  EXPECT_EQ(first, testbed::Concat({oracle::Slice(Expected(), 0, 6), HexBytes("61 0A")}));
  EXPECT_EQ(Send(line_, "00 C0 00 00 0A"), testbed::Answer(oracle::Slice(Expected(), 6, 10)));
}

TEST_F(T0Test, AnyOtherCommandOrResetDropsPendingData) {
  ASSERT_EQ(InternalAuth(), HexBytes("61 10"));
  EXPECT_EQ(Send(line_, "00 A4 02 00 02 00 05"), HexBytes("9000"));
  EXPECT_EQ(Send(line_, "00 C0 00 00 10"), HexBytes("6985"));
  ASSERT_EQ(InternalAuth(), HexBytes("61 10"));
  line_.Reset();
  EXPECT_EQ(Send(line_, "00 C0 00 00 10"), HexBytes("6985"));
  // Index 4 is the reset, after authentication, select, GET RESPONSE and authentication. On the
  // engine's side it is the last entry, because the refused GET RESPONSE stops in the layer.
  EXPECT_EQ(line_.journal().Entries()[4].kind, testbed::JournalEntry::Kind::kReset);
  EXPECT_EQ(psam_.journal().Entries().back().kind, testbed::JournalEntry::Kind::kReset);
}

TEST_F(T0Test, CaseTwoAndDatalessAnswersPassThrough) {
  Bytes challenge = Send(line_, "00 84 00 00 08");
  EXPECT_EQ(challenge.size(), 10u);
  EXPECT_EQ(testbed::SwOf(challenge), 0x9000);
  EXPECT_EQ(Send(line_, "00 A4 02 00 02 12 34"), HexBytes("6A82"));
  EXPECT_EQ(Send(line_, "80 2A 01 01 10"), HexBytes("6A88"));
}

TEST_F(T0Test, WrongLeGets6CxxWhenAsked) {
  Send(line_, "00 A4 02 00 02 00 05");
  // File 0005 has 16 bytes: 32 asked from offset 0.
  Bytes lenient = Send(line_, "00 B0 00 00 20");
  EXPECT_EQ(testbed::SwOf(lenient), 0x6282);
  EXPECT_EQ(lenient.size(), 18u);

  line_.SetWrongLeAnswers(true);
  EXPECT_EQ(Send(line_, "00 B0 00 00 20"), HexBytes("6C 10"));
  Bytes retry = Send(line_, "00 B0 00 00 10");
  EXPECT_EQ(testbed::DataOf(retry), psam_.File(testbed::kFileSerial));
  EXPECT_EQ(testbed::SwOf(retry), 0x9000);
  // Le 00 asks for 256 bytes; 32 exist, hence 6C 20.
  EXPECT_EQ(Send(line_, "BF C8 01 00 00"), HexBytes("6C 20"));

  ASSERT_EQ(InternalAuth(), HexBytes("61 10"));
  // An Le that is too large is corrected without dropping the held data, so the retry succeeds.
  EXPECT_EQ(Send(line_, "00 C0 00 00 20"), HexBytes("6C 10"));
  EXPECT_EQ(Send(line_, "00 C0 00 00 10"), testbed::Answer(Expected()));
}

TEST_F(T0Test, EngineFaultsReachTheLineUnchanged) {
  psam_.faults().ForceAnswers(HexBytes("61 10"));
  // The drop waits for the next command that reaches the engine. The layer answers the GET
  // RESPONSE itself, so the second authentication is the one that comes back empty.
  psam_.faults().DropConnection(1);
  EXPECT_EQ(InternalAuth(), HexBytes("61 10"));
  EXPECT_EQ(Send(line_, "00 C0 00 00 10"), HexBytes("6985")) << "the engine kept no data";
  EXPECT_TRUE(InternalAuth().empty());
}

// A slow card is slow on every command of the line, the GET RESPONSE the
// layer answers included; another engine keeps its own speed.
TEST_F(T0Test, TheCardsLatencyAppliesToEveryCommandOnTheLine) {
  constexpr auto kLatency = std::chrono::milliseconds(30);
  psam_.SetLatency(kLatency);
  EXPECT_EQ(line_.Latency(), kLatency);
  auto timed = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(timed([&] { EXPECT_EQ(InternalAuth(), HexBytes("61 10")); }), kLatency);
  // The engine runs no command here, so the delay has to come from the layer.
  EXPECT_GE(timed([&] { EXPECT_EQ(Send(line_, "00 C0 00 00 10"), testbed::Answer(Expected())); }), kLatency);
  EXPECT_EQ(psam_.journal().CommandCount(), 1u);
  EXPECT_EQ(line_.journal().CommandCount(), 2u);

  testbed::PsamEngine other(scenario_.MakePsam());
  EXPECT_EQ(other.Latency().count(), 0);
  psam_.SetLatency({});
  EXPECT_EQ(line_.Latency().count(), 0);
}

TEST(T0Layer, LongAnswersAndTheCardsOwnStatusWord) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  CannedCard card(testbed::Answer(data, 0x6282));
  testbed::T0Layer line(card);
  // One byte cannot express 300, so 61 00 stands for 256 or more. The next read takes 256 and
  // leaves 44, hex 2C; the card's own 6282 arrives with the last part.
  EXPECT_EQ(Send(line, "80 FA 00 00 01 00"), HexBytes("61 00"));
  Bytes first = Send(line, "00 C0 00 00 00");
  EXPECT_EQ(first, testbed::Concat({oracle::Slice(data, 0, 256), HexBytes("61 2C")}));
  EXPECT_EQ(Send(line, "00 C0 00 00 2C"), testbed::Answer(oracle::Slice(data, 256, 44), 0x6282));
}

TEST(T0Layer, DroppedAnswerStaysEmpty) {
  CannedCard card({});
  testbed::T0Layer line(card);
  // An empty answer has no status word to pass on, and the layer must not make one up.
  EXPECT_TRUE(Send(line, "00 88 00 01 01 00").empty());
}

}  // namespace
