// Security-module operations against the PSAM engine.
#include <cstring>

#include "fixture.h"

namespace decard::test {
namespace {

using testbed::Concat;

// Connects before each test, which leaves both journals empty, so a test's command list starts
// with its own first call.
class PsamTest : public DriverTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Connect());
    // MacKeys is static and outlives a test, so the key and the recorded commands are set afresh
    // here.
    MacKeys::key = scenario_.psamLineKey;
    MacKeys::seen.clear();
  }
  const uint8_t* id() const { return kId100.data(); }
};

TEST_F(PsamTest, SimpleCommandsSendExactlyTheirBytes) {
  uint8_t serial32[32] = {};
  ASSERT_EQ(driver_.PsamGetSerial(id(), serial32), 0u);
  EXPECT_EQ(Bytes(serial32, serial32 + 32), scenario_.psamSerial);

  uint8_t sam[8] = {};
  ASSERT_EQ(driver_.PsamReadSerialFile(id(), sam), 0u);
  const Bytes samId = testbed::Scenario::DefaultSamId(testbed::kRoleVerification);
  EXPECT_EQ(Bytes(sam, sam + 8), samId);

  uint8_t content[8] = {};
  uint16_t got = 0;
  // Offset 1, length 8 of file 0005 is the SAM id, the very read that PsamReadSerialFile makes:
  // the list below holds the same SELECT and READ pair twice.
  ASSERT_EQ(driver_.PsamFileRead(id(), PELL_MODE_PLAIN, 0x0005, 1, 8, nullptr, content, &got), 0u);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(Bytes(content, content + 8), samId);

  ASSERT_EQ(driver_.PsamSerialWritable(id()), 0u);
  EXPECT_TRUE(psam_.SerialFileWritable());
  const uint8_t fileSpec[4] = {0x00, 0x21, 0x00, 0x10};
  ASSERT_EQ(driver_.PsamCreateFile(id(), 0x00, 4, fileSpec), 0u);
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(driver_.PsamFileWrite(id(), PELL_MODE_PLAIN, 0x0021, 2, 3, nullptr, data), 0u);
  EXPECT_EQ(psam_.File(0x0021), HexBytes("00 00 01 02 03 00 00 00 00 00 00 00 00 00 00 00"));
  // Succeeds without sending anything: the expected list ends with the write before it.
  EXPECT_EQ(driver_.PsamEndPerso(id()), 0u);

  EXPECT_EQ(PsamCommands(), (std::vector<Bytes>{
                                HexBytes("BF C8 01 00 20"),
                                HexBytes("00 A4 02 00 02 00 05"),
                                HexBytes("00 B0 00 01 08"),
                                HexBytes("00 A4 02 00 02 00 05"),
                                HexBytes("00 B0 00 01 08"),
                                HexBytes("80 E5 00 00 00"),
                                HexBytes("80 E0 00 00 04 00 21 00 10"),
                                HexBytes("00 A4 02 00 02 00 21"),
                                HexBytes("00 D6 00 02 03 01 02 03"),
                            }));

  psam_.journal().Clear();
  // PsamFileRead selects the file before it judges the mode, so a bad mode still costs one SELECT.
  // The key operations refuse a bad mode unsent.
  EXPECT_EQ(driver_.PsamFileRead(id(), 5, 0x0005, 1, 8, nullptr, content, &got), PELL_E_BAD_MODE);
  EXPECT_EQ(PsamCommands(), std::vector<Bytes>{HexBytes("00 A4 02 00 02 00 05")});
}

