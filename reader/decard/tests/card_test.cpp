// Seal-chip operations against the chip engine (and the PSAM for the
// authentication cryptograms).
#include <cstring>

#include "fixture.h"

namespace decard::test {
namespace {

using testbed::Concat;
using Direction = testbed::SealChipEngine::Direction;

// Drives the driver's card calls against a simulated seal chip and PSAM, then compares the
// results, the output buffers and the commands that both engines journalled. A test opens a
// direction with CardReadAuth or CardWriteAuth before it touches a file, since the chip refuses an
// unauthenticated read.
class CardTest : public DriverTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Connect());
    // The MAC and progress callbacks get no context argument, so what they use is static and
    // outlives a test. Without this reset a test would see calls recorded by the one before it.
    MacKeys::key = scenario_.chipLineKey;
    MacKeys::seen.clear();
    progress_.clear();
  }
  static void SEAL_STDCALL Progress(uint32_t done, int32_t pct) { progress_.push_back({done, pct}); }
  static inline std::vector<std::pair<uint32_t, int32_t>> progress_;
};

// Reading fails before CardReadAuth and works after it. The journals show how: the chip's serial
// goes to the PSAM, the chip gives a 16-byte challenge, the PSAM turns it into a cryptogram and
// the chip checks that.
TEST_F(CardTest, ReadAuthenticationOpensTheSealData) {
  uint8_t out[16];
  uint16_t got = 0;
  EXPECT_EQ(driver_.CardFileRead("CardFileRead", handle_, PELL_MODE_PLAIN, 0x0007, 0, 16, nullptr, out, &got,
                                 nullptr, false),
            0xE0330010u);
  ASSERT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  EXPECT_TRUE(chip_.Authenticated(Direction::kRead));
  ASSERT_EQ(driver_.CardFileRead("CardFileRead", handle_, PELL_MODE_PLAIN, 0x0007, 0, 16, nullptr, out, &got,
                                 nullptr, false),
            0u);
  const Bytes file = chip_.File(0x0007);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(file.begin(), file.begin() + 16));

  const Bytes serial = chip_.Serial();
  auto psam = PsamCommands();
  ASSERT_EQ(psam.size(), 2u);
  // Usage 0x3B and key id 0x21 from the CardReadAuth call become P1 and P2. This command has to
  // come first, because the cipher command after it names no key.
  EXPECT_EQ(psam[0], Concat({HexBytes("80 1A 3B 21 08"), serial}));
  EXPECT_EQ(Bytes(psam[1].begin(), psam[1].begin() + 5), HexBytes("80 FA 00 00 10"));
  auto chip = ChipCommands();
  ASSERT_GE(chip.size(), 6u);
  // Entries 0 and 1 are the select and the read of the refused attempt above, so the
  // authentication starts at index 2.
  EXPECT_EQ(chip[2], HexBytes("00 A4 02 00 02 00 05"));
  EXPECT_EQ(chip[3], HexBytes("00 B0 00 01 08"));
  EXPECT_EQ(chip[4], HexBytes("00 84 00 00 10"));
  EXPECT_EQ(Bytes(chip[5].begin(), chip[5].begin() + 5), HexBytes("00 82 00 00 10"));
}

// The key id must fit the direction: 0x31 is refused for reading but opens writing. The failed try
// does not block the write authentication that follows.
TEST_F(CardTest, WrongKeyUsageAndWriteAuthentication) {
  // The wrong master: the chip counts a failed try.
  EXPECT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x31), 0xE03300A5u);
  EXPECT_FALSE(chip_.Authenticated(Direction::kRead));
  EXPECT_EQ(driver_.CardWriteAuth(handle_, 0, 0x3B, 0x31), 0u);
  EXPECT_TRUE(chip_.Authenticated(Direction::kWrite));
  const uint8_t data[4] = {9, 8, 7, 6};
  EXPECT_EQ(driver_.CardFileWrite("CardFileWrite", handle_, PELL_MODE_PLAIN, 0x0007, 0, 4, nullptr, data,
                                  nullptr, false),
            0u);
  // Looks into the engine's file directly, since only the write direction is open here.
  const Bytes file = chip_.File(0x0007);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), Bytes(data, data + 4));
}

