// Authentication, card random numbers, session keys, digests and the
// security-module ciphers through the library over the fake service: the
// argument checks before anything is sent, the exact commands, and the
// answers the card may get wrong.
#include <gtest/gtest.h>

#include "cardaccess/atr_table.h"
#include "library.h"
#include "quor_codes.h"
#include "scripted_reader.h"
#include "test_support.h"

namespace quorseal {
namespace {

using testing::FileCard;
using testing::Hex;
using testing::ScriptedPcsc;

Bytes Counting(size_t n, uint8_t from = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

Bytes WithSw(Bytes data, uint16_t sw = 0x9000) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

class AuthKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcsc.AddReader("R0", cardaccess::testing::AtrOf(5));
    pcsc.SetResponder([this](const Bytes& c) { return card.Answer(c); });
    ASSERT_EQ(lib.Initialize(), rc::kOk);
    ASSERT_EQ(lib.OpenDevice("R0", &dev), rc::kOk);
    pcsc.ClearSent();
  }
  void TearDown() override { EXPECT_EQ(lib.Finalize(), rc::kOk); }
  // The commands of one instruction.
  std::vector<Bytes> Sent(uint8_t ins) const {
    std::vector<Bytes> out;
    for (const Bytes& c : pcsc.Sent())
      if (c[1] == ins) out.push_back(c);
    return out;
  }
  bool Selected() const { return !Sent(0xA4).empty(); }

  ScriptedPcsc pcsc;
  FileCard card;
  Library lib{pcsc};
  void* dev = nullptr;
};

TEST_F(AuthKeysTest, GenRandomDrawsSixteenBytesAtATime) {
  uint8_t next = 0;
  pcsc.SetResponder([&](const Bytes& c) {
    if (c[1] != 0x84) return card.Answer(c);
    next = static_cast<uint8_t>(next + 16);
    return WithSw(Counting(16, next));
  });
  Bytes out(20, 0xEE);
  ASSERT_EQ(lib.GenRandom(dev, out.data(), 20, 0), rc::kOk);
  EXPECT_EQ(Sent(0x84), (std::vector<Bytes>{Hex("0084000010"), Hex("0084000010")}));
  EXPECT_EQ(out, Counting(16, 16) + Counting(4, 32));
  EXPECT_TRUE(Selected());
  // flags 1: no selection; a failing selection is ignored otherwise.
  pcsc.ClearSent();
  ASSERT_EQ(lib.GenRandom(dev, out.data(), 16, 1), rc::kOk);
  EXPECT_FALSE(Selected());
  card.missing = {0x4000};
  pcsc.SetResponder([&](const Bytes& c) { return c[1] == 0x84 ? WithSw(Counting(16)) : card.Answer(c); });
  pcsc.PushSw(0x6A82);
  EXPECT_EQ(lib.GenRandom(dev, out.data(), 3, 0), rc::kOk);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Counting(3));
  // A short answer or a card error fails the call.
  pcsc.SetResponder([&](const Bytes& c) { return c[1] == 0x84 ? WithSw(Counting(8)) : card.Answer(c); });
  EXPECT_EQ(lib.GenRandom(dev, out.data(), 16, 1), rc::kInvalidData);
  pcsc.PushSw(0x6985);
  EXPECT_EQ(lib.GenRandom(dev, out.data(), 16, 1), rc::CardStatus(0x6985));

  pcsc.ClearSent();
  EXPECT_EQ(lib.GenRandom(dev, nullptr, 16, 0), rc::kInvalidParam);
  EXPECT_EQ(lib.GenRandom(dev, out.data(), 0, 0), rc::kBadLength);
  EXPECT_TRUE(pcsc.Sent().empty());
  EXPECT_EQ(lib.GenRandom(reinterpret_cast<void*>(1), out.data(), 16, 0), rc::kBadDeviceHandle);
}

TEST_F(AuthKeysTest, InternalAuthSendsSixteenBytesAndTakesSixteenBack) {
  const Bytes x = Counting(16, 0x40);
  Bytes out(16);
  uint32_t len = 16;
  pcsc.SetResponder(
      [&](const Bytes& c) { return c[1] == 0x88 ? WithSw(Counting(16, 0x90)) : card.Answer(c); });
  ASSERT_EQ(lib.InternalAuth(dev, 1, x.data(), 16, out.data(), &len, 0), rc::kOk);
  EXPECT_EQ(out, Counting(16, 0x90));
  EXPECT_EQ(len, 16u);
  const std::vector<Bytes> sent = Sent(0x88);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 21), Hex("0088000110") + x);
  EXPECT_TRUE(Selected());
  pcsc.ClearSent();
  ASSERT_EQ(lib.InternalAuth(dev, 0xFF, x.data(), 16, out.data(), &len, 1), rc::kOk);
  EXPECT_FALSE(Selected());
  EXPECT_EQ(Sent(0x88)[0][3], 0xFF);

  // Checks in order, and the length rule, before anything is sent.
  pcsc.ClearSent();
  struct Case {
    const uint8_t* data;
    uint32_t length;
    uint8_t* out;
    uint32_t* outLength;
    uint32_t keyId;
    rc::Code expected;
  };
  uint32_t small = 15;
  uint32_t asked = 0;
  for (const Case& c : {Case{nullptr, 15, out.data(), &len, 1, rc::kInvalidParam},
                        Case{x.data(), 15, nullptr, nullptr, 1, rc::kBadLength},
                        Case{x.data(), 16, out.data(), nullptr, 1, rc::kInvalidParam},
                        Case{x.data(), 16, out.data(), &len, 0x100, rc::kInvalidParam},
                        Case{x.data(), 16, out.data(), &small, 1, rc::kBufferTooSmall},
                        Case{x.data(), 16, nullptr, &asked, 1, rc::kOk}})
    EXPECT_EQ(lib.InternalAuth(dev, c.keyId, c.data, c.length, c.out, c.outLength, 0), c.expected);
  EXPECT_EQ(small, 16u);
  EXPECT_EQ(asked, 16u);
  EXPECT_TRUE(pcsc.Sent().empty());

  // An answer of another length is the card's fault.
  pcsc.SetResponder([&](const Bytes& c) { return c[1] == 0x88 ? WithSw(Counting(15)) : card.Answer(c); });
  len = 16;
  EXPECT_EQ(lib.InternalAuth(dev, 1, x.data(), 16, out.data(), &len, 1), rc::kInvalidData);
}

}  // namespace
}  // namespace quorseal
