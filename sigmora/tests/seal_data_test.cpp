// LV items, DER lengths and the seal data record at their boundaries and
// with lengths that claim more than the input or the field holds.
#include "seal_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using sigmora::SealDataRecord;

// Five spare bytes cover the longest header, 0x84 and four length bytes; the buffer is then cut to
// the size BuildLv reports. EXPECT is used because gtest's ASSERT macros cannot stand in a
// function that returns a value.
Bytes Lv(const Bytes& value) {
  Bytes out(value.size() + 5);
  size_t n = 0;
  EXPECT_EQ(sigmora::BuildLv(out.data(), out.size(), &n, value.data(), value.size()), 0u);
  out.resize(n);
  return out;
}

// Joining raw byte lists with built items lets the tests write headers that BuildLv does not
// produce, such as 0x80 or an overlong 0x84.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parentheses matter: with braces the vector would be taken as a list of two elements.
Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

TEST(ReadLv, HeaderFormsAndBounds) {
  struct Row {
    Bytes data;
    uint32_t result;
    size_t length;
    size_t valueAt;
  };
  // valueAt is the header size. For 0x82 0x01 0x00 the length is 0x0100 = 256 and the value starts
  // at offset 3. Reading does not insist on the shortest form: 0x84 0 0 0 2 is a valid length of
  // 2. The 0xFFFFFFFF row must fail the bounds check and not wrap around in it.
  const Row rows[] = {
      {Cat({{0x05}, Filled(5, 0x41)}), 0, 5, 1},
      {Cat({{0x81, 0x80}, Filled(128, 1)}), 0, 128, 2},
      {Cat({{0x82, 0x01, 0x00}, Filled(256, 2)}), 0, 256, 3},
      {Cat({{0x84, 0x00, 0x00, 0x00, 0x02}, Filled(2, 3)}), 0, 2, 5},
      {{0x80}, 0, 0, 1},  // 0x80 reads as length 0
      {{0x00}, 0, 0, 1},
      {Cat({{0x05}, Filled(4, 0)}), 0xE0170057, 0, 0},  // value past the input
      {{0x82, 0x01}, 0xE0170057, 0, 0},                 // header past the input
      {{0x85, 0, 0, 0, 0, 1, 9}, 0xE0170057, 0, 0},     // five length bytes
      {{0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 0xE0170057, 0, 0},
      {{}, 0xE0170057, 0, 0},
  };
  for (const Row& r : rows) {
    const uint8_t* value = nullptr;
    const uint8_t* next = nullptr;
    size_t len = 99;
    // An empty vector may return a null pointer, and null is refused with a different code. The
    // dummy gives the empty row a real address, so it tests a zero length and nothing else.
    const uint8_t dummy = 0;
    const uint8_t* data = r.data.empty() ? &dummy : r.data.data();
    ASSERT_EQ(sigmora::ReadLv(data, r.data.size(), &value, &len, &next), r.result) << r.data.size();
    if (r.result != 0) continue;
    EXPECT_EQ(len, r.length);
    EXPECT_EQ(value, data + r.valueAt);
    EXPECT_EQ(next, data + r.valueAt + r.length);
  }
  EXPECT_EQ(sigmora::ReadLv(nullptr, 4, nullptr, nullptr, nullptr), 0xE0170005u);
  // All three outputs are optional when the input is good.
  const Bytes one = {0x01, 0x07};
  EXPECT_EQ(sigmora::ReadLv(one.data(), one.size(), nullptr, nullptr, nullptr), 0u);
}

TEST(BuildLv, ShortestFormAndCapacity) {
  struct Row {
    size_t length;
    Bytes header;
  };
  // Each row sits at or near a change of header size: 127 still fits in one byte, 128 needs 0x81,
  // and 300 = 0x012C needs two length bytes. In the row of length 0 the value pointer may be null,
  // and BuildLv has to accept that.
  const Row rows[] = {{0, {0x00}},
                      {127, {0x7F}},
                      {128, {0x81, 0x80}},
                      {255, {0x81, 0xFF}},
                      {300, {0x82, 0x01, 0x2C}},
                      {0x10000, {0x83, 0x01, 0x00, 0x00}},
                      {0x1000000, {0x84, 0x01, 0x00, 0x00, 0x00}}};
  for (const Row& r : rows) {
    const Bytes value = Filled(r.length, 0x5A);
    const Bytes item = Lv(value);
    ASSERT_EQ(item.size(), r.header.size() + r.length);
    EXPECT_EQ(Bytes(item.begin(), item.begin() + static_cast<long>(r.header.size())), r.header);
    // What is built reads back the same.
    const uint8_t* v = nullptr;
    size_t len = 0;
    ASSERT_EQ(sigmora::ReadLv(item.data(), item.size(), &v, &len, nullptr), 0u);
    EXPECT_EQ(len, r.length);
  }
  // One byte short: 128 value bytes need a two-byte header, 130 in total. The needed size is
  // reported despite the error, so a caller can allocate and try again.
  Bytes out(129);
  size_t n = 0;
  const Bytes value = Filled(128, 1);
  EXPECT_EQ(sigmora::BuildLv(out.data(), out.size(), &n, value.data(), value.size()), 0xE017003Bu);
  EXPECT_EQ(n, 130u);  // the size needed
  EXPECT_EQ(sigmora::BuildLv(nullptr, 10, &n, value.data(), 1), 0xE0170005u);
  EXPECT_EQ(sigmora::BuildLv(out.data(), out.size(), nullptr, value.data(), 1), 0xE0170005u);
}

TEST(DerTotalLength, LongFormOfOneToFourBytesOnly) {
  struct Row {
    Bytes header;
    size_t expected;
  };
  // The total is header plus content: 0x01F4 is 500, and four header bytes make 504. Only the
  // header is passed in, so the function cannot check that the content is there. A result of 0
  // means that no length could be read.
  const Row rows[] = {
      {{0x30, 0x82, 0x01, 0xF4}, 504},
      {{0x30, 0x81, 0x80}, 131},
      {{0x30, 0x84, 0x00, 0x00, 0x01, 0x00}, 262},
      {{0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFFu + 6},  // callers bound it by their slot
      {{0x30, 0x45}, 0},                                        // short form
      {{0x30, 0x80}, 0},                                        // indefinite
      {{0x30, 0x85, 0, 0, 0, 1, 0}, 0},                         // five length bytes
      {{0x30, 0x88, 0, 0, 0, 0, 0, 0, 1, 0}, 0},
      {{0x30, 0x82, 0x01}, 0},  // header cut
      {{0x30}, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(sigmora::DerTotalLength(r.header.data(), r.header.size()), r.expected);
  EXPECT_EQ(sigmora::DerTotalLength(nullptr, 4), 0u);
}

class ParseSealData : public ::testing::Test {
 protected:
  std::unique_ptr<SealDataRecord> record_ = std::make_unique<SealDataRecord>();
  uint32_t Parse(const Bytes& data) {
    return sigmora::ParseSealData(data.data(), data.size(), record_.get());
  }
};

TEST_F(ParseSealData, FourItemsFillTheFourFields) {
  // The four items sit inside one outer item. The nine 0xEE bytes behind it are not part of the
  // record and do not make the parse fail.
  const Bytes data = Cat(
      {Lv(Cat({Lv(Filled(3, 1)), Lv(Filled(3, 2)), Lv(Filled(200, 3)), Lv(Filled(2, 4))})), Filled(9, 0xEE)});
  ASSERT_EQ(Parse(data), 0u);
  EXPECT_EQ(record_->signCertificateLength, 3u);
  EXPECT_EQ(record_->authCertificateLength, 3u);
  EXPECT_EQ(record_->sealBlockLength, 200u);
  EXPECT_EQ(record_->sealTailLength, 2u);
  EXPECT_EQ(record_->sealBlock[199], 3);
  EXPECT_EQ(record_->sealTail[1], 4);
  EXPECT_EQ(record_->sealBlock[200], 0);
}

TEST_F(ParseSealData, FieldsAtTheirCapacity) {
  // 102,400 is 0x019000, so the seal block and the outer item both carry 0x83 headers, which the
  // parser must accept although it refuses 0x84.
  const Bytes data =
      Lv(Cat({Lv(Filled(1500, 1)), Lv(Filled(1500, 2)), Lv(Filled(102400, 3)), Lv(Filled(36, 4))}));
  ASSERT_EQ(Parse(data), 0u);
  EXPECT_EQ(record_->sealBlockLength, 102400u);
  EXPECT_EQ(record_->sealTailLength, 36u);
}

TEST_F(ParseSealData, RefusedInputsLeaveTheRecordCleared) {
  const Bytes a = Lv(Filled(3, 1)), b = Lv(Filled(3, 2)), c = Lv(Filled(200, 3)), d = Lv(Filled(2, 4));
  struct Row {
    const char* what;
    Bytes data;
    uint32_t expected;
  };
  // Two codes are kept apart: 0xE0170032 for a header form the record does not allow or a value
  // larger than its field, and 0xE0170057 for data that ends too early. The 0x84 rows are refused
  // here even though ReadLv alone reads that form.
  const Row rows[] = {
      {"0x84 header before the third item", Lv(Cat({a, b, {0x84, 0, 0, 0, 1, 9}, d})), 0xE0170032},
      {"0x80 header", Lv(Cat({a, {0x80}, c, d})), 0xE0170032},
      {"outer 0x84 header", Cat({{0x84, 0, 0, 0, 4}, a, b, c, d}), 0xE0170032},
      {"certificate over 1,500 bytes", Lv(Cat({Lv(Filled(1501, 1)), b, c, d})), 0xE0170032},
      {"tail over 36 bytes", Lv(Cat({a, b, c, Lv(Filled(37, 4))})), 0xE0170032},
      {"seal block over 102,400 bytes", Lv(Cat({a, b, Lv(Filled(102401, 3)), d})), 0xE0170032},
      {"item past the input", Cat({{0x81, 0x90}, a, b, {0x82, 0xFF, 0xFF}, Filled(20, 0)}), 0xE0170057},
      {"fourth item missing", Lv(Cat({a, b, c})), 0xE0170057},
      {"header cut", {0x82, 0x01}, 0xE0170057},
  };
  for (const Row& r : rows) {
    // The record is filled with junk before each row, so the zeros found afterwards prove that a
    // failed parse clears it, including fields it had already filled.
    std::memset(record_.get(), 0x55, sizeof(SealDataRecord));
    EXPECT_EQ(Parse(r.data), r.expected) << r.what;
    EXPECT_EQ(record_->signCertificateLength, 0u) << r.what;
    EXPECT_EQ(record_->sealTailLength, 0u) << r.what;
    EXPECT_EQ(record_->signCertificate[0], 0) << r.what;
  }
  EXPECT_EQ(sigmora::ParseSealData(nullptr, 4, record_.get()), 0xE0170005u);
  // A zero length counts as a bad argument, with the same code as a null pointer, and not as
  // truncated data.
  EXPECT_EQ(sigmora::ParseSealData(a.data(), 0, record_.get()), 0xE0170005u);
  EXPECT_EQ(sigmora::ParseSealData(a.data(), a.size(), nullptr), 0xE0170005u);
}

}  // namespace
