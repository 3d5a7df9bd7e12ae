/*
 * Sends raw command bytes to a SealCardEngine and checks the status word, the answer data and what
 * the engine reports about its own state. Single commands with little history are rows in kRows;
 * behaviour that builds up over several commands has a test of its own on the fixture's card, or
 * on one built from an altered image. Expected cryptograms and MACs are computed here from a
 * master key divided by the carrier's serial. They depend on a challenge drawn from the same card,
 * so GET CHALLENGE has to come before each command that carries one.
 */
#include "testbed/seal_card_engine.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using namespace cardtest;
using testbed::Concat;
using testbed::Scenario;
using testbed::SealCardEngine;

// These are macros so that they join neighbouring string literals. Z16 is 32 hex digits, or 16
// bytes; Z20 adds four more bytes and so fills the Lc of 0x14 in the protected rows, a 16-byte
// block plus a 4-byte MAC.
#define Z16 "00000000000000000000000000000000"
#define Z20 Z16 "00000000"

// Lc 08 covers the whole AID. With P2 00 the answer carries 7 bytes of data, while the row with P2
// 0C expects none.
const char* const kSelectAid = "00 A4 04 00 08 A0 00 00 04 4B 57 4D 50";
// Draws 16 bytes, the length EXTERNAL AUTHENTICATE needs: the row that draws only 8 gets 6984, as
// if no challenge had been taken.
const char* const kChallenge = "00 84 00 00 10";
// PIN digits are packed two to a byte, so 123456 travels as three bytes.
const char* const kVerifyPin = "00 20 00 00 03 12 34 56";

// Adds 0x80 and then zeros up to a multiple of 16. The marker is added even to a full block: 3
// bytes become 16, 16 become 32.
Bytes Pad80(Bytes b) {
  b.push_back(0x80);
  while (b.size() % 16) b.push_back(0);
  return b;
}

// GoogleTest builds a new fixture for each test, so tries, PIN and authentications spent in one
// test don't reach the next.
class SealCard : public ::testing::Test {
 protected:
  // The serial has to be the one in the card's image, since the card's keys depend on it;
  // SerialFileAndMarker reads that serial back.
  Bytes Key(testbed::KeyRef master) const {
    return oracle::Div(s.Master(master), Scenario::DefaultCarrierSerial());
  }
  uint16_t Status(std::string_view hex) { return testbed::SwOf(Send(card, hex)); }
  uint16_t Status(const Bytes& cmd) { return testbed::SwOf(Send(card, cmd)); }

  // EXTERNAL AUTHENTICATE with the right (or a wrong) cryptogram.
  uint16_t Authenticate(uint8_t keyId, bool right = true) {
    // A new challenge is drawn on each call because an attempt uses up the previous one.
    Bytes challenge = Challenge(card);
    // Any keyId other than 1 or 3 gets key 4's master, so a new key number needs its own branch
    // here.
    testbed::KeyRef master = keyId == 1   ? testbed::kCarrierKey1Master
                             : keyId == 3 ? testbed::kCarrierKey3Master
                                          : testbed::kCarrierKey4Master;
    Bytes crypt = oracle::Ecb(Key(master), challenge);
    // One flipped bit is enough for a wrong cryptogram, and the length stays valid, so the card
    // counts it as a failed try and not as a malformed command.
    if (!right) crypt[0] ^= 1;
    return Status(Concat({HexBytes("00 82 00"), Bytes{keyId, 0x10}, crypt}));
  }

  // A protected command under the reload scheme: header, Lc counting the
  // MAC, body, MAC.
  Bytes Protected(const Bytes& header, const Bytes& plainBlock, bool encrypt, Bytes* challengeOut = nullptr) {
    // The challenge is part of both the session key and the MAC, so the finished command has to be
    // sent before another challenge is drawn.
    Bytes challenge = Challenge(card);
    if (challengeOut) *challengeOut = challenge;
    Bytes k = oracle::Ecb(Key(testbed::kCarrierReloadMaster), challenge);
    // The block 02 80 65 is padded to 16 bytes when encrypted and goes out as 3 bytes when plain.
    Bytes body = encrypt ? oracle::Ecb(k, Pad80(plainBlock)) : plainBlock;
    Bytes cmd = header;
    // Lc goes in before the MAC is computed, because the MAC covers it. It already counts the four
    // MAC bytes: 16 + 4 gives 0x14, 3 + 4 gives 0x07.
    cmd.push_back(static_cast<uint8_t>(body.size() + 4));
    cmd.insert(cmd.end(), body.begin(), body.end());
    Bytes mac = FoldedMac(k, challenge, cmd);
    cmd.insert(cmd.end(), mac.begin(), mac.end());
    return cmd;
  }