TEST_F(PsamTest, AuthenticationCommands) {
  ASSERT_FALSE(scenario_.psamAuthKeys.empty());
  const auto& [keyIndex, key] = *scenario_.psamAuthKeys.begin();
  const Bytes d16 = HexBytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  uint8_t result[16] = {};
  ASSERT_EQ(driver_.PsamInternalAuth(id(), keyIndex, d16.data(), result), 0u);
  EXPECT_EQ(Bytes(result, result + 16), testbed::sm4::EcbEncrypt(key, d16));
  EXPECT_EQ(PsamCommands().back(), Concat({HexBytes("00 88 00"), Bytes{keyIndex}, HexBytes("10"), d16}));

  // The challenge for EXTERNAL AUTHENTICATE comes from the caller's own GET CHALLENGE.
  uint8_t challenge[16] = {};
  ASSERT_EQ(driver_.PsamGetRandom(id(), 16, challenge), 0u);
  // The card checks the cryptogram against the challenge it just gave, under the key that P2
  // names.
  Bytes crypt = testbed::sm4::EcbEncrypt(key, Bytes(challenge, challenge + 16));
  ASSERT_EQ(driver_.PsamExternalAuth(id(), keyIndex, crypt.data(), 16), 0u);
  EXPECT_TRUE(psam_.ExternallyAuthenticated(keyIndex));
  EXPECT_EQ(PsamCommands().back(), Concat({HexBytes("00 82 00"), Bytes{keyIndex}, HexBytes("10"), crypt}));
}

TEST_F(PsamTest, KeyInstallAndModifyBlocks) {
  PsamKeyInstallRecord ins{};
  ins.keyIndex = 0x05;
  // The type decides how much of the key is sent. For 1F only the first 8 bytes go: type, id, 6
  // attribute bytes and 8 key bytes make Lc 10 hex. For 01 all 16 go, and Lc is 18 hex.
  ins.keyType = 0x1F;
  ins.keyId = 0x42;
  for (int i = 0; i < 6; ++i) ins.attr[i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 16; ++i) ins.key[i] = static_cast<uint8_t>(0x10 + i);
  ASSERT_EQ(driver_.PsamKeyInstall(id(), PELL_MODE_PLAIN, &ins), 0u);
  ins.keyType = 0x01;
  ASSERT_EQ(driver_.PsamKeyInstall(id(), PELL_MODE_PLAIN, &ins), 0u);
  // In this mode the caller's prepared block is the whole body and goes out unchanged. P2 then
  // carries keyIndex (05), where the plain form carries keyId (42).
  const uint8_t prepared[5] = {9, 8, 7, 6, 5};
  ins.prepared = prepared;
  ins.preparedLen = 5;
  ASSERT_EQ(driver_.PsamKeyInstall(id(), PELL_MODE_SECURE_NO_MAC, &ins), 0u);

  // Modify differs from install by P1 01 and a single attribute byte: type, id, attribute and 16
  // key bytes are 19, so Lc is 13 hex.
  PsamKeyModifyRecord mod{};
  mod.keyIndex = 0x06;
  mod.keyType = 0x1B;
  mod.keyId = 0x51;
  mod.attr = 0x33;
  for (int i = 0; i < 16; ++i) mod.key[i] = static_cast<uint8_t>(0x60 + i);
  ASSERT_EQ(driver_.PsamKeyModify(id(), PELL_MODE_PLAIN, &mod), 0u);
  mod.prepared = prepared;
  mod.preparedLen = 5;
  ASSERT_EQ(driver_.PsamKeyModify(id(), PELL_MODE_SECURE_NO_MAC, &mod), 0u);

  const Bytes attr = HexBytes("A0 A1 A2 A3 A4 A5");
  const Bytes key16 = HexBytes("10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");
  EXPECT_EQ(PsamCommands(),
            (std::vector<Bytes>{
                Concat({HexBytes("80 D4 00 42 10 1F 42"), attr, Bytes(key16.begin(), key16.begin() + 8)}),
                Concat({HexBytes("80 D4 00 42 18 01 42"), attr, key16}),
                HexBytes("84 D4 00 05 05 09 08 07 06 05"),
                Concat({HexBytes("80 D4 01 51 13 1B 51 33"),
                        HexBytes("60 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F")}),
                HexBytes("84 D4 01 06 05 09 08 07 06 05"),
            }));
  EXPECT_EQ(psam_.MasterKey(testbed::KeyRef{0x01, 0x42}), key16);

  psam_.journal().Clear();
  EXPECT_EQ(driver_.PsamKeyInstall(id(), 4, &ins), PELL_E_BAD_MODE);
  EXPECT_EQ(driver_.PsamKeyModify(id(), -1, &mod), PELL_E_BAD_MODE);
  EXPECT_TRUE(PsamCommands().empty());
}

