// Every SM4 core this processor runs (the portable one included), forced in
// turn, against the published answers and OpenSSL's SM4.
#include <gtest/gtest.h>

#include <string>

#include "core/result_codes.h"
#include "oracle.h"
#include "sm4_core.h"
#include "trialg/tri_alg.h"

namespace {

using oracle::Bytes;
using oracle::Hex;
using trialg::sm4::Engine;

// The forced engine is shared state that outlives a test, so SetUp selects the parameter before
// each body runs and TearDown passes null to restore the default. Without that reset, Sm4Engines
// below could find the last forced core where it expects the front of the list.
class Sm4Core : public testing::TestWithParam<const Engine*> {
 protected:
  void SetUp() override { trialg::sm4::UseEngine(GetParam()); }
  void TearDown() override { trialg::sm4::UseEngine(nullptr); }
};

// GoogleTest accepts only letters, digits and underscores in a parameter name, so a dash in an
// engine's name has to be replaced before the name is returned.
std::string EngineName(const testing::TestParamInfo<const Engine*>& info) {
  std::string name = info.param->name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Engines, Sm4Core,
                         testing::ValuesIn(trialg::sm4::Engines().begin(), trialg::sm4::Engines().end()),
                         EngineName);

const Bytes kKey = Hex("0123456789ABCDEFFEDCBA9876543210");

// Runs the single-block call in place `times` times, each output being the next input. `block` is
// taken by value, so the caller's bytes stay as they were; `times` = 0 returns them unchanged.
Bytes Encrypt(const Bytes& key, Bytes block, int times) {
  Sm4Context ctx;
  CTriAlg::Sm4SetEncryptKey(&ctx, key.data());
  for (int i = 0; i < times; ++i) CTriAlg::Sm4CryptBlock(ctx.rk, block.data(), block.data());
  return block;
}

TEST_P(Sm4Core, PublishedExample) {
  EXPECT_EQ(oracle::ToHex(Encrypt(kKey, kKey, 1)), "681EDF34D206965E86B3E94F536E4246");

  unsigned char out[16];
  unsigned n = sizeof out;
  ASSERT_EQ(
      CTriAlg::SymmetricKeyCalc(0, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPadNone, kKey.data(), 16,
                                nullptr, 0, Hex("681EDF34D206965E86B3E94F536E4246").data(), 16, out, &n),
      rc::kOk);
  EXPECT_EQ(Bytes(out, out + 16), kKey);
}

// The serial path, fed its own output: every state is data the core produced.
TEST_P(Sm4Core, IteratedBlockMatchesOpenSsl) {
  const Bytes key = oracle::Random(16);
  Bytes want = oracle::Random(16);
  // Must come before the loop below, which overwrites `want` with OpenSSL's successive results;
  // both sides have to start from the same random block.
  const Bytes got = Encrypt(key, want, 1000);
  for (int i = 0; i < 1000; ++i) want = oracle::Cipher("SM4-ECB", true, key, {}, want);
  EXPECT_EQ(got, want);
}

#ifdef NDEBUG
// The published million-fold encryption, in optimised builds only: it takes
// minutes under the sanitizers.
TEST_P(Sm4Core, PublishedMillionFoldExample) {
  EXPECT_EQ(oracle::ToHex(Encrypt(kKey, kKey, 1000000)), "595298C7C6FD271F0402F804C33D3F66");
}
#endif

// Counts around the cores' batches (4, 8 and 16 blocks side by side, and
// the 64-block chunks of CBC decryption), in place and out of place.
TEST_P(Sm4Core, ModesMatchOpenSslAtEveryBatchBoundary) {
  for (unsigned blocks :
       {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 129u}) {
    const Bytes key = oracle::Random(16), iv = oracle::Random(16), data = oracle::Random(16 * blocks);
    const auto len = static_cast<unsigned>(data.size());
    const Bytes ecb = oracle::Cipher("SM4-ECB", true, key, {}, data);
    const Bytes cbc = oracle::Cipher("SM4-CBC", true, key, iv, data);
    Sm4Context enc, dec;
    CTriAlg::Sm4SetEncryptKey(&enc, key.data());
    CTriAlg::Sm4SetDecryptKey(&dec, key.data());

    Bytes out(len);
    CTriAlg::Sm4EcbCrypt(&enc, 1, len, data.data(), out.data());
    EXPECT_EQ(out, ecb) << blocks;
    // `out` holds the ciphertext from the call above, so this decryption is the in-place case.
    CTriAlg::Sm4EcbCrypt(&dec, 0, len, out.data(), out.data());
    EXPECT_EQ(out, data) << blocks;

    // Sm4CbcCrypt advances the chaining value it is given, so every CBC call starts from a fresh
    // copy of `iv`.
    Bytes chain = iv;
    CTriAlg::Sm4CbcCrypt(&enc, 1, len, chain.data(), data.data(), out.data());
    EXPECT_EQ(out, cbc) << blocks;
    EXPECT_EQ(chain, Bytes(cbc.end() - 16, cbc.end())) << blocks;
    chain = iv;
    Bytes plain(len);
    CTriAlg::Sm4CbcCrypt(&dec, 0, len, chain.data(), cbc.data(), plain.data());
    EXPECT_EQ(plain, data) << blocks;
    chain = iv;
    // `out` still holds the CBC ciphertext, because the decryption above wrote to `plain`. In
    // place, the last cipher block is overwritten by plaintext, yet it must end up in `chain`, so
    // a core has to save it first.
    CTriAlg::Sm4CbcCrypt(&dec, 0, len, chain.data(), out.data(), out.data());
    EXPECT_EQ(out, data) << blocks;
    EXPECT_EQ(chain, Bytes(cbc.end() - 16, cbc.end())) << blocks;
  }
}

// A partial tail is left as it was, whatever the core.
TEST_P(Sm4Core, PartialTailUntouched) {
  // 151 bytes are nine whole blocks (144 bytes) and a tail of 7. The 0xA5 fill of `out` shows
  // whether anything is written past byte 143.
  const Bytes key = oracle::Random(16), data = oracle::Random(16 * 9 + 7);
  Sm4Context enc;
  CTriAlg::Sm4SetEncryptKey(&enc, key.data());
  Bytes out(data.size(), 0xA5);
  CTriAlg::Sm4EcbCrypt(&enc, 1, static_cast<unsigned>(data.size()), data.data(), out.data());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 144),
            oracle::Cipher("SM4-ECB", true, key, {}, Bytes(data.begin(), data.begin() + 144)));
  EXPECT_EQ(Bytes(out.begin() + 144, out.end()), Bytes(7, 0xA5));
}

// Engines() is ordered by preference: the front entry is what Current() gives with nothing forced.
// The closing null call checks the reset and also leaves the default in place for later tests.
TEST(Sm4Engines, PortableIsLastAndTheBestIsTheDefault) {
  const auto engines = trialg::sm4::Engines();
  ASSERT_FALSE(engines.empty());
  EXPECT_EQ(engines.back(), &trialg::sm4::PortableEngine());
  EXPECT_EQ(&trialg::sm4::Current(), engines.front());
  trialg::sm4::UseEngine(engines.back());
  EXPECT_EQ(&trialg::sm4::Current(), engines.back());
  trialg::sm4::UseEngine(nullptr);
  EXPECT_EQ(&trialg::sm4::Current(), engines.front());
}

}  // namespace