  // Must stay declared before card, whose initializer calls s.MakeSealCard().
  Scenario s;
  SealCardEngine card{s.MakeSealCard()};
};

// Each row on a fresh carrier (PIN 123456, six tries).
const Row kRows[] = {
    {"select application", {}, kSelectAid, 0x9000, 7},
    {"select application, no FCI", {}, "00 A4 04 0C 08 A0 00 00 04 4B 57 4D 50", 0x9000, 0},
    {"select other application", {}, "00 A4 04 00 08 A0 00 00 03 33 01 01 01", 0x6A82},
    {"select 4000", {}, "00 A4 00 00 02 40 00", 0x9000, 0},
    {"select under current DF", {}, "00 A4 02 00 02 00 05", 0x9000, 0},
    {"select MF then DF", {"00 A4 00 00 02 3F 00"}, "00 A4 00 00 02 3F 01", 0x9000, 0},
    {"select EF from the MF", {"00 A4 00 00 02 3F 00"}, "00 A4 00 00 02 40 00", 0x6A82},
    {"select EF after MF and DF",
     {"00 A4 00 00 02 3F 00", "00 A4 00 00 02 3F 01"},
     "00 A4 00 00 02 40 00",
     0x9000},
    {"select missing file", {}, "00 A4 00 00 02 12 34", 0x6A82},
    {"select bad P1", {}, "00 A4 08 00 02 40 00", 0x6A86},
    {"select short FID", {}, "00 A4 00 00 01 40", 0x6700},
    {"read serial", {"00 A4 00 00 02 00 05"}, "00 B0 00 00 09", 0x9000, 9},
    {"read without file", {}, "00 B0 00 00 09", 0x6986},
    {"read Le 00", {"00 A4 00 00 02 40 00"}, "00 B0 00 00 00", 0x9000, 64},
    {"read partial", {"00 A4 00 00 02 40 00"}, "00 B0 00 30 20", 0x6C10},
    {"read at the end", {"00 A4 00 00 02 40 00"}, "00 B0 00 40 01", 0x6B00},
    {"read INS B1 beyond every file", {"00 A4 00 00 02 00 09"}, "00 B1 00 00 10", 0x6B00},
    {"read last bytes of the picture", {"00 A4 00 00 02 00 09"}, "00 B0 FF FE 01", 0x9000, 1},
    {"read issuer key before key 3", {"00 A4 00 00 02 21 D3"}, "00 B0 00 00 40", 0x6982},
    {"read private key", {"00 A4 00 00 02 2A 01"}, "00 B0 00 00 20", 0x6982},
    {"write seal data without key 4", {"00 A4 00 00 02 00 07"}, "00 D6 00 00 02 11 22", 0x6982},
    {"write 1311 without PIN", {"00 A4 00 00 02 13 11"}, "00 D6 00 00 01 11", 0x6982},
    {"write 1311 after PIN", {kVerifyPin, "00 A4 00 00 02 13 11"}, "00 D6 00 00 01 11", 0x9000},
    {"write past the end", {kVerifyPin, "00 A4 00 00 02 13 11"}, "00 D6 00 FF 02 11 22", 0x6B00},
    {"write without file", {}, "00 D6 00 00 01 11", 0x6986},
    {"clear 1311 without PIN", {}, "00 B5 00 00 02 13 11", 0x6982},
    {"clear 1011 after PIN", {kVerifyPin}, "00 B5 00 00 02 10 11", 0x9000},
    {"clear missing file", {kVerifyPin}, "00 B5 00 00 02 77 77", 0x6A82},
    {"protected write without challenge", {"00 A4 00 00 02 00 07"}, "04 D6 00 00 14 " Z20, 0x6984},
    {"protected write bad MAC", {"00 A4 00 00 02 00 07", kChallenge}, "04 D6 00 00 14 " Z20, 0x6988},
    {"challenge 4", {}, "00 84 00 00 04", 0x9000, 4},
    {"challenge 8", {}, "00 84 00 00 08", 0x9000, 8},
    {"challenge 5", {}, "00 84 00 00 05", 0x6700},
    {"external auth without challenge", {}, "00 82 00 03 10 " Z16, 0x6984},
    {"external auth after short challenge", {"00 84 00 00 08"}, "00 82 00 03 10 " Z16, 0x6984},
    {"external auth unknown key", {kChallenge}, "00 82 00 09 10 " Z16, 0x6A88},
    {"internal auth without external", {}, "00 88 00 01 10 " Z16, 0x6982},
    {"reset", {}, "00 4A 00 00 00", 0x9000, 0},
    {"reset case 1", {}, "00 4A 00 00", 0x9000, 0},
    {"reset bad P2", {}, "00 4A 00 01 00", 0x6A86},
    {"verify query", {}, "00 20 00 00 00", 0x63C6},
    {"verify query when verified", {kVerifyPin}, "00 20 00 00 00", 0x9000},
    {"verify query after reset", {kVerifyPin, "00 4A 00 00 00"}, "00 20 00 00 00", 0x63C6},
    {"verify query after application select", {kVerifyPin, kSelectAid}, "00 20 00 00 00", 0x63C6},
    {"verified kept by select 4000", {kVerifyPin, "00 A4 00 00 02 40 00"}, "00 20 00 00 00", 0x9000},
    {"verify wrong", {}, "00 20 00 00 03 12 34 57", 0x63C5},
    {"verify long", {}, "00 20 00 00 09 11 11 11 11 11 11 11 11 11", 0x6700},
    {"change query", {}, "80 5E 01 00 00", 0x63C6},
    {"change", {}, "80 5E 01 00 07 12 34 56 FF 65 43 21", 0x9000},
    {"change, wrong old", {}, "80 5E 01 00 07 12 34 57 FF 65 43 21", 0x63C5},
    {"change without separator", {}, "80 5E 01 00 03 12 34 56", 0x6700},
    {"reload without challenge", {}, "84 5E 00 02 14 " Z20, 0x6984},
    {"reload bad MAC", {kChallenge}, "84 5E 00 02 14 " Z20, 0x6988},
    {"reload bad P2", {kChallenge}, "84 5E 00 01 14 " Z20, 0x6A86},
    {"GET RESPONSE with nothing pending", {}, "00 C0 00 00 10", 0x6985},
    {"unknown instruction", {}, "00 E2 00 00", 0x6D00},
    {"unknown class", {}, "90 A4 00 00 02 40 00", 0x6E00},
};

