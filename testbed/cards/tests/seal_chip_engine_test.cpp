/*
 * Drives a testbed chip engine with raw command bytes and compares its answers, file contents and
 * authentication state with expected values. A table runs short command sequences, while the
 * fixture tests play longer exchanges in which a PSAM engine from the same scenario supplies the
 * cryptograms. Expected ciphertexts and MACs are computed with the oracle helpers. State builds up
 * on the chip from command to command: a file has to be selected before it is read, and a
 * challenge fetched before a cryptogram or MAC can be checked.
 */
#include "testbed/seal_chip_engine.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "testbed/psam_engine.h"

namespace {

using namespace cardtest;
using testbed::Concat;
using testbed::Scenario;
using Direction = testbed::SealChipEngine::Direction;

const char* const kSelect5 = "00 A4 02 00 02 00 05";
const char* const kSelect7 = "00 A4 02 00 02 00 07";
const char* const kSelect9 = "00 A4 02 00 02 00 09";
// Le 10 asks for 16 bytes, one cipher block. As a setup step it moves a row past the
// missing-challenge answer: the same secured read of 0005 gives 6984 without it and 6988, bad MAC,
// with it.
const char* const kChallenge = "00 84 00 00 10";

// Each row on a fresh chip, without authentication.
const Row kChipRows[] = {
    {"select 0005", {}, kSelect5, 0x9000, 0},
    {"select 0007", {}, kSelect7, 0x9000, 0},
    {"select 0009", {}, kSelect9, 0x9000, 0},
    {"select unknown", {}, "00 A4 02 00 02 00 08", 0x6A82},
    {"select bad P1", {}, "00 A4 04 00 02 00 05", 0x6A86},
    {"read serial", {kSelect5}, "00 B0 00 01 08", 0x9000, 8},
    {"read without a file", {}, "00 B0 00 01 08", 0x6986},
    {"read 0007 unauthenticated", {kSelect7}, "00 B0 00 00 10", 0x6982},
    {"read 0009 unauthenticated", {kSelect9}, "00 B0 C8 11 10", 0x6982},
    {"read 0005 at its end", {kSelect5}, "00 B0 00 10 01", 0x6B00},
    {"read 0005 past its end", {kSelect5}, "00 B0 00 08 00", 0x6282, 8},
    {"write 0005 unauthenticated", {kSelect5}, "00 D6 00 00 01 00", 0x6982},
    {"write 0007 unauthenticated", {kSelect7}, "00 D6 00 00 01 00", 0x6982},
    {"secured read without challenge", {kSelect5}, "04 B0 00 01 04 00 00 00 00 08", 0x6984},
    {"secured read bad MAC", {kSelect5, kChallenge}, "04 B0 00 01 04 00 00 00 00 08", 0x6988},
    {"secured write without MAC (mode 2)", {kSelect5, kChallenge}, "04 D6 00 00 01 00", 0x6988},
    {"challenge 4", {}, "00 84 00 00 04", 0x9000, 4},
    {"challenge 16", {}, kChallenge, 0x9000, 16},
    {"challenge 3", {}, "00 84 00 00 03", 0x9000, 3},
    {"challenge 256", {}, "00 84 00 00 00", 0x9000, 256},
    {"challenge with data", {}, "00 84 00 00 01 00", 0x6700},
    {"external auth without challenge", {}, "00 82 00 00 10 000102030405060708090A0B0C0D0E0F", 0x6984},
    {"external auth bad direction", {kChallenge}, "00 82 02 00 10 000102030405060708090A0B0C0D0E0F", 0x6A86},
    {"external auth unknown key number",
     {kChallenge},
     "00 82 00 02 10 000102030405060708090A0B0C0D0E0F",
     0x6A88},
    {"external auth short data", {kChallenge}, "00 82 00 00 08 0001020304050607", 0x6700},
    {"internal auth", {}, "00 88 00 01 10 000102030405060708090A0B0C0D0E0F 10", 0x9000, 16},
    {"internal auth bad key number", {}, "00 88 01 05 10 000102030405060708090A0B0C0D0E0F", 0x6A88},
    {"cipher ECB single", {}, "80 FA 00 40 14 00000001 000102030405060708090A0B0C0D0E0F", 0x9000, 16},
    {"cipher Deka single with Le",
     {},
     "80 FA 01 42 14 00000001 000102030405060708090A0B0C0D0E0F 00",
     0x9000,
     16},
    {"cipher CBC with IV",
     {},
     "80 FA 00 41 24 00000002 A0A1A2A3A4A5A6A7A8A9AAABACADAEAF 000102030405060708090A0B0C0D0E0F",
     0x9000,
     16},
    {"cipher CBC without IV", {}, "80 FA 00 41 08 00000002 00010203", 0x6700},
    {"cipher unknown key", {}, "80 FA 00 40 14 00000009 000102030405060708090A0B0C0D0E0F", 0x6A88},
    {"cipher bad key reference", {}, "80 FA 00 40 14 01000001 000102030405060708090A0B0C0D0E0F", 0x6A88},
    {"cipher partial block", {}, "80 FA 00 40 08 00000001 00010203", 0x6700},
    {"cipher bad P1", {}, "80 FA 04 40 14 00000001 000102030405060708090A0B0C0D0E0F", 0x6A86},
    {"cipher bad P2", {}, "80 FA 00 30 14 00000001 000102030405060708090A0B0C0D0E0F", 0x6A86},
    {"cipher middle without first", {}, "80 FA 02 40 10 000102030405060708090A0B0C0D0E0F", 0x6985},
    {"cipher last after a single",
     {"80 FA 00 40 14 00000001 000102030405060708090A0B0C0D0E0F"},
     "80 FA 03 40 10 000102030405060708090A0B0C0D0E0F",
     0x6985},
    {"cipher chain broken by another command",
     {"80 FA 01 40 14 00000001 000102030405060708090A0B0C0D0E0F", "00 84 00 00 04"},
     "80 FA 03 40 10 000102030405060708090A0B0C0D0E0F",
     0x6985},
    {"cipher later chunk with another P2",
     {"80 FA 01 40 14 00000001 000102030405060708090A0B0C0D0E0F"},
     "80 FA 03 C0 10 000102030405060708090A0B0C0D0E0F",
     0x6A86},
    {"UID", {}, "FF CA 00 00 00", 0x9000, 4},
    {"UID exact Le", {}, "FF CA 00 00 04", 0x9000, 4},
    {"UID wrong Le", {}, "FF CA 00 00 02", 0x6C04},
    {"historical bytes", {}, "FF CA 01 00 00", 0x9000, 8},
    {"GET DATA bad P1", {}, "FF CA 02 00 00", 0x6A86},
    {"Deka serial", {}, "00 F6 02 00 08", 0x9000, 8},
    {"Deka private", {}, "00 F6 00 02", 0x9000, 0},
    {"Deka private bad type", {}, "00 F6 00 03", 0x6A86},
    {"key install plain",
     {},
     "80 D4 00 00 18 01 05 000000000033 00112233445566778899AABBCCDDEEFF",
     0x9000,
     0},
    {"key install bad length",
     {},
     "80 D4 00 00 17 01 05 000000000033 00112233445566778899AABBCCDDEE",
     0x6700},
    {"key install MAC without challenge",
     {},
     "80 D4 80 00 1C 01 05 000000000033 00112233445566778899AABBCCDDEEFF 00000000",
     0x6984},
    {"key install bad P1", {}, "80 D4 02 00 18 01 05 000000000033 00112233445566778899AABBCCDDEEFF", 0x6A86},
    {"key modify", {}, "80 D4 01 01 12 0133 00112233445566778899AABBCCDDEEFF", 0x9000, 0},
    {"key modify unknown key", {}, "80 D4 01 09 12 0133 00112233445566778899AABBCCDDEEFF", 0x6A88},
    {"prepared key data (mode 2)", {}, "84 D4 80 00 08 0102030405060708", 0x9000, 0},
    {"prepared key data bad MAC", {kChallenge}, "84 D4 81 01 0C 0102030405060708 00000000", 0x6988},
    {"unknown instruction", {}, "00 20 00 00 00", 0x6D00},
    {"wrong class", {}, "80 A4 02 00 02 00 05", 0x6E00},
};

TEST(SealChipEngine, CommandTable) {
  Scenario s;
  for (const Row& row : kChipRows) {
    testbed::SealChipEngine chip(s.MakeChip());
    RunRow(chip, row);
  }
}

// PSAM and chip come from one scenario, so the key the PSAM derives from the chip's serial is the
// one the chip checks against. Each test gets new engines, with full retry counters.
class ChipTest : public ::testing::Test {
 protected:
  // The dedicated reader's authentication: chip serial, PSAM cipher init by
  // the serial, chip challenge, PSAM cryptogram, chip EXTERNAL AUTHENTICATE.
  Bytes Authenticate(Direction d, uint8_t keyNumber = 0) {
    // Leaves 0005 as the current file, so callers that go on to 0007 or 0009 select it after
    // authenticating.
    Send(chip_, kSelect5);
    Bytes serial = testbed::DataOf(Send(chip_, "00 B0 00 01 08"));
    uint8_t kid = d == Direction::kRead ? 0x21 : 0x31;
    EXPECT_EQ(Send(psam_, Concat({Bytes{0x80, 0x1A, 0x3B, kid, 0x08}, serial})), HexBytes("9000"));
    Bytes challenge = Challenge(chip_);
    Bytes crypt = testbed::DataOf(Send(psam_, Concat({HexBytes("80 FA 00 00 10"), challenge})));
    return Send(chip_, Concat({Bytes{0x00, 0x82, static_cast<uint8_t>(d), keyNumber, 0x10}, crypt}));
  }
  // The hex part holds the header, Lc and, on a first chunk, the four-byte key reference. Lc is
  // not computed here: for 32 data bytes after a key reference it has to be hex 24, that is 4 + 32
  // = 36.
  Bytes Cipher(const char* hex, const Bytes& data) { return Send(chip_, Concat({HexBytes(hex), data})); }

