// The reader layer through the real path: pcsc-lite -> pcscd -> vpcd -> card
// engines. Entry qbA gives "qbA 00 00" and "qbA 00 01", entry qbB the same.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cardaccess/apdu.h"
#include "cardaccess/atr_table.h"
#include "cardaccess/device_watch.h"
#include "cardaccess/reader.h"
#include "cardaccess/reader_list.h"
#include "cardaccess/transmit.h"
#include "mini_seal_card.h"
#include "test_support.h"
#include "testbed/t0_layer.h"
#include "testbed/vpcd.h"

namespace cardaccess {
namespace {

using testbed::Bytes;
using testbed::vpcd::VirtualCard;
using testing::AtrOf;
using testing::MakeCommand;
using testing::MiniSealCard;
using namespace std::chrono_literals;

// One engine and its virtual card in a slot.
struct Slot {
  // The virtual card is put on the T0Layer when there is one and directly on the engine otherwise,
  // so line has to be set before vc is built.
  Slot(Bytes atr, uint16_t port, bool t0) : card(std::move(atr)) {
    if (t0) line = std::make_unique<testbed::T0Layer>(card);
    vc = std::make_unique<VirtualCard>(line ? static_cast<testbed::CardEngine&>(*line) : card, port);
  }
  // Members are destroyed in reverse order: vc goes first, then the line, then the card they were
  // built on. Keep this order.
  MiniSealCard card;
  std::unique_ptr<testbed::T0Layer> line;
  std::unique_ptr<VirtualCard> vc;
};

// Tests put cards in through Insert, which records each slot and reader name; TearDown works from
// these two lists.
class ReaderE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadAtrTable();
    auto entries = testbed::vpcd::EntriesFromEnvironment();
    // A failed assertion here ends the set-up before entries is indexed, and GoogleTest then skips
    // the test body.
    ASSERT_EQ(entries.size(), 2u) << "run through the pcscd harness";
    a = entries[0];
    b = entries[1];
  }
  // Cards leave with the test, seen gone by pcscd, so the next test in the
  // same pcscd starts with empty readers.
  void TearDown() override {
    // All cards are taken out before the first wait, so the waits for the separate readers
    // overlap.
    for (auto& s : slots) s->vc->Remove();
    for (const std::string& name : names) EXPECT_TRUE(testbed::vpcd::WaitForCard(name, false));
  }
  // Inserts a card and waits until pcscd sees it.
  Slot& Insert(const testbed::vpcd::Entry& e, int slot, Bytes atr, bool t0 = true) {
    // Name and slot are recorded before the insertion is checked, so TearDown also cleans up after
    // a failed one. The slots are held by pointer, which keeps the returned reference valid when
    // the vector grows.
    names.push_back(e.ReaderName(slot));
    slots.push_back(std::make_unique<Slot>(std::move(atr), e.Port(slot), t0));
    EXPECT_TRUE(slots.back()->vc->Insert());
    EXPECT_TRUE(testbed::vpcd::WaitForCard(e.ReaderName(slot), true));
    return *slots.back();
  }
  // Asks twice: the null buffer gives the size needed, then a buffer of exactly that size is
  // filled. The size includes the NUL that closes the list.
  std::vector<std::string> List(int family) {
    uint32_t len = 0;
    EXPECT_EQ(ListReadersByAtr(nullptr, &len, family), rc::kOk);
    std::vector<char> buf(len);
    EXPECT_EQ(ListReadersByAtr(buf.data(), &len, family), rc::kOk);
    EXPECT_EQ(buf.size(), len);
    EXPECT_EQ(buf.back(), '\0');
    return SplitMultiString(buf);
  }

  testbed::vpcd::Entry a, b;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::string> names;
};

