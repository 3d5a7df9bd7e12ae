// Drumel against the test bed's session-key handshake (OpenSSL's SM4).
#include "drumel/drumel.h"

#include <gtest/gtest.h>

#include "testbed/bytes.h"
#include "testbed/session_key.h"
#include "testbed/sm4.h"

namespace {

using testbed::Bytes;
namespace sm4 = testbed::sm4;
namespace sk = testbed::sessionkey;

constexpr uint32_t kBadLength = 0xE0170006;
constexpr uint32_t kInvalidParam = 0xE0170005;
constexpr uint32_t kBufferTooSmall = 0xE017003B;

Bytes Token1(const Bytes& key) {
  Bytes token1(16);
  EXPECT_EQ(GenerateToken1(key.data(), token1.data()), 0u);
  return token1;
}

Bytes SessionKey(const Bytes& token2, const Bytes& key) {
  Bytes out(16);
  EXPECT_EQ(GenerateSk(token2.data(), key.data(), out.data()), 0u);
  return out;
}

TEST(Drumel, HandshakeWithTheServerGivesTheServersSessionKey) {
  for (int i = 0; i < 8; ++i) {
    const Bytes master = sm4::Random(16);
    const Bytes token1 = Token1(master);
    const sk::ServerAnswer answer = sk::AnswerToken1(master, token1);
    // token1 carries the random bytes the server reads back.
    EXPECT_EQ(sm4::EcbEncrypt(master, answer.rc), token1);
    EXPECT_EQ(SessionKey(answer.token2, master), answer.sessionKey);
    EXPECT_EQ(sk::SessionKeyFromToken2(master, answer.token2), answer.sessionKey);
  }
}

TEST(Drumel, Token1IsFreshAndDecryptsToItsRandomBytes) {
  const Bytes key = sm4::Random(16);
  const Bytes a = Token1(key), b = Token1(key);
  EXPECT_NE(a, b);
  Bytes plain(16);
  uint32_t n = 16;
  ASSERT_EQ(EnDecrypt(0, key.data(), a.data(), 16, plain.data(), &n), 0u);
  EXPECT_EQ(plain, sm4::EcbDecrypt(key, a));
  EXPECT_EQ(sm4::EcbEncrypt(key, plain), a);
}

TEST(Drumel, SessionKeyOfZeroHalves) {
  const Bytes key = sm4::Random(16);
  const Bytes token2 = sm4::EcbEncrypt(key, Bytes(32, 0));
  const Bytes derived = sm4::EcbEncrypt(key, Bytes(16, 0xFF));
  EXPECT_EQ(SessionKey(token2, key), sm4::EcbEncrypt(derived, Bytes(16, 0)));
}

TEST(Drumel, EnDecryptIsPlainSm4Ecb) {
  const Bytes key = sm4::Random(16);
  for (size_t len : {16u, 48u, 4096u}) {
    const Bytes in = sm4::Random(len);
    Bytes out(len);
    uint32_t n = static_cast<uint32_t>(len);
    ASSERT_EQ(EnDecrypt(1, key.data(), in.data(), n, out.data(), &n), 0u);
    EXPECT_EQ(n, len);
    EXPECT_EQ(out, sm4::EcbEncrypt(key, in));
    Bytes back(len);
    ASSERT_EQ(EnDecrypt(0, key.data(), out.data(), n, back.data(), &n), 0u);
    EXPECT_EQ(back, in);
  }
}

TEST(Drumel, EnDecryptLengthsAndBuffers) {
  const Bytes key(16, 7);
  const Bytes in(32, 1);
  Bytes out(32);
  uint32_t n = 32;
  EXPECT_EQ(EnDecrypt(1, key.data(), in.data(), 15, out.data(), &n), kBadLength);
  EXPECT_EQ(EnDecrypt(0, key.data(), in.data(), 17, out.data(), &n), kBadLength);
  EXPECT_EQ(EnDecrypt(1, key.data(), in.data(), 0, out.data(), &n), kBadLength);
  n = 0;
  EXPECT_EQ(EnDecrypt(1, key.data(), in.data(), 32, nullptr, &n), 0u);
  EXPECT_EQ(n, 32u);
  n = 16;
  EXPECT_EQ(EnDecrypt(1, key.data(), in.data(), 32, out.data(), &n), kBufferTooSmall);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(EnDecrypt(1, nullptr, in.data(), 32, out.data(), &n), kInvalidParam);
  EXPECT_EQ(EnDecrypt(1, key.data(), nullptr, 32, out.data(), &n), kInvalidParam);
  EXPECT_EQ(EnDecrypt(1, key.data(), in.data(), 32, out.data(), nullptr), kInvalidParam);
}

TEST(Drumel, NullArgumentsWriteNothing) {
  const Bytes key(16, 3);
  Bytes token(32, 0xAA), out(16, 0xAA);
  EXPECT_EQ(GenerateToken1(nullptr, out.data()), kInvalidParam);
  EXPECT_EQ(GenerateToken1(key.data(), nullptr), kInvalidParam);
  EXPECT_EQ(GenerateSk(nullptr, key.data(), out.data()), kInvalidParam);
  EXPECT_EQ(GenerateSk(token.data(), nullptr, out.data()), kInvalidParam);
  EXPECT_EQ(GenerateSk(token.data(), key.data(), nullptr), kInvalidParam);
  EXPECT_EQ(out, Bytes(16, 0xAA));
}

}  // namespace