// A row holds its name, the commands sent first, the command under test, the expected status word
// and, where given, the number of data bytes. A separate engine per row keeps spent tries and a
// verified PIN out of the rows that follow.
TEST_F(SealCard, CommandTable) {
  for (const Row& row : kRows) {
    SealCardEngine fresh(s.MakeSealCard());
    RunRow(fresh, row);
  }
}

// The ability is the innermost byte of three nested items, 6F 05, A5 03 and 97 01. It is set in
// the image before the engine is built, and the slot test below shows 02 for an unchanged image.
TEST_F(SealCard, ApplicationFciCarriesTheAbility) {
  auto image = s.MakeSealCard();
  image.ability = 1;
  SealCardEngine c(image);
  EXPECT_EQ(Send(c, kSelectAid), HexBytes("6F 05 A5 03 97 01 01 90 00"));
}

TEST_F(SealCard, SerialFileAndMarker) {
  ASSERT_EQ(Status("00 A4 00 00 02 00 05"), 0x9000);
  // Asks for 0x41, or 65, bytes to reach offset 64. The status is asserted first because a refusal
  // carries just two bytes and the indexing below would run past them.
  Bytes a = Send(card, "00 B0 00 00 41");
  ASSERT_EQ(testbed::SwOf(a), 0x9000);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 9), Concat({Bytes{0x08}, Scenario::DefaultCarrierSerial()}));
  EXPECT_EQ(a[64], 0x00);  // not personalised yet
}

// The lowest bit of INS becomes bit 16 of the offset: B1 with P1 P2 00 05 reads at 0x10005.
TEST_F(SealCard, ReadOffsetTakesTheLowBitsOfIns) {
  auto image = s.MakeSealCard();
  // Grows the file to 0x10020 bytes so that offsets above 0xFFFF exist; 0x10020 is then the first
  // offset past the end and gives 6B00.
  image.files[0x0009].content.resize(0x10000 + 0x20);
  image.files[0x0009].content[0x10005] = 0xAB;
  SealCardEngine c(image);
  ASSERT_EQ(testbed::SwOf(Send(c, "00 A4 00 00 02 00 09")), 0x9000);
  Bytes a = Send(c, "00 B1 00 05 01");
  EXPECT_EQ(a, HexBytes("AB 90 00"));
  EXPECT_EQ(testbed::SwOf(Send(c, "00 B1 00 20 01")), 0x6B00);
}