TEST_F(ReaderE2e, EnumerationKeepsOnlyExactTableAtrsOfTheFamily) {
  Bytes changed = AtrOf(0);
  // Flipping one bit keeps the length, so only a comparison of the contents can turn this ATR
  // down.
  changed[5] ^= 0x01;
  Bytes longer = AtrOf(0);
  longer.push_back(0x00);
  Insert(a, 0, AtrOf(0));  // family 1
  Insert(a, 1, AtrOf(5));  // family 3
  Insert(b, 0, changed);   // one byte differs
  Insert(b, 1, longer);    // one byte longer
  const std::string a0 = a.ReaderName(0), a1 = a.ReaderName(1);
  // Family 0 lets every family through. A family without a card, such as 2 or 7 here, gives an
  // empty list and still kOk, which List checks.
  EXPECT_EQ(List(0), (std::vector<std::string>{a0, a1}));
  EXPECT_EQ(List(1), (std::vector<std::string>{a0}));
  EXPECT_EQ(List(3), (std::vector<std::string>{a1}));
  EXPECT_EQ(List(2), std::vector<std::string>{});
  EXPECT_EQ(List(7), std::vector<std::string>{});
}

TEST_F(ReaderE2e, EnumerationFollowsTheOutputBufferRule) {
  Insert(a, 0, AtrOf(1));
  // The length 2 must be given, because a bare literal would end at its first NUL. One NUL ends
  // the name and the other ends the list, so the size is the name's length plus 2.
  const std::string expected = a.ReaderName(0) + std::string("\0\0", 2);
  uint32_t len = 0;
  EXPECT_EQ(ListReadersByAtr(nullptr, &len, 0), rc::kOk);
  EXPECT_EQ(len, expected.size());
  // One byte too few must be refused, and len must then hold the size needed rather than the size
  // offered.
  std::vector<char> small(expected.size() - 1);
  len = static_cast<uint32_t>(small.size());
  EXPECT_EQ(ListReadersByAtr(small.data(), &len, 0), rc::kBufferTooSmall);
  EXPECT_EQ(len, expected.size());
  EXPECT_EQ(ListReadersByAtr(small.data(), nullptr, 0), rc::kInvalidParam);
  // No matching card: the empty list, two NULs.
  char empty[4] = {'x', 'x', 'x', 'x'};
  len = sizeof empty;
  // The card in the reader is not of family 3. The x filling shows that both NULs are really
  // written.
  EXPECT_EQ(ListReadersByAtr(empty, &len, 3), rc::kOk);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(std::string(empty, 2), std::string("\0\0", 2));
}

TEST_F(ReaderE2e, AtrQueryWithoutConnecting) {
  Insert(a, 0, AtrOf(2));
  uint32_t len = 0;
  EXPECT_EQ(QueryReaderAtr(&len, a.ReaderName(0).c_str(), nullptr), rc::kOk);
  EXPECT_EQ(len, AtrOf(2).size());
  Bytes atr(64);
  // len goes in as the room in the buffer and comes back as the length of the ATR; the resize cuts
  // off the unused rest before the comparison.
  len = static_cast<uint32_t>(atr.size());
  ASSERT_EQ(QueryReaderAtr(&len, a.ReaderName(0).c_str(), atr.data()), rc::kOk);
  atr.resize(len);
  EXPECT_EQ(atr, AtrOf(2));
  uint8_t small[4];
  len = sizeof small;
  EXPECT_EQ(QueryReaderAtr(&len, a.ReaderName(0).c_str(), small), rc::kBufferTooSmall);
  EXPECT_EQ(len, AtrOf(2).size());
  // An empty reader has an empty ATR; an unknown one is PC/SC's error.
  len = 64;
  EXPECT_EQ(QueryReaderAtr(&len, a.ReaderName(1).c_str(), atr.data()), rc::kOk);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(QueryReaderAtr(&len, "no such reader", atr.data()), pcsc::kUnknownReader);
  EXPECT_EQ(QueryReaderAtr(nullptr, a.ReaderName(0).c_str(), atr.data()), rc::kInvalidParam);
  EXPECT_EQ(QueryReaderAtr(&len, nullptr, atr.data()), rc::kInvalidParam);
}

