// token1 -> server -> token2 -> session key, between the PSAM engine and the
// server-side helper, checked against the formulas computed here.
#include <gtest/gtest.h>

#include "test_util.h"
#include "testbed/psam_engine.h"
#include "testbed/session_key.h"

namespace {

using namespace cardtest;
using testbed::Concat;
using testbed::KeyRef;
using testbed::Scenario;

// Wraps the PSAM's side of the exchange: Token1 makes the PSAM choose an RC and keep it for that
// key, and GenerateSk hands in token2, which has to contain that RC. A test calls them in this
// order with the same key.
class HandshakeTest : public ::testing::Test {
 protected:
  Bytes Token1(KeyRef ref) {
    Bytes a = Send(psam_, Bytes{0x80, 0x2A, ref.usage, ref.id, 0x10});
    EXPECT_EQ(testbed::SwOf(a), 0x9000);
    return testbed::DataOf(a);
  }
  // Token2 is 32 bytes, RC and RS encrypted together, hence Lc 20. On success the answer is one
  // byte, the index of the session key, before 9000; dekaLe adds the explicit Le for that byte.
  Bytes GenerateSk(KeyRef ref, const Bytes& token2, bool dekaLe = false) {
    Bytes cmd = Concat({Bytes{0x80, 0x3A, ref.usage, ref.id, 0x20}, token2});
    if (dekaLe) cmd.push_back(0x01);
    return Send(psam_, cmd);
  }
  // Without a token2 the same instruction is a lookup: it answers the key's index, or 00 with 9000
  // if there is none, and a hit makes that session key current.
  Bytes Probe(KeyRef ref) { return Send(psam_, Bytes{0x80, 0x3A, ref.usage, ref.id, 0x01}); }
  Bytes Encrypt(const Bytes& data) {
    return testbed::DataOf(Send(psam_, Concat({HexBytes("80 FA 00 00 10"), data})));
  }