TEST_F(SealCard, ExternalAuthCountersArePerKey) {
  // The low digit of 63Cx is the number of tries left. Five tries at the start make four wrong
  // ones answer 63C4 down to 63C1.
  for (int left = 4; left >= 1; --left) EXPECT_EQ(Authenticate(3, false), 0x63C0 | left);
  EXPECT_EQ(Authenticate(4, false), 0x63C4);  // key 4 has its own counter
  EXPECT_EQ(Authenticate(3), 0x9000);         // a right one restores the tries
  EXPECT_EQ(card.AuthTriesLeft(3), 5);
  for (int left = 4; left >= 1; --left) ASSERT_EQ(Authenticate(3, false), 0x63C0 | left);
  // The fifth wrong try in a row answers 6983 at once, not 63C0. The PIN differs: its last wrong
  // try still answers 63C0.
  EXPECT_EQ(Authenticate(3, false), 0x6983);
  EXPECT_EQ(Authenticate(3), 0x6983);  // blocked for good
  EXPECT_FALSE(card.Authenticated(3));
}

// With this setting the status no longer tells the tries left, but the counter still drops from 5
// to 4.
TEST_F(SealCard, ExternalAuthCanAnswer6300) {
  auto image = s.MakeSealCard();
  image.authFailureIs6300 = true;
  SealCardEngine c(image);
  Bytes challenge = Challenge(c);
  Bytes crypt(16, 0x00);
  EXPECT_EQ(testbed::SwOf(Send(c, Concat({HexBytes("00 82 00 04 10"), crypt}))), 0x6300);
  EXPECT_EQ(c.AuthTriesLeft(4), 4);
}

TEST_F(SealCard, ChallengeIsSpentByAuthenticationOnly) {
  // A selection between GET CHALLENGE and the cryptogram keeps the challenge.
  Bytes challenge = Challenge(card);
  ASSERT_EQ(Status("00 A4 00 00 02 40 00"), 0x9000);
  // Built by hand because Authenticate() draws the challenge and sends the cryptogram in one go,
  // which leaves no room for the selection in between.
  Bytes crypt = oracle::Ecb(Key(testbed::kCarrierKey4Master), challenge);
  Bytes cmd = Concat({HexBytes("00 82 00 04 10"), crypt});
  EXPECT_EQ(Status(cmd), 0x9000);
  EXPECT_EQ(Status(cmd), 0x6984);  // spent
}

TEST_F(SealCard, KeysFourAndThreeOpenTheirFiles) {
  ASSERT_EQ(Authenticate(3), 0x9000);
  ASSERT_EQ(Status("00 A4 00 00 02 21 D3"), 0x9000);
  EXPECT_EQ(Status("00 B0 00 00 40"), 0x9000);
  // The write is refused although the same file has just been read, so reading and writing are
  // checked against different keys.
  EXPECT_EQ(Status("00 D6 00 00 01 11"), 0x6982);  // key 3 reads, key 4 writes
  ASSERT_EQ(Authenticate(4), 0x9000);
  ASSERT_EQ(Status("00 A4 00 00 02 21 D3"), 0x9000);
  EXPECT_EQ(Status("00 D6 00 00 02 11 22"), 0x9000);
  Bytes issuer = card.File(0x21D3);
  EXPECT_EQ(Bytes(issuer.begin(), issuer.begin() + 2), HexBytes("11 22"));
  // Clearing the picture file is also open to key 4; no PIN has been given in this test.
  EXPECT_EQ(Status("00 B5 00 00 02 00 09"), 0x9000);
  ASSERT_EQ(Status(kSelectAid), 0x9000);  // a new application selection drops both
  EXPECT_FALSE(card.Authenticated(3));
  EXPECT_FALSE(card.Authenticated(4));
}

TEST_F(SealCard, InternalAuthGivesTheSessionKeyOfTheAuthenticatedKey) {
  for (uint8_t keyId : {1, 3}) {
    SCOPED_TRACE(int(keyId));
    ASSERT_EQ(Authenticate(keyId), 0x9000);
    Bytes x = HexBytes("00112233445566778899AABBCCDDEEFF");
    // The card encrypts the 16 bytes sent under the key named in P2. Without the EXTERNAL
    // AUTHENTICATE above, the answer would be 6982.
    Bytes a = Send(card, Concat({HexBytes("00 88 00"), Bytes{keyId, 0x10}, x}));
    testbed::KeyRef master = keyId == 1 ? testbed::kCarrierKey1Master : testbed::kCarrierKey3Master;
    EXPECT_EQ(a, Concat({oracle::Ecb(Key(master), x), HexBytes("90 00")}));
  }
}

