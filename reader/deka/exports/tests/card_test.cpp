// The seal-chip functions against the chip engine (and the PSAM for the
// mutual authentication): commands, chunking, progress, results.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "driver_fixture.h"

namespace deka::test {
namespace {

using testbed::HexBytes;

// Each test starts with a connected reader and then checks both the driver's results and the raw
// commands recorded by the simulated chip and PSAM. Tests that compare a journal without calling
// ClearJournals first rely on Connect leaving it empty.
class CardTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Connect();
  }
  // The first five bytes are the APDU header and its length byte, which is what can be compared
  // when the data after them is random. cmd must hold at least n bytes.
  Bytes Head(const Bytes& cmd, size_t n = 5) const { return Bytes(cmd.begin(), cmd.begin() + n); }
  Bytes Serial() const { return chip_->Serial(); }
};

struct Progress {
  // The progress callback has no context argument, so the calls are collected in a static list. It
  // outlives a single test, which is why users clear it before the call they measure.
  static std::vector<std::pair<uint32_t, int32_t>>& Seen() {
    static std::vector<std::pair<uint32_t, int32_t>> seen;
    return seen;
  }
  static void SEAL_STDCALL Fn(uint32_t done, int32_t percent) { Seen().emplace_back(done, percent); }
};

// ChipMacFn gets no context argument either, so a test must put the line key here before a secured
// call.
Bytes g_chipLineKey;
// Plays the caller's part in secured mode: computes the line MAC over the command with the 16-byte
// challenge and hands back only its first four bytes.
int32_t SEAL_STDCALL ChipMacFn(const uint8_t* challenge, const uint8_t* cmd, int32_t len, uint8_t* mac) {
  Bytes m = testbed::sm4::LineMac(g_chipLineKey, Bytes(challenge, challenge + 16), Bytes(cmd, cmd + len));
  std::copy_n(m.begin(), 4, mac);
  return 0;
}

