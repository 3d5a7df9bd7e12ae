// The security-module functions against the PSAM engine behind a T=0 line:
// the exact commands on the line, the results for status words, the checks.
#include <functional>

#include "driver_fixture.h"
#include "testbed/session_key.h"

namespace deka::test {
namespace {

using testbed::HexBytes;

constexpr uint16_t kDataFile = 0x0A01;

class PsamTest : public DriverTest {
 protected:
  // The file is set after the base SetUp, which creates psam_, and before Connect. Its 300 bytes
  // exceed one chunk in both directions, 240 for reads and 255 for plain writes.
  void SetUp() override {
    DriverTest::SetUp();
    psam_->SetFile(kDataFile, Pattern(300));
    Connect();
  }
};

// The MAC a caller computes with the PSAM's line key.
Bytes g_lineKey;
// The driver calls this through a plain function pointer that carries no context, so the key has
// to come from g_lineKey; a test must set that before its first secured call. The challenge is
// taken as 16 bytes, only the first 4 bytes of the MAC are handed back, and 0 means success.
int32_t SEAL_STDCALL LineMacFn(const uint8_t* challenge, const uint8_t* cmd, int32_t len, uint8_t* mac) {
  Bytes m = testbed::sm4::LineMac(g_lineKey, Bytes(challenge, challenge + 16), Bytes(cmd, cmd + len));
  std::copy_n(m.begin(), 4, mac);
  return 0;
}
// The result 5 is not one of the driver's own codes, so seeing it come out of an api call proves
// that it was passed through unchanged.
int32_t SEAL_STDCALL RefusingMacFn(const uint8_t*, const uint8_t*, int32_t, uint8_t*) { return 5; }

TEST_F(PsamTest, FileReadGoesFromTheEndOfTheRangeInChunksOf240) {
  uint8_t out[256] = {};
  uint16_t outLen = 0;
  ASSERT_EQ(api::PsamFileRead(samId_, 0, kDataFile, 0, 250, nullptr, out, &outLen), 0u);
  EXPECT_EQ(outLen, 250);
  const Bytes file = Pattern(300);
  EXPECT_EQ(Bytes(out, out + 250), Bytes(file.begin(), file.begin() + 250));
  // 250 bytes split into 240 + 10, and the tail goes first: 0A bytes at offset 00F0, then F0 bytes
  // at offset 0. The output must still be in file order, so each chunk is stored at its own offset
  // and not appended.
  EXPECT_EQ(LineSaw(), (std::vector<Bytes>{HexBytes("00 A4 02 00 02 0A 01"), HexBytes("00 B0 00 F0 0A"),
                                           HexBytes("00 B0 00 00 F0")}));
}

TEST_F(PsamTest, FileReadOfNothingSendsNothing) {
  uint8_t out[1] = {0xEE};
  uint16_t outLen = 7;
  // Length 0 succeeds without even selecting the file: outLen goes from 7 to 0 and the buffer is
  // left alone.
  ASSERT_EQ(api::PsamFileRead(samId_, 0, kDataFile, 0, 0, nullptr, out, &outLen), 0u);
  EXPECT_EQ(outLen, 0);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(PsamTest, AShortAnswerIsRefusedAndTheLengthKept) {
  uint8_t out[12] = {};
  uint16_t outLen = 99;
  // One command, the SELECT, passes; the read after it is answered with 4 bytes and 90 00 although
  // 10 were asked for. A good status word is therefore not enough, the length must match too.
  psam_->faults().ForceAnswers(Cat(Pattern(4), {0x90, 0x00}), 1, 1);
  EXPECT_EQ(api::PsamFileRead(samId_, 0, kDataFile, 0, 10, nullptr, out, &outLen), kE_Other);
  EXPECT_EQ(outLen, 99);
}

// A case-4 read carries no Le on the T=0 line; the data comes back through
// GET RESPONSE.
TEST_F(PsamTest, SecuredFileReadCarriesTheCallersMac) {
  // The callback must use the same key as the PSAM, or the module would refuse the MAC.
  g_lineKey = scenario_.psamLineKey;
  uint8_t out[16] = {};
  uint16_t outLen = 0;
  ASSERT_EQ(api::PsamFileRead(samId_, 1, kDataFile, 4, 16, &LineMacFn, out, &outLen), 0u);
  ASSERT_EQ(outLen, 16);
  const Bytes file = psam_->File(kDataFile);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(file.begin() + 4, file.begin() + 20));
  auto entries = line_->journal().Entries();
  // The four exchanges are SELECT, GET CHALLENGE, the read with its MAC, and GET RESPONSE.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].command, HexBytes("00 84 00 00 10"));
  // Cuts off the two status bytes, leaving the 16 random bytes the MAC was computed over.
  const Bytes challenge(entries[1].response.begin(), entries[1].response.end() - 2);
  // Offset 4 is in the last parameter byte, and the final 04 is the length of the MAC, not of the
  // 16 bytes to read. The MAC covers these five bytes, so the length byte must already count the
  // MAC when the callback runs.
  const Bytes header = HexBytes("04 B0 00 04 04");
  EXPECT_EQ(entries[2].command, Cat(header, testbed::sm4::LineMac(scenario_.psamLineKey, challenge, header)));

  // A MAC function that refuses ends the read with its own result.
  ClearJournals();
  // Mode 3 also calls the MAC function. The challenge is the last command the PSAM saw, so no read
  // went out after the refusal.
  EXPECT_EQ(api::PsamFileRead(samId_, 3, kDataFile, 0, 8, &RefusingMacFn, out, &outLen), 5u);
  EXPECT_EQ(PsamSaw().back(), HexBytes("00 84 00 00 10"));
}

TEST_F(PsamTest, FileWriteInModeZeroUses255ByteChunksFromTheEnd) {
  Bytes data = Pattern(300, 0x40);
  ASSERT_EQ(api::PsamFileWrite(samId_, 0, kDataFile, 0, 300, nullptr, data.data()), 0u);
  auto saw = LineSaw();
  ASSERT_EQ(saw.size(), 3u);
  // 300 bytes split into 255 + 45: first 2D bytes at offset 00FF, then FF bytes at offset 0.
  // Without a MAC in the command, data can fill the whole length byte.
  EXPECT_EQ(Bytes(saw[1].begin(), saw[1].begin() + 5), HexBytes("00 D6 00 FF 2D"));
  EXPECT_EQ(Bytes(saw[2].begin(), saw[2].begin() + 5), HexBytes("00 D6 00 00 FF"));
  EXPECT_EQ(psam_->File(kDataFile), data);
}

TEST_F(PsamTest, EncryptionRunsInChainedPiecesAndMatchesSm4) {
  const Bytes div = HexBytes("01 02 03 04 05 06 07 08");
  // 480 bytes make two pieces of 240 (F0). Each piece is 15 whole SM4 blocks, so in ECB mode the
  // joined output equals one encryption of the entire input.
  Bytes in = Pattern(480, 3), out(480);
  PsamCipherRequest req{};
  req.p1 = 0x38;
  req.p2 = 0x41;
  req.divLen = 8;
  req.div = div.data();
  req.mOpType = PELL_PSAM_ENCRYPT;
  req.len = 480;
  req.in = in.data();
  req.out = out.data();
  ASSERT_EQ(api::PsamCipher(samId_, &req), 0u);
  const Bytes key = testbed::sm4::Diversify(scenario_.Master(testbed::kSealDataMaster), div);
  EXPECT_EQ(out, testbed::sm4::EcbEncrypt(key, in));
  auto saw = PsamSaw();
  // One command to derive the key from the 8 diversification bytes, then the two data pieces. The
  // third byte is 02 while another piece follows and 00 on the last one.
  ASSERT_EQ(saw.size(), 3u);
  EXPECT_EQ(saw[0], HexBytes("80 1A 38 41 08 01 02 03 04 05 06 07 08"));
  EXPECT_EQ(Bytes(saw[1].begin(), saw[1].begin() + 5), HexBytes("80 FA 02 00 F0"));
  EXPECT_EQ(Bytes(saw[2].begin(), saw[2].begin() + 5), HexBytes("80 FA 00 00 F0"));

  // Decryption back, already initialised.
  Bytes back(480);
  // Skips the key derivation, so the first command seen is already a data piece and its third
  // byte, 82, can be checked at index 0.
  req.initDone = 1;
  req.mOpType = PELL_PSAM_DECRYPT;
  req.in = out.data();
  req.out = back.data();
  ClearJournals();
  ASSERT_EQ(api::PsamCipher(samId_, &req), 0u);
  EXPECT_EQ(back, in);
  EXPECT_EQ(PsamSaw()[0][2], 0x82);
}

// The 16-byte IV goes in front of the input and the joined stream is cut every 224 bytes (E0). 208
// + 16 = 224 fits one piece, 209 + 16 = 225 leaves a second piece of 1 byte, and 656 + 16 = 672
// fills exactly three. The third header byte is 05 for a single piece; in a chain it is 07 for the
// first, 03 for a middle one and 01 for the last.
TEST_F(PsamTest, MacStreamIsTheIvAndInputIn224BytePieces) {
  const Bytes div = HexBytes("11 22 33 44 55 66 77 88");
  const Bytes iv(16, 0);
  struct Case {
    uint16_t len;
    std::vector<std::string> heads;
  } cases[] = {
      {208, {"80 FA 05 00 E0"}},
      {209, {"80 FA 07 00 E0", "80 FA 01 00 01"}},  // a 4-byte MAC after a 1-byte piece
      {656, {"80 FA 07 00 E0", "80 FA 03 00 E0", "80 FA 01 00 E0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes in = Pattern(c.len), mac(4);
    PsamCipherRequest req{};
    req.p1 = 0x38;
    req.p2 = 0x41;
    req.divLen = 8;
    req.div = div.data();
    req.mOpType = PELL_PSAM_MAC;
    req.iv16 = iv.data();
    req.len = c.len;
    req.in = in.data();
    req.out = mac.data();
    ClearJournals();
    EXPECT_EQ(api::PsamCipher(samId_, &req), 0u);
    auto saw = PsamSaw();
    // The extra command is the key derivation at index 0, so the pieces start at index 1.
    ASSERT_EQ(saw.size(), c.heads.size() + 1);
    for (size_t i = 0; i < c.heads.size(); ++i)
      EXPECT_EQ(Bytes(saw[i + 1].begin(), saw[i + 1].begin() + 5), HexBytes(c.heads[i]));
    // Bytes 5 to 20 of the first piece, right after the header, are the IV.
    EXPECT_EQ(Bytes(saw[1].begin() + 5, saw[1].begin() + 21), iv);
  }
}

TEST_F(PsamTest, PlainKeyInstallSwapsTheLastAttributesAndNamesTheIndexInP2) {
  PsamKeyInstallRecord rec{};
  rec.keyIndex = 0x07;
  rec.keyType = 0x38;
  rec.keyId = 0x42;
  const uint8_t attr[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  std::copy(std::begin(attr), std::end(attr), rec.attr);
  const Bytes key = Pattern(16, 0x90);
  std::copy(key.begin(), key.end(), rec.key);
  ASSERT_EQ(api::PsamKeyInstall(samId_, 0, &rec), 0u);
  // The length 18 is 24 bytes: type and id (2), attributes (6) and key (16). The record's last two
  // attributes A5 A6 go out as A6 A5.
  EXPECT_EQ(PsamSaw(), (std::vector<Bytes>{Cat(HexBytes("80 D4 00 07 18 38 42 A1 A2 A3 A4 A6 A5"), key)}));
  // The module files the key under its type and id; the index 07 appears only in the command
  // header.
  EXPECT_EQ(psam_->MasterKey({0x38, 0x42}), key);

  PsamKeyModifyRecord mod{};
  mod.keyIndex = 0x07;
  mod.keyType = 0x38;
  mod.keyId = 0x42;
  mod.attr = 0x5A;
  std::copy(key.begin(), key.end(), mod.key);
  ClearJournals();
  ASSERT_EQ(api::PsamKeyModify(samId_, 0, &mod), 0u);
  // A modify carries one attribute byte in place of six, so the length is 2 + 1 + 16 = 19 (13
  // hex), and the third header byte changes from 00 to 01.
  EXPECT_EQ(PsamSaw(), (std::vector<Bytes>{Cat(HexBytes("80 D4 01 07 13 38 42 5A"), key)}));
}

TEST_F(PsamTest, PreparedKeyCommandsCarryAMacOverAFreshChallenge) {
  g_lineKey = scenario_.psamLineKey;
  const Bytes prepared = Pattern(20, 0x30);
  PsamKeyInstallRecord rec{};
  rec.keyIndex = 0x09;
  rec.prepared = prepared.data();
  rec.preparedLen = 20;
  rec.mMacMethod = &LineMacFn;
  ASSERT_EQ(api::PsamKeyInstall(samId_, 1, &rec), 0u);
  auto saw = PsamSaw();
  ASSERT_EQ(saw.size(), 2u);
  EXPECT_EQ(saw[0], HexBytes("00 84 00 00 10"));
  // The length 18 is the 20 prepared bytes plus the 4-byte MAC, which is cut off before comparing.
  // The prepared bytes replace the type, id, attribute and key fields of the record.
  EXPECT_EQ(Bytes(saw[1].begin(), saw[1].end() - 4), Cat(HexBytes("84 D4 00 09 18"), prepared));

  // Mode 1 without a MAC function is a parameter error, not a call through null.
  rec.mMacMethod = nullptr;
  ClearJournals();
  EXPECT_EQ(api::PsamKeyInstall(samId_, 1, &rec), kE_Param);
  // Value-initialised, so its MAC function is null as well.
  PsamKeyModifyRecord mod{};
  mod.prepared = prepared.data();
  mod.preparedLen = 20;
  EXPECT_EQ(api::PsamKeyModify(samId_, 1, &mod), kE_Param);
  // The check comes before the challenge is requested, so not even that command goes out.
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(PsamTest, SessionKeySurvivesReconnectAndIsLostAfterReset) {
  uint8_t token1[16] = {};
  ASSERT_EQ(api::PsamGenerateToken1(samId_, 0x1B, 0x51, token1), 0u);
  EXPECT_EQ(PsamSaw(), (std::vector<Bytes>{HexBytes("80 2A 1B 51 10")}));
  // The test bed plays the other party: from token 1 and the shared master key it makes the
  // 32-byte token 2 and the session key that the module must arrive at too.
  auto answer = testbed::sessionkey::AnswerToken1(scenario_.Master(testbed::kVerifySessionMaster),
                                                  Bytes(token1, token1 + 16));
  uint32_t index = 0;
  ClearJournals();
  ASSERT_EQ(api::PsamGenerateSK(samId_, answer.token2.data(), 0x1B, 0x51, &index), 0u);
  // Case 4 on the T=0 line: no Le, the index fetched with GET RESPONSE.
  EXPECT_EQ(LineSaw(),
            (std::vector<Bytes>{Cat(HexBytes("80 3A 1B 51 20"), answer.token2), HexBytes("00 C0 00 00 01")}));
  // The index has to be non-zero to count as proof, since the variable started at 0.
  EXPECT_NE(index, 0u);
  EXPECT_EQ(psam_->SessionKey(testbed::kVerifySessionMaster), answer.sessionKey);

  // Disconnecting and connecting again must not reset the module, or the agreed key would be gone;
  // the same index has to come back.
  ASSERT_EQ(api::DisconnectDev(samId_), 0u);
  ASSERT_EQ(api::ConnectDev(samId_, &handle_), 0u);
  uint32_t again = 0;
  ASSERT_EQ(api::PsamGetSKIndex(samId_, 0x1B, 0x51, &again), 0u);
  EXPECT_EQ(again, index);

  ASSERT_EQ(api::PsamReset(samId_), 0u);
  // The value 99 shows that a failed lookup leaves the caller's index untouched.
  again = 99;
  EXPECT_EQ(api::PsamGetSKIndex(samId_, 0x1B, 0x51, &again), 0xE0330071u);
  EXPECT_EQ(again, 99u);
}

TEST_F(PsamTest, SerialsComeFromTheModuleAndFromTheConnect) {
  uint8_t serial32[32] = {}, samId[8] = {};
  ASSERT_EQ(api::PsamGetSerial(samId_, serial32), 0u);
  EXPECT_EQ(Bytes(serial32, serial32 + 32), scenario_.psamSerial);
  ClearJournals();
  ASSERT_EQ(api::PsamReadSerialFile(samId_, samId), 0u);
  EXPECT_EQ(Bytes(samId, samId + 8), testbed::Scenario::DefaultSamId(testbed::kRoleVerification));
  // The connect already read this id, so it is returned from memory and no command reaches a card.
  EXPECT_EQ(Sent(), 0u);

  uint8_t random[16] = {};
  ASSERT_EQ(api::PsamGetRandom(samId_, 8, random), 0u);
  EXPECT_EQ(PsamSaw().back(), HexBytes("00 84 00 00 08"));
  uint8_t auth[16] = {};
  const Bytes data = Pattern(16);
  // The expected value is one SM4 encryption of the 16 input bytes with the module's key 01.
  ASSERT_EQ(api::PsamInternalAuth(samId_, 0x01, data.data(), auth), 0u);
  EXPECT_EQ(Bytes(auth, auth + 16), testbed::sm4::EcbEncrypt(scenario_.psamAuthKeys.at(0x01), data));
}

TEST_F(PsamTest, ExternalAuthenticationAndPersonalisationCommands) {
  uint8_t challenge[16] = {};
  ASSERT_EQ(api::PsamGetRandom(samId_, 16, challenge), 0u);
  // The proof is the module's own challenge encrypted with key 01. The challenge has to be fetched
  // first and used by the very next call, because it is what the module checks the answer against.
  const Bytes answer =
      testbed::sm4::EcbEncrypt(scenario_.psamAuthKeys.at(0x01), Bytes(challenge, challenge + 16));
  ASSERT_EQ(api::PsamExternalAuth(samId_, 0x01, answer.data(), 16), 0u);
  EXPECT_TRUE(psam_->ExternallyAuthenticated(0x01));

  ClearJournals();
  // The first two bytes are the file id 0A02 and the last two its size, 0020 or 32 bytes.
  const uint8_t file[4] = {0x0A, 0x02, 0x00, 0x20};
  ASSERT_EQ(api::PsamCreateFile(samId_, 0x01, 4, file), 0u);
  EXPECT_EQ(psam_->File(0x0A02).size(), 0x20u);
  ASSERT_EQ(api::PsamSerialWritable(samId_), 0u);
  EXPECT_TRUE(psam_->SerialFileWritable());
  // Runs last because ending personalisation takes back the write permission just granted to the
  // serial file.
  ASSERT_EQ(api::PsamEndPerso(samId_), 0u);
  EXPECT_FALSE(psam_->SerialFileWritable());
  // Case 1 goes with a zero P3 byte.
  EXPECT_EQ(PsamSaw(), (std::vector<Bytes>{HexBytes("80 E0 00 01 04 0A 02 00 20"), HexBytes("80 E5 00 00 00"),
                                           HexBytes("80 E0 00 80 00")}));
}

TEST_F(PsamTest, ParameterErrorsSendNothingAndLockNothing) {
  uint8_t buf[32] = {};
  uint16_t len16 = 0;
  uint32_t index = 0;
  // Operation 5 is the intended error; out is set so that a null output pointer is not what gets
  // the request refused.
  PsamCipherRequest badOp{};
  badOp.mOpType = 5;
  badOp.out = buf;
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> cases = {
      {"PsamReset", [] { return api::PsamReset(nullptr); }},
      {"PsamGetSerial", [&] { return api::PsamGetSerial(samId_, nullptr); }},
      {"PsamReadSerialFile", [&] { return api::PsamReadSerialFile(samId_, nullptr); }},
      {"PsamInternalAuth", [&] { return api::PsamInternalAuth(samId_, 1, nullptr, buf); }},
      {"PsamInternalAuth out", [&] { return api::PsamInternalAuth(samId_, 1, buf, nullptr); }},
      {"PsamExternalAuth len", [&] { return api::PsamExternalAuth(samId_, 1, buf, 8); }},
      {"PsamFileRead content",
       [&] { return api::PsamFileRead(samId_, 0, 5, 0, 8, nullptr, nullptr, &len16); }},
      {"PsamFileRead outLen", [&] { return api::PsamFileRead(samId_, 0, 5, 0, 8, nullptr, buf, nullptr); }},
      {"PsamFileRead mac", [&] { return api::PsamFileRead(samId_, 3, 5, 0, 8, nullptr, buf, &len16); }},
      {"PsamFileWrite mac", [&] { return api::PsamFileWrite(samId_, 1, 5, 0, 8, nullptr, buf); }},
      {"PsamFileWrite data", [&] { return api::PsamFileWrite(samId_, 0, 5, 0, 8, nullptr, nullptr); }},
      {"PsamKeyInstall", [&] { return api::PsamKeyInstall(samId_, 0, nullptr); }},
      {"PsamKeyModify", [&] { return api::PsamKeyModify(samId_, 0, nullptr); }},
      {"PsamCipher", [&] { return api::PsamCipher(samId_, nullptr); }},
      {"PsamCipher op", [&] { return api::PsamCipher(samId_, &badOp); }},
      {"PsamGenerateToken1", [&] { return api::PsamGenerateToken1(samId_, 0x1B, 0x51, nullptr); }},
      {"PsamGenerateSK token2", [&] { return api::PsamGenerateSK(samId_, nullptr, 0x1B, 0x51, &index); }},
      {"PsamGenerateSK index", [&] { return api::PsamGenerateSK(samId_, buf, 0x1B, 0x51, nullptr); }},
      {"PsamGetSKIndex", [&] { return api::PsamGetSKIndex(samId_, 0x1B, 0x51, nullptr); }},
      {"PsamGetRandom 5", [&] { return api::PsamGetRandom(samId_, 5, buf); }},
      {"PsamGetRandom out", [&] { return api::PsamGetRandom(samId_, 8, nullptr); }},
      {"PsamCreateFile", [&] { return api::PsamCreateFile(samId_, 0, 4, nullptr); }},
      {"PsamSerialWritable", [] { return api::PsamSerialWritable(nullptr); }},
      {"PsamEndPerso", [] { return api::PsamEndPerso(nullptr); }},
  };
  // Each entry holds a call that runs only here, under a trace with its name. The calls follow one
  // another on a single connection, so a refusal that left the reader locked could disturb the
  // next entry.
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), kE_Param);
  }
  // Counted once, over the whole table; Connect cleared the journals, so one command from any
  // entry would fail it.
  EXPECT_EQ(Sent(), 0u);
}

// The same status word gives different results depending on the function called: 6300 becomes
// 0xE0330022 for internal and 0xE0330023 for external authentication, and 6985 becomes 0xE0330014,
// 0xE0330091 or 0xE0330092.
TEST_F(PsamTest, StatusWordsMapPerCommand) {
  uint8_t buf[32] = {};
  uint16_t len16 = 0;
  uint32_t index = 0;
  // Only the length matters, since the answer to the command is forced.
  const Bytes token2(32, 0x11);
  struct Case {
    const char* name;
    uint16_t sw;
    int after;  // commands let through first
    uint32_t expected;
    std::function<uint32_t()> call;
  };
  const std::vector<Case> cases = {
      {"serial", 0x6F00, 0, 0xE0330030, [&] { return api::PsamGetSerial(samId_, buf); }},
      {"select", 0x6A82, 0, 0xE0330030,
       [&] { return api::PsamFileRead(samId_, 0, kDataFile, 0, 8, nullptr, buf, &len16); }},
      {"read offset", 0x6B00, 1, 0xE0330032,
       [&] { return api::PsamFileRead(samId_, 0, kDataFile, 0, 8, nullptr, buf, &len16); }},
      {"internal auth", 0x6300, 0, 0xE0330022, [&] { return api::PsamInternalAuth(samId_, 1, buf, buf); }},
      {"external auth", 0x6300, 0, 0xE0330023, [&] { return api::PsamExternalAuth(samId_, 1, buf, 16); }},
      {"token1", 0x6A88, 0, 0xE0330050, [&] { return api::PsamGenerateToken1(samId_, 0x1B, 0x51, buf); }},
      {"generate sk", 0x9403, 0, 0xE0330063,
       [&] { return api::PsamGenerateSK(samId_, token2.data(), 0x1B, 0x51, &index); }},
      {"generate sk token1", 0x6901, 0, 0xE0330062,
       [&] { return api::PsamGenerateSK(samId_, token2.data(), 0x1B, 0x51, &index); }},
      {"sk index", 0x6700, 0, 0xE0330070, [&] { return api::PsamGetSKIndex(samId_, 0x1B, 0x51, &index); }},
      {"random", 0x6985, 0, 0xE0330014, [&] { return api::PsamGetRandom(samId_, 4, buf); }},
      {"create file", 0x6A84, 0, 0xE0330090, [&] { return api::PsamCreateFile(samId_, 0, 4, buf); }},
      {"serial writable", 0x6985, 0, 0xE0330091, [&] { return api::PsamSerialWritable(samId_); }},
      {"end perso", 0x6985, 0, 0xE0330092, [&] { return api::PsamEndPerso(samId_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears first, so that a forced answer an earlier case did not use up cannot hit this one.
    psam_->faults().Clear();
    // Forces one answer after c.after normal ones. With 1, as in the read offset case, the SELECT
    // succeeds and 6B00 meets the read itself.
    psam_->faults().ForceStatusWords(c.sw, 1, c.after);
    EXPECT_EQ(c.call(), c.expected);
  }
  // The check below needs the module's real answer, so forcing has to end here.
  psam_->faults().Clear();
  // No session key held: 0xE0330071, and the index is not written.
  index = 77;
  EXPECT_EQ(api::PsamGetSKIndex(samId_, 0x1B, 0x61, &index), 0xE0330071u);
  EXPECT_EQ(index, 77u);
}

}  // namespace
}  // namespace deka::test