TEST_F(ReaderE2e, ConnectTransmitTransactionsReconnectDisconnect) {
  Slot& s = Insert(a, 0, AtrOf(0));
  CReaderPCSC reader;
  EXPECT_EQ(reader.Connect(nullptr, 0), rc::kInvalidParam);
  ASSERT_EQ(reader.Connect(a.ReaderName(0).c_str(), 0), rc::kOk);
  EXPECT_STREQ(reader.Name(), a.ReaderName(0).c_str());
  EXPECT_EQ(reader.ActiveProtocol(), pcsc::kProtocolT0);

  const uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  uint8_t resp[16];
  // len is 16 going in and 8 coming out: the status word is handed over in sw and is not counted
  // in the length.
  uint32_t len = sizeof resp, sw = 0;
  ASSERT_EQ(reader.Transmit(challenge, sizeof challenge, resp, &len, &sw, 0), rc::kOk);
  EXPECT_EQ(sw, 0x9000u);
  EXPECT_EQ(Bytes(resp, resp + len), (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  // Without a response buffer only the status word and the length come back.
  const uint8_t bad[] = {0x80, 0xF0, 0x00, 0x00};
  len = 0;
  ASSERT_EQ(reader.Transmit(bad, sizeof bad, nullptr, &len, &sw, 0), rc::kOk);
  EXPECT_EQ(sw, 0x6A82u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(reader.Transmit(nullptr, 4, resp, &len, &sw, 0), rc::kInvalidParam);
  EXPECT_EQ(reader.Transmit(bad, 4, resp, nullptr, &sw, 0), rc::kInvalidParam);
  EXPECT_EQ(reader.Transmit(bad, 4, resp, &len, nullptr, 0), rc::kInvalidParam);

  EXPECT_EQ(reader.BeginTransaction(0, 0), rc::kOk);
  EXPECT_EQ(reader.EndTransaction(0), rc::kOk);

  // Entries journaled up to here are skipped, so only something other than a command that arrives
  // during or after Reconnect can set the flag.
  const size_t resetsBefore = s.card.journal().Entries().size();
  ASSERT_EQ(reader.Reconnect(0), rc::kOk);
  bool reset = false;
  auto entries = s.card.journal().Entries();
  for (size_t i = resetsBefore; i < entries.size(); ++i)
    reset |= entries[i].kind != testbed::JournalEntry::Kind::kCommand;
  EXPECT_TRUE(reset);
  EXPECT_EQ(reader.ActiveProtocol(), pcsc::kProtocolT0);

  EXPECT_EQ(reader.Disconnect(0), rc::kOk);
  EXPECT_FALSE(reader.Connected());
  // len was set to 0 above; with the full room restored, the error can only be due to the closed
  // connection.
  len = sizeof resp;
  EXPECT_EQ(reader.Transmit(challenge, sizeof challenge, resp, &len, &sw, 0), pcsc::kInvalidHandle);
}

TEST_F(ReaderE2e, ConnectFailuresAndNameLimits) {
  CReaderPCSC reader;
  // An empty slot: PC/SC's own error, nothing kept.
  rc::Code r = reader.Connect(a.ReaderName(1).c_str(), 0);
  EXPECT_TRUE(r == pcsc::kNoSmartcard || r == 0x80100069 /* removed card */) << std::hex << r;
  // A failed connect must not leave the object looking connected.
  EXPECT_FALSE(reader.Connected());
  // 199 characters reach PC/SC (which knows no such reader); 200 are refused before it.
  r = reader.Connect(std::string(199, 'n').c_str(), 0);
  EXPECT_TRUE(r == pcsc::kUnknownReader || r == 0x80100011 /* longer than pcsc-lite's names */)
      << std::hex << r;
  EXPECT_EQ(reader.Connect(std::string(200, 'n').c_str(), 0), rc::kInvalidParam);
}

TEST_F(ReaderE2e, GetResponseAndWrongLengthOnT0) {
  Slot& s = Insert(a, 0, AtrOf(0));
  // The card gives 8 bytes whatever Le asks for; with this switched on, the line layer answers a
  // read with another Le by 6C 08. It must be set before the read below.
  s.line->SetWrongLeAnswers(true);
  CReaderPCSC reader;
  ASSERT_EQ(reader.Connect(a.ReaderName(0).c_str(), 0), rc::kOk);
  ApduFormat format{255, 0, 1, &reader};

  // A case-4 command under T=0: no Le on the line, 61 10, GET RESPONSE 10.
  Bytes data(16);
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  ApduCommand echo = MakeCommand(format, 0x80, 0xE0, data, 16);
  ASSERT_EQ(TransmitCommand(echo), rc::kOk);
  EXPECT_EQ(Bytes(echo.response.GetData(), echo.response.GetData() + echo.responseLength), data);
  auto line = s.line->journal().Commands();
  ASSERT_GE(line.size(), 2u);
  // Four header octets, Lc and 16 data octets make 21; a 22nd would be an Le. Counting from the
  // end of the journal keeps earlier commands out of the check.
  EXPECT_EQ(line[line.size() - 2].size(), 5u + 16u);
  EXPECT_EQ(line.back(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));

  // READ BINARY with Le 10 meets 6C 08 and is sent again with Le 08.
  ApduCommand read = MakeCommand(format, 0x00, 0xB0, {}, 0x10);
  ASSERT_EQ(TransmitCommand(read), rc::kOk);
  EXPECT_EQ(read.responseLength, 8u);
  line = s.line->journal().Commands();
  EXPECT_EQ(line[line.size() - 2], (Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}));
  EXPECT_EQ(line.back(), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x08}));

  // Other status words are card results.
  ApduCommand bad = MakeCommand(format, 0x80, 0xF0, {}, -1);
  // The result code is made from the card's status word, while the plain word stays readable in
  // the command.
  EXPECT_EQ(TransmitCommand(bad), rc::CardStatus(0x6A82));
  EXPECT_EQ(bad.statusWord, 0x6A82u);
}

