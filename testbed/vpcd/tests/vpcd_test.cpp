// Virtual cards through the real path: pcscd_harness -> pcscd -> vpcd -> engine.
#include "testbed/vpcd.h"

#include <gtest/gtest.h>
#include <winscard.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testbed::Bytes;
using testbed::vpcd::VirtualCard;

// Echoes command data with 90 00, answers GET DATA (UID) with its own id and
// drops the connection on INS EE; records power events.
class EchoEngine : public testbed::CardEngine {
 public:
  explicit EchoEngine(uint8_t id = 1) : id_(id) {}
  Bytes Atr() const override { return {0x3B, 0x80, 0x80, 0x01, 0x01, 0x01}; }  // T=1, with TCK
  void PowerOn() override { events += 'N'; }
  void PowerOff() override { events += 'F'; }
  void Reset() override { events += 'R'; }
  Bytes Transmit(const Bytes& c) override {
    // Counted before the special cases, so a command that drops the connection counts too.
    ++commands;
    // Serve takes an empty answer as the order to end the connection.
    if (c.size() >= 2 && c[1] == 0xEE) return {};
    if (c.size() >= 2 && c[0] == 0xFF && c[1] == 0xCA) return {0xA0, 0xB0, 0xC0, id_, 0x90, 0x00};
    Bytes r;
    // Byte 4 is the data length and the data starts at byte 5. A 5-byte command carries only an
    // expected length there, so it gets the bare status word.
    if (c.size() > 5) r.assign(c.begin() + 5, c.begin() + 5 + c[4]);
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
  }
  // Written on the card thread, so tests read or clear it through WithEngine while the card is
  // inserted.
  std::string events;
  int commands = 0;

 private:
  uint8_t id_;
};

// Gives each test the two harness entries and a PC/SC context, and disconnects at the end every
// handle Connect handed out.
class Vpcd : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = testbed::vpcd::EntriesFromEnvironment();
    // A fatal failure here skips the test body, so Reader and Port can index entries_ without a
    // check.
    ASSERT_EQ(entries_.size(), 2u) << "run through pcscd_harness with two --vpcd entries";
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    for (auto h : handles_) SCardDisconnect(h, SCARD_LEAVE_CARD);
    // TearDown runs even when SetUp failed, so the context may never have been established.
    if (ctx_ != 0) SCardReleaseContext(ctx_);
  }
  std::string Reader(int entry, int slot) const { return entries_[entry].ReaderName(slot); }
  uint16_t Port(int entry, int slot) const { return entries_[entry].Port(slot); }

  SCARDHANDLE Connect(const std::string& reader) {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &h, &proto),
              SCARD_S_SUCCESS);
    handles_.push_back(h);
    return h;
  }
  static LONG Transmit(SCARDHANDLE h, const Bytes& cmd, Bytes* rsp) {
    // Room for the longest answer the tests expect, 255 data bytes plus 2 status bytes.
    uint8_t buf[300];
    DWORD len = sizeof buf;
    LONG r = SCardTransmit(h, SCARD_PCI_T1, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, buf, &len);
    // A failed call leaves rsp empty, so no earlier answer can be mistaken for a new one.
    rsp->assign(buf, buf + (r == SCARD_S_SUCCESS ? len : 0));
    return r;
  }
  // An ASSERT in here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  void InsertAndWait(VirtualCard& card, const std::string& reader) {
    ASSERT_TRUE(card.Insert());
    ASSERT_TRUE(testbed::vpcd::WaitForCard(reader, true)) << reader;
  }

  std::vector<testbed::vpcd::Entry> entries_;
  SCARDCONTEXT ctx_ = 0;
  std::vector<SCARDHANDLE> handles_;
};