  Scenario s_;
  testbed::PsamEngine psam_{s_.MakePsam()};
  Bytes block_ = HexBytes("00112233445566778899AABBCCDDEEFF");
};

TEST_F(HandshakeTest, EndToEndWithTheServerHelper) {
  Bytes k = s_.Master(testbed::kVerifySessionMaster);
  Bytes token1 = Token1(testbed::kVerifySessionMaster);
  Bytes rs = HexBytes("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
  auto server = testbed::sessionkey::AnswerToken1(k, token1, rs);
  // Decrypting token1 yields RC. Token2 then carries RC followed by RS, and the session key takes
  // two steps: the inverted RC is encrypted under the master, and the result is the key that
  // encrypts RS.
  Bytes rc = oracle::EcbInv(k, token1);
  EXPECT_EQ(server.token2, oracle::Ecb(k, oracle::Cat(rc, rs)));
  Bytes sk = oracle::Ecb(oracle::Ecb(k, oracle::Not(rc)), rs);
  EXPECT_EQ(server.sessionKey, sk);

  EXPECT_EQ(GenerateSk(testbed::kVerifySessionMaster, server.token2), HexBytes("01 90 00"));
  EXPECT_EQ(psam_.SessionKey(testbed::kVerifySessionMaster), sk);
  // The session key is now the cipher key: no cipher init is needed.
  EXPECT_EQ(Encrypt(block_), oracle::Ecb(sk, block_));
  EXPECT_EQ(testbed::DataOf(Send(psam_, Concat({HexBytes("80 FA 80 00 10"), oracle::Ecb(sk, block_)}))),
            block_);
  EXPECT_EQ(Probe(testbed::kVerifySessionMaster), HexBytes("01 90 00"));
}

TEST_F(HandshakeTest, SessionKeysAreKeptPerKeyAndDroppedByReset) {
  // Indexes follow the order of negotiation, 01 and then 02.
  for (KeyRef ref : {testbed::kVerifySessionMaster, testbed::kPersoSessionMaster}) {
    Bytes token2 = testbed::sessionkey::AnswerToken1(s_.Master(ref), Token1(ref)).token2;
    ASSERT_EQ(testbed::SwOf(GenerateSk(ref, token2, ref == testbed::kPersoSessionMaster)), 0x9000);
  }
  EXPECT_EQ(Probe(testbed::kVerifySessionMaster), HexBytes("01 90 00"));
  EXPECT_EQ(Probe(testbed::kPersoSessionMaster), HexBytes("02 90 00"));
  EXPECT_EQ(Probe(KeyRef{0x3B, 0x21}), HexBytes("00 90 00"));

  // The probe makes its key current again after another cipher init.
  Send(psam_, "80 1A 38 41");
  Send(psam_, "80 3A 1B 51 01");
  EXPECT_EQ(Encrypt(block_), oracle::Ecb(*psam_.SessionKey(testbed::kVerifySessionMaster), block_));

  psam_.Reset();
  EXPECT_EQ(Probe(testbed::kVerifySessionMaster), HexBytes("00 90 00"));
  EXPECT_EQ(Probe(testbed::kPersoSessionMaster), HexBytes("00 90 00"));
  EXPECT_EQ(Send(psam_, Concat({HexBytes("80 FA 00 00 10"), block_})), HexBytes("6985")) << "no current key";
}

TEST_F(HandshakeTest, RenegotiationReplacesTheKeyUnderItsIndex) {
  KeyRef ref = testbed::kPersoSessionMaster;
  Bytes k = s_.Master(ref);
  ASSERT_EQ(GenerateSk(ref, testbed::sessionkey::AnswerToken1(k, Token1(ref)).token2), HexBytes("01 90 00"));
  auto second = testbed::sessionkey::AnswerToken1(k, Token1(ref));
  ASSERT_EQ(GenerateSk(ref, second.token2), HexBytes("01 90 00"));
  // Both rounds answer index 01, so the index cannot tell whether the key changed; comparing with
  // the second round's key can.
  EXPECT_EQ(psam_.SessionKey(ref), second.sessionKey);
}

TEST_F(HandshakeTest, Token2MustAnswerTheLastToken1OfThatKey) {
  KeyRef ref = testbed::kVerifySessionMaster;
  Bytes k = s_.Master(ref);
  Bytes oldToken1 = Token1(ref);
  Bytes newToken1 = Token1(ref);  // replaces the RC
  auto stale = testbed::sessionkey::AnswerToken1(k, oldToken1);
  // The RC inside this token2 differs from the one now kept, hence 6A81. The attempt also clears
  // the kept RC, so the matching token2 that follows finds none and gets 6985.
  EXPECT_EQ(GenerateSk(ref, stale.token2), HexBytes("6A81"));
  auto fresh = testbed::sessionkey::AnswerToken1(k, newToken1);
  EXPECT_EQ(GenerateSk(ref, fresh.token2), HexBytes("6985")) << "the RC is spent by a failed attempt";

  // A token1 of one key does not serve another.
  Token1(ref);
  // 6985 rather than 6A81 shows that the RC is looked up per key: ref has one waiting, the other
  // key has none.
  EXPECT_EQ(GenerateSk(
                testbed::kPersoSessionMaster,
                testbed::sessionkey::AnswerToken1(s_.Master(testbed::kPersoSessionMaster), newToken1).token2),
            HexBytes("6985"));
  // Nor does a reset keep it.
  Bytes t1 = Token1(ref);
  psam_.Reset();
  EXPECT_EQ(GenerateSk(ref, testbed::sessionkey::AnswerToken1(k, t1).token2), HexBytes("6985"));
  EXPECT_FALSE(psam_.SessionKey(ref));
}

TEST_F(HandshakeTest, FullKeyTableAnswers6A84) {
  testbed::PsamImage image = s_.MakePsam();
  // With one slot the first key takes index 01 and a second, different key finds no room.
  image.sessionKeySlots = 1;
  testbed::PsamEngine small(image);
  auto run = [&](KeyRef ref) {
    Bytes t1 = testbed::DataOf(Send(small, Bytes{0x80, 0x2A, ref.usage, ref.id, 0x10}));
    Bytes t2 = testbed::sessionkey::AnswerToken1(s_.Master(ref), t1).token2;
    return Send(small, Concat({Bytes{0x80, 0x3A, ref.usage, ref.id, 0x20}, t2}));
  };
  EXPECT_EQ(run(testbed::kVerifySessionMaster), HexBytes("01 90 00"));
  EXPECT_EQ(run(testbed::kPersoSessionMaster), HexBytes("6A84"));
}

}  // namespace