// The handle is checked before anything is sent, so an unknown one, or zero, costs the cards no
// command.
TEST_F(CardTest, UnknownHandleSendsNothing) {
  uint8_t out[8];
  EXPECT_EQ(driver_.CardReadAuth(handle_ + 1, 0, 0x3B, 0x21), PELL_E_NO_READER);
  EXPECT_EQ(driver_.CardGetSerial(0, out), PELL_E_NO_READER);
  EXPECT_TRUE(ChipCommands().empty());
  EXPECT_TRUE(PsamCommands().empty());
}

// The same row serves both directions, because writes are split exactly as reads are. Progress
// pairs hold the bytes done and a percentage.
struct TransferCase {
  uint16_t len;
  std::vector<std::string> reads;  // the chip's commands after each select
  std::vector<std::pair<uint32_t, int32_t>> progress;
};

// Files move in chunks of up to 192 bytes (0xC0), with the file selected anew before each chunk.
// For 500 bytes the offsets are 0, 192 and 384, so the last read is 00 B0 01 80 74: 0x0180 is 384
// and 0x74 is the 116 bytes left.
TEST_F(CardTest, ChunkedTransfersTable) {
  // The percentage counts chunks, not bytes, rounded to the nearest. With 500 bytes the first of
  // three chunks gives 33, though 192 bytes are 38 percent, and the second gives 67. A length of 0
  // succeeds with no command and no progress call.
  const TransferCase cases[] = {
      {250, {"00 B0 00 00 C0", "00 B0 00 C0 3A"}, {{192, 50}, {250, 100}}},
      {192, {"00 B0 00 00 C0"}, {{192, 100}}},
      {100, {"00 B0 00 00 64"}, {{100, 100}}},
      {384, {"00 B0 00 00 C0", "00 B0 00 C0 C0"}, {{192, 50}, {384, 100}}},
      {500, {"00 B0 00 00 C0", "00 B0 00 C0 C0", "00 B0 01 80 74"}, {{192, 33}, {384, 67}, {500, 100}}},
      {0, {}, {}},
  };
  ASSERT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  ASSERT_EQ(driver_.CardWriteAuth(handle_, 0, 0x3B, 0x31), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes data(c.len);
    // Mixing in the length keeps data left by an earlier row from passing for this one's: the
    // first byte is 0xFA for 250 and 0xC0 for 192.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ c.len);
    chip_.journal().Clear();
    progress_.clear();
    ASSERT_EQ(driver_.CardFileWrite("CardFileWriteEx", handle_, PELL_MODE_PLAIN, 0x0009, 0, c.len, nullptr,
                                    data.data(), Progress, true),
              0u);
    EXPECT_EQ(progress_, c.progress);
    auto writes = ChipCommands();
    ASSERT_EQ(writes.size(), 2 * c.reads.size());
    for (size_t k = 0; k < c.reads.size(); ++k) {
      EXPECT_EQ(writes[2 * k], HexBytes("00 A4 02 00 02 00 09"));
      Bytes head = HexBytes(c.reads[k]);
      // A write carries the same offset and length bytes as the read of that chunk; only the
      // instruction differs. The file data follows, so the comparison stops after five bytes.
      head[1] = 0xD6;
      EXPECT_EQ(Bytes(writes[2 * k + 1].begin(), writes[2 * k + 1].begin() + 5), head);
    }

    chip_.journal().Clear();
    progress_.clear();
    // One byte more than asked for, to show that the read stops at the requested length. The count
    // starts at 0xFFFF so that the zero-length row proves it is set to 0.
    Bytes back(c.len + 1, 0xEE);
    uint16_t got = 0xFFFF;
    ASSERT_EQ(driver_.CardFileRead("CardFileReadEx", handle_, PELL_MODE_PLAIN, 0x0009, 0, c.len, nullptr,
                                   back.data(), &got, Progress, true),
              0u);
    EXPECT_EQ(got, c.len);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + c.len), data);
    EXPECT_EQ(back[c.len], 0xEE);
    EXPECT_EQ(progress_, c.progress);
    auto reads = ChipCommands();
    ASSERT_EQ(reads.size(), 2 * c.reads.size());
    for (size_t k = 0; k < c.reads.size(); ++k) EXPECT_EQ(reads[2 * k + 1], HexBytes(c.reads[k]));
  }
}