  // Declared first because psam_ and chip_ are initialised from it, and members are built in
  // declaration order.
  Scenario s_;
  testbed::PsamEngine psam_{s_.MakePsam()};
  testbed::SealChipEngine chip_{s_.MakeChip()};
};

TEST_F(ChipTest, ReadAuthenticationThroughThePsamInBothKeyNumbers) {
  EXPECT_EQ(Authenticate(Direction::kRead), HexBytes("9000"));
  EXPECT_TRUE(chip_.Authenticated(Direction::kRead));
  EXPECT_FALSE(chip_.Authenticated(Direction::kWrite));
  Send(chip_, kSelect7);
  EXPECT_EQ(testbed::SwOf(Send(chip_, "00 B0 00 00 C0")), 0x9000);
  EXPECT_EQ(Send(chip_, "00 D6 00 00 01 00"), HexBytes("6982")) << "reading is not writing";

  // Clears the first success, so that the check after key number 1 cannot pass on what key number
  // 0 left behind.
  chip_.Reset();
  EXPECT_EQ(Authenticate(Direction::kRead, 1), HexBytes("9000"));
  EXPECT_TRUE(chip_.Authenticated(Direction::kRead));
}

TEST_F(ChipTest, FieldResetDropsAuthentication) {
  ASSERT_EQ(Authenticate(Direction::kRead), HexBytes("9000"));
  ASSERT_EQ(Authenticate(Direction::kWrite), HexBytes("9000"));
  chip_.PowerOff();
  chip_.PowerOn();
  EXPECT_FALSE(chip_.Authenticated(Direction::kRead));
  EXPECT_FALSE(chip_.Authenticated(Direction::kWrite));
  // With a file selected, 6982 speaks for the access condition; a read with no file selected
  // answers 6986.
  Send(chip_, kSelect7);
  EXPECT_EQ(Send(chip_, "00 B0 00 00 10"), HexBytes("6982"));
}

TEST_F(ChipTest, WrongCryptogramCountsDownAndBlocks) {
  Bytes key = oracle::Div(s_.Master(testbed::kChipWriteAuthMaster), chip_.Serial());
  auto wrongAuth = [&]() {
    Bytes crypt = oracle::Ecb(key, Challenge(chip_));
    crypt[15] ^= 0x80;
    return Send(chip_, Concat({HexBytes("00 82 01 00 10"), crypt}));
  };
  // The low digit of 63Cx is the number of tries left, so one miss out of three leaves 2. Further
  // down, the third miss in a row answers 6983 rather than 63C0, and after it even a right
  // cryptogram is refused.
  EXPECT_EQ(wrongAuth(), HexBytes("63C2"));
  EXPECT_EQ(Authenticate(Direction::kWrite), HexBytes("9000")) << "success restores the tries";
  EXPECT_EQ(chip_.TriesLeft(Direction::kWrite), 3);
  EXPECT_EQ(wrongAuth(), HexBytes("63C2"));
  EXPECT_EQ(wrongAuth(), HexBytes("63C1"));
  EXPECT_EQ(wrongAuth(), HexBytes("6983"));
  chip_.Reset();
  EXPECT_EQ(Authenticate(Direction::kWrite), HexBytes("6983")) << "blocked across field resets";
  EXPECT_EQ(Authenticate(Direction::kRead), HexBytes("9000")) << "the read key is counted apart";
  // A cryptogram under the read key does not open writing.
  testbed::SealChipEngine fresh(s_.MakeChip());
  // Taken from the new chip, since a cryptogram has to answer that chip's own challenge. Its write
  // counter is still full, which is why the miss answers 63C2 and not 6983.
  Bytes c2 = Challenge(fresh);
  EXPECT_EQ(
      Send(fresh,
           Concat({HexBytes("00 82 01 00 10"),
                   oracle::Ecb(oracle::Div(s_.Master(testbed::kChipReadAuthMaster), fresh.Serial()), c2)})),
      HexBytes("63C2"));
}

TEST_F(ChipTest, InternalAuthLetsThePsamCheckTheChip) {
  // The other driver's mutual step: the chip encrypts the PSAM's challenge,
  // the PSAM decrypts with the same diversified key.
  Bytes psamChallenge = Challenge(psam_);
  Bytes answer =
      testbed::DataOf(Send(chip_, Concat({HexBytes("00 88 00 01 10"), psamChallenge, HexBytes("10")})));
  // The cipher init on key 21 with the chip's serial gives the PSAM the key that opens the answer;
  // P1 80 in the next command selects decryption.
  Send(psam_, Concat({HexBytes("80 1A 3B 21 08"), chip_.Serial()}));
  EXPECT_EQ(testbed::DataOf(Send(psam_, Concat({HexBytes("80 FA 80 00 10"), answer, HexBytes("10")}))),
            psamChallenge);
}

TEST_F(ChipTest, SixteenBitOffsetsReachThePictureEnd) {
  ASSERT_EQ(Authenticate(Direction::kWrite), HexBytes("9000"));
  ASSERT_EQ(Authenticate(Direction::kRead), HexBytes("9000"));
  Send(chip_, kSelect9);
  // Last 17 bytes of a picture header plus 51,200 bytes end at 0xC811.
  Bytes tail = HexBytes("0102030405060708090A0B0C0D0E0F1011");
  // P1 and P2 together form the offset C800 = 51,200, so the top bit of P1 counts as part of the
  // offset. Writing 17 bytes there ends at C811.
  EXPECT_EQ(Send(chip_, Concat({HexBytes("00 D6 C8 00 11"), tail})), HexBytes("9000"));
  EXPECT_EQ(Send(chip_, "00 B0 C8 00 11"), testbed::Answer(tail));
  EXPECT_EQ(oracle::Slice(chip_.File(testbed::kFileSealPicture), 0xC800, 17), tail);
  EXPECT_EQ(testbed::SwOf(Send(chip_, "00 B0 C8 11 00")), 0x9000) << "256 bytes from 51,217";
  EXPECT_EQ(Send(chip_, "00 B0 E0 00 01"), HexBytes("6B00"));
  // The file ends at E000: from DFF0 only 16 of the 32 bytes asked for exist, and they come back
  // with the warning 6282.
  Bytes end = Send(chip_, "00 B0 DF F0 20");
  EXPECT_EQ(testbed::SwOf(end), 0x6282);
  EXPECT_EQ(testbed::DataOf(end).size(), 16u);
  // Two bytes at DFFF would pass the end by one. Unlike the read, the write is refused instead of
  // shortened.
  EXPECT_EQ(Send(chip_, "00 D6 DF FF 02 00 00"), HexBytes("6B00"));
}

TEST_F(ChipTest, SecuredReadAnswersDataAndAResponseMac) {
  Send(chip_, kSelect5);
  Bytes c = Challenge(chip_);
  Bytes a = Send(chip_, WithMac(s_.chipLineKey, c, HexBytes("04 B0 00 01"), {}, 8));
  ASSERT_EQ(testbed::SwOf(a), 0x9000);
  Bytes data = testbed::DataOf(a);
  // 8 bytes of serial and 4 of MAC. The response MAC uses the command's challenge and covers the
  // data without the status word.
  ASSERT_EQ(data.size(), 12u);
  EXPECT_EQ(oracle::Slice(data, 0, 8), chip_.Serial());
  EXPECT_EQ(oracle::Slice(data, 8, 4), oracle::Mac(s_.chipLineKey, c, oracle::Slice(data, 0, 8), 4));

  // Still subject to the file's access condition.
  Send(chip_, kSelect7);
  // The secured read spent the earlier challenge. With a valid MAC over a new one, 6982 comes from
  // the missing read authentication; a bad MAC would answer 6988.
  c = Challenge(chip_);
  EXPECT_EQ(Send(chip_, WithMac(s_.chipLineKey, c, HexBytes("04 B0 00 00"), {}, 8)), HexBytes("6982"));
}

TEST_F(ChipTest, ChangedSecuredWriteIsRejected) {
  ASSERT_EQ(Authenticate(Direction::kWrite), HexBytes("9000"));
  Send(chip_, kSelect7);
  Bytes header = HexBytes("04 D6 01 00");
  Bytes data = HexBytes("C1 C2 C3 C4 C5 C6");
  Bytes before = chip_.File(testbed::kFileSealData);
  for (size_t i = 0; i < 4 + 1 + data.size() + 4; ++i) {
    // Built anew with a new challenge in each round, so that a refusal comes from the changed byte
    // and not from a spent challenge.
    Bytes cmd = WithMac(s_.chipLineKey, Challenge(chip_), header, data);
    cmd[i] ^= 0x40;
    EXPECT_NE(testbed::SwOf(Send(chip_, cmd)), 0x9000) << "byte " << i;
    ASSERT_EQ(chip_.File(testbed::kFileSealData), before) << "byte " << i;
    Send(chip_, kSelect7);  // a changed header may have lost the selection
  }
  // The unchanged command succeeds, which shows that the refusals above were due to the flipped
  // bit and that write authentication outlived them.
  EXPECT_EQ(Send(chip_, WithMac(s_.chipLineKey, Challenge(chip_), header, data)), HexBytes("9000"));
  EXPECT_EQ(oracle::Slice(chip_.File(testbed::kFileSealData), 0x100, 6), data);
  // The accepted write spent the chip's challenge, so the chip answers 6984, no challenge, rather
  // than 6988 for the MAC.
  EXPECT_EQ(Send(chip_, WithMac(s_.chipLineKey, HexBytes("000102030405060708090A0B0C0D0E0F"), header, data)),
            HexBytes("6984"));
}

TEST_F(ChipTest, CipherEcbAndChainedCbcInBothDriversForms) {
  Bytes key1 = s_.chipCipherKeys.at(1);
  Bytes key2 = s_.chipCipherKeys.at(2);
  Bytes in(288);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13);
  Bytes iv = HexBytes("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");