TEST_F(ReaderE2e, UnderT1ACommandWithDataCarriesLe) {
  // Row 6 offers T=0 and T=1 (TD1 80, TD2 01); a case-4 command then keeps its Le.
  Slot& s = Insert(a, 1, AtrOf(6), /*t0=*/false);
  CReaderPCSC reader;
  ASSERT_EQ(reader.Connect(a.ReaderName(1).c_str(), 0), rc::kOk);
  ASSERT_EQ(reader.ActiveProtocol(), pcsc::kProtocolT1);
  ApduFormat format{255, 0, 1, &reader};
  ApduCommand echo = MakeCommand(format, 0x80, 0xE0, {0x11, 0x22, 0x33}, 3);
  ASSERT_EQ(TransmitCommand(echo), rc::kOk);
  EXPECT_EQ(echo.responseLength, 3u);
  // The first 03 is Lc, then come the three data octets, and the last 03 is Le.
  EXPECT_EQ(s.card.journal().LastCommand().command,
            (Bytes{0x80, 0xE0, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x03}));
}

TEST_F(ReaderE2e, ACardThatAlwaysAnswers6CIsNotAskedForever) {
  Slot& s = Insert(a, 0, AtrOf(0), /*t0=*/false);
  // The 100 forced answers have to outnumber the first send and all retries together, or the card
  // would answer normally before the limit is reached.
  s.vc->WithEngine([&](testbed::CardEngine&) { s.card.faults().ForceStatusWords(0x6C08, 100); });
  CReaderPCSC reader;
  ASSERT_EQ(reader.Connect(a.ReaderName(0).c_str(), 0), rc::kOk);
  ApduFormat format{255, 0, 1, &reader};
  ApduCommand read = MakeCommand(format, 0x00, 0xB0, {}, 0x10);
  EXPECT_EQ(TransmitCommand(read), rc::CardStatus(0x6C08));
  // One first send plus the permitted retries; after that the last 6C 08 is handed back as the
  // card's status.
  EXPECT_EQ(s.card.journal().Commands().size(), 1u + kMaxWrongLengthRetries);
}