// Each MAC-mode operation, with the engine checking the MAC: a wrong
// challenge, command or Lc would fail with 69 88.
TEST_F(PsamTest, MacModesPassTheEnginesCheck) {
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(driver_.PsamSerialWritable(id()), 0u);
  for (int32_t mode : {PELL_MODE_MAC, PELL_MODE_PLAIN_WITH_MAC}) {
    SCOPED_TRACE(mode);
    psam_.journal().Clear();
    MacKeys::seen.clear();
    ASSERT_EQ(driver_.PsamFileWrite(id(), mode, 0x0005, 9, 6, LineMacFn, data), 0u);
    // The MAC function sees the command with its final Lc: 6 data bytes plus the 4 MAC bytes still
    // to come give 0A. An Lc of 06 would yield a MAC the card rejects.
    EXPECT_EQ(MacKeys::seen.at(0), HexBytes("04 D6 00 09 0A 01 02 03 04 05 06"));
    ASSERT_EQ(PsamCommands().size(), 3u);
    EXPECT_EQ(PsamCommands()[1], HexBytes("00 84 00 00 10"));
    EXPECT_EQ(PsamCommands()[2].size(), 15u);

    uint8_t out[6] = {};
    uint16_t got = 0;
    ASSERT_EQ(driver_.PsamFileRead(id(), mode, 0x0005, 9, 6, LineMacFn, out, &got), 0u);
    EXPECT_EQ(got, 6);
    EXPECT_EQ(Bytes(out, out + 6), Bytes(data, data + 6));
    // A read has no data, so its Lc of 04 counts the MAC alone. Le is not part of what is MACed;
    // it follows the MAC as the tenth byte: 5 + 4 + 1.
    EXPECT_EQ(MacKeys::seen.at(1), HexBytes("04 B0 00 09 04"));
    EXPECT_EQ(PsamCommands().back().size(), 10u);
    EXPECT_EQ(PsamCommands().back().back(), 0x06);
  }

  PsamKeyInstallRecord ins{};
  ins.keyType = 0x01;
  ins.keyId = 0x44;
  ins.mMacMethod = LineMacFn;
  const uint8_t prepared[7] = {1, 2, 3, 4, 5, 6, 7};
  ins.prepared = prepared;
  ins.preparedLen = 7;
  ins.keyIndex = 0x02;
  PsamKeyModifyRecord mod{};
  mod.keyType = 0x1B;
  mod.keyId = 0x61;
  mod.mMacMethod = LineMacFn;
  mod.prepared = prepared;
  mod.preparedLen = 7;
  psam_.journal().Clear();
  ASSERT_EQ(driver_.PsamKeyInstall(id(), PELL_MODE_PLAIN_WITH_MAC, &ins), 0u);
  ASSERT_EQ(driver_.PsamKeyInstall(id(), PELL_MODE_MAC, &ins), 0u);
  ASSERT_EQ(driver_.PsamKeyModify(id(), PELL_MODE_PLAIN_WITH_MAC, &mod), 0u);
  ASSERT_EQ(driver_.PsamKeyModify(id(), PELL_MODE_MAC, &mod), 0u);
  auto keys = psam_.KeyCommands();
  ASSERT_EQ(keys.size(), 4u);
  for (const auto& k : keys) EXPECT_TRUE(k.withMac);
  auto cmds = PsamCommands();
  // A fresh challenge precedes each key command, so the four key commands sit at the odd places 1,
  // 3, 5 and 7.
  ASSERT_EQ(cmds.size(), 8u);
  // Lc includes the MAC: 24 + 4 is 1C for the plain install, 19 + 4 is 17 for the plain modify,
  // and 7 + 4 is 0B for the prepared blocks. The plain forms ignore prepared although it is set.
  // P2 again holds keyId for class 80 and keyIndex for 84.
  EXPECT_EQ(Bytes(cmds[1].begin(), cmds[1].begin() + 5), HexBytes("80 D4 00 44 1C"));
  EXPECT_EQ(Bytes(cmds[3].begin(), cmds[3].begin() + 5), HexBytes("84 D4 00 02 0B"));
  EXPECT_EQ(Bytes(cmds[5].begin(), cmds[5].begin() + 5), HexBytes("80 D4 01 61 17"));
  EXPECT_EQ(Bytes(cmds[7].begin(), cmds[7].begin() + 5), HexBytes("84 D4 01 00 0B"));
}

