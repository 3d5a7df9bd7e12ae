#include "cardaccess/apdu.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace cardaccess {
namespace {

using Bytes = std::vector<uint8_t>;

// Only the protocol matters to the encoder.
class ProtocolOnly : public CReader {
 public:
  explicit ProtocolOnly(uint32_t p) : p_(p) {}
  rc::Code Connect(const char*, int) override { return 0; }
  rc::Code Disconnect(int) override { return 0; }
  rc::Code Transmit(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t*, int) override { return 0; }
  rc::Code Reconnect(int) override { return 0; }
  rc::Code BeginTransaction(int, int) override { return 0; }
  rc::Code EndTransaction(int) override { return 0; }
  uint32_t ActiveProtocol() const override { return p_; }

 private:
  uint32_t p_;
};

Bytes Encoded(const ApduCommand& c) {
  return Bytes(c.encoded.GetData(), c.encoded.GetData() + c.encoded.GetLength());
}

ApduCommand Command(const ApduFormat& f, int32_t lc, const Bytes& data, int32_t le) {
  ApduCommand c = testing::MakeCommand(f, 0x80, 0xFA, data, le, 0x01, 0x02);
  c.lc = lc;
  return c;
}

TEST(BuildApdu, LeFollowsDataOnlyUnderT1) {
  Bytes data(16, 0x5A);
  Bytes header = {0x80, 0xFA, 0x01, 0x02, 0x10};
  Bytes withoutLe = header;
  withoutLe.insert(withoutLe.end(), data.begin(), data.end());
  Bytes withLe = withoutLe;
  withLe.push_back(0x10);

  ProtocolOnly t0(pcsc::kProtocolT0), t1(pcsc::kProtocolT1);
  ApduFormat f0{255, 0, 1, &t0}, f1{255, 0, 1, &t1};
  ApduCommand c0 = Command(f0, 16, data, 16);
  ASSERT_EQ(BuildApdu(c0), rc::kOk);
  EXPECT_EQ(Encoded(c0), withoutLe);
  ApduCommand c1 = Command(f1, 16, data, 16);
  ASSERT_EQ(BuildApdu(c1), rc::kOk);
  EXPECT_EQ(Encoded(c1), withLe);
  EXPECT_EQ(c1.responseLength, 255u);
  EXPECT_EQ(c1.response.GetLength(), 255);

  // Without data both carry Le; without either, only the header.
  ApduCommand c2 = Command(f0, -1, {}, 8);
  ASSERT_EQ(BuildApdu(c2), rc::kOk);
  EXPECT_EQ(Encoded(c2), (Bytes{0x80, 0xFA, 0x01, 0x02, 0x08}));
  ApduCommand c3 = Command(f1, -1, {}, -1);
  ASSERT_EQ(BuildApdu(c3), rc::kOk);
  EXPECT_EQ(Encoded(c3), (Bytes{0x80, 0xFA, 0x01, 0x02}));
}

TEST(BuildApdu, HeaderOffsetAndWideLengthFields) {
  ProtocolOnly t1(pcsc::kProtocolT1);
  ApduFormat f{300, 2, 2, &t1};
  ApduCommand c = Command(f, 3, {1, 2, 3}, 0x0102);
  ASSERT_EQ(BuildApdu(c), rc::kOk);
  EXPECT_EQ(Encoded(c), (Bytes{0, 0, 0x80, 0xFA, 0x01, 0x02, 0x00, 0x03, 1, 2, 3, 0x01, 0x02}));
  EXPECT_EQ(c.responseLength, 300u);
}

TEST(BuildApdu, LengthsThatDoNotFitTheFieldAreRefused) {
  ProtocolOnly t1(pcsc::kProtocolT1);
  ApduFormat f{255, 0, 1, &t1};
  ApduCommand big = Command(f, 256, Bytes(256, 1), -1);
  EXPECT_EQ(BuildApdu(big), rc::kBadLength);
  ApduCommand badLe = Command(f, -1, {}, 257);
  EXPECT_EQ(BuildApdu(badLe), rc::kBadLength);
  ApduCommand negative = Command(f, -2, {}, -1);
  EXPECT_EQ(BuildApdu(negative), rc::kBadLength);
  // Le 256 is the short form's 00.
  ApduCommand le256 = Command(f, -1, {}, 256);
  ASSERT_EQ(BuildApdu(le256), rc::kOk);
  EXPECT_EQ(Encoded(le256).back(), 0x00);
  ApduCommand noFormat;
  EXPECT_EQ(BuildApdu(noFormat), rc::kInvalidParam);
}

TEST(BuildApdu, SetDataReplacesTheField) {
  ApduCommand c;
  c.SetData("\x01\x02\x03", 3);
  c.SetData("\x09", 1);
  EXPECT_EQ(c.data.GetLength(), 1);
  EXPECT_EQ(c.data.GetData()[0], 0x09);
  EXPECT_EQ(c.lc, -1);
  EXPECT_EQ(c.le, -1);
}

struct CursorCase {
  uint32_t total, max, fixed;
  std::vector<std::pair<uint32_t, ChunkPosition>> chunks;
};

TEST(ChunkCursor, ChunksAndPositions) {
  using P = ChunkPosition;
  const CursorCase cases[] = {
      {500, 250, 0, {{250, P::kFirst}, {250, P::kLast}}},
      {250, 250, 0, {{250, P::kOnly}}},
      {0, 250, 0, {}},
      {600, 250, 0, {{250, P::kFirst}, {250, P::kMiddle}, {100, P::kLast}}},
      {1, 127, 0, {{1, P::kOnly}}},
      // A fixed length never reaches past the end.
      {100, 250, 64, {{64, P::kFirst}, {36, P::kLast}}},
      // No chunk size at all ends the loop instead of spinning.
      {10, 0, 0, {}},
  };
  for (const CursorCase& c : cases) {
    ChunkCursor cur(c.total, c.max, c.fixed);
    std::vector<std::pair<uint32_t, ChunkPosition>> got;
    for (int guard = 0; !cur.Done() && guard < 100; ++guard) {
      got.emplace_back(cur.CurrentLength(), cur.Position());
      cur.Advance();
    }
    EXPECT_EQ(got, c.chunks) << c.total << "/" << c.max << "/" << c.fixed;
  }
}

}  // namespace
}  // namespace cardaccess
