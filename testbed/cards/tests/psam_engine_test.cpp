/*
 * Sends raw command bytes to an in-process PsamEngine and checks the status word, the answer data
 * and the engine's stored state. A table covers single commands on new engines, and the fixture
 * tests cover sequences in which one command prepares the next. Expected ciphertexts and MACs come
 * from the oracle functions, computed from the keys the Scenario holds, so the engine is not
 * compared with itself. Order matters throughout: a file is selected before it is read by offset,
 * a key is loaded before ciphering, and a challenge is fetched directly before the command that
 * uses it.
 */
#include "testbed/psam_engine.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "testbed/sm4.h"

namespace {

using namespace cardtest;
using testbed::Concat;
using testbed::KeyRef;
using testbed::Scenario;

// Selects by file id: P1 is 02, Lc is 02 and the data is 00 05. Rows put it in their setup list
// because a plain read or write acts on the current file; without one, the read row expects 6986.
const char* const kSelect5 = "00 A4 02 00 02 00 05";
// Le 10 hex asks for 16 bytes. As a setup step it moves a secured command past the 6984 check (no
// challenge), so that the row reaches the MAC check and its 6988. A row is fixed text and cannot
// hold a MAC over a random challenge, so accepted MACs are tested in the fixture tests.
const char* const kChallenge = "00 84 00 00 10";
// Exactly one 16-byte cipher block, so it can go into a cipher or authentication command without
// padding.
const char* const kAuthData = "000102030405060708090A0B0C0D0E0F";

// Each row on a fresh verification PSAM.
const Row kPsamRows[] = {
    {"select 0005", {}, kSelect5, 0x9000, 0},
    {"select P1 00", {}, "00 A4 00 00 02 00 05", 0x9000, 0},
    {"select unknown file", {}, "00 A4 02 00 02 12 34", 0x6A82},
    {"select bad P1", {}, "00 A4 04 00 02 00 05", 0x6A86},
    {"select short FID", {}, "00 A4 02 00 01 05", 0x6700},
    {"read SAM id", {kSelect5}, "00 B0 00 01 08", 0x9000, 8},
    {"read by SFI", {}, "00 B0 85 01 08", 0x9000, 8},
    {"read without a file", {}, "00 B0 00 01 08", 0x6986},
    {"read at the end", {kSelect5}, "00 B0 00 10 01", 0x6B00},
    {"read past the end", {kSelect5}, "00 B0 00 0A 10", 0x6282, 6},
    {"read with data", {kSelect5}, "00 B0 00 00 01 00", 0x6700},
    {"read by unknown SFI", {}, "00 B0 86 00 08", 0x6A82},
    {"secured read without challenge", {kSelect5}, "04 B0 00 01 04 00 00 00 00 08", 0x6984},
    {"secured read without MAC", {kSelect5, kChallenge}, "04 B0 00 01 08", 0x6988},
    {"secured read bad MAC", {kSelect5, kChallenge}, "04 B0 00 01 04 00 00 00 00 08", 0x6988},
    {"write 0005 while read-only", {kSelect5}, "00 D6 00 01 01 10", 0x6982},
    {"write 0005 after 80 E5", {kSelect5, "80 E5 00 00 00"}, "00 D6 00 01 01 10", 0x9000, 0},
    {"write 0005 after Deka's 80 E5", {kSelect5, "80 E5 00 00"}, "00 D6 00 01 01 10", 0x9000, 0},
    {"write past the end", {kSelect5, "80 E5 00 00 00"}, "00 D6 00 0F 02 10 10", 0x6B00},
    {"write read-only again after end of perso",
     {kSelect5, "80 E5 00 00 00", "80 E0 00 80"},
     "00 D6 00 01 01 10",
     0x6982},
    {"80 E5 bad P2", {}, "80 E5 00 01 00", 0x6A86},
    {"secured write without challenge", {kSelect5}, "04 D6 00 01 05 10 00 00 00 00", 0x6984},
    {"secured write without MAC (mode 2)", {kSelect5, kChallenge}, "04 D6 00 01 01 10", 0x6988},
    {"serial", {}, "BF C8 01 00 20", 0x9000, 32},
    {"serial bad P1", {}, "BF C8 02 00 20", 0x6A86},
    {"serial short Le", {}, "BF C8 01 00 10", 0x6C20},
    {"internal auth", {}, "00 88 00 01 10 000102030405060708090A0B0C0D0E0F", 0x9000, 16},
    {"internal auth with Le (Deka)", {}, "00 88 00 01 10 000102030405060708090A0B0C0D0E0F 10", 0x9000, 16},
    {"internal auth unknown key", {}, "00 88 00 09 10 000102030405060708090A0B0C0D0E0F", 0x6A83},
    {"internal auth short data", {}, "00 88 00 01 08 0001020304050607", 0x6700},
    {"external auth without challenge", {}, "00 82 00 01 10 000102030405060708090A0B0C0D0E0F", 0x6984},
    {"external auth unknown key", {kChallenge}, "00 82 00 09 10 000102030405060708090A0B0C0D0E0F", 0x6A83},
    {"token1", {}, "80 2A 1B 51 10", 0x9000, 16},
    {"token1 unknown key", {}, "80 2A 01 02 10", 0x6A88},
    {"token1 short Le", {}, "80 2A 1B 51 08", 0x6C10},
    {"session key probe, none", {}, "80 3A 1B 51 01", 0x9000, 1},
    {"session key without token1",
     {},
     "80 3A 1B 51 20 "
     "00000000000000000000000000000000"
     "00000000000000000000000000000000",
     0x6985},
    {"session key short token2",
     {"80 2A 1B 51 10"},
     "80 3A 1B 51 10 000102030405060708090A0B0C0D0E0F",
     0x6700},
    {"session key unknown key",
     {},
     "80 3A 01 02 20 "
     "00000000000000000000000000000000"
     "00000000000000000000000000000000",
     0x6A88},
    {"session key, token2 for another RC",
     {"80 2A 1B 51 10"},
     "80 3A 1B 51 20 "
     "00000000000000000000000000000000"
     "00000000000000000000000000000000",
     0x6A81},
    {"cipher init by serial", {}, "80 1A 3B 21 08 8610000012345678", 0x9000, 0},
    {"cipher init without data", {}, "80 1A 1B 51 00", 0x9000, 0},
    {"cipher init case 1", {}, "80 1A 1B 51", 0x9000, 0},
    {"cipher init two chunks", {}, "80 1A 3B 21 10 86100000123456780102030405060708", 0x9000, 0},
    {"cipher init partial chunk", {}, "80 1A 3B 21 07 86100000123456", 0x6700},
    {"cipher init unknown key", {}, "80 1A 01 01 08 8610000012345678", 0x6A88},
    {"cipher without key", {}, "80 FA 00 00 10 000102030405060708090A0B0C0D0E0F", 0x6985},
    {"cipher bad P1", {"80 1A 1B 51"}, "80 FA 04 00 10 000102030405060708090A0B0C0D0E0F", 0x6A86},
    {"cipher bad P2", {"80 1A 1B 51"}, "80 FA 00 40 10 000102030405060708090A0B0C0D0E0F", 0x6A86},
    {"cipher partial block", {"80 1A 1B 51"}, "80 FA 00 00 0F 000102030405060708090A0B0C0D0E", 0x6700},
    {"encrypt", {"80 1A 1B 51"}, "80 FA 00 00 10 000102030405060708090A0B0C0D0E0F", 0x9000, 16},
    {"decrypt with Le (Deka)",
     {"80 1A 1B 51"},
     "80 FA 80 00 10 000102030405060708090A0B0C0D0E0F 10",
     0x9000,
     16},
    {"MAC single", {"80 1A 1B 51"}, "80 FA 05 00 11 000102030405060708090A0B0C0D0E0F AA", 0x9000, 4},
    {"MAC single without IV", {"80 1A 1B 51"}, "80 FA 05 00 08 0001020304050607", 0x6700},
    {"MAC middle without first", {"80 1A 1B 51"}, "80 FA 03 00 10 000102030405060708090A0B0C0D0E0F", 0x6985},
    {"MAC last without first", {"80 1A 1B 51"}, "80 FA 01 00 01 00", 0x6985},
    {"MAC first not whole blocks",
     {"80 1A 1B 51"},
     "80 FA 07 00 11 000102030405060708090A0B0C0D0E0F AA",
     0x6700},
    {"MAC chain broken by another command",
     {"80 1A 1B 51", "80 FA 07 00 10 000102030405060708090A0B0C0D0E0F", "00 84 00 00 04"},
     "80 FA 01 00 01 00",
     0x6985},
    {"challenge 4", {}, "00 84 00 00 04", 0x9000, 4},
    {"challenge 8", {}, "00 84 00 00 08", 0x9000, 8},
    {"challenge 5", {}, "00 84 00 00 05", 0x9000, 5},
    {"challenge 200", {}, "00 84 00 00 C8", 0x9000, 200},
    {"challenge case 1", {}, "00 84 00 00", 0x6700},
    {"challenge bad P1", {}, "00 84 01 00 10", 0x6A86},
    {"create file", {}, "80 E0 00 01 04 00 10 00 20", 0x9000, 0},
    {"create existing file", {}, "80 E0 00 01 04 00 05 00 20", 0x6A84},
    {"create huge file", {}, "80 E0 00 01 04 00 10 FF FF", 0x6A84},
    {"create file short data", {}, "80 E0 00 01 02 00 10", 0x6700},
    {"end of perso (Deka)", {}, "80 E0 00 80", 0x9000, 0},
    {"install 16-byte key",
     {},
     "80 D4 00 71 18 1B 71 010203040506 00112233445566778899AABBCCDDEEFF",
     0x9000,
     0},
    {"install 8-byte key", {}, "80 D4 00 72 10 1F 72 010203040506 0011223344556677", 0x9000, 0},
    {"install 8-byte key in the 16-byte field (Deka)",
     {},
     "80 D4 00 05 18 1F 72 010203040506 00112233445566778899AABBCCDDEEFF",
     0x9000,
     0},
    {"install length and type disagree", {}, "80 D4 00 72 10 1B 72 010203040506 0011223344556677", 0x6700},
    {"install bad length", {}, "80 D4 00 71 17 1B 71 010203040506 00112233445566778899AABBCCDDEE", 0x6700},
    {"install with MAC, no challenge",
     {},
     "80 D4 00 71 1C 1B 71 010203040506 00112233445566778899AABBCCDDEEFF 00000000",
     0x6984},
    {"install bad P1", {}, "80 D4 02 71 18 1B 71 010203040506 00112233445566778899AABBCCDDEEFF", 0x6A86},
    {"modify", {}, "80 D4 01 51 13 1B 51 01 00112233445566778899AABBCCDDEEFF", 0x9000, 0},
    {"modify unknown key", {}, "80 D4 01 77 13 1B 77 01 00112233445566778899AABBCCDDEEFF", 0x6A88},
    {"modify 8-byte key", {}, "80 D4 01 72 0B 1F 72 01 0011223344556677", 0x9000, 0},
    {"modify 8-byte key in the 16-byte field (Deka)",
     {},
     "80 D4 01 05 13 1F 72 01 00112233445566778899AABBCCDDEEFF",
     0x9000,
     0},
    {"modify 16-byte key given 8", {}, "80 D4 01 51 0B 1B 51 01 0011223344556677", 0x6700},
    {"prepared data without MAC (mode 2)", {}, "84 D4 00 03 08 0102030405060708", 0x9000, 0},
    {"prepared data bad MAC", {kChallenge}, "84 D4 00 03 0C 0102030405060708 00000000", 0x6988},
    {"unknown instruction", {}, "00 20 00 00 00", 0x6D00},
    {"wrong class", {}, "80 84 00 00 10", 0x6E00},
    {"GET RESPONSE without a T=0 layer", {}, "00 C0 00 00 10", 0x6D00},
};

// A row gives a name, setup commands, the command under test, the expected status word and, where
// stated, the answer's data length. For example, "read past the end" starts at offset 0A hex of
// the 16-byte file 0005 and asks for 16 bytes, so 6 are left and the status is 6282. Starting at
// 10 hex leaves none, which is 6B00 instead.
TEST(PsamEngine, CommandTable) {
  Scenario s;
  for (const Row& row : kPsamRows) {
    // A new engine per row keeps rows independent of their order. "cipher without key" expects
    // 6985 although rows before it load a key, and the read-only row for 0005 must not see an 80
    // E5 sent by another row.
    testbed::PsamEngine psam(s.MakePsam());
    RunRow(psam, row);
  }
}

// Googletest builds a new fixture object for each test, so installed keys, a blocked counter or a
// writable file 0005 do not leak into the next test. Unlike the table, these tests run on a PSAM
// made with the personalisation role.
class PsamTest : public ::testing::Test {
 protected:
  Scenario s_;
  // The initialiser calls s_, so s_ has to stay declared above this member: members are built in
  // declaration order.
  testbed::PsamEngine psam_{s_.MakePsam(testbed::kRolePersonalisation)};
  // The key that WithMac uses for secured reads, writes and key commands. It is separate from the
  // authentication keys and the masters.
  Bytes Line() const { return s_.psamLineKey; }
};

// The SAM id fills bytes 1 to 8 of file 0005, and its first byte differs by role: 10 hex on this
// PSAM and 00 on the one made by MakePsam() without a role.
TEST_F(PsamTest, FileZeroFiveCarriesTheRoleAndTheSamId) {
  Send(psam_, kSelect5);
  Bytes a = Send(psam_, "00 B0 00 01 08");
  EXPECT_EQ(testbed::DataOf(a), Scenario::DefaultSamId(testbed::kRolePersonalisation));
  EXPECT_EQ(testbed::DataOf(a)[0], 0x10);
  testbed::PsamEngine verify(s_.MakePsam());
  // No select is needed here: P1 85 hex is the flag 80 plus short file id 5, which leaves P2 alone
  // as the offset, 1.
  EXPECT_EQ(testbed::DataOf(Send(verify, "00 B0 85 01 01")), HexBytes("00"));
  EXPECT_EQ(testbed::DataOf(Send(psam_, "BF C8 01 00 20")), s_.psamSerial);
}

// Follows the write flag of file 0005: off at first even for the personalisation role, set by 80
// E5, and still set after a reset. The table shows 80 E0 00 80 ending it.
TEST_F(PsamTest, SerialFileWritableAfterE5Only) {
  Send(psam_, kSelect5);
  EXPECT_FALSE(psam_.SerialFileWritable());
  EXPECT_EQ(Send(psam_, "80 E5 00 00 00"), HexBytes("9000"));
  EXPECT_EQ(Send(psam_, "00 D6 00 01 08 20 11 22 33 44 55 66 77"), HexBytes("9000"));
  // Offset 1 and length 8 mirror P2 and Lc of the write, so this checks that the bytes landed
  // where the command said.
  EXPECT_EQ(oracle::Slice(psam_.File(testbed::kFileSerial), 1, 8), HexBytes("20 11 22 33 44 55 66 77"));
  psam_.Reset();
  EXPECT_TRUE(psam_.SerialFileWritable()) << "personalisation state is not volatile";
}

// Runs a read and a write in class 04, each with a MAC bound to a challenge fetched just before
// it.
TEST_F(PsamTest, SecuredReadAndWriteWithTheLineMac) {
  Send(psam_, kSelect5);
  Bytes c = Challenge(psam_);
  Bytes read = WithMac(Line(), c, HexBytes("04 B0 00 01"), {}, 8);
  // Four header bytes, Lc, a four-byte MAC and Le make 10. With no data to send, Lc is 04 and
  // counts the MAC alone.
  ASSERT_EQ(read.size(), 10u);
  Bytes a = Send(psam_, read);
  EXPECT_EQ(testbed::DataOf(a), Scenario::DefaultSamId(testbed::kRolePersonalisation));
  EXPECT_EQ(testbed::SwOf(a), 0x9000);
  // Replaying the identical bytes gives 6984, not 6988: the first use consumed the challenge, so
  // the engine stops before it compares a MAC.
  EXPECT_EQ(Send(psam_, read), HexBytes("6984")) << "the challenge serves one command";

  Send(psam_, "80 E5 00 00 00");
  // Fetched after 80 E5, not before, because a command in between would discard it.
  c = Challenge(psam_);
  Bytes write = WithMac(Line(), c, HexBytes("04 D6 00 09"), HexBytes("A1 A2 A3"));
  EXPECT_EQ(Send(psam_, write), HexBytes("9000"));
  EXPECT_EQ(oracle::Slice(psam_.File(testbed::kFileSerial), 9, 3), HexBytes("A1 A2 A3"));
}

// Flips one bit in each byte of a valid secured command in turn and expects a refusal with no
// effect on the file. The two cases at the end keep the bytes intact and spoil the challenge
// instead.
TEST_F(PsamTest, ChangedSecuredCommandIsRejected) {
  Send(psam_, kSelect5);
  Send(psam_, "80 E5 00 00 00");
  // Taken after 80 E5, so the file is writable and an unchanged snapshot shows that the altered
  // command was refused, not that writing was off.
  Bytes before = psam_.File(testbed::kFileSerial);
  Bytes header = HexBytes("04 D6 00 09");
  Bytes data = HexBytes("B1 B2 B3 B4 B5");
  // Header 4, Lc 1, data 5 and MAC 4 give 14 positions. Index 4 hits the length byte, 5 to 9 the
  // data and 10 to 13 the MAC.
  for (size_t i = 0; i < 4 + 1 + data.size() + 4; ++i) {
    // Each pass needs its own challenge. With a spent one the command would fail with 6984
    // whatever byte was changed, and the test would prove nothing.
    Bytes c = Challenge(psam_);
    Bytes cmd = WithMac(Line(), c, header, data);
    cmd[i] ^= 0x01;
    Bytes a = Send(psam_, cmd);
    EXPECT_NE(testbed::SwOf(a), 0x9000) << "byte " << i;
    EXPECT_EQ(psam_.File(testbed::kFileSerial), before) << "byte " << i;
  }
  // A secured read: its MAC covers 04 B0 P1 P2 04, not the Le.
  for (size_t i = 0; i < 9; ++i) {
    Bytes cmd = WithMac(Line(), Challenge(psam_), HexBytes("04 B0 00 01"), {}, 8);
    cmd[i] ^= 0x01;
    EXPECT_NE(testbed::SwOf(Send(psam_, cmd)), 0x9000) << "read byte " << i;
    // Selects 0005 again so that the next pass does not depend on what the altered command did to
    // the current file.
    Send(psam_, kSelect5);
  }
  // The MAC of the right command with a stale challenge.
  Bytes stale = Challenge(psam_);
  // The second challenge replaces the first. One is therefore still pending, and the old MAC fails
  // as wrong (6988), not as missing a challenge (6984).
  Challenge(psam_);
  EXPECT_EQ(Send(psam_, WithMac(Line(), stale, header, data)), HexBytes("6988"));
  // A challenge is good for the next command only.
  Bytes c = Challenge(psam_);
  // A harmless select is enough to drop the pending challenge, hence 6984 although the MAC itself
  // is right.
  Send(psam_, kSelect5);
  EXPECT_EQ(Send(psam_, WithMac(Line(), c, header, data)), HexBytes("6984"));
}

// P2 picks the key. Key 2 is used here, where the table uses 1, so an engine that ignored P2 would
// give a different cryptogram.
TEST_F(PsamTest, InternalAuthEncryptsWithTheNamedKey) {
  Bytes d = HexBytes(kAuthData);
  Bytes a = Send(psam_, Concat({HexBytes("00 88 00 02 10"), d}));
  EXPECT_EQ(testbed::DataOf(a), oracle::Ecb(s_.psamAuthKeys.at(2), d));
}

// The host proves it knows the key by returning the challenge encrypted under it. A success sets a
// state that a reset clears, while failures lower a counter that a reset keeps.
TEST_F(PsamTest, ExternalAuthCountsTriesAndBlocks) {
  Bytes key = s_.psamAuthKeys.at(1);
  Bytes c = Challenge(psam_);
  EXPECT_EQ(Send(psam_, Concat({HexBytes("00 82 00 01 10"), oracle::Ecb(key, c)})), HexBytes("9000"));
  EXPECT_TRUE(psam_.ExternallyAuthenticated(1));
  psam_.Reset();
  EXPECT_FALSE(psam_.ExternallyAuthenticated(1));

  // The last digit of 63Cx is the number of tries left. Three are allowed, so the wrong answers
  // give 2, then 1, and the third blocks the key with 6983.
  const char* expected[] = {"63C2", "63C1", "6983"};
  for (const char* sw : expected) {
    // A new challenge per try keeps the failure down to the cryptogram; without one the engine
    // would answer 6984.
    Bytes wrong = oracle::Ecb(key, Challenge(psam_));
    wrong[0] ^= 0xFF;
    EXPECT_EQ(Send(psam_, Concat({HexBytes("00 82 00 01 10"), wrong})), HexBytes(sw));
  }
  c = Challenge(psam_);
  EXPECT_EQ(Send(psam_, Concat({HexBytes("00 82 00 01 10"), oracle::Ecb(key, c)})), HexBytes("6983"))
      << "blocked, even with the right cryptogram";
  psam_.Reset();
  EXPECT_EQ(psam_.AuthTriesLeft(1), 0) << "the counter survives a reset";
}

// 80 1A names a master in P1 and P2 and takes zero, one or two 8-byte chunks to diversify it. 80
// FA then works with the resulting key, so comparing its output with the oracle checks the
// derivation indirectly.
TEST_F(PsamTest, CipherInitDiversifiesTheMaster) {
  Bytes serial = Scenario::DefaultChipSerial();
  Bytes challenge = HexBytes(kAuthData);
  ASSERT_EQ(Send(psam_, Concat({HexBytes("80 1A 3B 21 08"), serial})), HexBytes("9000"));
  Bytes a = Send(psam_, Concat({HexBytes("80 FA 00 00 10"), challenge}));
  EXPECT_EQ(testbed::DataOf(a),
            oracle::Ecb(oracle::Div(s_.Master(testbed::kChipReadAuthMaster), serial), challenge));

  Bytes two = HexBytes("0102030405060708 1112131415161718");
  ASSERT_EQ(Send(psam_, Concat({HexBytes("80 1A 38 41 10"), two})), HexBytes("9000"));
  // P1 80 hex decrypts where 00 encrypts, so the expected value comes from the inverse cipher.
  a = Send(psam_, Concat({HexBytes("80 FA 80 00 10"), challenge}));
  EXPECT_EQ(testbed::DataOf(a),
            oracle::EcbInv(oracle::Div(s_.Master(testbed::kSealDataMaster), two), challenge));

  // With no chunks the master itself becomes the working key. It also replaces the diversified key
  // left by the previous init.
  ASSERT_EQ(Send(psam_, "80 1A 1B 51 00"), HexBytes("9000"));
  a = Send(psam_, Concat({HexBytes("80 FA 00 00 10"), challenge}));
  EXPECT_EQ(testbed::DataOf(a), oracle::Ecb(s_.Master(testbed::kVerifySessionMaster), challenge));
}

// The 512 bytes go out as 240, 240 and 32. Lc is one byte and chunks must hold whole 16-byte
// blocks, so 240 is the largest multiple of 16 that fits.
TEST_F(PsamTest, EncryptAndDecryptInChunks) {
  Bytes key = s_.Master(testbed::kSealDataMaster);
  Bytes plain(480 + 32);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  Send(psam_, "80 1A 38 41");
  Bytes out;
  for (size_t at = 0; at < plain.size(); at += 240) {
    size_t n = std::min<size_t>(240, plain.size() - at);
    bool last = at + n == plain.size();
    // P1 is 02 while more data follows and 00 on the last chunk, which is the 32-byte one at
    // offset 480.
    Bytes cmd{0x80, 0xFA, static_cast<uint8_t>(last ? 0x00 : 0x02), 0x00, static_cast<uint8_t>(n)};
    Bytes chunk = oracle::Slice(plain, at, n);
    Bytes a = Send(psam_, Concat({cmd, chunk}));
    ASSERT_EQ(testbed::SwOf(a), 0x9000);
    Bytes d = testbed::DataOf(a);
    out.insert(out.end(), d.begin(), d.end());
  }
  // Joined chunk answers must equal one encryption of the whole input, so cutting it may not
  // change the result.
  EXPECT_EQ(out, oracle::Ecb(key, plain));
  // Decrypts without a new 80 1A: the key loaded before the loop serves both directions.
  Bytes back = testbed::DataOf(Send(psam_, Concat({HexBytes("80 FA 80 00 20"), oracle::Slice(out, 0, 32)})));
  EXPECT_EQ(back, oracle::Slice(plain, 0, 32));
}

// MAC chunks as the two drivers cut them: the first chunk holds the IV alone
// (then 240-byte chunks) or the IV and 208 bytes (then 224-byte chunks).
TEST_F(PsamTest, MacOverChunksInBothDriversForms) {
  Bytes key = s_.Master(testbed::kVerifySessionMaster);
  Bytes iv = HexBytes("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  Bytes input(600);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i ^ 0x3C);
  // Computed once over the uncut 600 bytes. Both ways of cutting below have to arrive at these
  // same four bytes.
  Bytes expected = oracle::Mac(key, iv, input, 4);

  // Builds a command without Le. Lc is a single byte, so data must stay at 255 bytes or fewer.
  auto send = [&](uint8_t p1, const Bytes& data) {
    return Send(psam_, Concat({Bytes{0x80, 0xFA, p1, 0x00, static_cast<uint8_t>(data.size())}, data}));
  };
  Send(psam_, "80 1A 1B 51");
  // In P1, bit 04 marks the chunk that begins with the IV and bit 02 says more follows: 07 first,
  // 03 middle, 01 last, 05 all in one. Chunks with more to come return just 9000.
  EXPECT_EQ(send(0x07, iv), HexBytes("9000"));
  EXPECT_EQ(send(0x03, oracle::Slice(input, 0, 240)), HexBytes("9000"));
  EXPECT_EQ(send(0x03, oracle::Slice(input, 240, 240)), HexBytes("9000"));
  // 120 bytes is seven and a half blocks. Such a length is allowed in the last chunk; the table
  // shows a first chunk of uneven length refused with 6700.
  EXPECT_EQ(send(0x01, oracle::Slice(input, 480, 120)), testbed::Answer(expected));

  // A new 07 starts a fresh chain under the key already loaded. IV and data make 224 bytes, and
  // the remaining input is cut as 224 and 168.
  EXPECT_EQ(send(0x07, Concat({iv, oracle::Slice(input, 0, 208)})), HexBytes("9000"));
  EXPECT_EQ(send(0x03, oracle::Slice(input, 208, 224)), HexBytes("9000"));
  // Written out by hand because this form ends with an Le of 04, which the lambda does not add.
  Bytes last = Concat({Bytes{0x80, 0xFA, 0x01, 0x00, 168}, oracle::Slice(input, 432, 168), HexBytes("04")});
  EXPECT_EQ(Send(psam_, last), testbed::Answer(expected));

  Bytes small = oracle::Slice(input, 0, 224);
  EXPECT_EQ(send(0x05, Concat({iv, small})), testbed::Answer(oracle::Mac(key, iv, small, 4)));
  EXPECT_EQ(send(0x05, iv), testbed::Answer(oracle::Mac(key, iv, {}, 4))) << "empty input still pads";
}

// Class 80 carries a readable key block and class 84 prepared data, each sent with and without a
// MAC. P1 00 installs and 01 modifies. The key store is checked after the class 80 commands and
// the command record at the end.
TEST_F(PsamTest, KeyInstallAndModifyInEveryMode) {
  Bytes key = HexBytes("00112233445566778899AABBCCDDEEFF");
  Bytes block = Concat({HexBytes("1B 71 01 02 03 04 05 06"), key});
  // Mode 0 (Decard: P2 = key id; Deka puts the key index there).
  EXPECT_EQ(Send(psam_, Concat({HexBytes("80 D4 00 05 18"), block})), HexBytes("9000"));
  // The key sits under 1B 71, the first two bytes of the block, although P2 was 05.
  EXPECT_EQ(psam_.MasterKey(KeyRef{0x1B, 0x71}), key);
  // The new key serves the session-key commands.
  Bytes t1 = testbed::DataOf(Send(psam_, "80 2A 1B 71 10"));
  EXPECT_EQ(t1.size(), 16u);

  // Mode 3: plain block with MAC.
  Bytes key2 = HexBytes("FFEEDDCCBBAA99887766554433221100");
  Bytes c = Challenge(psam_);
  // The class stays 80 with a MAC; the length tells the forms apart. A plain 24-byte block has Lc
  // 18 hex, and the MAC makes it 1C.
  EXPECT_EQ(Send(psam_, WithMac(Line(), c, HexBytes("80 D4 00 71"),
                                Concat({HexBytes("1B 71 01 02 03 04 05 06"), key2}))),
            HexBytes("9000"));
  EXPECT_EQ(psam_.MasterKey(KeyRef{0x1B, 0x71}), key2);

  // Modify, plain and with MAC.
  EXPECT_EQ(Send(psam_, Concat({HexBytes("80 D4 01 71 13 1B 71 07"), key})), HexBytes("9000"));
  EXPECT_EQ(psam_.MasterKey(KeyRef{0x1B, 0x71}), key);
  c = Challenge(psam_);
  EXPECT_EQ(Send(psam_, WithMac(Line(), c, HexBytes("80 D4 01 71"), Concat({HexBytes("1B 71 07"), key2}))),
            HexBytes("9000"));
  EXPECT_EQ(psam_.MasterKey(KeyRef{0x1B, 0x71}), key2);
  c = Challenge(psam_);
  Bytes bad = WithMac(Line(), c, HexBytes("80 D4 01 71"), Concat({HexBytes("1B 71 07"), key}));
  // Index 8 is the first key byte, after four header bytes, Lc and 1B 71 07. The refused command
  // must leave the previous key in place.
  bad[8] ^= 0x01;
  EXPECT_EQ(Send(psam_, bad), HexBytes("6988"));
  EXPECT_EQ(psam_.MasterKey(KeyRef{0x1B, 0x71}), key2);

  // Modes 1 and 2: prepared data, recorded as received.
  Bytes prepared = HexBytes("0102030405060708090A");
  c = Challenge(psam_);
  EXPECT_EQ(Send(psam_, WithMac(Line(), c, HexBytes("84 D4 00 03"), prepared)), HexBytes("9000"));
  EXPECT_EQ(Send(psam_, Concat({HexBytes("84 D4 01 03 0A"), prepared})), HexBytes("9000"));

  auto records = psam_.KeyCommands();
  // Two installs, two modifies and two prepared commands make six. The one refused with 6988 is
  // not recorded, so the prepared commands sit at indexes 4 and 5.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].data, block);
  EXPECT_FALSE(records[0].withMac);
  EXPECT_TRUE(records[1].withMac);
  EXPECT_EQ(records[4].cla, 0x84);
  // The record holds the data without its MAC; withMac alone tells that one was sent.
  EXPECT_EQ(records[4].data, prepared);
  EXPECT_TRUE(records[4].withMac);
  EXPECT_EQ(records[5].p1, 0x01);
  EXPECT_FALSE(records[5].withMac);
}

// The create data is file id 0010 and size 0020, 32 bytes. Unlike 0005, the new file takes a plain
// write with no 80 E5 before it.
TEST_F(PsamTest, CreatedFileCanBeSelectedWrittenAndRead) {
  EXPECT_EQ(Send(psam_, "80 E0 00 01 04 00 10 00 20"), HexBytes("9000"));
  EXPECT_EQ(Send(psam_, "00 A4 02 00 02 00 10"), HexBytes("9000"));
  // Offset 1E hex plus two bytes ends exactly at 20 hex, the last place where this write fits.
  EXPECT_EQ(Send(psam_, "00 D6 00 1E 02 AB CD"), HexBytes("9000"));
  EXPECT_EQ(Send(psam_, "00 B0 00 1E 02"), HexBytes("AB CD 90 00"));
  EXPECT_EQ(psam_.File(0x0010).size(), 0x20u);
}

}  // namespace