TEST_F(PsamTest, MissingOrFailingMacFunction) {
  uint8_t out[8] = {};
  uint16_t got = 0;
  // The driver reports the missing function only when it needs the MAC, after SELECT and GET
  // CHALLENGE have gone out.
  EXPECT_EQ(driver_.PsamFileRead(id(), PELL_MODE_MAC, 0x0005, 1, 8, nullptr, out, &got), PELL_E_NO_MACFN);
  EXPECT_EQ(PsamCommands(),
            (std::vector<Bytes>{HexBytes("00 A4 02 00 02 00 05"), HexBytes("00 84 00 00 10")}));

  psam_.journal().Clear();
  // The function's own nonzero result, 5, comes back as the driver's status, and the command it
  // was meant to protect is not sent.
  EXPECT_EQ(driver_.PsamFileRead(id(), PELL_MODE_PLAIN_WITH_MAC, 0x0005, 1, 8, FailingMacFn, out, &got), 5u);
  EXPECT_EQ(PsamCommands().size(), 2u) << "nothing after the challenge";

  PsamKeyInstallRecord ins{};
  ins.keyType = 0x01;
  psam_.journal().Clear();
  EXPECT_EQ(driver_.PsamKeyInstall(id(), PELL_MODE_PLAIN_WITH_MAC, &ins), PELL_E_NO_MACFN);
  ins.mMacMethod = FailingMacFn;
  EXPECT_EQ(driver_.PsamKeyInstall(id(), PELL_MODE_PLAIN_WITH_MAC, &ins), 5u);
  EXPECT_EQ(PsamCommands(), (std::vector<Bytes>{HexBytes("00 84 00 00 10"), HexBytes("00 84 00 00 10")}));
}

struct CipherCase {
  const char* name;
  uint8_t op;
  size_t len;
  std::vector<std::string> heads;  // first 5 bytes of each 80 FA command
  size_t advance;                  // of `in`; `out` moves with it except for MACs
};

TEST_F(PsamTest, CipherPiecesAndPointerAdvance) {
  const Bytes div = chip_.Serial();
  // The test derives the key on its own from the scenario's master and the chip serial. The 38 and
  // 41 in the request must name that same master, or the results differ.
  const Bytes key = testbed::sm4::Diversify(scenario_.Master(testbed::kSealDataMaster), div);
  const Bytes iv = HexBytes("0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01 00");
  // A piece holds at most 240 bytes (F0), and the last piece has its own P1. 496 bytes go as 240 +
  // 240 + 16, and the pointer moves by 480 because the last piece does not advance it; 240 bytes
  // are a last piece at once, so advance is 0. For a MAC, 224 bytes and the 16-byte initial value
  // just fill one command. 225 no longer fit, so the value goes alone (10) and the data follow
  // (E1). 500 bytes become the value, 240, 240 and 20 (14).
  const CipherCase cases[] = {
      {"encrypt 496", PELL_PSAM_ENCRYPT, 496, {"80 FA 02 00 F0", "80 FA 02 00 F0", "80 FA 00 00 10"}, 480},
      {"decrypt 496", PELL_PSAM_DECRYPT, 496, {"80 FA 82 00 F0", "80 FA 82 00 F0", "80 FA 80 00 10"}, 480},
      {"encrypt 240", PELL_PSAM_ENCRYPT, 240, {"80 FA 00 00 F0"}, 0},
      {"MAC 224", PELL_PSAM_MAC, 224, {"80 FA 05 00 F0"}, 0},
      {"MAC 225", PELL_PSAM_MAC, 225, {"80 FA 07 00 10", "80 FA 01 00 E1"}, 0},
      {"MAC 500",
       PELL_PSAM_MAC,
       500,
       {"80 FA 07 00 10", "80 FA 03 00 F0", "80 FA 03 00 F0", "80 FA 01 00 14"},
       480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input(c.len);
    for (size_t i = 0; i < c.len; ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
    Bytes out(c.len + 16, 0xEE);
    PsamCipherRequest req{};
    // With initDone at 0 the driver first sends the key init, 80 1A with p1, p2 and the
    // diversifier, hence one command more than heads.
    req.initDone = 0;
    req.p1 = 0x38;
    req.p2 = 0x41;
    req.divLen = static_cast<uint16_t>(div.size());
    req.div = div.data();
    req.mOpType = c.op;
    req.iv16 = iv.data();
    req.len = static_cast<uint16_t>(c.len);
    req.in = input.data();
    req.out = out.data();
    psam_.journal().Clear();
    ASSERT_EQ(driver_.PsamCipher(id(), &req), 0u);
    auto cmds = PsamCommands();
    ASSERT_EQ(cmds.size(), c.heads.size() + 1);
    EXPECT_EQ(cmds[0], Concat({HexBytes("80 1A 38 41 08"), div}));
    for (size_t i = 0; i < c.heads.size(); ++i)
      EXPECT_EQ(Bytes(cmds[i + 1].begin(), cmds[i + 1].begin() + 5), HexBytes(c.heads[i]));
    // The call changes the request: in ends at the start of the last piece, so a caller who reuses
    // req has to set it again.
    EXPECT_EQ(req.in, input.data() + c.advance);
    if (c.op == PELL_PSAM_MAC) {
      EXPECT_EQ(req.out, out.data());
      Bytes mac = testbed::sm4::CbcMac(key, iv, input);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(mac.begin(), mac.begin() + 4));
    } else {
      EXPECT_EQ(req.out, out.data() + c.advance);
      Bytes expected = c.op == PELL_PSAM_ENCRYPT ? testbed::sm4::EcbEncrypt(key, input)
                                                 : testbed::sm4::EcbDecrypt(key, input);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + c.len), expected);
    }
  }
}

