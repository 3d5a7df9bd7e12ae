/*
 * Checks the SM4 helpers, the token exchange and the hex helpers, mostly against values the oracle
 * builds from single ECB blocks. In the exchange, MakeToken1 picks rc and encrypts it,
 * AnswerToken1 recovers rc and returns token2 with a session key, and AcceptToken2 must reach the
 * same key from rc and token2.
 */
#include "testbed/session_key.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "oracle.h"
#include "testbed/sm4.h"

namespace {

using testbed::Bytes;
using testbed::HexBytes;

const Bytes kMaster = HexBytes("0123456789ABCDEFFEDCBA9876543210");

TEST(Sm4, PublishedVectorAndModes) {
  // The standard's own example: key = plaintext = 0123...3210.
  EXPECT_EQ(testbed::sm4::EcbEncrypt(kMaster, kMaster), HexBytes("681EDF34D206965E86B3E94F536E4246"));
  Bytes data = HexBytes("00112233445566778899AABBCCDDEEFF 0102030405060708090A0B0C0D0E0F10");
  Bytes iv(16, 0x5A);
  EXPECT_EQ(testbed::sm4::EcbDecrypt(kMaster, testbed::sm4::EcbEncrypt(kMaster, data)), data);
  EXPECT_EQ(testbed::sm4::CbcDecrypt(kMaster, iv, testbed::sm4::CbcEncrypt(kMaster, iv, data)), data);
  // ECB adds no padding, so 15 bytes of data are refused, as is a key that is not 16 bytes.
  EXPECT_THROW(testbed::sm4::EcbEncrypt(kMaster, Bytes(15)), std::invalid_argument);
  EXPECT_THROW(testbed::sm4::EcbEncrypt(Bytes(8), data), std::invalid_argument);
}

TEST(Sm4, MacPaddingAlwaysAddsAByte) {
  Bytes iv(16, 0x11);
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 240u}) {
    Bytes data(n, 0xA5);
    // The 0x80 byte goes in even when the data already fills its blocks: 15 bytes pad to 16, but
    // 16 bytes pad to 32.
    EXPECT_EQ(testbed::sm4::Pad80(data).size(), (n / 16 + 1) * 16) << n;
    EXPECT_EQ(testbed::sm4::CbcMac(kMaster, iv, data), oracle::Mac(kMaster, iv, data)) << n;
    // LineMac is the same chain cut to its first 4 bytes.
    EXPECT_EQ(testbed::sm4::LineMac(kMaster, iv, data), oracle::Mac(kMaster, iv, data, 4)) << n;
  }
}

TEST(Sm4, DiversifyChainsEightByteChunks) {
  Bytes serial = HexBytes("1122334455667788");
  Bytes two = HexBytes("1122334455667788 0102030405060708");
  // No chunks means no encryption round, so the key comes back unchanged.
  EXPECT_EQ(testbed::sm4::Diversify(kMaster, {}), kMaster);
  EXPECT_EQ(testbed::sm4::Diversify(kMaster, serial), oracle::Div(kMaster, serial));
  // The second chunk is encrypted under the key the first one produced, so the order of chunks
  // matters.
  EXPECT_EQ(testbed::sm4::Diversify(kMaster, two), oracle::Div(kMaster, two));
  EXPECT_THROW(testbed::sm4::Diversify(kMaster, Bytes(7)), std::invalid_argument);
}

TEST(SessionKey, Token1DecryptsToItsRc) {
  auto t = testbed::sessionkey::MakeToken1(kMaster);
  ASSERT_EQ(t.rc.size(), 16u);
  EXPECT_EQ(oracle::EcbInv(kMaster, t.token1), t.rc);
  // Each call must draw a fresh rc; a constant one would still pass the check above.
  EXPECT_NE(testbed::sessionkey::MakeToken1(kMaster).rc, t.rc);
}

TEST(SessionKey, ServerAnswerFollowsTheFormulas) {
  auto t = testbed::sessionkey::MakeToken1(kMaster);
  Bytes rs = HexBytes("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  auto a = testbed::sessionkey::AnswerToken1(kMaster, t.token1, rs);
  EXPECT_EQ(a.rc, t.rc);
  EXPECT_EQ(a.rs, rs);
  EXPECT_EQ(a.token2, oracle::Ecb(kMaster, oracle::Cat(t.rc, rs)));
  // The inner encryption turns NOT rc into an intermediate key, which then encrypts rs.
  Bytes expectedSk = oracle::Ecb(oracle::Ecb(kMaster, oracle::Not(t.rc)), rs);
  EXPECT_EQ(a.sessionKey, expectedSk);
  auto accepted = testbed::sessionkey::AcceptToken2(kMaster, t.rc, a.token2);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, expectedSk);
}

TEST(SessionKey, ZeroToken2GivesTheComplementKeyOfZeros) {
  // token2 = ECB_K(0^32): SK = ECB_K'(0^16) with K' = ECB_K(FF^16).
  Bytes token2 = oracle::Ecb(kMaster, Bytes(32, 0));
  Bytes expected = oracle::Ecb(oracle::Ecb(kMaster, Bytes(16, 0xFF)), Bytes(16, 0));
  // This call gets no rc to compare, so the key must follow from token2 alone.
  EXPECT_EQ(testbed::sessionkey::SessionKeyFromToken2(kMaster, token2), expected);
}

TEST(SessionKey, Token2ForAnotherRcIsRefused) {
  auto t = testbed::sessionkey::MakeToken1(kMaster);
  auto other = testbed::sessionkey::MakeToken1(kMaster);
  auto a = testbed::sessionkey::AnswerToken1(kMaster, other.token1);
  EXPECT_FALSE(testbed::sessionkey::AcceptToken2(kMaster, t.rc, a.token2).has_value());
  Bytes flipped = testbed::sessionkey::AnswerToken1(kMaster, t.token1).token2;
  // The first 16 bytes of token2 carry rc, so one changed bit there decrypts to a different rc.
  flipped[3] ^= 0x01;  // first half
  EXPECT_FALSE(testbed::sessionkey::AcceptToken2(kMaster, t.rc, flipped).has_value());
  // A wrong length throws, while a wrong rc gives an empty result.
  EXPECT_THROW(testbed::sessionkey::AcceptToken2(kMaster, t.rc, Bytes(31)), std::invalid_argument);
}

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(HexBytes("00 a4 02 00"), (Bytes{0x00, 0xA4, 0x02, 0x00}));
  EXPECT_EQ(testbed::HexText({0x0A, 0xFF}), "0AFF");
  EXPECT_TRUE(HexBytes("").empty());
  EXPECT_THROW(HexBytes("0G"), std::invalid_argument);
  // Three digits leave half a byte over.
  EXPECT_THROW(HexBytes("123"), std::invalid_argument);
}

}  // namespace
