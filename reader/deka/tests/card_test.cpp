// Card layer: buffers, builders and the case 1-4 exchanges under T=0 (PSAM)
// and T=1 (seal chip), through the manager and the simulated reader.
#include "card.h"

#include "fixture.h"

namespace deka::test {
namespace {

// Sends command APDUs through a card object on a connected simulated reader and compares what the
// scripted cards received with what the caller got back. ExchangeTable runs the bulk of it as
// table rows: a row's rules go into the PSAM or chip engine, one command is sent, then the result
// and the recorded TPDUs are checked. The tests after the table reach what the rows don't: the ISO
// base class with its own cut to Le and channel bits, the status check, and the length limits of
// builders and buffers.
class CardTest : public DekaFixture {
 protected:
  void SetUp() override {
    DekaFixture::SetUp();
    manager_->connectReader(1, false);
    // Connecting already read serials from both cards; dropping those records leaves Commands()
    // with only what the test itself sends.
    psam_->ClearCommands();
    chip_->ClearCommands();
    card_ = manager_->GetReaderCard(1);
  }
  void TearDown() override {
    // The card is released before the base class destroys the manager and expects zero open
    // handles, so nothing taken from the manager is still held at that check.
    card_.reset();
    DekaFixture::TearDown();
  }
  std::shared_ptr<PELLCard> card_;
};

// Commands that start with the prefix get the answers in turn. A lone answer is reused, so one 61
// 04 can serve 256 GET RESPONSEs.
struct Rule {
  Bytes prefix;
  std::vector<Bytes> answers;
};

struct ExchangeCase {
  const char* name;
  // Selects both the engine that gets the script and the target passed to Send: 1 is the PSAM
  // under T=0, 2 the chip under T=1.
  int target;
  Bytes command;
  std::vector<Rule> script;
  std::vector<Bytes> sent;  // TPDUs the card saw
  Bytes response;           // APDU response; empty when `error` is expected
  // ErrorOf also returns INIT_ERROR when nothing is thrown, but it records a failure as well, so a
  // row that gives neither response nor error does not pass by accident.
  ScError error = ScError::INIT_ERROR;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct's bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class ExchangeTable : public CardTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTable, Exchange) {
  const ExchangeCase& c = GetParam();
  auto& engine = c.target == kProtocolPsam ? psam_ : chip_;
  for (const Rule& r : c.script) engine->On(r.prefix, r.answers);
  // A real response has at least its two status bytes, so an empty one is free to mean that Send
  // must throw.
  if (c.response.empty()) {
    EXPECT_EQ(ErrorOf([&] { card_->Send(c.target, c.command); }), c.error);
  } else {
    uint16_t sw = card_->Send(c.target, c.command);
    EXPECT_EQ(Bytes(card_->Apdu().Response().begin(), card_->Apdu().Response().end()), c.response);
    // Send returns the last two response bytes, high byte first: a response of 6C 04 must give
    // 0x6C04.
    EXPECT_EQ(sw, c.response[c.response.size() - 2] << 8 | c.response.back());
  }
  // Checked after errors too. A command refused before sending must leave no TPDU, while an answer
  // refused afterwards leaves the one that was sent.
  EXPECT_EQ(engine->Commands(), c.sent);
}

const Bytes kChallenge = Filled(16, 0xA0);
// P3 is left out so that the rule matches whatever length the card layer asks for.
const Bytes kGetResponse = {0x00, 0xC0, 0x00, 0x00};

// Gives n + 1 entries: the command itself, then n equal follow-ups.
std::vector<Bytes> Repeat(const Bytes& first, const Bytes& each, size_t n) {
  std::vector<Bytes> v{first};
  for (size_t i = 0; i < n; ++i) v.push_back(each);
  return v;
}

// Under T=0 a status of 61 xx is followed by GET RESPONSE until Le is met. With Le 00 (256) and
// 200 bytes a round, the second round adds only 56, and its 61 00 becomes the final status. Rounds
// that bring no data end after 256. A case 4 command goes out without Le, and 90 00 then fetches
// Le bytes, so 20 offered bytes are cut to 16. Under T=1 this card class returns the answer uncut,
// 8 bytes for Le 4, but 257 data bytes exceed the buffer's 256 and raise an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeTable,
    ::testing::Values(
        ExchangeCase{"Case2T0WrongLeIsResentOnce",
                     1,
                     {0x00, 0x84, 0x00, 0x00, 0x00},
                     {{{0x00, 0x84, 0x00, 0x00, 0x00}, {{0x6C, 0x08}}},
                      {{0x00, 0x84, 0x00, 0x00, 0x08}, {Ok(Filled(8))}}},
                     {{0x00, 0x84, 0x00, 0x00, 0x00}, {0x00, 0x84, 0x00, 0x00, 0x08}},
                     Ok(Filled(8))},
        ExchangeCase{"Case2T0SecondWrongLeIsTheAnswer",
                     1,
                     {0x00, 0x84, 0x00, 0x00, 0x00},
                     {{{0x00, 0x84}, {{0x6C, 0x08}, {0x6C, 0x04}}}},
                     {{0x00, 0x84, 0x00, 0x00, 0x00}, {0x00, 0x84, 0x00, 0x00, 0x08}},
                     {0x6C, 0x04}},
        ExchangeCase{"Case2T0ChainsGetResponse",
                     1,
                     {0x00, 0xB2, 0x01, 0x0C, 0x00},
                     {{{0x00, 0xB2}, {Cat(Filled(10), {0x61, 0x05})}}, {kGetResponse, {Ok(Filled(5, 10))}}},
                     {{0x00, 0xB2, 0x01, 0x0C, 0x00}, {0x00, 0xC0, 0x00, 0x00, 0x05}},
                     Ok(Filled(15))},
        ExchangeCase{"Case2T0CutToLe",
                     1,
                     {0x00, 0xB0, 0x00, 0x00, 0x08},
                     {{{0x00, 0xB0}, {{0x61, 0x10}}}, {kGetResponse, {Ok(Filled(16))}}},
                     {{0x00, 0xB0, 0x00, 0x00, 0x08}, {0x00, 0xC0, 0x00, 0x00, 0x10}},
                     Ok(Filled(8))},
        ExchangeCase{"Case2T0CollectionStopsAt256Bytes",
                     1,
                     {0x00, 0xB0, 0x00, 0x00, 0x00},
                     {{{0x00, 0xB0}, {{0x61, 0x00}}}, {kGetResponse, {Cat(Filled(200), {0x61, 0x00})}}},
                     Repeat({0x00, 0xB0, 0x00, 0x00, 0x00}, {0x00, 0xC0, 0x00, 0x00, 0x00}, 2),
                     Cat(Cat(Filled(200), Filled(56)), {0x61, 0x00})},
        ExchangeCase{"Case2T0EmptyRoundsAreBounded",
                     1,
                     {0x00, 0xB0, 0x00, 0x00, 0x04},
                     {{{0x00, 0xB0}, {{0x61, 0x04}}}, {kGetResponse, {{0x61, 0x04}}}},
                     Repeat({0x00, 0xB0, 0x00, 0x00, 0x04}, {0x00, 0xC0, 0x00, 0x00, 0x04}, 256),
                     {0x61, 0x04}},
        ExchangeCase{"Case2T1AsAnswered",
                     2,
                     {0x00, 0x84, 0x00, 0x00, 0x04},
                     {{{0x00, 0x84}, {Ok(Filled(8))}}},
                     {{0x00, 0x84, 0x00, 0x00, 0x04}},
                     Ok(Filled(8))},
        ExchangeCase{"Case4T0NineThousandMeansLeReady",
                     1,
                     Cat(Cat({0x80, 0xFA, 0x00, 0x00, 0x10}, kChallenge), {0x10}),
                     {{{0x80, 0xFA}, {Ok()}}, {kGetResponse, {Ok(Filled(20))}}},
                     {Cat({0x80, 0xFA, 0x00, 0x00, 0x10}, kChallenge), {0x00, 0xC0, 0x00, 0x00, 0x10}},
                     Ok(Filled(16))},
        ExchangeCase{"Case4T0OtherStatusIsTheAnswer",
                     1,
                     Cat(Cat({0x80, 0xFA, 0x00, 0x00, 0x10}, kChallenge), {0x10}),
                     {{{0x80, 0xFA}, {{0x69, 0x85}}}},
                     {Cat({0x80, 0xFA, 0x00, 0x00, 0x10}, kChallenge)},
                     {0x69, 0x85}},
        ExchangeCase{"Case4T1KeepsTheWholeAnswer",
                     2,
                     Cat(Cat({0x00, 0x88, 0x00, 0x01, 0x10}, kChallenge), {0x10}),
                     {{{0x00, 0x88}, {Ok(Filled(32))}}},
                     {Cat(Cat({0x00, 0x88, 0x00, 0x01, 0x10}, kChallenge), {0x10})},
                     Ok(Filled(32))},
        ExchangeCase{"Case3SentWhole",
                     2,
                     {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x07},
                     {{{0x00, 0xA4}, {{0x6A, 0x82}}}},
                     {{0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x07}},
                     {0x6A, 0x82}},
        ExchangeCase{"Case1SentWithZeroP3",
                     1,
                     {0x80, 0xE5, 0x00, 0x00},
                     {{{0x80, 0xE5}, {Ok()}}},
                     {{0x80, 0xE5, 0x00, 0x00, 0x00}},
                     Ok()},
        ExchangeCase{"Case1AnsweredWithData",
                     1,
                     {0x80, 0xE5, 0x00, 0x00},
                     {{{0x80, 0xE5}, {Ok({0x01, 0x02})}}},
                     {{0x80, 0xE5, 0x00, 0x00, 0x00}},
                     {},
                     ScError::R_APDU_LEN_ERR},
        ExchangeCase{"MalformedCommand",
                     1,
                     {0x00, 0xD6, 0x00, 0x00, 0x05, 0x01, 0x02},
                     {},
                     {},
                     {},
                     ScError::C_APDU_CASE_ERR},
        ExchangeCase{
            "Case4WithoutData", 2, {0x00, 0x88, 0x00, 0x00, 0x00, 0x10}, {}, {}, {}, ScError::C_APDU_LEN_ERR},
        ExchangeCase{"T1AnswerBeyondTheApduBuffer",
                     2,
                     {0x00, 0xB0, 0x00, 0x00, 0x00},
                     {{{0x00, 0xB0}, {Ok(Filled(257))}}},
                     {{0x00, 0xB0, 0x00, 0x00, 0x00}},
                     {},
                     ScError::R_APDU_LEN_ERR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardTest, BaseClassCutsT1AnswersToLeAndKeepsChannelBitsInGetResponse) {
  // The base class is used directly because it cuts T=1 answers to Le, which the card class of the
  // table rows does not do.
  ISO7816_4CARD base(ReaderLink(manager_.get(), 1));
  chip_->On({0x00, 0x88}, {Ok(Filled(32))});
  // Transmit takes no target, so the protocol set on the manager decides which card gets the
  // command.
  manager_->setProtocol(1, kProtocolUser);
  base.Case4(0x00, 0x88, 0x00, 0x01, kChallenge, 0x10);
  EXPECT_EQ(base.Transmit(), 0x9000);
  EXPECT_EQ(base.Apdu().ResponseDataLength(), 16);

  manager_->setProtocol(1, kProtocolPsam);
  // In ISO 7816-4, channels 4 to 19 use class 0x40 plus the channel number less 4, so channel 5
  // turns class 00 into 41.
  psam_->On({0x41, 0xB0}, {{0x61, 0x04}});
  psam_->On({0x41, 0xC0}, {Ok(Filled(4))});
  base.SetChannel(5);
  base.Case2WithChannel(0x00, 0xB0, 0x00, 0x00, 0x04);
  EXPECT_EQ(base.Transmit(), 0x9000);
  // GET RESPONSE must repeat the channel bits; with class 00 it would ask the basic channel for
  // data that is waiting on channel 5.
  EXPECT_EQ(psam_->Commands().back(), (Bytes{0x41, 0xC0, 0x00, 0x00, 0x04}));
  EXPECT_EQ(base.ChannelClassBits(), 0x41);
  // SetChannel accepts 21 without an error; the range is enforced when the class bits are worked
  // out.
  base.SetChannel(21);
  EXPECT_EQ(ErrorOf([&] { base.ChannelClassBits(); }), ScError::C_APDU_CLASS_LOGIC_CHANNEL_ERR);
}

TEST_F(CardTest, TransmitExpectingRaisesOnAnotherStatus) {
  chip_->On({0x00, 0x84}, {{0x6A, 0x81}});
  manager_->setProtocol(1, kProtocolUser);
  // Case2 only builds the command. It is sent by TransmitExpecting, which turns the 6A 81 answer
  // into an exception instead of returning it.
  card_->Case2(0x00, 0x84, 0x00, 0x00, 0x08);
  EXPECT_EQ(ErrorOf([&] { card_->TransmitExpecting(0x9000); }), ScError::SW_ERROR);
}

TEST(CardBuilders, LengthsAndCases) {
  ISO7816_4CARD unbound;  // unbound: T=1 rules, nothing sent
  EXPECT_EQ(unbound.Link().Protocol(), kProtocolUser);
  // The short length byte ends at 255, so 256 data bytes are refused while building, before any
  // link is needed.
  EXPECT_EQ(ErrorOf([&] { unbound.Case3(0x00, 0xD6, 0, 0, Bytes(256)); }), ScError::C_APDU_LEN_ERR);
  EXPECT_EQ(ErrorOf([&] { unbound.Case4(0x00, 0xD6, 0, 0, Bytes(256), 0); }), ScError::C_APDU_LEN_ERR);
  unbound.Case3(0x00, 0xD6, 0, 0, Bytes(255));
  EXPECT_EQ(unbound.Apdu().Case(), 3);
  // Le 0 stands for 256 and still counts as present, which makes this case 4 and not case 3.
  unbound.Case4(0x00, 0xD6, 0, 0, Bytes(255), 0);
  EXPECT_EQ(unbound.Apdu().Case(), 4);
  // 4 header bytes, Lc, 255 data bytes and Le: 4 + 1 + 255 + 1 = 261.
  EXPECT_EQ(unbound.Apdu().CommandLength(), 261);

  ApduBuffer a;
  EXPECT_EQ(ErrorOf([&] { a.Command(); }), ScError::C_APDU_NOT_EXIST);
  EXPECT_EQ(ErrorOf([&] { a.Sw(); }), ScError::R_APDU_NOT_EXIST);
  // Three bytes cannot hold the four-byte header, so no case applies.
  EXPECT_EQ(ErrorOf([&] { a.SetCommand(Bytes(3)); }), ScError::C_APDU_CASE_ERR);
  // The limit is 258, that is 256 data bytes and the status; the lower limit is the two status
  // bytes alone.
  EXPECT_EQ(ErrorOf([&] { a.SetResponse(Bytes(259)); }), ScError::R_APDU_LEN_ERR);
  EXPECT_EQ(ErrorOf([&] { a.SetResponse(Bytes(1)); }), ScError::R_APDU_LEN_ERR);
  a.SetResponse(Bytes(258));
  EXPECT_EQ(a.ResponseDataLength(), 256);
  std::array<uint8_t, 10> small{};
  // The 256 data bytes held at this point are not cut to fit a smaller target: the copy is
  // refused.
  EXPECT_EQ(ErrorOf([&] { a.CopyResponseData(small); }), ScError::R_APDU_LEN_ERR);

  TpduBuffer t;
  EXPECT_EQ(ErrorOf([&] { t.Command(); }), ScError::C_TPDU_NOT_EXIST);
  // The same short input gives a length error here but a case error in the APDU buffer, so callers
  // can't treat the two classes alike.
  EXPECT_EQ(ErrorOf([&] { t.SetCommand(Bytes(3)); }), ScError::C_TPDU_LEN_ERR);
  EXPECT_EQ(ErrorOf([&] { t.SetResponse(Bytes(1)); }), ScError::R_TPDU_NOT_EXIST);
  // One byte over the 265 that a TPDU response may take.
  EXPECT_EQ(ErrorOf([&] { t.SetResponse(Bytes(266)); }), ScError::R_TPDU_LEN_ERR);
  t.SetResponse(Bytes{0x01, 0x61, 0x1A});
  // The status is taken from the end, so the leading data byte 01 stays out of it.
  EXPECT_EQ(t.Sw(), 0x611A);
  EXPECT_EQ(t.Sw2(), 0x1A);
}

}  // namespace
}  // namespace deka::test