// Each step on req mends the fault of the step before and brings in one new one, so a refusal has
// a single cause.
TEST_F(PsamTest, CipherRefusalsAndUnsupportedType) {
  uint8_t in[16] = {}, out[16] = {};
  PsamCipherRequest req{};
  req.initDone = 1;
  req.mOpType = PELL_PSAM_ENCRYPT;
  req.len = 0;
  req.in = in;
  req.out = out;
  EXPECT_EQ(driver_.PsamCipher(id(), &req), PELL_E_BAD_MODE);
  req.len = 16;
  req.out = nullptr;
  EXPECT_EQ(driver_.PsamCipher(id(), &req), PELL_E_BAD_MODE);
  req.out = out;
  req.initDone = 0;
  Bytes longDiv(252, 0x11);
  req.div = longDiv.data();
  req.divLen = 252;
  EXPECT_EQ(driver_.PsamCipher(id(), &req), PELL_E_BAD_MODE);
  req.mOpType = PELL_PSAM_MAC;
  req.divLen = 0;
  EXPECT_EQ(driver_.PsamCipher(id(), &req), PELL_E_BAD_MODE) << "MAC without an initial value";
  EXPECT_EQ(driver_.PsamCipher(id(), nullptr), PELL_E_BAD_MODE);
  EXPECT_TRUE(PsamCommands().empty());

  // The operation type is judged only after the key init has gone out. div still points to
  // longDiv, but divLen 0 makes the init's Lc 00.
  req.mOpType = 3;
  req.p1 = 0x1B;
  req.p2 = 0x51;
  EXPECT_EQ(driver_.PsamCipher(id(), &req), PELL_E_BAD_MODE);
  EXPECT_EQ(PsamCommands(), std::vector<Bytes>{HexBytes("80 1A 1B 51 00")}) << "the init goes first";
}

// 500 bytes are no whole number of SM4 blocks: the pieces go out as always
// and the PSAM refuses the last one.
TEST_F(PsamTest, CipherOfAPartialBlockFailsOnTheLastPiece) {
  Bytes input(500, 0x42), out(500);
  PsamCipherRequest req{};
  req.initDone = 0;
  req.p1 = 0x38;
  req.p2 = 0x41;
  req.mOpType = PELL_PSAM_ENCRYPT;
  req.len = 500;
  req.in = input.data();
  req.out = out.data();
  EXPECT_EQ(driver_.PsamCipher(id(), &req), 0xE0330011u);
  auto cmds = PsamCommands();
  // The init and two full pieces pass; the fourth command is the last piece, 500 - 480 = 20 bytes
  // (14 hex), which is not a multiple of 16.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(Bytes(cmds[3].begin(), cmds[3].begin() + 5), HexBytes("80 FA 00 00 14"));
  EXPECT_EQ(req.in, input.data() + 480);
}