// Lengths and offsets above 0x7FFF must stay unsigned all the way: 51217 is 0xC811, which fits 16
// bits but would be negative as a signed value.
TEST_F(CardTest, LargePictureFileRoundTrip) {
  ASSERT_EQ(driver_.CardWriteAuth(handle_, 0, 0x3B, 0x31), 0u);
  Bytes picture(51217);
  // Neighbouring chunks must differ, or a misplaced one would go unnoticed. A shift of 192 bytes
  // changes the value by 192 * 31 / 8 = 744, which is 232 modulo 256.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>((i * 31) >> 3);
  ASSERT_EQ(
      driver_.CardFileWrite("CardFileWriteEx", handle_, PELL_MODE_PLAIN, 0x0009, 0,
                            static_cast<uint16_t>(picture.size()), nullptr, picture.data(), Progress, true),
      0u);
  // 266 full chunks make 51072 bytes, and one more carries the remaining 145.
  EXPECT_EQ(progress_.size(), 267u);
  EXPECT_EQ(progress_.back(), (std::pair<uint32_t, int32_t>{51217, 100}));
  ASSERT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  Bytes back(picture.size());
  uint16_t got = 0;
  ASSERT_EQ(
      driver_.CardFileRead("CardFileRead", handle_, PELL_MODE_PLAIN, 0x0009, 0,
                           static_cast<uint16_t>(back.size()), nullptr, back.data(), &got, nullptr, false),
      0u);
  EXPECT_EQ(got, picture.size());
  EXPECT_EQ(back, picture);
  const Bytes file = chip_.File(0x0009);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 51217), picture);
}

// A transfer is not atomic: chunks done before a failure stay in the chip's file or the caller's
// buffer, while the byte count is left unwritten. A caller has to go by the result code.
TEST_F(CardTest, FailuresInTheMiddleKeepEarlierChunks) {
  ASSERT_EQ(driver_.CardWriteAuth(handle_, 0, 0x3B, 0x31), 0u);
  Bytes data(500, 0x77);
  chip_.journal().Clear();
  // The second chunk's write is refused: the first stays on the chip.
  chip_.faults().ForceStatusWords(0x6581, 1, 3);
  // Select, write and select pass; the fourth command, the write at offset 192, gets 6581.
  EXPECT_EQ(driver_.CardFileWrite("CardFileWrite", handle_, PELL_MODE_PLAIN, 0x0009, 0, 500, nullptr,
                                  data.data(), nullptr, false),
            0xE03300A1u);
  Bytes file = chip_.File(0x0009);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 192), Bytes(192, 0x77));
  EXPECT_EQ(file[192], 0x00);
  // The transfer ends at the refused write, with no select for the third chunk.
  EXPECT_EQ(ChipCommands().size(), 4u);

  // The chip leaves the field during the second chunk's read.
  ASSERT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  Bytes back(500, 0xEE);
  // A marker value: neither of the two failing reads below may change it.
  uint16_t got = 1234;

  // Mode 2 is no read mode: refused after the first select.
  chip_.journal().Clear();
  EXPECT_EQ(driver_.CardFileRead("CardFileRead", handle_, PELL_MODE_SECURE_NO_MAC, 0x0009, 0, 10, nullptr,
                                 back.data(), &got, nullptr, false),
            PELL_E_BAD_MODE);
  EXPECT_EQ(ChipCommands(), std::vector<Bytes>{HexBytes("00 A4 02 00 02 00 09")});

  // Lets select, read and select through and loses the fourth command.
  chip_.faults().DropConnection(3);
  EXPECT_EQ(driver_.CardFileRead("CardFileReadEx", handle_, PELL_MODE_PLAIN, 0x0009, 0, 500, nullptr,
                                 back.data(), &got, Progress, true),
            PELL_E_EXCHANGE);
  EXPECT_EQ(got, 1234);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 192), Bytes(192, 0x77));
  EXPECT_EQ(back[192], 0xEE);
  EXPECT_EQ(progress_, (std::vector<std::pair<uint32_t, int32_t>>{{192, 33}}));
}