TEST_F(ReaderE2e, AGetResponseThatFailsIsTheResult) {
  // With no T0Layer in between, the forced words reach the library as they are and the engine's
  // journal shows both commands.
  Slot& s = Insert(a, 0, AtrOf(0), /*t0=*/false);
  // The command answers 61 10; its GET RESPONSE meets 6A 82.
  s.vc->WithEngine([&](testbed::CardEngine&) {
    s.card.faults().ForceStatusWords(0x6110, 1);
    s.card.faults().ForceStatusWords(0x6A82, 1, 1);
  });
  CReaderPCSC reader;
  ASSERT_EQ(reader.Connect(a.ReaderName(0).c_str(), 0), rc::kOk);
  ApduFormat format{255, 0, 1, &reader};
  ApduCommand c = MakeCommand(format, 0x80, 0xE0, {0x01, 0x02}, -1);
  EXPECT_EQ(TransmitCommand(c), rc::CardStatus(0x6A82));
  auto cmds = s.card.journal().Commands();
  // The second command takes its Le, 10, from the low octet of 61 10. Its 6A 82 replaces the 61 10
  // as the result, and nothing more is sent.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));
}

// Collects events for a test. The callback is static, so the object travels through the user
// pointer; m guards events because the callback runs on the watcher's thread. Each reader name is
// copied into a string, so nothing depends on the caller's pointer afterwards.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int>> events;
  static void SEAL_STDCALL Fn(const char* reader, int event, void* user, int) {
    auto* self = static_cast<Seen*>(user);
    {
      std::lock_guard<std::mutex> lock(self->m);
      self->events.emplace_back(reader, event);
    }
    self->cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    // The predicate looks at the number collected so far, so events that came before this call
    // count too; the result is false if fewer than n arrive in 10 seconds.
    return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
};

TEST_F(ReaderE2e, AWatcherReportsPresentCardsAtOnceAndStopsWhileBlockedInPcscd) {
  Insert(a, 0, AtrOf(0));
  Insert(b, 1, AtrOf(8));
  Insert(b, 0, Bytes{0x3B, 0x02, 0x14, 0x50});
  // Declared before the watchers and so destroyed after them: a watcher still running when an
  // assertion leaves the test early is joined while its callback target exists.
  Seen seen;
  DeviceWatchers watchers;
  ASSERT_EQ(watchers.Detect(&Seen::Fn, &seen, 0), rc::kOk);
  ASSERT_TRUE(seen.WaitFor(2));
  {
    // The lock is confined to this block. Cancel joins the watcher's thread, and holding m during
    // that join could deadlock with a callback waiting for it.
    std::lock_guard<std::mutex> lock(seen.m);
    // The events follow the service's reader order, not the order of insertion, and the third
    // card, whose ATR is not in the table, gives none.
    EXPECT_EQ(seen.events,
              (std::vector<std::pair<std::string, int>>{{a.ReaderName(0), 1}, {b.ReaderName(1), 1}}));
  }
  // Now blocked in pcscd's wait (readers never change here): the cancel
  // must end it and join.
  auto t0 = std::chrono::steady_clock::now();
  // 0 stops the oldest watcher started by the calling thread, which is the only one here.
  EXPECT_EQ(watchers.Cancel(0), rc::kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(watchers.Count(), 0u);
  std::lock_guard<std::mutex> lock(seen.m);
  EXPECT_EQ(seen.events.size(), 2u);
}

}  // namespace
}  // namespace cardaccess