TEST_F(SealCard, PinCounterWalk) {
  EXPECT_EQ(Status("00 20 00 00 03 11 11 11"), 0x63C5);
  EXPECT_EQ(Status("00 20 00 00 03 11 11 11"), 0x63C4);
  EXPECT_EQ(Status(kVerifyPin), 0x9000);  // a right PIN restores the tries
  EXPECT_EQ(card.PinTriesLeft(), 6);
  // Six wrong tries count 63C5 down to 63C0. From then on 6983 answers the right PIN, the query
  // and the change alike.
  for (int left = 5; left >= 0; --left) EXPECT_EQ(Status("00 20 00 00 03 11 11 11"), 0x63C0 | left);
  EXPECT_EQ(Status(kVerifyPin), 0x6983);
  EXPECT_EQ(Status("00 20 00 00 00"), 0x6983);
  EXPECT_EQ(Status("80 5E 01 00 07 12 34 56 FF 65 43 21"), 0x6983);
  EXPECT_FALSE(card.PinVerified());
}

TEST_F(SealCard, ChangePinSharesTheCounterAndTakesOddPins) {
  EXPECT_EQ(Status("00 20 00 00 03 11 11 11"), 0x63C5);
  EXPECT_EQ(Status("80 5E 01 00 07 11 11 11 FF 65 43 21"), 0x63C4);
  // FF separates the old PIN from the new one, and a trailing F fills the spare half byte of an
  // odd PIN, so 12 34 5F is stored as 12345. Lc is 3 + 1 + 3.
  EXPECT_EQ(Status("80 5E 01 00 07 12 34 56 FF 12 34 5F"), 0x9000);
  EXPECT_EQ(card.Pin(), "12345");
  EXPECT_EQ(card.PinTriesLeft(), 6);
  EXPECT_EQ(Status("00 20 00 00 03 12 34 5F"), 0x9000);
}

TEST_F(SealCard, ReloadPinUnblocksInBothModes) {
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt);
    // Uses up all six tries, so that each mode starts from a blocked PIN.
    for (int i = 0; i < 6; ++i) Status("00 20 00 00 03 11 11 11");
    ASSERT_EQ(Status(kVerifyPin), 0x6983);
    // P2 02 announces an encrypted block, 00 a plain one that carries only the MAC.
    Bytes header = HexBytes(encrypt ? "84 5E 00 02" : "84 5E 00 00");
    Bytes cmd = Protected(header, HexBytes("02 80 65"), encrypt);
    EXPECT_EQ(Status(cmd), 0x9000);
    EXPECT_EQ(card.Pin(), "8065");
    EXPECT_EQ(card.PinTriesLeft(), 6);
    EXPECT_FALSE(card.PinVerified());
    EXPECT_EQ(Status(cmd), 0x6984);  // the challenge is spent
    EXPECT_EQ(Status("00 20 00 00 02 80 65"), 0x9000);
    // Puts 123456 back, since the second round blocks and checks with that PIN again.
    ASSERT_EQ(Status("80 5E 01 00 06 80 65 FF 12 34 56"), 0x9000);
  }
}

TEST_F(SealCard, ReloadPinRefusesABadBlockOrMac) {
  // The length byte claims three PIN bytes where two follow. The MAC is right, so the refusal is
  // 6A80 for the content and not 6988.
  Bytes cmd = Protected(HexBytes("84 5E 00 02"), HexBytes("03 80 65"), true);  // length byte wrong
  EXPECT_EQ(Status(cmd), 0x6A80);
  cmd = Protected(HexBytes("84 5E 00 02"), HexBytes("02 80 65"), true);
  // Four header bytes and Lc come first, so index 6 is the second byte of the encrypted body.
  cmd[6] ^= 0x01;  // body changed after the MAC
  EXPECT_EQ(Status(cmd), 0x6988);
  EXPECT_EQ(card.Pin(), "123456");
}