TEST_F(Vpcd, InsertedCardShowsItsAtrOnItsOwnSlotOnly) {
  // Declared before the card, which holds a reference to it: the card is destroyed first and its
  // thread joined while the engine still exists.
  EchoEngine engine;
  VirtualCard card(engine, Port(0, 0));
  ASSERT_NO_FATAL_FAILURE(InsertAndWait(card, Reader(0, 0)));
  // The other slot of the same entry must stay empty; a zero timeout takes the state as it is now.
  EXPECT_TRUE(testbed::vpcd::WaitForCard(Reader(0, 1), false, std::chrono::milliseconds(0)));

  SCARDHANDLE h = Connect(Reader(0, 0));
  uint8_t atr[SCARD_ATR_LENGTH];
  DWORD atrLen = sizeof atr, state = 0, proto = 0;
  ASSERT_EQ(SCardStatus(h, nullptr, nullptr, &state, &proto, atr, &atrLen), SCARD_S_SUCCESS);
  EXPECT_EQ(Bytes(atr, atr + atrLen), engine.Atr());
}

TEST_F(Vpcd, CommandsAreAnsweredWithDataAndStatusWord) {
  EchoEngine engine;
  VirtualCard card(engine, Port(0, 0));
  ASSERT_NO_FATAL_FAILURE(InsertAndWait(card, Reader(0, 0)));
  SCARDHANDLE h = Connect(Reader(0, 0));

  Bytes longData(255);
  for (size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<uint8_t>(i);
  struct Case {
    Bytes cmd;
    Bytes expected;
  } cases[] = {
      {{0x00, 0x84, 0x00, 0x00}, {0x90, 0x00}},                                // case 1
      {{0x00, 0xB0, 0x00, 0x00, 0x10}, {0x90, 0x00}},                          // case 2
      {{0x00, 0xD6, 0x00, 0x00, 0x02, 0x12, 0x34}, {0x12, 0x34, 0x90, 0x00}},  // case 3
  };
  for (const auto& c : cases) {
    Bytes rsp;
    ASSERT_EQ(Transmit(h, c.cmd, &rsp), SCARD_S_SUCCESS);
    EXPECT_EQ(rsp, c.expected);
  }
  // The largest short command: 5 header bytes and 255 data bytes, 260 in all, so the length on the
  // wire needs both of its bytes.
  Bytes cmd = {0x00, 0xD6, 0x00, 0x00, 0xFF};
  cmd.insert(cmd.end(), longData.begin(), longData.end());
  Bytes rsp;
  ASSERT_EQ(Transmit(h, cmd, &rsp), SCARD_S_SUCCESS);
  longData.push_back(0x90);
  longData.push_back(0x00);
  EXPECT_EQ(rsp, longData);
  // Three cases and the long command. A higher count would mean that something besides the test
  // sent commands to the card.
  EXPECT_EQ(card.WithEngine([](testbed::CardEngine& e) { return static_cast<EchoEngine&>(e).commands; }), 4);
}

TEST_F(Vpcd, ResetAndPowerCycleReachTheEngine) {
  EchoEngine engine;
  VirtualCard card(engine, Port(0, 0));
  ASSERT_NO_FATAL_FAILURE(InsertAndWait(card, Reader(0, 0)));
  SCARDHANDLE h = Connect(Reader(0, 0));
  DWORD proto = 0;
  // Insertion and connecting may already have recorded power events; only those of the reconnects
  // below should remain.
  card.WithEngine([](testbed::CardEngine& e) { static_cast<EchoEngine&>(e).events.clear(); });
  ASSERT_EQ(
      SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &proto),
      SCARD_S_SUCCESS);
  // A reset reaches the engine as one event, without a power cycle.
  EXPECT_EQ(card.WithEngine([](testbed::CardEngine& e) { return static_cast<EchoEngine&>(e).events; }), "R");
  ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_UNPOWER_CARD,
                           &proto),
            SCARD_S_SUCCESS);
  // The record was not cleared in between, so the earlier R stays and the power cycle adds F, then
  // N.
  EXPECT_EQ(card.WithEngine([](testbed::CardEngine& e) { return static_cast<EchoEngine&>(e).events; }),
            "RFN");
  Bytes rsp;
  // The same handle must still work after both reconnects.
  EXPECT_EQ(Transmit(h, {0x00, 0x84, 0x00, 0x00}, &rsp), SCARD_S_SUCCESS);
}

