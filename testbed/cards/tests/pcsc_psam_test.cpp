// The security module's PC/SC command set, and its keys agreeing with the
// seal carrier's.
#include <gtest/gtest.h>

#include "test_util.h"
#include "testbed/psam_engine.h"
#include "testbed/seal_card_engine.h"
#include "testbed/session_key.h"

namespace {

using namespace cardtest;
using testbed::Concat;
using testbed::PsamEngine;
using testbed::Scenario;

// Lc is written even for empty data, so a command without data needs its bytes spelled out in hex.
// Lc is one byte, which limits data to 255 bytes.
Bytes Cmd(const char* header, const Bytes& data, int le = -1) {
  Bytes cmd = Concat({HexBytes(header), Bytes{static_cast<uint8_t>(data.size())}, data});
  if (le >= 0) cmd.push_back(static_cast<uint8_t>(le));
  return cmd;
}

class PcscPsam : public ::testing::Test {
 protected:
  Bytes Ok(const Bytes& cmd) {
    Bytes a = Send(psam, cmd);
    EXPECT_EQ(testbed::SwOf(a), 0x9000) << HexText(cmd) << " gave " << SwText(a);
    return testbed::DataOf(a);
  }
  Bytes Ok(std::string_view hex) { return Ok(HexBytes(hex)); }
  // DELIVERY KEY with the carrier serial, then CIPHER DATA encrypt of one block.
  Bytes CarrierCryptogram(const char* deliveryHeader, const Bytes& block) {
    // Delivery must come first: it leaves the diversified key as the module's current key, and the
    // cipher command uses whatever key is current. Without one it answers 6985.
    Ok(Cmd(deliveryHeader, serial));
    return Ok(Cmd("80 FA 00 00", block));
  }