TEST_F(CardTest, MutualAuthenticationUsesKeyOneForCardKeyZero) {
  // The arguments 0x3B and 0x21 reappear as P1 and P2 of the PSAM's 80 1A command below.
  ASSERT_EQ(api::CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  EXPECT_TRUE(chip_->Authenticated(testbed::SealChipEngine::Direction::kRead));
  auto chip = ChipSaw();
  ASSERT_EQ(chip.size(), 3u);
  EXPECT_EQ(chip[0], HexBytes("00 84 00 00 10"));
  // P2 is 01 although key 0 was asked for. The write case at the end passes key 1 and also expects
  // 01.
  EXPECT_EQ(Head(chip[1]), HexBytes("00 82 00 01 10"));
  EXPECT_EQ(Head(chip[2]), HexBytes("00 88 00 01 10"));
  // 22 bytes are the 5-byte header, 16 bytes of data and the trailing Le.
  EXPECT_EQ(chip[2].size(), 22u);
  EXPECT_EQ(chip[2].back(), 0x10);
  auto psam = PsamSaw();
  // The PSAM works in two rounds: 80 1A and 80 FA first, then a challenge of its own, 80 1A again
  // and 80 FA with P1 80. The repeated 80 1A must match the first byte for byte, chip serial
  // included.
  ASSERT_EQ(psam.size(), 5u);
  const Bytes init = Cat(HexBytes("80 1A 3B 21 08"), Serial());
  EXPECT_EQ(psam[0], init);
  EXPECT_EQ(Head(psam[1]), HexBytes("80 FA 00 00 10"));
  EXPECT_EQ(psam[2], HexBytes("00 84 00 00 10"));
  EXPECT_EQ(psam[3], init);
  EXPECT_EQ(Head(psam[4]), HexBytes("80 FA 80 00 10"));

  ClearJournals();
  ASSERT_EQ(api::CardWriteAuth(handle_, 1, 0x3B, 0x31), 0u);
  // P1 carries the direction: 00 for the read authentication above, 01 for this write
  // authentication.
  EXPECT_EQ(Head(ChipSaw()[1]), HexBytes("00 82 01 01 10"));
}

TEST_F(CardTest, AWrongInternalAuthenticationAnswerFailsByDirection) {
  for (bool read : {true, false}) {
    SCOPED_TRACE(read);
    chip_->faults().Clear();
    // After the challenge and the external authentication.
    chip_->faults().ForceAnswers(Cat(Pattern(16), {0x90, 0x00}), 1, 2);
    uint32_t r =
        read ? api::CardReadAuth(handle_, 0, 0x3B, 0x21) : api::CardWriteAuth(handle_, 0, 0x3B, 0x31);
    EXPECT_EQ(r, read ? 0xE0330022u : 0xE0330023u);
  }
  chip_->faults().Clear();
  // One command passes, so 6983 hits the external authentication and not the challenge.
  chip_->faults().ForceStatusWords(0x6983, 1, 1);
  EXPECT_EQ(api::CardReadAuth(handle_, 0, 0x3B, 0x21), 0xE0330021u);
}

TEST_F(CardTest, FileReadGoesFromTheEndWithProgress) {
  ASSERT_EQ(api::CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  // The file is longer than the 600 bytes read, so each chunk comes back full and the short-read
  // path stays out of this test.
  Bytes content = Pattern(700, 9);
  chip_->SetFile(testbed::kFileSealPicture, content);
  ClearJournals();
  Progress::Seen().clear();
  std::vector<uint8_t> out(600);
  uint16_t outLen = 0;
  ASSERT_EQ(api::CardFileReadEx(handle_, 0, testbed::kFileSealPicture, 0, 600, nullptr, out.data(), &outLen,
                                &Progress::Fn),
            0u);
  EXPECT_EQ(outLen, 600);
  EXPECT_EQ(out, Bytes(content.begin(), content.begin() + 600));
  // 600 bytes split into 88 + 256 + 256, and the odd piece is the tail. It is read first, at
  // 0x0200 with Le 0x58; the full chunks follow at 0x0100 and 0, where Le 00 stands for 256.
  EXPECT_EQ(ChipSaw(), (std::vector<Bytes>{HexBytes("00 A4 02 00 02 00 09"), HexBytes("00 B0 02 00 58"),
                                           HexBytes("00 B0 01 00 00"), HexBytes("00 B0 00 00 00")}));
  // The first value is the running total and the second its percentage rounded down: 88 of 600 is
  // 14.6, reported as 14.
  EXPECT_EQ(Progress::Seen(), (std::vector<std::pair<uint32_t, int32_t>>{{88, 14}, {344, 57}, {600, 100}}));
}

TEST_F(CardTest, ShortReadAtTheFileEndIsAccepted) {
  // File 0005 holds 16 bytes: the range's end lies past it.
  uint8_t out[20];
  std::fill(std::begin(out), std::end(out), 0xEE);
  uint16_t outLen = 0;
  ASSERT_EQ(api::CardFileRead(handle_, 0, testbed::kFileSerial, 0, 20, nullptr, out, &outLen), 0u);
  // outLen reports what the chip delivered, 16, and not the 20 bytes asked for.
  EXPECT_EQ(outLen, 16);
  // The serial starts at byte 1 of this file.
  EXPECT_EQ(Bytes(out + 1, out + 9), Serial());
  // The first byte past the delivered data keeps its fill value, so the missing tail is not
  // padded.
  EXPECT_EQ(out[16], 0xEE);
}

TEST_F(CardTest, ReadOfNothingSendsNothingAndReportsNoProgress) {
  Progress::Seen().clear();
  uint8_t out[1] = {0xEE};
  // Starts at a nonzero value so that the check below proves the driver wrote 0.
  uint16_t outLen = 5;
  ASSERT_EQ(api::CardFileReadEx(handle_, 0, testbed::kFileSerial, 0, 0, nullptr, out, &outLen, &Progress::Fn),
            0u);
  EXPECT_EQ(outLen, 0);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_TRUE(Progress::Seen().empty());
  // Not even the SELECT goes out for an empty range.
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(CardTest, AnswersLongerThanAskedAreRefused) {
  uint8_t out[10];
  std::fill(std::begin(out), std::end(out), 0xEE);
  uint16_t outLen = 0;
  // Both answers are given to an 8-byte read: 12 data bytes exceed the chunk, and 2 bytes cannot
  // hold the 4-byte MAC of secured mode.
  const std::pair<int, Bytes> answers[] = {
      {0, Cat(Pattern(12), {0x90, 0x00})},  // plain: more than the chunk
      {1, Cat(Pattern(2), {0x90, 0x00})},   // secured: no room for the MAC
  };
  g_chipLineKey = scenario_.chipLineKey;
  for (const auto& [mode, answer] : answers) {
    SCOPED_TRACE(mode);
    chip_->faults().Clear();
    // Past the SELECT (and the challenge).
    chip_->faults().ForceAnswers(answer, 1, mode == 0 ? 1 : 2);
    EXPECT_EQ(api::CardFileRead(handle_, mode, testbed::kFileSerial, 0, 8, &ChipMacFn, out, &outLen),
              kE_Other);
  }
  // Bytes 8 and 9 lie past the requested length. Had the 12-byte answer been copied before its
  // length was checked, they would have changed.
  EXPECT_EQ(out[8], 0xEE);
  EXPECT_EQ(out[9], 0xEE);
}

TEST_F(CardTest, SecuredReadUses239ByteChunksAndDropsTheChipMac) {
  ASSERT_EQ(api::CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  Bytes content = Pattern(300, 5);
  chip_->SetFile(testbed::kFileSealData, content);
  g_chipLineKey = scenario_.chipLineKey;
  ClearJournals();
  std::vector<uint8_t> out(300);
  uint16_t outLen = 0;
  ASSERT_EQ(api::CardFileRead(handle_, 1, testbed::kFileSealData, 0, 300, &ChipMacFn, out.data(), &outLen),
            0u);
  EXPECT_EQ(out, content);
  auto chip = ChipSaw();
  // One SELECT, then a challenge and a read for each of the two chunks; the reads are therefore at
  // 2 and 4.
  ASSERT_EQ(chip.size(), 5u);
  // The tail comes first: 300 - 239 = 61 bytes at offset 0xEF. The length byte 04 counts the MAC
  // sent with the command, while the last byte holds the length to read.
  EXPECT_EQ(Head(chip[2]), HexBytes("04 B0 00 EF 04"));
  EXPECT_EQ(chip[2].back(), 0x3D);  // 61 bytes at 239
  EXPECT_EQ(Head(chip[4]), HexBytes("04 B0 00 00 04"));
  EXPECT_EQ(chip[4].back(), 0xEF);
}

// What the callbacks below call the driver with, and what it answered.
struct Reentry {
  uint8_t samId[8];
  uint32_t handle;
  std::vector<uint32_t> results;
};
// Global because the callbacks have no context argument. samId and handle must be filled in before
// the driver call, and results cleared before each run.
Reentry g_reentry;

// Calls the PSAM in the middle of a chip read, then returns a real MAC so that the outer read can
// still succeed. The inner result is stored and judged by the test after the outer call is over.
int32_t SEAL_STDCALL MacCallingThePsam(const uint8_t* challenge, const uint8_t* cmd, int32_t len,
                                       uint8_t* mac) {
  uint8_t random[8];
  g_reentry.results.push_back(api::PsamGetRandom(g_reentry.samId, sizeof random, random));
  return ChipMacFn(challenge, cmd, len, mac);
}

// Sends the chip a command of its own while a file read is under way, so the test also shows that
// the read survives the interleaving.
void SEAL_STDCALL ProgressCallingTheChip(uint32_t, int32_t) {
  uint8_t random[4];
  g_reentry.results.push_back(api::CardGetRandom(g_reentry.handle, sizeof random, random));
}

// Runs `call` on a thread of its own. A call that deadlocks never returns, so
// past the bound the test program ends with the failure instead of hanging.
uint32_t WithinBound(const std::function<uint32_t()>& call) {
  // The packaged task carries the result back through its future, which can be waited on with a
  // time limit; a plain join could not.
  std::packaged_task<uint32_t()> task(call);
  std::future<uint32_t> result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return: the reader's lock deadlocked";
    std::fflush(stdout);
    // A stuck thread cannot be joined, and destroying a joinable std::thread would call terminate.
    // _Exit skips destructors and stream flushing, hence the explicit fflush before it.
    std::_Exit(EXIT_FAILURE);
  }
  runner.join();
  return result.get();
}

// The caller's MAC and progress functions run while the reader is locked and
// may call the driver for that same reader.
TEST_F(CardTest, CallbacksMayCallTheDriverForTheSameReader) {
  std::copy_n(samId_, 8, g_reentry.samId);
  g_reentry.handle = handle_;
  // Authentication runs outside the time limit because it takes no callback. The reads below
  // depend on it although they run on another thread.
  ASSERT_EQ(api::CardReadAuth(handle_, 0, 0x3B, 0x21), 0u);
  const Bytes content = Pattern(300, 9);
  chip_->SetFile(testbed::kFileSealData, content);
  g_chipLineKey = scenario_.chipLineKey;

  std::vector<uint8_t> out(300);
  uint16_t outLen = 0;
  g_reentry.results.clear();
  EXPECT_EQ(WithinBound([&] {
              return api::CardFileRead(handle_, 1, testbed::kFileSealData, 0, 300, &MacCallingThePsam,
                                       out.data(), &outLen);
            }),
            0u);
  EXPECT_EQ(out, content);
  // 300 bytes in secured mode make two chunks, 61 and 239, so the MAC function runs twice and both
  // inner calls must return 0.
  EXPECT_EQ(g_reentry.results, std::vector<uint32_t>(2, 0u));  // one MAC per chunk

  // Wipes the first read's data; otherwise the comparison after the second read could pass on old
  // content.
  std::fill(out.begin(), out.end(), 0);
  g_reentry.results.clear();
  EXPECT_EQ(WithinBound([&] {
              return api::CardFileReadEx(handle_, 0, testbed::kFileSealData, 0, 300, nullptr, out.data(),
                                         &outLen, &ProgressCallingTheChip);
            }),
            0u);
  EXPECT_EQ(out, content);
  // Needed before the next check, which an empty list would satisfy without any callback having
  // run.
  EXPECT_FALSE(g_reentry.results.empty());
  EXPECT_EQ(g_reentry.results, std::vector<uint32_t>(g_reentry.results.size(), 0u));
}

TEST_F(CardTest, FileWriteChunksFromTheEndWithProgress) {
  ASSERT_EQ(api::CardWriteAuth(handle_, 0, 0x3B, 0x31), 0u);
  ClearJournals();
  // 255 is the largest length a single Lc byte can state, so this write must go out as one
  // command.
  Bytes one = Pattern(255, 2);
  ASSERT_EQ(api::CardFileWrite(handle_, 0, testbed::kFileSealPicture, 0, 255, nullptr, one.data()), 0u);
  EXPECT_EQ(ChipSaw(),
            (std::vector<Bytes>{HexBytes("00 A4 02 00 02 00 09"), Cat(HexBytes("00 D6 00 00 FF"), one)}));

  Bytes data = Pattern(600, 4);
  ClearJournals();
  Progress::Seen().clear();
  // An offset of 17 shows that chunks are counted from the start of the range and not aligned to
  // the file: 600 splits into 255 + 255 and a tail of 90.
  ASSERT_EQ(api::CardFileWriteEx(handle_, 0, testbed::kFileSealPicture, 17, 600, nullptr, data.data(),
                                 &Progress::Fn),
            0u);
  auto chip = ChipSaw();
  ASSERT_EQ(chip.size(), 4u);
  EXPECT_EQ(Head(chip[1]), HexBytes("00 D6 02 0F 5A"));  // 90 bytes at 17 + 510
  // 17 + 255 = 272, which is 0x0110; the last command goes to 17, or 0x0011.
  EXPECT_EQ(Head(chip[2]), HexBytes("00 D6 01 10 FF"));
  EXPECT_EQ(Head(chip[3]), HexBytes("00 D6 00 11 FF"));
  Bytes file = chip_->File(testbed::kFileSealPicture);
  EXPECT_EQ(Bytes(file.begin() + 17, file.begin() + 617), data);
  // The tail counts first: 90 of 600 is 15 percent, then 345 is 57.5, rounded down to 57.
  EXPECT_EQ(Progress::Seen(), (std::vector<std::pair<uint32_t, int32_t>>{{90, 15}, {345, 57}, {600, 100}}));

  // Without write authentication the chip answers 6982, which the chip
  // file table does not list.
  ASSERT_EQ(api::CardReset(handle_), 0u);
  EXPECT_EQ(api::CardFileWrite(handle_, 0, testbed::kFileSealPicture, 0, 4, nullptr, data.data()), kE_Other);
  // The SELECT passes and the write itself gets 6B00, which does have a code of its own.
  chip_->faults().ForceStatusWords(0x6B00, 1, 1);
  EXPECT_EQ(api::CardFileWrite(handle_, 0, testbed::kFileSealPicture, 0, 4, nullptr, data.data()),
            0xE0330032u);
}

TEST_F(CardTest, SecuredWriteCarriesTheMac) {
  ASSERT_EQ(api::CardWriteAuth(handle_, 0, 0x3B, 0x31), 0u);
  g_chipLineKey = scenario_.chipLineKey;
  ClearJournals();
  // A secured chunk holds at most 240 data bytes, so 250 splits into 240 and a tail of 10.
  Bytes data = Pattern(250, 8);
  ASSERT_EQ(api::CardFileWrite(handle_, 1, testbed::kFileSealData, 0, 250, &ChipMacFn, data.data()), 0u);
  auto chip = ChipSaw();
  // A SELECT, then a challenge and a write per chunk, which puts the writes at 2 and 4.
  ASSERT_EQ(chip.size(), 5u);
  // The length byte covers data and MAC: 10 + 4 = 0x0E here and 240 + 4 = 0xF4 for the full chunk.
  EXPECT_EQ(Head(chip[2]), HexBytes("04 D6 00 F0 0E"));  // 10 bytes at 240, with the MAC
  EXPECT_EQ(Head(chip[4]), HexBytes("04 D6 00 00 F4"));
  Bytes file = chip_->File(testbed::kFileSealData);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 250), data);
}

// A request may need several 80 FA commands. P1 is 01 on the first piece, 02 on a middle one and
// 03 on the last; a request that fits one command keeps 01.
TEST_F(CardTest, CipherSplitsAsTheChipExpects) {
  const uint8_t keyId = scenario_.chipCipherKeys.begin()->first;
  const Bytes& key = scenario_.chipCipherKeys.begin()->second;
  const Bytes iv(16, 0x5C);
  struct Case {
    uint8_t op;
    uint16_t len;
    // Expected headers, one per command. The first piece also carries 4 key bytes and, for the IV
    // operation, the 16-byte IV: 224 + 16 + 4 = 0xF4. Without an IV it takes 240 data bytes, so
    // 496 splits into 240 + 240 + 16.
    std::vector<std::string> heads;
    uint32_t result;
  } cases[] = {
      {PELL_CARD_ENCRYPT_IV, 224, {"80 FA 01 43 F4"}, 0},
      {PELL_CARD_ENCRYPT_IV, 208, {"80 FA 01 43 E4"}, 0},
      {PELL_CARD_ENCRYPT, 240, {"80 FA 01 42 F4"}, 0},
      {PELL_CARD_ENCRYPT, 496, {"80 FA 01 42 F4", "80 FA 02 00 F0", "80 FA 03 00 10"}, 0},
      {PELL_CARD_DECRYPT, 480, {"80 FA 01 C2 F4", "80 FA 03 00 F0"}, 0},
      // The chip ciphers whole blocks only: 241 bytes end in a refused piece.
      {PELL_CARD_ENCRYPT, 241, {"80 FA 01 42 F4", "80 FA 03 00 01"}, 0xE0330011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.op) << " " << c.len);
    Bytes in = Pattern(c.len), out(c.len);
    CardCipherRequest req{};
    req.keyId = keyId;
    req.mOpType = c.op;
    // Set for each case, though only the IV operation has room for it in the expected lengths.
    req.iv16 = iv.data();
    req.len = c.len;
    req.in = in.data();
    req.out = out.data();
    ClearJournals();
    EXPECT_EQ(api::CardCipher(handle_, &req), c.result);
    auto chip = ChipSaw();
    // Must stop the test on a mismatch, because the loop below indexes heads by the chip's command
    // number.
    ASSERT_EQ(chip.size(), c.heads.size());
    for (size_t i = 0; i < chip.size(); ++i) {
      EXPECT_EQ(Head(chip[i]), HexBytes(c.heads[i]));
      EXPECT_EQ(chip[i].back(), 0x00);  // Le 00
    }
    // The key id is the last of the four bytes that open the first piece's data.
    EXPECT_EQ(Bytes(chip[0].begin() + 5, chip[0].begin() + 9), (Bytes{0, 0, 0, keyId}));
    if (c.result == 0 && c.op == PELL_CARD_ENCRYPT) {
      // The expected text is computed over the whole input at once, so a piece lost, repeated or
      // put in the wrong place would show.
      EXPECT_EQ(out, testbed::sm4::EcbEncrypt(key, in));
    }
    if (c.result == 0 && c.op == PELL_CARD_DECRYPT) {
      EXPECT_EQ(out, testbed::sm4::EcbDecrypt(key, in));
    }
  }
}

