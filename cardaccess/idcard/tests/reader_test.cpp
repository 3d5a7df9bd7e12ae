// The reader layer over the fake service: reader kinds, the retry rule, the
// vendor PIN-pad polling and the filtered list with probing and registration.
#include <gtest/gtest.h>

#include "cardaccess/card_codes.h"
#include "cardaccess/reader_list.h"
#include "reader_zun.h"
#include "zun_pcsc.h"

namespace quorzun {
namespace {

using testing::Bytes;

// Checks how the reader classes react to names, failures and card answers by staging them in a
// fake service and then counting what was sent. Transmit is tested on connected readers of several
// kinds, for its retries and for the follow-up commands of two vendor kinds. Listing and
// connecting are tested together with the card-type store, since a registered card is accepted
// without a probe. The readers made here share this one timing.
const ReaderTiming kFast = testing::FastTiming();

// The rows fix the matching rules: text after the model number does not matter, an unlisted number
// or a bare "Zun" falls into the general Zun kind, and a lower-case "zun" is a plain reader.
TEST(ZunReaderKind, FromName) {
  const struct {
    const char* name;
    int kind;
  } cases[] = {
      {"CCID reader", kKindZhiFuTong},   {"USB Token", kKindZhiFuTong},   {"PinPad 0", kKindZhiFuTong},
      {"Zun 12 002 x", kKindZhiFuTong},  {"Zun 12 004 x", kKindDongLian}, {"Zun 12 003", kKindZun003},
      {"Zun 12 001", kKindZun001},       {"Zun 12 009", kKindZunOther},   {"Zun", kKindZunOther},
      {"Virtual PCD 00 00", kKindPlain}, {"zun 12 002", kKindPlain},      {"", kKindPlain},
  };
  for (const auto& c : cases) EXPECT_EQ(ReaderKindFromName(c.name), c.kind) << c.name;
  // The cast shows which class the factory chose. The readers are only made here; no call is made
  // on them.
  EXPECT_NE(dynamic_cast<CReaderZhiFuTong*>(
                MakeDeviceReader(kKindZhiFuTong, pcsc::SystemApi(), UserCardTypes(), kFast).get()),
            nullptr);
  // The general Zun kind shares the class of the DongLian kind, and with it the PIN-pad polling.
  for (int kind : {kKindDongLian, kKindZunOther})
    EXPECT_NE(dynamic_cast<CReaderDongLian*>(
                  MakeDeviceReader(kind, pcsc::SystemApi(), UserCardTypes(), kFast).get()),
              nullptr);
}

class ZunReaderTest : public ::testing::Test {
 protected:
  testing::ZunPcsc fake;
  testing::MemoryCardTypes types;