  Bytes ecb = testbed::DataOf(Cipher("80 FA 00 40 24 00000001", oracle::Slice(in, 0, 32)));
  EXPECT_EQ(ecb, oracle::Ecb(key1, oracle::Slice(in, 0, 32)));
  Bytes dec = testbed::DataOf(Cipher("80 FA 00 C0 24 00000001", ecb));
  EXPECT_EQ(dec, oracle::Slice(in, 0, 32));

  // CBC by hand from ECB, to compare with.
  Bytes expected;
  Bytes chain = iv;
  for (size_t i = 0; i < in.size(); i += 16) {
    Bytes x = oracle::Slice(in, i, 16);
    for (size_t j = 0; j < 16; ++j) x[j] ^= chain[j];
    // The ciphertext block is both the output and the value XORed into the next plaintext block;
    // the first block is XORed with the IV.
    chain = oracle::Ecb(key2, x);
    expected.insert(expected.end(), chain.begin(), chain.end());
  }
  // First chunk with the prefix, IV and 16 bytes, 240 in the middle, the rest last.
  Bytes out;
  auto take = [&](const Bytes& a) {
    ASSERT_EQ(testbed::SwOf(a), 0x9000);
    Bytes d = testbed::DataOf(a);
    out.insert(out.end(), d.begin(), d.end());
  };
  // P1 01 opens the chain, 02 continues it and 03 closes it. Lc 24 counts 4 + 16 + 16 bytes; the
  // later chunks bring neither key nor IV, because the chip carries both forward. Another command
  // between the chunks would break the chain and make the next one answer 6985.
  take(Cipher("80 FA 01 41 24 00000002", Concat({iv, oracle::Slice(in, 0, 16)})));
  take(Cipher("80 FA 02 41 F0", oracle::Slice(in, 16, 240)));
  take(Cipher("80 FA 03 41 20", oracle::Slice(in, 256, 32)));
  EXPECT_EQ(out, expected);