TEST_F(CardTest, KeyCommandsTakeTheRecordsBytes) {
  CardKeyInstallRecord install{};
  const Bytes block = Pattern(24, 0x10);
  std::copy(block.begin(), block.end(), install.block);
  // Byte 6 is the one the driver changes on the way out: it goes in as 0x03 and is expected on the
  // wire as 0x33. The rest of the block must pass unaltered.
  install.block[6] = 0x03;
  ASSERT_EQ(api::CardKeyInstall(handle_, 0, &install), 0u);
  Bytes sent = Cat(HexBytes("80 D4 00 00 18"), block);
  // Five header bytes come before the block, so its byte 6 is byte 11 of the command.
  sent[5 + 6] = 0x33;
  EXPECT_EQ(ChipSaw(), (std::vector<Bytes>{sent}));

  CardKeyModifyRecord modify{};
  modify.keyIndex = 0x02;
  const Bytes data = Pattern(18, 0x60);
  std::copy(data.begin(), data.end(), modify.data);
  ClearJournals();
  ASSERT_EQ(api::CardKeyModify(handle_, 0, &modify), 0u);
  // The record's keyIndex travels as P2, and only the 18 data bytes (0x12) form the body.
  EXPECT_EQ(ChipSaw(), (std::vector<Bytes>{Cat(HexBytes("80 D4 01 02 12"), data)}));

  // Mode 1 without a MAC function: refused before anything is sent.
  ClearJournals();
  EXPECT_EQ(api::CardKeyInstall(handle_, 1, &install), kE_Param);
  EXPECT_EQ(api::CardKeyModify(handle_, 1, &modify), kE_Param);
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(CardTest, SerialRandomAndPrivateCommands) {
  uint8_t serial[8] = {};
  ASSERT_EQ(api::CardGetSerial(handle_, serial), 0u);
  EXPECT_EQ(Bytes(serial, serial + 8), Serial());
  EXPECT_EQ(ChipSaw(), (std::vector<Bytes>{HexBytes("00 F6 02 00 08")}));
  ClearJournals();
  // Cleared so that the second check cannot pass on the bytes left by CardGetSerial.
  std::fill(std::begin(serial), std::end(serial), 0);
  ASSERT_EQ(api::CardReadSerialFile(handle_, serial), 0u);
  EXPECT_EQ(Bytes(serial, serial + 8), Serial());
  // CardReadSerialFile delivers the serial without sending the chip a command.
  EXPECT_EQ(Sent(), 0u);

  uint8_t random[16] = {};
  ASSERT_EQ(api::CardGetRandom(handle_, 16, random), 0u);
  ASSERT_EQ(api::CardPrivate(handle_, 2), 0u);
  EXPECT_EQ(chip_->PrivateCommands(), (std::vector<uint8_t>{2}));
  chip_->faults().ForceStatusWords(0x6982);
  // The codes depend on the command: 6982 gives 0xE0330010 here, but 0xE0330016 for a key
  // modification and kE_Other for a file write.
  EXPECT_EQ(api::CardPrivate(handle_, 1), 0xE0330010u);
  chip_->faults().ForceStatusWords(0x6A86);
  EXPECT_EQ(api::CardPrivate(handle_, 1), kE_Other);
  chip_->faults().ForceStatusWords(0x6A82);
  EXPECT_EQ(api::CardGetSerial(handle_, serial), 0xE0330030u);
  chip_->faults().ForceStatusWords(0x6985);
  EXPECT_EQ(api::CardGetRandom(handle_, 4, random), 0xE0330014u);
}

// Each row lets a set number of commands through, fails the next with a status word and expects
// the code for that step.
TEST_F(CardTest, StatusWordsMapPerCommand) {
  uint8_t buf[32] = {};
  uint16_t len16 = 0;
  CardKeyInstallRecord install{};
  CardKeyModifyRecord modify{};
  CardCipherRequest cipher{};
  cipher.keyId = scenario_.chipCipherKeys.begin()->first;
  cipher.len = 16;
  // The buffer is shared: its first 16 bytes are the cipher input and the last 16 the output.
  cipher.in = buf;
  cipher.out = buf + 16;
  struct Case {
    const char* name;
    bool psam;  // the fault goes to the PSAM, else to the chip
    uint16_t sw;
    // How many commands pass before the fault. For "auth psam challenge" it is 2, since 80 1A and
    // 80 FA come before the PSAM's challenge.
    int after;
    uint32_t expected;
    std::function<uint32_t()> call;
  };
  const std::vector<Case> cases = {
      {"select", false, 0x6A82, 0, 0xE0330030,
       [&] { return api::CardFileRead(handle_, 0, 9, 0, 8, nullptr, buf, &len16); }},
      {"read", false, 0x6A81, 1, 0xE0330010,
       [&] { return api::CardFileRead(handle_, 0, 9, 0, 8, nullptr, buf, &len16); }},
      {"write", false, 0x6988, 1, 0xE0330012,
       [&] { return api::CardFileWrite(handle_, 0, 9, 0, 8, nullptr, buf); }},
      {"key install", false, 0x6A84, 0, 0xE0330041,
       [&] { return api::CardKeyInstall(handle_, 0, &install); }},
      {"key modify", false, 0x6982, 0, 0xE0330016, [&] { return api::CardKeyModify(handle_, 0, &modify); }},
      {"cipher", false, 0x6A80, 0, 0xE0330013, [&] { return api::CardCipher(handle_, &cipher); }},
      {"auth challenge", false, 0x6A86, 0, 0xE0330014,
       [&] { return api::CardReadAuth(handle_, 0, 0x3B, 0x21); }},
      {"auth external", false, 0x6A88, 1, 0xE0330020,
       [&] { return api::CardReadAuth(handle_, 0, 0x3B, 0x21); }},
      {"auth psam cipher", true, 0x6A88, 0, 0xE0330050,
       [&] { return api::CardWriteAuth(handle_, 0, 0x3B, 0x31); }},
      {"auth psam challenge", true, 0x6985, 2, 0xE0330014,
       [&] { return api::CardWriteAuth(handle_, 0, 0x3B, 0x31); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two engines are different classes, so the cast gives both branches a common type.
    // Without it the conditional would not compile.
    testbed::CardEngineBase& target = c.psam ? static_cast<testbed::CardEngineBase&>(*psam_) : *chip_;
    // Both engines are cleared because the target changes between rows, and a fault left on the
    // other one would reach the next call.
    psam_->faults().Clear();
    chip_->faults().Clear();
    target.faults().ForceStatusWords(c.sw, 1, c.after);
    EXPECT_EQ(c.call(), c.expected);
  }
}

TEST_F(CardTest, ParameterErrorsSendNothing) {
  uint8_t buf[16] = {};
  uint16_t len16 = 0;
  CardCipherRequest badOp{};
  // An operation value the driver refuses; the request is otherwise zeroed except for out.
  badOp.mOpType = 6;
  badOp.out = buf;
  // Each call has a bad argument. In the range case 0xFFF0 + 0x20 is 0x10010, past what a 16-bit
  // offset can reach, so the sum must be checked before it is cut to 16 bits.
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> cases = {
      {"CardGetSerial", [&] { return api::CardGetSerial(handle_, nullptr); }},
      {"CardReadSerialFile", [&] { return api::CardReadSerialFile(handle_, nullptr); }},
      {"CardFileRead content",
       [&] { return api::CardFileRead(handle_, 0, 5, 0, 8, nullptr, nullptr, &len16); }},
      {"CardFileRead outLen", [&] { return api::CardFileRead(handle_, 0, 5, 0, 8, nullptr, buf, nullptr); }},
      {"CardFileReadEx mac",
       [&] { return api::CardFileReadEx(handle_, 1, 5, 0, 8, nullptr, buf, &len16, nullptr); }},
      {"CardFileRead range",
       [&] { return api::CardFileRead(handle_, 0, 9, 0xFFF0, 0x20, nullptr, buf, &len16); }},
      {"CardFileWrite data", [&] { return api::CardFileWrite(handle_, 0, 5, 0, 8, nullptr, nullptr); }},
      {"CardFileWriteEx mac",
       [&] { return api::CardFileWriteEx(handle_, 1, 5, 0, 8, nullptr, buf, nullptr); }},
      {"CardKeyInstall", [&] { return api::CardKeyInstall(handle_, 0, nullptr); }},
      {"CardKeyModify", [&] { return api::CardKeyModify(handle_, 0, nullptr); }},
      {"CardGetRandom 5", [&] { return api::CardGetRandom(handle_, 5, buf); }},
      {"CardGetRandom out", [&] { return api::CardGetRandom(handle_, 4, nullptr); }},
      {"CardPrivate 3", [&] { return api::CardPrivate(handle_, 3); }},
      {"CardCipher", [&] { return api::CardCipher(handle_, nullptr); }},
      {"CardCipher op", [&] { return api::CardCipher(handle_, &badOp); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), kE_Param);
  }
  // Checked once after the loop: a command sent by any of the calls would show in the total.
  EXPECT_EQ(Sent(), 0u);
}

}  // namespace
}  // namespace deka::test