  // Registers the card type before connecting, so Connect has no need to probe and the reader's
  // log starts empty. Later tests can therefore check absolute numbers of commands.
  std::unique_ptr<CReaderZun> Connected(const std::string& name, int kind = kKindPlain) {
    fake.AddReader(name, testing::kIdentityAtr);
    types.RegisterCardType(CardTypeName(testing::kIdentityAtr), testing::kIdentityAtr, Bytes(12, 0xFF));
    auto reader = MakeDeviceReader(kind, fake, types, kFast);
    EXPECT_EQ(reader->OpenContext(), 0u);
    EXPECT_EQ(reader->Connect(name.c_str(), 0), 0u);
    return reader;
  }
  // Drops the answer's data and passes on the return code and the status word, which is what these
  // tests compare.
  static rc::Code Send(CReaderZun& reader, const Bytes& command, uint32_t* sw) {
    uint8_t answer[64];
    uint32_t length = sizeof answer;
    return reader.Transmit(command.data(), static_cast<uint32_t>(command.size()), answer, &length, sw, 0);
  }
};

TEST_F(ZunReaderTest, RetryRule) {
  const Bytes command = {0x00, 0x84, 0x00, 0x00, 0x08};
  const struct {
    std::vector<pcsc::Result> failures;
    rc::Code result;
    size_t sent;
    int reconnects;
  } cases[] = {
      // A lost context (6 and its pcsc-lite forms): a new context, a new connection, the command again.
      {{6, pcsc::kInvalidHandle, pcsc::kNoService}, 0, 4, 0},
      // A reset or removed card: the handle is renewed, the command not sent again.
      {{0x80100068}, 0x80100068, 1, 1},
      {{0x80100069}, 0x80100069, 1, 1},
      // Anything else ends at once.
      {{0x8010000F}, 0x8010000F, 1, 0},
  };
  // A fresh reader for each row keeps one row's log and connection apart from the next.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "Reader " + std::to_string(n++);
    auto reader = Connected(name);
    const int reconnectsBefore = fake.Reconnects();
    const size_t sentBefore = fake.Sent(name).size();
    fake.FailTransmits(c.failures);
    uint32_t sw = 0;
    EXPECT_EQ(Send(*reader, command, &sw), c.result) << name;
    // Failed attempts are logged too: three lost contexts and the final success make four. That
    // row expects no reconnects because a lost context is replaced by a new connection, not
    // renewed.
    EXPECT_EQ(fake.Sent(name).size() - sentBefore, c.sent) << name;
    EXPECT_EQ(fake.Reconnects() - reconnectsBefore, c.reconnects) << name;
  }
  // At most 50 attempts.
  auto reader = Connected("Reader lost");
  // More failures than the limit allows, so the loop ends by its own count and returns the last
  // error.
  fake.FailTransmits(std::vector<pcsc::Result>(60, 6));
  uint32_t sw = 0;
  EXPECT_EQ(Send(*reader, command, &sw), 6u);
  EXPECT_EQ(fake.Sent("Reader lost").size(), 50u);
}

TEST_F(ZunReaderTest, DongLianPollsThePinPad) {
  auto reader = Connected("Zun 12 004 pad", kKindDongLian);
  int polls = 0;
  fake.SetCard("Zun 12 004 pad", [&](const Bytes& c) -> Bytes {
    // The first two polls answer 80 60, meaning not finished, and the third gives the result 63
    // C2.
    if (c == Bytes{0xF0, 0xF2, 0x10, 0x00, 0x00}) return ++polls < 3 ? Bytes{0x80, 0x60} : Bytes{0x63, 0xC2};
    return {0x90, 0x00};
  });
  uint32_t sw = 0;
  EXPECT_EQ(Send(*reader, {0xF0, 0xF2, 0x00, 0x00, 0x00}, &sw), 0u);
  EXPECT_EQ(sw, 0x63C2u);
  // The original command and three polls. The caller sees the status of the last poll, not the 90
  // 00 of the first command.
  EXPECT_EQ(fake.Sent("Zun 12 004 pad").size(), 4u);
  // Other commands are not followed.
  EXPECT_EQ(Send(*reader, {0x00, 0x84, 0x00, 0x00, 0x08}, &sw), 0u);
  EXPECT_EQ(fake.Sent("Zun 12 004 pad").size(), 5u);
}

TEST_F(ZunReaderTest, ZhiFuTongAnswers9600WithItsOwnCommand) {
  auto reader = Connected("CCID pad", kKindZhiFuTong);
  int waits = 0;
  fake.SetCard("CCID pad", [&](const Bytes& c) -> Bytes {
    // The counter moves only for the follow-up command, because the comparison before && must hold
    // first. The first follow-up gets 96 00 again and the second 90 00.
    if (c == Bytes{0x00, 0x20, 0x00, 0x00, 0x00} || (c == Bytes{0x7E, 0x96, 0x00, 0x00, 0x00} && ++waits < 2))
      return {0x96, 0x00};
    return {0x90, 0x00};
  });
  uint32_t sw = 0;
  EXPECT_EQ(Send(*reader, {0x00, 0x20, 0x00, 0x00, 0x00}, &sw), 0u);
  EXPECT_EQ(sw, 0x9000u);
  const auto sent = fake.Sent("CCID pad");
  // The PIN command once and its follow-up twice; the PIN command itself is not repeated.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], (Bytes{0x7E, 0x96, 0x00, 0x00, 0x00}));
}

TEST_F(ZunReaderTest, FilteredList) {
  // One reader for each case: a registered card, an unknown identity card, a foreign card, a card
  // that is busy at first, and no card.
  fake.AddReaders({{"Registered", testing::kIdentityAtr},
                   {"New", Bytes{0x3B, 0x02, 0x14, 0x50}},
                   {"Foreign", testing::kForeignAtr},
                   {"Busy", Bytes{0x3B, 0x05, 0x01}},
                   {"Empty", std::nullopt}});
  types.RegisterCardType(CardTypeName(testing::kIdentityAtr), testing::kIdentityAtr, Bytes(12, 0xFF));
  fake.SetCard("Foreign", testing::ForeignCardAnswer);
  CReaderZun pool(fake, types, kFast);
  ASSERT_EQ(pool.OpenContext(), 0u);

  // Runs one listing round and splits the result. The length goes in as the buffer's size and
  // comes back as the part used.
  auto list = [&] {
    char out[400];
    uint32_t length = sizeof out;
    EXPECT_EQ(pool.ListReaders(out, &length, true), 0u);
    return cardaccess::SplitMultiString({out, length});
  };
  // Connects in reader order: New, Foreign, then Busy, as if another
  // process held that card.
  fake.FailConnects({0, 0, 0x8010000B});
  EXPECT_EQ(list(), (std::vector<std::string>{"Registered", "New"}));
  EXPECT_TRUE(fake.Sent("Registered").empty());  // a registered card gets no command
  EXPECT_EQ(fake.Sent("New"), std::vector<Bytes>{testing::kProbe});
  // The entry's name is the ATR in upper-case hex, here 3B 02 14 50.
  EXPECT_EQ(types.Types().count("Card_3B021450"), 1u);
  EXPECT_EQ(fake.Sent("Foreign"), std::vector<Bytes>{testing::kProbe});
  EXPECT_EQ(pool.RememberedAtrs(), 1u);  // the foreign card only, not the busy one

  // Later rounds: the foreign card is skipped, the busy one probed again.
  EXPECT_EQ(list(), (std::vector<std::string>{"Registered", "New", "Busy"}));
  EXPECT_EQ(list(), (std::vector<std::string>{"Registered", "New", "Busy"}));
  // One probe per card over three rounds: "New" and "Busy" are registered by then, and the foreign
  // card is remembered.
  EXPECT_EQ(fake.Sent("Foreign").size(), 1u);
  EXPECT_EQ(fake.Sent("New").size(), 1u);
  EXPECT_EQ(fake.Sent("Busy").size(), 1u);

  // No reader at all: an empty multi-string.
  testing::ZunPcsc none;
  CReaderZun bare(none, types, kFast);
  ASSERT_EQ(bare.OpenContext(), 0u);
  char out[8];
  uint32_t length = sizeof out;
  EXPECT_EQ(bare.ListReaders(out, &length, true), 0u);
  // An empty multi-string is two zero bytes.
  EXPECT_EQ(length, 2u);
}

TEST_F(ZunReaderTest, ConnectRefusesCardsThatAreNoIdentityCards) {
  fake.AddReaders(
      {{"Foreign", testing::kForeignAtr}, {"Old", Bytes{0x3B, 0x60, 0x00, 0x00}}, {"Empty", std::nullopt}});
  fake.SetCard("Foreign", testing::ForeignCardAnswer);
  CReaderZun reader(fake, types, kFast);
  ASSERT_EQ(reader.OpenContext(), 0u);
  for (const char* name : {"Foreign", "Old", "Empty"})
    EXPECT_EQ(reader.Connect(name, 0), cardaccess::code::kNoDevice) << name;
  // A refused card must leave no entry, or later listings would accept it without a probe.
  EXPECT_TRUE(types.Types().empty());
}

}  // namespace
}  // namespace quorzun