TEST_F(PsamTest, SessionKeyEndToEnd) {
  const testbed::KeyRef ref = testbed::kVerifySessionMaster;
  uint8_t token1[16] = {};
  ASSERT_EQ(driver_.PsamGenerateToken1(id(), ref.usage, ref.id, token1), 0u);
  // Here the test plays the server: from token1 and the shared master it makes token2 and the
  // session key, which the PSAM must reach by itself from token2.
  auto server = testbed::sessionkey::AnswerToken1(scenario_.Master(ref), Bytes(token1, token1 + 16));
  uint32_t index = 0;
  ASSERT_EQ(driver_.PsamGenerateSK(id(), server.token2.data(), ref.usage, ref.id, &index), 0u);
  EXPECT_NE(index, 0u);
  uint32_t again = 0;
  ASSERT_EQ(driver_.PsamGetSKIndex(id(), ref.usage, ref.id, &again), 0u);
  EXPECT_EQ(again, index);

  Bytes plain(32);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0x30 + i);
  Bytes out(32);
  PsamCipherRequest req{};
  // With initDone at 1 no key init is sent, so the cipher runs under the session key just made.
  req.initDone = 1;
  req.mOpType = PELL_PSAM_ENCRYPT;
  req.len = 32;
  req.in = plain.data();
  req.out = out.data();
  ASSERT_EQ(driver_.PsamCipher(id(), &req), 0u);
  EXPECT_EQ(out, testbed::sm4::EcbEncrypt(server.sessionKey, plain));
  EXPECT_EQ(testbed::sm4::EcbDecrypt(server.sessionKey, out), plain);

  ASSERT_EQ(driver_.PsamReset(id()), 0u);
  // The reset has dropped the session key. Starting from 99 proves that the call itself writes the
  // 0 checked below.
  again = 99;
  EXPECT_EQ(driver_.PsamGetSKIndex(id(), ref.usage, ref.id, &again), PELL_E_NO_SESSION_KEY);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(PsamCommands().back(), HexBytes("80 3A 1B 51 01"));
}

TEST_F(PsamTest, SessionKeyIndexZeroIsNoKey) {
  uint8_t token2[32] = {};
  uint32_t index = 77;
  // One data byte, 00, with the success status 90 00: the driver itself must take index 0 as no
  // key.
  psam_.faults().ForceAnswers(HexBytes("00 90 00"));
  EXPECT_EQ(driver_.PsamGenerateSK(id(), token2, 0x1B, 0x51, &index), PELL_E_NO_SESSION_KEY);
  // PsamGenerateSK leaves the caller's index alone on this failure, unlike PsamGetSKIndex, which
  // sets it to 0.
  EXPECT_EQ(index, 77u);
}

TEST_F(PsamTest, CallerLengthsBeyondOneCommandAreRefusedUnsent) {
  Bytes big(260, 0x5A);
  // 252 data bytes and the 5-byte header would make 257. The check comes even before the file's
  // SELECT, as the empty journal shows.
  EXPECT_EQ(driver_.PsamFileWrite(id(), PELL_MODE_PLAIN, 0x0005, 0, 252, nullptr, big.data()),
            PELL_E_BAD_MODE);
  // The MAC takes 4 bytes of the room, so 248 is already too long: 5 + 248 + 4 is 257 again.
  EXPECT_EQ(driver_.PsamFileWrite(id(), PELL_MODE_MAC, 0x0005, 0, 248, LineMacFn, big.data()),
            PELL_E_BAD_MODE);
  EXPECT_EQ(driver_.PsamExternalAuth(id(), 1, big.data(), 252), PELL_E_BAD_MODE);
  EXPECT_EQ(driver_.PsamCreateFile(id(), 0, 252, big.data()), PELL_E_BAD_MODE);
  PsamKeyInstallRecord ins{};
  ins.prepared = big.data();
  ins.preparedLen = 252;
  EXPECT_EQ(driver_.PsamKeyInstall(id(), PELL_MODE_SECURE_NO_MAC, &ins), PELL_E_BAD_MODE);
  ins.preparedLen = 248;
  ins.mMacMethod = LineMacFn;
  EXPECT_EQ(driver_.PsamKeyInstall(id(), PELL_MODE_MAC, &ins), PELL_E_BAD_MODE);
  EXPECT_TRUE(PsamCommands().empty());
  // The largest that fit go out.
  ASSERT_EQ(driver_.PsamSerialWritable(id()), 0u);
  // Only the driver's own refusal is ruled out, since the card may still reject the write. 5 + 251
  // gives the 256 bytes seen below.
  EXPECT_NE(driver_.PsamFileWrite(id(), PELL_MODE_PLAIN, 0x0005, 0, 251, nullptr, big.data()),
            PELL_E_BAD_MODE);
  EXPECT_EQ(PsamCommands().back().size(), 256u);
}