// An answer longer than requested is refused as a whole, not cut to size, and nothing of it
// reaches the caller's buffer.
TEST_F(CardTest, AnswersAreBoundedByTheChunk) {
  ASSERT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  uint16_t got = 0;
  Bytes longer(10, 0x55);
  longer.push_back(0x90);
  longer.push_back(0x00);
  // Skips one command, the select, and gives the read ten data bytes where two were asked for.
  chip_.faults().ForceAnswers(longer, 1, 1);
  std::vector<uint8_t> guard(8, 0xEE);
  EXPECT_EQ(driver_.CardFileRead("CardFileRead", handle_, PELL_MODE_PLAIN, 0x0007, 0, 2, nullptr,
                                 guard.data(), &got, nullptr, false),
            PELL_E_BAD_ANSWER);
  EXPECT_EQ(guard, std::vector<uint8_t>(8, 0xEE));
  chip_.faults().ForceAnswers(HexBytes("01 02 03 04 05 90 00"));
  uint8_t random[4] = {};
  EXPECT_EQ(driver_.CardGetRandom(handle_, 4, random), PELL_E_BAD_ANSWER);
}

// Offset plus length may not pass 0x10000, as the commands carry a two-byte offset. Both calls end
// one byte beyond: 0xFF00 + 0x101 and 0xFFFF + 2 are 0x10001. The check comes before the first
// select, so no partial transfer can start.
TEST_F(CardTest, RangesPastTheOffsetSpaceAreRefusedUnsent) {
  Bytes data(0x200);
  uint16_t got = 0;
  EXPECT_EQ(driver_.CardFileRead("CardFileRead", handle_, PELL_MODE_PLAIN, 0x0009, 0xFF00, 0x101, nullptr,
                                 data.data(), &got, nullptr, false),
            PELL_E_BAD_MODE);
  EXPECT_EQ(driver_.CardFileWrite("CardFileWrite", handle_, PELL_MODE_PLAIN, 0x0009, 0xFFFF, 2, nullptr,
                                  data.data(), nullptr, false),
            PELL_E_BAD_MODE);
  EXPECT_TRUE(ChipCommands().empty());
}