  // Decrypting back, with P2 00 on the later chunks and an Le on each.
  out.clear();
  take(Cipher("80 FA 01 C3 F4 00000002", Concat({iv, oracle::Slice(expected, 0, 224), HexBytes("00")})));
  // 224 bytes went in the first chunk and these 64 complete the 288. P2 00 passes on a later
  // chunk, whereas the table expects 6A86 when C0 follows 40.
  take(Cipher("80 FA 03 00 40", Concat({oracle::Slice(expected, 224, 64), HexBytes("00")})));
  EXPECT_EQ(out, in);
}

TEST_F(ChipTest, KeyInstallAndModifyChangeTheCipherKeys) {
  Bytes key = HexBytes("00112233445566778899AABBCCDDEEFF");
  // The second byte is the key number, here 5, and the last 16 bytes are the key; 8 + 16 = 24
  // gives the Lc of hex 18.
  Bytes block = Concat({HexBytes("01 05 00 00 00 00 00 33"), key});
  EXPECT_EQ(Send(chip_, Concat({HexBytes("80 D4 00 00 18"), block})), HexBytes("9000"));
  EXPECT_EQ(chip_.CipherKey(5), key);
  Bytes data = HexBytes("000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(testbed::DataOf(Cipher("80 FA 00 40 14 00000005", data)), oracle::Ecb(key, data));

  Bytes key2 = HexBytes("FFEEDDCCBBAA99887766554433221100");
  Bytes c = Challenge(chip_);
  // P1 81 joins two bits: 01 modifies the key named in P2, and 80 says that a MAC follows. The
  // data is 2 bytes and the key, without the eight-byte head of an install.
  EXPECT_EQ(
      Send(chip_, WithMac(s_.chipLineKey, c, HexBytes("80 D4 81 05"), Concat({HexBytes("01 33"), key2}))),
      HexBytes("9000"));
  EXPECT_EQ(chip_.CipherKey(5), key2);
  c = Challenge(chip_);
  EXPECT_EQ(Send(chip_, WithMac(s_.chipLineKey, c, HexBytes("80 D4 80 00"), block)), HexBytes("9000"));
  EXPECT_EQ(chip_.CipherKey(5), key);
  EXPECT_EQ(Send(chip_, Concat({HexBytes("80 D4 01 05 12 01 33"), key2})), HexBytes("9000"));
  EXPECT_EQ(chip_.CipherKey(5), key2);

  Bytes prepared = HexBytes("A1A2A3A4A5A6A7A8A9");
  c = Challenge(chip_);
  EXPECT_EQ(Send(chip_, WithMac(s_.chipLineKey, c, HexBytes("84 D4 80 00"), prepared)), HexBytes("9000"));
  auto records = chip_.KeyCommands();
  // Install, modify, install, modify and the prepared data make five. The recorded data leaves out
  // the MAC, so the last record equals prepared although its command carried a MAC as well.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].data, block);
  EXPECT_TRUE(records[1].withMac);
  EXPECT_EQ(records[4].data, prepared);
  EXPECT_TRUE(records[4].withMac);
}

TEST_F(ChipTest, UidSerialAndPrivateCommands) {
  EXPECT_EQ(Send(chip_, "FF CA 00 00 00"), testbed::Answer(chip_.Uid()));
  EXPECT_EQ(Send(chip_, "FF CA 01 00 00"), testbed::Answer(chip_.HistoricalBytes()));
  Bytes ats = chip_.Ats();
  // The first ATS byte is the total length and counts itself. The historical bytes start at index
  // 5, after the length, the format byte and three interface bytes.
  EXPECT_EQ(ats[0], ats.size());
  EXPECT_EQ(Bytes(ats.begin() + 5, ats.end()), chip_.HistoricalBytes());
  EXPECT_EQ(Send(chip_, "00 F6 02 00 08"), testbed::Answer(Scenario::DefaultChipSerial()));
  Send(chip_, "00 F6 00 01");
  // The type in P2 is what gets recorded; the serial query before it, with P1 02, leaves no entry.
  EXPECT_EQ(chip_.PrivateCommands(), (std::vector<uint8_t>{0x01}));
}

}  // namespace