TEST_F(PsamTest, AnswersLongerThanAskedAreRefused) {
  uint8_t out[16];
  // The buffer is longer than the 8 bytes asked for, so a ninth byte copied by mistake would land
  // in out[8] and replace the CC.
  std::memset(out, 0xCC, sizeof out);
  uint16_t got = 3;
  psam_.faults().ForceAnswers(HexBytes("01 02 03 04 05 06 07 08 09 90 00"), 1, 1);
  EXPECT_EQ(driver_.PsamFileRead(id(), PELL_MODE_PLAIN, 0x0005, 1, 8, nullptr, out, &got), PELL_E_BAD_ANSWER);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(out[8], 0xCC);
  psam_.faults().ForceAnswers(HexBytes("01 02 03 04 05 90 00"));
  // A challenge must have exactly the length asked for: 5 bytes and 3 bytes are both refused for a
  // request of 4, and nothing is copied.
  EXPECT_EQ(driver_.PsamGetRandom(id(), 4, out), PELL_E_BAD_ANSWER);
  psam_.faults().ForceAnswers(HexBytes("01 02 03 90 00"));
  EXPECT_EQ(driver_.PsamGetRandom(id(), 4, out), PELL_E_BAD_ANSWER);
  EXPECT_EQ(out[0], 0xCC);

  // A MAC is 4 bytes: a longer answer does not run past a 4-byte output.
  const Bytes iv(16, 0x01), input(16, 0x02);
  Bytes mac(4, 0xCC);
  PsamCipherRequest req{};
  req.initDone = 1;
  req.mOpType = PELL_PSAM_MAC;
  req.iv16 = iv.data();
  req.len = static_cast<uint16_t>(input.size());
  req.in = input.data();
  req.out = mac.data();
  psam_.faults().ForceAnswers(HexBytes("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 90 00"));
  EXPECT_EQ(driver_.PsamCipher(id(), &req), PELL_E_BAD_ANSWER);
  EXPECT_EQ(mac, Bytes(4, 0xCC));
}

// A cipher answer shorter than its piece would leave part of the output as
// it was and still report success.
TEST_F(PsamTest, CipherAnswersShorterThanThePieceAreRefused) {
  const Bytes input(32, 0x02);
  // Both answers end in 90 00, with 0 and 16 data bytes for a piece of 32, so the length is the
  // only thing wrong with them.
  for (const char* answer : {"90 00", "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 90 00"}) {
    SCOPED_TRACE(answer);
    Bytes out(32, 0xCC);
    PsamCipherRequest req{};
    req.initDone = 1;
    req.mOpType = PELL_PSAM_DECRYPT;
    req.len = static_cast<uint16_t>(input.size());
    req.in = input.data();
    req.out = out.data();
    psam_.faults().ForceAnswers(HexBytes(answer));
    EXPECT_EQ(driver_.PsamCipher(id(), &req), PELL_E_BAD_ANSWER);
  }
}

TEST_F(PsamTest, AnUnknownIdFailsAtTheFirstExchange) {
  uint8_t out[8];
  // Only the reader on port 100 is present on the bench, so no reader has this id, and the call
  // must not fall back to the PSAM that is there.
  EXPECT_EQ(driver_.PsamReadSerialFile(kId101.data(), out), PELL_E_NO_READER);
  EXPECT_TRUE(PsamCommands().empty());
}

}  // namespace
}  // namespace decard::test