// In a MAC mode the driver fetches a challenge after the select and has the caller's function
// compute 4 bytes over it and the command. On reads the MAC is taken off before the data reaches
// the caller.
TEST_F(CardTest, SecuredReadsAndWritesStripAndCarryTheMac) {
  ASSERT_EQ(driver_.CardWriteAuth(handle_, 0, 0x3B, 0x31), 0u);
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  for (int32_t mode : {PELL_MODE_MAC, PELL_MODE_PLAIN_WITH_MAC}) {
    SCOPED_TRACE(mode);
    chip_.journal().Clear();
    ASSERT_EQ(driver_.CardFileWrite("CardFileWrite", handle_, mode, 0x0007, 0, 16, LineMacFn, data.data(),
                                    nullptr, false),
              0u);
    auto cmds = ChipCommands();
    ASSERT_EQ(cmds.size(), 3u);
    // 0x14 is 20: the 16 data bytes and the 4-byte MAC.
    EXPECT_EQ(Bytes(cmds[2].begin(), cmds[2].begin() + 5), HexBytes("04 D6 00 00 14"));
  }
  // The driver lets this mode through for a write, though it refuses it for a read, so the error
  // here is the chip's own.
  ASSERT_EQ(driver_.CardFileWrite("CardFileWrite", handle_, PELL_MODE_SECURE_NO_MAC, 0x0007, 0, 4, nullptr,
                                  data.data(), nullptr, false),
            0xE0330012u)
      << "the chip wants a MAC with CLA 04";
  ASSERT_EQ(driver_.CardFileWrite("CardFileWrite", handle_, PELL_MODE_PLAIN, 0x0007, 0, 300, nullptr,
                                  data.data(), nullptr, false),
            0u);
  ASSERT_EQ(driver_.CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  Bytes back(300, 0xEE);
  uint16_t got = 0;
  ASSERT_EQ(driver_.CardFileRead("CardFileRead", handle_, PELL_MODE_MAC, 0x0007, 0, 300, LineMacFn,
                                 back.data(), &got, nullptr, false),
            0u);
  EXPECT_EQ(got, 300);
  EXPECT_EQ(back, data);
  // The second chunk starts at 192, as in plain mode. The header put into the MAC ends in 04, the
  // length of the MAC, not in the 108 bytes still to be read.
  EXPECT_EQ(MacKeys::seen.back(), HexBytes("04 B0 00 C0 04"));
  EXPECT_EQ(driver_.CardFileRead("CardFileRead", handle_, PELL_MODE_MAC, 0x0007, 0, 10, nullptr, back.data(),
                                 &got, nullptr, false),
            PELL_E_NO_MACFN);
}

// Modes 0 and 3 send the record's own bytes, modes 2 and 1 the caller's prepared ones. Modes 3 and
// 1 also fetch a challenge first and add a 4-byte MAC.
TEST_F(CardTest, KeyCommandsByMode) {
  CardKeyInstallRecord ins{};
  for (int i = 0; i < 24; ++i) ins.block[i] = static_cast<uint8_t>(i);
  ins.block[1] = 0x09;  // the key id
  const uint8_t prepared[6] = {1, 2, 3, 4, 5, 6};
  ins.prepared = prepared;
  ins.preparedLen = 6;
  ins.mMacMethod = LineMacFn;
  CardKeyModifyRecord mod{};
  mod.keyIndex = 0x09;
  for (int i = 0; i < 18; ++i) mod.data[i] = static_cast<uint8_t>(0x80 + i);
  mod.prepared = prepared;
  mod.preparedLen = 6;
  mod.mMacMethod = LineMacFn;
  for (int32_t mode : {0, 2, 3, 1}) ASSERT_EQ(driver_.CardKeyInstall(handle_, mode, &ins), 0u) << mode;
  for (int32_t mode : {0, 2, 3, 1}) ASSERT_EQ(driver_.CardKeyModify(handle_, mode, &mod), 0u) << mode;
  EXPECT_EQ(driver_.CardKeyInstall(handle_, 4, &ins), PELL_E_BAD_MODE);
  // The last byte is the data length: 24 block bytes are 0x18, or 0x1C with the MAC; 18 modify
  // bytes are 0x12, or 0x16; six prepared bytes are 06, or 0A. A modify names the key in P2, while
  // an install has it inside the block.
  auto heads =
      std::vector<std::string>{"80 D4 00 00 18", "84 D4 80 00 06", "00 84 00 00 10", "80 D4 80 00 1C",
                               "00 84 00 00 10", "84 D4 80 00 0A", "80 D4 01 09 12", "84 D4 81 09 06",
                               "00 84 00 00 10", "80 D4 81 09 16", "00 84 00 00 10", "84 D4 81 09 0A"};
  auto cmds = ChipCommands();
  // Twelve heads for eight accepted calls, so the refused mode 4 sent nothing.
  ASSERT_EQ(cmds.size(), heads.size());
  for (size_t i = 0; i < heads.size(); ++i)
    EXPECT_EQ(Bytes(cmds[i].begin(), cmds[i].begin() + 5), HexBytes(heads[i]));
  EXPECT_EQ(cmds[0], Concat({HexBytes("80 D4 00 00 18"), Bytes(ins.block, ins.block + 24)}));
  auto keys = chip_.KeyCommands();
  ASSERT_EQ(keys.size(), 8u);
  // With the order 0, 2, 3, 1 the last two of each four carry a MAC.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].withMac, i % 4 >= 2) << i;
  // The key is the last 16 of the 18 modify bytes.
  EXPECT_EQ(chip_.CipherKey(0x09), Bytes(mod.data + 2, mod.data + 18));
}

// One cipher row; advance is how far a successful call moves the request's in and out pointers.
struct ChipCipherCase {
  const char* name;
  uint8_t op;
  size_t len;
  std::vector<std::string> heads;
  size_t advance;
};

TEST_F(CardTest, CipherPiecesAgainstSm4) {
  ASSERT_FALSE(scenario_.chipCipherKeys.empty());
  const auto& [keyId, key] = *scenario_.chipCipherKeys.begin();
  const Bytes iv = HexBytes("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
  // P1 is 00 for a single piece, otherwise 01 for the first, 02 for middle ones and 03 for the
  // last. The first piece also carries 4 key bytes and, for CBC, the 16-byte initial value. So CBC
  // encrypt 224 fits one command, 4 + 16 + 224 = 244 (0xF4), while 240 is split into 16 and 224.
  const ChipCipherCase cases[] = {
      {"encrypt 32", PELL_CARD_ENCRYPT, 32, {"80 FA 00 40 24"}, 0},
      {"decrypt 304", PELL_CARD_DECRYPT, 304, {"80 FA 01 C0 14", "80 FA 02 C0 F0", "80 FA 03 C0 30"}, 256},
      {"encrypt 240", PELL_CARD_ENCRYPT, 240, {"80 FA 00 40 F4"}, 0},
      {"CBC encrypt 224", PELL_CARD_ENCRYPT_IV, 224, {"80 FA 00 41 F4"}, 0},
      {"CBC encrypt 240", PELL_CARD_ENCRYPT_IV, 240, {"80 FA 01 41 24", "80 FA 03 41 E0"}, 16},
      {"CBC decrypt 512",
       PELL_CARD_DECRYPT_IV,
       512,
       {"80 FA 01 C1 24", "80 FA 02 C1 F0", "80 FA 02 C1 F0", "80 FA 03 C1 10"},
       496},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input(c.len);
    for (size_t i = 0; i < c.len; ++i) input[i] = static_cast<uint8_t>(i * 11 + 1);
    Bytes out(c.len, 0xEE);
    CardCipherRequest req{};
    req.keyId = keyId;
    req.mOpType = c.op;
    req.iv16 = iv.data();
    req.len = static_cast<uint16_t>(c.len);
    req.in = input.data();
    req.out = out.data();
    chip_.journal().Clear();
    ASSERT_EQ(driver_.CardCipher(handle_, &req), 0u);
    auto cmds = ChipCommands();
    ASSERT_EQ(cmds.size(), c.heads.size());
    for (size_t i = 0; i < c.heads.size(); ++i)
      EXPECT_EQ(Bytes(cmds[i].begin(), cmds[i].begin() + 5), HexBytes(c.heads[i]));
    EXPECT_EQ(Bytes(cmds[0].begin() + 5, cmds[0].begin() + 9), (Bytes{0, 0, 0, keyId}));
    // The pointers pass the pieces before the last one but not the last itself: 304 bytes go as
    // 16, 240 and 48, so they move by 256. A caller must set them again before reusing the
    // request.
    EXPECT_EQ(req.in, input.data() + c.advance);
    EXPECT_EQ(req.out, out.data() + c.advance);
    Bytes expected;
    switch (c.op) {
      case PELL_CARD_ENCRYPT:
        expected = testbed::sm4::EcbEncrypt(key, input);
        break;
      case PELL_CARD_DECRYPT:
        expected = testbed::sm4::EcbDecrypt(key, input);
        break;
      case PELL_CARD_ENCRYPT_IV:
        expected = testbed::sm4::CbcEncrypt(key, iv, input);
        break;
      default:
        expected = testbed::sm4::CbcDecrypt(key, iv, input);
        break;
    }
    EXPECT_EQ(out, expected);
  }

  // Bad requests are refused before anything is sent. The record starts zeroed, so the initial
  // value stays null throughout.
  CardCipherRequest bad{};
  uint8_t in[16] = {}, out[16] = {};
  bad.mOpType = 2;
  bad.len = 16;
  bad.in = in;
  bad.out = out;
  chip_.journal().Clear();
  EXPECT_EQ(driver_.CardCipher(handle_, &bad), PELL_E_BAD_MODE);
  bad.mOpType = PELL_CARD_ENCRYPT_IV;  // no initial value
  EXPECT_EQ(driver_.CardCipher(handle_, &bad), PELL_E_BAD_MODE);
  bad.mOpType = PELL_CARD_ENCRYPT;
  // Unlike a file transfer, a cipher call of length 0 is an error.
  bad.len = 0;
  EXPECT_EQ(driver_.CardCipher(handle_, &bad), PELL_E_BAD_MODE);
  EXPECT_TRUE(ChipCommands().empty());
}

// None of these calls needs an authentication first. CardPrivate reports success without sending
// the chip anything.
TEST_F(CardTest, SerialRandomAndPrivate) {
  uint8_t serial[8] = {};
  ASSERT_EQ(driver_.CardReadSerialFile(handle_, serial), 0u);
  EXPECT_EQ(Bytes(serial, serial + 8), chip_.Serial());
  uint8_t random[8] = {};
  ASSERT_EQ(driver_.CardGetRandom(handle_, 8, random), 0u);
  chip_.journal().Clear();
  EXPECT_EQ(driver_.CardPrivate(handle_, 1), 0u);
  EXPECT_TRUE(ChipCommands().empty());
}

}  // namespace
}  // namespace decard::test
