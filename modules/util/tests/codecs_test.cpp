/*
 * Checks the hex, Base64 and UTF-8 conversions against fixed inputs, for hex and Base64 with the
 * result code and the reported length. Size queries, short buffers, null arguments and malformed
 * text are covered next to the plain round trips. The hex table also pins down which output bytes
 * a failed call has already written.
 */
#include "util/codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/result_codes.h"

namespace {

TEST(Hex, BytesToHexUpperCaseWithTerminator) {
  const unsigned char data[] = {0x00, 0x1F, 0xA0, 0xFF};
  char out[16];
  unsigned len = sizeof out;
  ASSERT_EQ(BytesToHex(data, 4, out, &len), rc::kOk);
  EXPECT_STREQ(out, "001FA0FF");
  EXPECT_EQ(len, 9u);
  // Room for the eight digits but not for the terminator.
  len = 8;
  EXPECT_EQ(BytesToHex(data, 4, out, &len), rc::kBufferTooSmall);
  EXPECT_EQ(len, 9u);
  EXPECT_EQ(BytesToHex(data, 0, out, &len), rc::kBadLength);
  EXPECT_EQ(BytesToHex(nullptr, 4, out, &len), rc::kInvalidParam);
}

TEST(Hex, HexToBytesTable) {
  struct Case {
    const char* text;
    rc::Code code;
    unsigned len;
    std::string bytes;
  } cases[] = {
      {"0a1B", rc::kOk, 2, "\x0A\x1B"},
      {"abc", rc::kBadLength, 1, ""},
      {"", rc::kBadLength, 0, ""},
      // Bytes before the bad character are written; a bad second
      // character of a pair finds its high nibble already stored.
      {"41zz", rc::kSoftAlgorithm, 2, "A"},
      {"G0", rc::kSoftAlgorithm, 1, ""},
      {"0G", rc::kSoftAlgorithm, 1, std::string(1, '\0')},
      {"415z", rc::kSoftAlgorithm, 2, "AP"},
  };
  for (const auto& c : cases) {
    unsigned char out[8];
    // 0xEE marks untouched bytes, so the comparison below also shows where writing stopped. For
    // "415z", 0x41 is written and then the high nibble 5 as 0x50, which reads "AP", followed by
    // six marks.
    std::fill(std::begin(out), std::end(out), 0xEE);
    unsigned len = sizeof out;
    EXPECT_EQ(HexToBytes(c.text, out, &len), c.code) << c.text;
    EXPECT_EQ(len, c.len) << c.text;
    std::string want = c.bytes + std::string(sizeof out - c.bytes.size(), '\xEE');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), want) << c.text;
  }
  unsigned char out[1];
  unsigned len = 1;
  // One byte of room for the two that "0a1B" needs; the reported length is the need, not the room.
  EXPECT_EQ(HexToBytes("0a1B", out, &len), rc::kBufferTooSmall);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(HexToBytes("0a", out, nullptr), rc::kInvalidParam);
  EXPECT_EQ(HexToBytes(nullptr, out, &len), rc::kInvalidParam);
}

TEST(Base64, EncodeSizesAndQuery) {
  char out[256];
  unsigned len = sizeof out;
  ASSERT_EQ(Base64Encode("abc", 3, out, &len, 0), rc::kOk);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(len, 5u);

  unsigned char hundred[100];
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<unsigned char>(i * 7);
  len = sizeof out;
  ASSERT_EQ(Base64Encode(hundred, 100, out, &len, 0), rc::kOk);
  // 100 bytes make 34 groups of three, the last one padded, and 34 * 4 is 136.
  EXPECT_EQ(std::strlen(out), 136u);
  EXPECT_EQ(std::strchr(out, '\n'), nullptr);

  // With a null out the incoming length does not matter; 137 is 136 characters plus the
  // terminator.
  len = 0;
  EXPECT_EQ(Base64Encode(hundred, 100, nullptr, &len, 0), rc::kOk);
  EXPECT_EQ(len, 137u);
  len = 136;
  EXPECT_EQ(Base64Encode(hundred, 100, out, &len, 0), rc::kBufferTooSmall);
  EXPECT_EQ(len, 137u);
  EXPECT_EQ(Base64Encode(hundred, 0, out, &len, 0), rc::kBadLength);

  len = sizeof out;
  ASSERT_EQ(Base64Encode(hundred, 100, out, &len, 1), rc::kOk);
  EXPECT_NE(std::strchr(out, '\n'), nullptr);
}

TEST(Base64, DecodeRoundTripAndErrors) {
  unsigned char out[8];
  unsigned len = 0;
  ASSERT_EQ(Base64Decode("YWJj", nullptr, &len, 0), rc::kOk);
  EXPECT_EQ(len, 3u);
  len = sizeof out;
  ASSERT_EQ(Base64Decode("YWJj", out, &len, 0), rc::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "abc");
  len = 2;
  EXPECT_EQ(Base64Decode("YWJj", out, &len, 0), rc::kBufferTooSmall);
  EXPECT_EQ(len, 3u);
  len = sizeof out;
  // '!' is outside the Base64 alphabet, so nothing is decoded and that counts as an error.
  EXPECT_EQ(Base64Decode("!!!!", out, &len, 0), rc::kBase64);
  EXPECT_EQ(Base64Decode(nullptr, out, &len, 0), rc::kInvalidParam);

  // The leading zero byte would cut the data short if a step measured it as a C string.
  ByteBuffer data("\x00\xFF\x10hello", 8);
  EXPECT_EQ(Base64DecodeString(Base64EncodeBuffer(data)), data);
  EXPECT_EQ(HexStringToBytes(BytesToHexString(data)), data);
  EXPECT_TRUE(Base64DecodeString(CTriString("@@@")).IsEmpty());
}

TEST(Base64, IsBase64Text) {
  EXPECT_EQ(IsBase64Text(CTriString("")), 0);
  EXPECT_EQ(IsBase64Text(CTriString("ab=c")), 1);
  EXPECT_EQ(IsBase64Text(CTriString("ab c")), 0);
}

TEST(Utf8, RoundTripAndReplacement) {
  EXPECT_EQ(Utf8ToWide("\xE5\x8D\xB0\xE7\xAB\xA0"), L"印章");
  EXPECT_EQ(WideToUtf8(L"印章"), "\xE5\x8D\xB0\xE7\xAB\xA0");
  // FF cannot start a sequence, so it alone is replaced and 'b' survives. The split literal keeps
  // 'b' out of the hex escape.
  EXPECT_EQ(Utf8ToWide("a\xFF"
                       "b"),
            L"a\uFFFDb");
  // Two of three bytes, then the end: one replacement for the pair.
  EXPECT_EQ(Utf8ToWide("\xE5\x8D"), L"\uFFFD");
  EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), L"\uFFFD");  // encoded surrogate
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), std::wstring(1, static_cast<wchar_t>(0x1F600)));
  EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), L"");
}

}  // namespace