TEST_F(SealCard, ProtectedWriteUsesTheReloadScheme) {
  ASSERT_EQ(Authenticate(4), 0x9000);
  ASSERT_EQ(Status("00 A4 00 00 02 00 07"), 0x9000);
  // With its length byte this makes 18 bytes, which pad to 32, so the card has to decrypt two
  // blocks. P2 0x10 is the offset at which the data must land.
  Bytes data = HexBytes("0102030405060708090A0B0C0D0E0F1011");
  Bytes cmd =
      Protected(HexBytes("04 D6 00 10"), Concat({Bytes{static_cast<uint8_t>(data.size())}, data}), true);
  EXPECT_EQ(Status(cmd), 0x9000);
  Bytes file = card.File(0x0007);
  EXPECT_EQ(Bytes(file.begin() + 0x10, file.begin() + 0x10 + 17), data);
}

TEST_F(SealCard, ClearingThePictureResetsItsLength) {
  auto image = s.MakeSealCard();
  // The length and one byte of content are made non-zero so that the clearing shows in both.
  image.pictureLength = 100;
  image.files[0x0009].content[5] = 0x55;
  SealCardEngine c(image);
  Bytes challenge = Challenge(c);
  Bytes crypt = oracle::Ecb(Key(testbed::kCarrierKey4Master), challenge);
  ASSERT_EQ(testbed::SwOf(Send(c, Concat({HexBytes("00 82 00 04 10"), crypt}))), 0x9000);
  EXPECT_EQ(testbed::SwOf(Send(c, "00 B5 00 00 02 00 09")), 0x9000);
  EXPECT_EQ(c.PictureLength(), 0);
  // The file is filled with zeros and keeps its size of 65535 bytes; it isn't cut to nothing.
  EXPECT_EQ(c.File(0x0009), Bytes(65535, 0x00));
}

TEST_F(SealCard, PowerAndResetDropTheSecurityState) {
  ASSERT_EQ(Status(kVerifyPin), 0x9000);
  ASSERT_EQ(Authenticate(4), 0x9000);
  ASSERT_EQ(Status("00 A4 00 00 02 00 07"), 0x9000);
  card.Reset();
  EXPECT_FALSE(card.PinVerified());
  EXPECT_FALSE(card.Authenticated(4));
  // 6986 shows that the earlier selection of 0007 is gone along with the PIN and key 4.
  EXPECT_EQ(Status("00 B0 00 00 01"), 0x6986);  // no current file
  // The application is selected again: its files open without SELECT AID.
  EXPECT_EQ(Status("00 A4 00 00 02 00 05"), 0x9000);
  EXPECT_EQ(card.journal().Entries().back().kind, testbed::JournalEntry::Kind::kCommand);
}

TEST_F(SealCard, SlotWrapsT0AtrsInTheLineLayer) {
  struct Case {
    Bytes atr;
    bool t0;
  } cases[] = {{testbed::carrier_atr::kFamily1, true},
               {testbed::carrier_atr::kFamily3, false},
               {testbed::carrier_atr::kSpecial, true},
               {testbed::carrier_atr::kNoSelection[0], true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(HexText(c.atr));
    testbed::SealCardSlot slot(s.MakeSealCard(Scenario::DefaultCarrierSerial(), c.atr));
    EXPECT_EQ(slot.t0() != nullptr, c.t0);
    EXPECT_EQ(slot.line().Atr(), c.atr);
    // Over T=0 the seven answer bytes are held back: the line reports 61 07 and hands them over on
    // GET RESPONSE. For the ATR without T=0, slot.t0() is null and the data comes straight away.
    Bytes a = Send(slot.line(), kSelectAid);
    if (c.t0) {
      EXPECT_EQ(a, HexBytes("61 07"));
      EXPECT_EQ(Send(slot.line(), "00 C0 00 00 07"), HexBytes("6F 05 A5 03 97 01 02 90 00"));
    } else {
      EXPECT_EQ(a, HexBytes("6F 05 A5 03 97 01 02 90 00"));
    }
  }
}

TEST_F(SealCard, FaultsAndJournal) {
  // The first command passes, the second gets the forced status and the third is normal again. The
  // journal counts all three, the forced one included.
  card.faults().ForceStatusWords(0x6A82, 1, 1);
  EXPECT_EQ(Status("00 A4 00 00 02 40 00"), 0x9000);
  EXPECT_EQ(Status("00 A4 00 00 02 40 00"), 0x6A82);
  EXPECT_EQ(Status("00 A4 00 00 02 40 00"), 0x9000);
  ASSERT_EQ(card.journal().CommandCount(), 3u);
  EXPECT_EQ(card.journal().LastCommand().command, HexBytes("00 A4 00 00 02 40 00"));
}

}  // namespace