TEST_F(Vpcd, RemovalFailsTheNextCommandAndReinsertionServesAgain) {
  EchoEngine engine;
  VirtualCard card(engine, Port(1, 1));
  ASSERT_NO_FATAL_FAILURE(InsertAndWait(card, Reader(1, 1)));
  SCARDHANDLE h = Connect(Reader(1, 1));
  Bytes rsp;
  ASSERT_EQ(Transmit(h, {0x00, 0x84, 0x00, 0x00}, &rsp), SCARD_S_SUCCESS);

  card.Remove();
  EXPECT_FALSE(card.Inserted());
  // Sent before waiting for pcscd to report the removal, so the failure must not depend on that
  // wait.
  EXPECT_NE(Transmit(h, {0x00, 0x84, 0x00, 0x00}, &rsp), SCARD_S_SUCCESS);
  EXPECT_TRUE(testbed::vpcd::WaitForCard(Reader(1, 1), false));

  // The same VirtualCard object can be inserted again, with a new connection and a new thread.
  ASSERT_NO_FATAL_FAILURE(InsertAndWait(card, Reader(1, 1)));
  // The old handle belongs to the removed card, so the new insertion needs its own.
  SCARDHANDLE again = Connect(Reader(1, 1));
  EXPECT_EQ(Transmit(again, {0x00, 0x84, 0x00, 0x00}, &rsp), SCARD_S_SUCCESS);
  EXPECT_EQ(rsp, (Bytes{0x90, 0x00}));
}

TEST_F(Vpcd, EngineDroppingTheConnectionIsARemoval) {
  EchoEngine engine;
  VirtualCard card(engine, Port(0, 1));
  ASSERT_NO_FATAL_FAILURE(InsertAndWait(card, Reader(0, 1)));
  SCARDHANDLE h = Connect(Reader(0, 1));
  Bytes rsp;
  // vpcd reports the broken exchange as an answer without status word.
  LONG r = Transmit(h, {0x00, 0xEE, 0x00, 0x00}, &rsp);
  // Either outcome is accepted for the broken exchange itself; the next command has to fail.
  EXPECT_TRUE(r != SCARD_S_SUCCESS || rsp.empty()) << std::hex << r;
  EXPECT_NE(Transmit(h, {0x00, 0x84, 0x00, 0x00}, &rsp), SCARD_S_SUCCESS);
  EXPECT_TRUE(testbed::vpcd::WaitForCard(Reader(0, 1), false));
  // Nobody called Remove: Serve cleared the flag itself. It does so under the same lock as its
  // shutdown, so no stale true can be read here once that shutdown has been seen.
  EXPECT_FALSE(card.Inserted());
}

TEST_F(Vpcd, FourSlotsOfTwoEntriesAreIndependentCards) {
  // Engines come first so that the cards are destroyed before them. The pointers keep each object
  // in place while the vectors grow, which the card's reference and thread rely on.
  std::vector<std::unique_ptr<EchoEngine>> engines;
  std::vector<std::unique_ptr<VirtualCard>> cards;
  for (int k = 0; k < 4; ++k) {
    engines.push_back(std::make_unique<EchoEngine>(static_cast<uint8_t>(0x10 + k)));
    // k = 3 is entry 1, slot 1, with id 0x13.
    cards.push_back(std::make_unique<VirtualCard>(*engines.back(), Port(k / 2, k % 2)));
    // All four are inserted before the first is queried, so an answer from the wrong card would
    // show its id.
    ASSERT_TRUE(cards.back()->Insert());
  }
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(testbed::vpcd::WaitForCard(Reader(k / 2, k % 2), true));
    Bytes rsp;
    ASSERT_EQ(Transmit(Connect(Reader(k / 2, k % 2)), {0xFF, 0xCA, 0x00, 0x00, 0x00}, &rsp), SCARD_S_SUCCESS);
    EXPECT_EQ(rsp, (Bytes{0xA0, 0xB0, 0xC0, static_cast<uint8_t>(0x10 + k), 0x90, 0x00}));
  }
}

}  // namespace