  Scenario s;
  Bytes serial = Scenario::DefaultCarrierSerial();
  // Built from s, so it must stay declared after it.
  PsamEngine psam{s.MakePcscPsam()};
};

TEST_F(PcscPsam, CommandTable) {
  const Row rows[] = {
      {"select application", {}, "00 A4 04 00 08 A0 00 00 04 4B 57 4D 50", 0x9000, 0},
      {"select other application", {}, "00 A4 04 00 08 A0 00 00 03 33 01 01 01", 0x6A82},
      {"select 4000", {}, "00 A4 00 00 02 40 00", 0x9000},
      {"read SAM id", {"00 A4 00 00 02 00 05"}, "00 B0 00 00 09", 0x9000, 9},
      {"reset", {}, "00 4A 00 00 00", 0x9000, 0},
      {"application key", {}, "80 D8 00 01 10", 0x9000, 16},
      {"application key missing", {}, "80 D8 00 09 10", 0x6A88},
      {"cipher without a key", {}, "80 FA 00 00 10 00000000000000000000000000000000", 0x6985},
      {"cipher bad P2", {"80 1A 1B 71 00"}, "80 FA 00 02 10 00000000000000000000000000000000", 0x6A86},
      {"MAC without IV", {"80 1A 1B 71 00"}, "80 FA 00 C0 10 00000000000000000000000000000000", 0x6A86},
      {"cipher last without first",
       {"80 1A 1B 71 00"},
       "80 FA 03 00 10 00000000000000000000000000000000",
       0x6985},
      {"cipher partial block", {"80 1A 1B 71 00"}, "80 FA 00 00 08 0000000000000000", 0x6700},
      {"delivery key unknown", {}, "80 1A 1B 72 08 0102030405060708", 0x6A88},
  };
  for (const Row& row : rows) {
    PsamEngine fresh(s.MakePcscPsam());
    RunRow(fresh, row);
  }
  Ok("00 A4 00 00 02 00 05");
  // The nine bytes are a leading 08 and the eight-byte SAM id.
  EXPECT_EQ(Ok("00 B0 00 00 09"),
            Concat({Bytes{0x08}, Scenario::DefaultSamId(testbed::kRolePersonalisation)}));
}

TEST_F(PcscPsam, CipherModesUnderTheDeliveredKey) {
  // The expected key is derived outside the module, from the master key and the serial, so
  // delivery is checked along with the cipher modes.
  Bytes key = oracle::Div(s.Master(testbed::kCarrierReloadMaster), serial);
  Bytes data = HexBytes("00112233445566778899AABBCCDDEEFF 102132435465768798A9BACBDCEDFE0F");
  Bytes iv = HexBytes("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  Ok(Cmd("80 1A 1B 71", serial));
  EXPECT_EQ(Ok(Cmd("80 FA 00 00", data)), oracle::Ecb(key, data));
  // CBC in two chunks; the chaining carries over.
  Bytes c1 = Ok(Cmd("80 FA 01 01", Concat({iv, oracle::Slice(data, 0, 16)})));
  Bytes c2 = Ok(Cmd("80 FA 03 00", oracle::Slice(data, 16, 16)));
  Bytes expected1(16), expected2(16);
  for (size_t i = 0; i < 16; ++i) expected1[i] = data[i] ^ iv[i];
  expected1 = oracle::Ecb(key, expected1);
  // The second block is chained to the first ciphertext, not to the IV; a module that restarted
  // the chain at the second chunk would fail here.
  for (size_t i = 0; i < 16; ++i) expected2[i] = data[16 + i] ^ expected1[i];
  expected2 = oracle::Ecb(key, expected2);
  EXPECT_EQ(Concat({c1, c2}), Concat({expected1, expected2}));
  // P2 41 is the CBC mode 01 with the 40 bit added for decryption.
  EXPECT_EQ(Ok(Cmd("80 FA 00 41", Concat({iv, c1, c2}))), data);
  // MAC in two chunks.
  EXPECT_TRUE(Ok(Cmd("80 FA 01 C1", Concat({iv, oracle::Slice(data, 0, 16)}))).empty());
  // The first MAC chunk returned no data; the last returns the MAC over both blocks.
  EXPECT_EQ(Ok(Cmd("80 FA 03 00", oracle::Slice(data, 16, 16))), FoldedMac(key, iv, data));
  // A diversifier takes the key one level further.
  Bytes div = HexBytes("1122334455667788");
  // With P2 20 the first eight bytes are the diversifier and the block follows. The key used is
  // the delivered key diversified once more, not the master.
  EXPECT_EQ(Ok(Cmd("80 FA 00 20", Concat({div, oracle::Slice(data, 0, 16)}))),
            oracle::Ecb(oracle::Div(key, div), oracle::Slice(data, 0, 16)));
}

TEST_F(PcscPsam, SessionKeyBecomesTheCurrentKeyUntilReset) {
  Bytes token1 = Ok("80 2A 1B 61 10");
  // The test plays the other side of the exchange: from the module's first token it computes the
  // second token and the session key both sides should hold.
  auto answer = testbed::sessionkey::AnswerToken1(s.Master(testbed::kPersoSessionMaster), token1);
  Bytes index = Ok(Cmd("80 3A 1B 61", answer.token2));
  ASSERT_EQ(index.size(), 1u);
  EXPECT_NE(index[0], 0);
  Bytes block = HexBytes("000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(Ok(Cmd("80 FA 00 00", block)), oracle::Ecb(answer.sessionKey, block));
  // This form asks for the index of the current session key; after the reset below it answers 00,
  // which is why a live index must not be zero.
  EXPECT_EQ(Ok("80 3A 1B 61 01"), index);
  Ok("00 4A 00 00 00");
  EXPECT_EQ(Ok("80 3A 1B 61 01"), Bytes{0x00});
}

// What the electronic-seal library's callbacks do: the module computes the
// carrier's cryptograms and the reload key from the carrier's challenges.
TEST_F(PcscPsam, ModuleKeysOpenTheCarrier) {
  testbed::SealCardEngine carrier(s.MakeSealCard());
  Bytes challenge = Challenge(carrier);
  Bytes crypt = CarrierCryptogram("80 1A 1B 31", challenge);
  EXPECT_EQ(testbed::SwOf(Send(carrier, Concat({HexBytes("00 82 00 04 10"), crypt}))), 0x9000);

  // The reload needs a challenge of its own: it gives K when encrypted by the module, and it is
  // also the IV of the MAC.
  challenge = Challenge(carrier);
  Bytes k = CarrierCryptogram("80 1A 1B 71", challenge);
  Bytes plain = HexBytes("03 12 34 5F 80 00 00 00 00 00 00 00 00 00 00 00");  // [n][BCD] padded
  Bytes body = oracle::Ecb(k, plain);  // the host encrypts and MACs with K
  // Lc counts the four MAC bytes, 16 + 4 = 20, and is set before the MAC is computed because
  // header, Lc and body are all covered by it.
  Bytes cmd = Concat({HexBytes("84 5E 00 02"), Bytes{static_cast<uint8_t>(body.size() + 4)}, body});
  cmd = Concat({cmd, FoldedMac(k, challenge, cmd)});
  EXPECT_EQ(testbed::SwOf(Send(carrier, cmd)), 0x9000);
  // The block says three BCD bytes, 12 34 5F; the F is filler, which leaves five digits.
  EXPECT_EQ(carrier.Pin(), "12345");
}

}  // namespace
