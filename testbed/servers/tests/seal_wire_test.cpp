// The simulator's wire codecs against curl's escaping and hand-made bytes.
#include "seal_wire.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace testbed {
namespace {

std::string CurlEscape(const std::string& s) {
  // The explicit length lets the text hold zero bytes, but curl falls back to strlen when it is 0.
  // A null result turns into an empty string.
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SealWire, CodecsAndBounds) {
  EXPECT_EQ(wire::FromBase64("QUJD"), Text("ABC"));
  EXPECT_EQ(wire::FromBase64("QUI="), Text("AB"));
  EXPECT_FALSE(wire::FromBase64("QUI"));
  EXPECT_FALSE(wire::FromBase64("Q UI="));
  // Plain unescaping keeps '+' and leaves malformed escapes as they stand; form parsing below
  // turns '+' into a space, and the first of two equal names wins.
  EXPECT_EQ(wire::PercentUnescape("a%2Bb+c%zz%4"), "a+b+c%zz%4");
  EXPECT_EQ(wire::ParseForm("a=1+2&b=%26%3D&c&a=9")["a"], "1 2");
  EXPECT_EQ(wire::ParseForm("a=1+2&b=%26%3D&c&a=9")["b"], "&=");
  EXPECT_EQ(wire::PercentEscape("a+/=\n~"), CurlEscape("a+/=\n~"));
  EXPECT_EQ(wire::JsonObject({{"b", "\"\x01"}, {"a", "\xD7\xA2"}}),
            "{\"a\":\"\xD7\xA2\",\"b\":\"\\\"\\u0001\"}");

  EXPECT_EQ(wire::Unpad80(HexBytes("41 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00")), Bytes{0x41});
  EXPECT_FALSE(wire::Unpad80(Bytes(16, 0)));
  // Fifteen bytes fail on length, even though the last one is 0x80.
  EXPECT_FALSE(wire::Unpad80(Bytes(15, 0x80)));
  EXPECT_EQ(wire::Lv(Bytes(128, 0)).at(0), 0x81);
  Bytes lv256 = wire::Lv(Bytes(256, 0));
  EXPECT_EQ(Bytes(lv256.begin(), lv256.begin() + 3), HexBytes("82 01 00"));

  // In order: five bytes promised but two present, no length bytes after 80, five length bytes
  // even though the value is complete, one of two length bytes missing.
  const Bytes bad[] = {HexBytes("05 01 02"), HexBytes("80"), HexBytes("85 00 00 00 00 01 00"),
                       HexBytes("82 01")};
  for (const auto& b : bad) {
    wire::LvReader r(b);
    EXPECT_FALSE(r.Next()) << HexText(b);
  }
}

}  // namespace
}  // namespace testbed
