/*
 * Checks the module's digests, its HMAC and its DigestInfo prefixes against published vectors and
 * OpenSSL. SM3 gets the closest look, both in one call and as Sm3Init, Sm3Update and Sm3Final on a
 * context, because how the input is split must not change the result. The other calls share one
 * output convention: a null buffer asks for the size, and a short one fails but still reports the
 * size needed. The numeric types are 1 for SHA-1, 2 for SHA-256, 3 for MD5 and 4 for SM3.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "oracle.h"
#include "trialg/tri_alg.h"

namespace {

using oracle::Bytes;
using oracle::Hex;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The 64-byte buffer is larger than the longest digest here, 32 bytes, and n then cuts it to the
// real length, so a wrong length also fails the comparisons.
Bytes Hash(int type, const Bytes& data) {
  Bytes out(64);
  unsigned n = static_cast<unsigned>(out.size());
  EXPECT_EQ(CTriAlg::HashCalc(type, data.data(), static_cast<unsigned>(data.size()), out.data(), &n),
            rc::kOk);
  out.resize(n);
  return out;
}

TEST(Sm3, KnownAnswers) {
  std::string abcd16;
  // Sixteen times four characters fill exactly one 64-byte block, so the padding has to go into a
  // second block of its own.
  for (int i = 0; i < 16; ++i) abcd16 += "abcd";
  const struct {
    std::string text, digest;
  } cases[] = {
      {"abc", "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
      {abcd16, "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"},
  };
  for (const auto& c : cases) {
    const Bytes data = Text(c.text);
    EXPECT_EQ(oracle::ToHex(Hash(CTriAlg::kHashSm3, data)), c.digest) << c.text;
    Bytes one(32);
    // The one-shot call takes no output length; it writes 32 bytes and returns 0 on success,
    // unlike the rc codes of HashCalc.
    ASSERT_EQ(CTriAlg::Sm3Hash(data.data(), static_cast<unsigned>(data.size()), one.data()), 0);
    EXPECT_EQ(oracle::ToHex(one), c.digest);
  }
}

// Streaming and one-shot against OpenSSL's SM3 at every length up to 200
// and around larger block boundaries: two-part splits around the padding
// boundaries (55/56 bytes leave room for the length or not) and runs of
// small updates.
TEST(Sm3, EveryLengthAndSplitMatchesOpenSsl) {
  std::vector<unsigned> lengths;
  for (unsigned len = 0; len <= 200; ++len) lengths.push_back(len);
  for (unsigned len : {511u, 512u, 513u, 1023u, 1024u, 1025u, 4095u, 4096u, 4099u}) lengths.push_back(len);
  for (unsigned len : lengths) {
    const Bytes data = oracle::Random(len);
    const Bytes want = oracle::Digest("SM3", data);
    Bytes got(32);
    ASSERT_EQ(CTriAlg::Sm3Hash(data.data(), len, got.data()), 0);
    EXPECT_EQ(got, want) << len;
    if (len == 0) continue;  // a context with nothing added has no digest
    // The splits leave the internal buffer empty, nearly full, exactly full or one byte over. With
    // len as the split, the last update adds nothing; with 0, the first one does.
    for (unsigned split : {0u, 1u, 31u, 55u, 56u, 63u, 64u, 65u, len}) {
      if (split > len) continue;
      Sm3Context ctx;
      ASSERT_EQ(CTriAlg::Sm3Init(&ctx), 0);
      CTriAlg::Sm3Update(&ctx, data.data(), split);
      // An empty update between the two parts must leave the state as it was.
      CTriAlg::Sm3Update(&ctx, data.data() + split, 0);
      CTriAlg::Sm3Update(&ctx, data.data() + split, len - split);
      ASSERT_EQ(CTriAlg::Sm3Final(&ctx, got.data()), 0);
      EXPECT_EQ(got, want) << len << " split " << split;
    }
    // Pieces of 13 do not divide 64, so some of them straddle a block edge; pieces of 64 fill
    // whole blocks; single bytes go through the buffer one at a time. The last piece is shortened
    // to what is left.
    for (unsigned piece : {1u, 13u, 64u}) {
      Sm3Context ctx;
      ASSERT_EQ(CTriAlg::Sm3Init(&ctx), 0);
      for (unsigned off = 0; off < len; off += piece)
        CTriAlg::Sm3Update(&ctx, data.data() + off, std::min(piece, len - off));
      ASSERT_EQ(CTriAlg::Sm3Final(&ctx, got.data()), 0);
      EXPECT_EQ(got, want) << len << " in pieces of " << piece;
    }
  }
}

TEST(Sm3, FinalWithoutDataResetsAndFails) {
  EXPECT_EQ(CTriAlg::Sm3Init(nullptr), -1);
  Sm3Context ctx;
  unsigned char out[32];
  ASSERT_EQ(CTriAlg::Sm3Init(&ctx), 0);
  EXPECT_EQ(CTriAlg::Sm3Final(&ctx, out), -1);
  // Final resets: the context serves the next message.
  CTriAlg::Sm3Update(&ctx, reinterpret_cast<const unsigned char*>("abc"), 3);
  ASSERT_EQ(CTriAlg::Sm3Final(&ctx, out), 0);
  EXPECT_EQ(oracle::ToHex(Bytes(out, out + 32)),
            "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
  // The reset also follows a successful Final, so a second one finds no data and fails instead of
  // repeating the digest.
  EXPECT_EQ(CTriAlg::Sm3Final(&ctx, out), -1);
}

TEST(Sm3, RotationsAreDefinedForEveryCount) {
  // The top bit wraps round to bit 0: 0x80000001 becomes 0x00000002 with 1 added, which is 3.
  EXPECT_EQ(CTriAlg::Sm3RotateLeft(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(CTriAlg::Sm3RotateLeft(0x12345678u, 32), 0x12345678u);
  // Rotation counts are taken modulo 32, so 36 acts as 4. A plain C++ shift of a 32-bit value by
  // 32 or more is undefined, so the functions must handle such counts themselves.
  EXPECT_EQ(CTriAlg::Sm3RotateLeft(0x12345678u, 36), CTriAlg::Sm3RotateLeft(0x12345678u, 4));
  // A right shift does not wrap: moving all 32 bits out leaves 0.
  EXPECT_EQ(CTriAlg::Sm3ShiftRight(0xFFFFFFFFu, 32), 0u);
  EXPECT_EQ(CTriAlg::Sm3ShiftRight(0x80000000u, 31), 1u);
}

TEST(HashCalc, TypesMatchOpenSsl) {
  // 300 bytes make four full 64-byte blocks and a tail of 44, so both block processing and padding
  // are exercised for every type.
  const Bytes data = oracle::Random(300);
  EXPECT_EQ(Hash(CTriAlg::kHashSha1, data), oracle::Digest("SHA1", data));
  EXPECT_EQ(Hash(CTriAlg::kHashSha256, data), oracle::Digest("SHA256", data));
  EXPECT_EQ(Hash(CTriAlg::kHashMd5, data), oracle::Digest("MD5", data));
  EXPECT_EQ(Hash(CTriAlg::kHashSm3, data), oracle::Digest("SM3", data));
}

TEST(HashCalc, ArgumentsAndOutputBuffer) {
  const unsigned char d[1] = {0x61};
  unsigned char out[32];
  unsigned n = sizeof out;
  // Type 9 does not exist, yet the answer is still kBadLength: the empty input is noticed before
  // the type. With one byte of data, an unknown type gives kAlgorithm.
  for (int type : {1, 2, 3, 4, 9}) EXPECT_EQ(CTriAlg::HashCalc(type, d, 0, out, &n), rc::kBadLength) << type;
  EXPECT_EQ(CTriAlg::HashCalc(1, nullptr, 1, out, &n), rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::HashCalc(1, d, 1, out, nullptr), rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::HashCalc(5, d, 1, out, &n), rc::kAlgorithm);
  const struct {
    int type;
    unsigned size;
  } sizes[] = {{1, 20}, {2, 32}, {3, 16}, {4, 32}};
  for (const auto& s : sizes) {
    // A size query succeeds even with n at 0, since the incoming value matters only when there is
    // a buffer to fill.
    n = 0;
    EXPECT_EQ(CTriAlg::HashCalc(s.type, d, 1, nullptr, &n), rc::kOk);
    EXPECT_EQ(n, s.size);
    n = s.size - 1;
    EXPECT_EQ(CTriAlg::HashCalc(s.type, d, 1, out, &n), rc::kBufferTooSmall);
    EXPECT_EQ(n, s.size);
  }
}

// RFC 2202 (HMAC-MD5, HMAC-SHA-1) and RFC 4231 (HMAC-SHA-256).
TEST(HmacCalc, RfcVectors) {
  const std::string hiThere = "4869205468657265";
  const std::string jefe = "4A656665";
  const std::string whatDoYa = oracle::ToHex(Text("what do ya want for nothing?"));
  // Everything in the table is hex, so 100 times D means 50 bytes of 0xDD. Likewise 160 times A is
  // an 80-byte key and 262 times A a 131-byte one.
  const std::string dd50(100, 'D');
  // Keys longer than the 64-byte block are first replaced by their digest; the 80-byte and
  // 131-byte keys take that path, the others are padded with zeros.
  const std::string bigKey = oracle::ToHex(Text("Test Using Larger Than Block-Size Key - Hash Key First"));
  const struct {
    int type;
    std::string key, data, mac;
  } cases[] = {
      {3, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", hiThere, "9294727A3638BB1C13F48EF8158BFC9D"},
      {3, jefe, whatDoYa, "750C783E6AB0B503EAA86E310A5DB738"},
      {3, std::string(32, 'A'), dd50, "56BE34521D144C88DBB8C733F0E8B3F6"},
      {3, std::string(160, 'A'), bigKey, "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD"},
      {1, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", hiThere, "B617318655057264E28BC0B6FB378C8EF146BE00"},
      {1, jefe, whatDoYa, "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79"},
      {1, std::string(40, 'A'), dd50, "125D7342B9AC11CD91A39AF48AA17B4F63F175D3"},
      {1, std::string(160, 'A'), bigKey, "AA4AE5E15272D00E95705637CE8A3B55ED402112"},
      {2, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", hiThere,
       "B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7"},
      {2, jefe, whatDoYa, "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843"},
      {2, std::string(40, 'A'), dd50, "773EA91E36800E46854DB8EBD09181A72959098B3EF8C122D9635514CED565FE"},
      {2, std::string(262, 'A'), bigKey, "60E431591EE0B67F0D8A26AACBF5B77F8E0BC6213728C5140546040F0EE37F54"},
  };
  for (const auto& c : cases) {
    const Bytes key = Hex(c.key), data = Hex(c.data);
    Bytes out(32);
    unsigned n = 32;
    ASSERT_EQ(CTriAlg::HmacCalc(c.type, key.data(), static_cast<unsigned>(key.size()), data.data(),
                                static_cast<unsigned>(data.size()), out.data(), &n),
              rc::kOk);
    out.resize(n);
    EXPECT_EQ(oracle::ToHex(out), c.mac) << c.type << " " << c.key.size();
  }
}

TEST(HmacCalc, Arguments) {
  const unsigned char k[4] = {1, 2, 3, 4};
  unsigned char out[32];
  unsigned n = sizeof out;
  EXPECT_EQ(CTriAlg::HmacCalc(1, nullptr, 4, k, 4, out, &n), rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::HmacCalc(1, k, 4, nullptr, 4, out, &n), rc::kInvalidParam);
  EXPECT_EQ(CTriAlg::HmacCalc(1, k, 4, k, 0, out, &n), rc::kBadLength);
  // SM3 is accepted by HashCalc but not for HMAC, so type 4 is an unknown algorithm here.
  EXPECT_EQ(CTriAlg::HmacCalc(4, k, 4, k, 4, out, &n), rc::kAlgorithm);
  n = 0;
  EXPECT_EQ(CTriAlg::HmacCalc(2, k, 4, k, 4, nullptr, &n), rc::kOk);
  EXPECT_EQ(n, 32u);
  n = 19;
  EXPECT_EQ(CTriAlg::HmacCalc(1, k, 4, k, 4, out, &n), rc::kBufferTooSmall);
  EXPECT_EQ(n, 20u);
}

TEST(AddDigestInfo, PrefixesAndArguments) {
  const Bytes sha1 = oracle::Random(20), md5 = oracle::Random(16);
  Bytes out(64);
  unsigned n = 64;
  ASSERT_EQ(CTriAlg::AddDigestInfo(1, sha1.data(), 20, out.data(), &n), rc::kOk);
  // The SHA-1 prefix is 15 bytes, 15 + 20 = 35. Its second byte, 0x21, counts the 33 bytes after
  // it, and its last two, 04 14, announce an octet string of 20 bytes.
  ASSERT_EQ(n, 35u);
  EXPECT_EQ(oracle::ToHex(Bytes(out.begin(), out.begin() + 15)), "3021300906052B0E03021A05000414");
  EXPECT_EQ(Bytes(out.begin() + 15, out.begin() + 35), sha1);
  n = 64;
  ASSERT_EQ(CTriAlg::AddDigestInfo(3, md5.data(), 16, out.data(), &n), rc::kOk);
  // The MD5 prefix is longer, 18 bytes, because its object identifier is; 18 + 16 = 34, and it
  // ends in 04 10 for 16 bytes.
  ASSERT_EQ(n, 34u);
  EXPECT_EQ(oracle::ToHex(Bytes(out.begin(), out.begin() + 18)), "3020300C06082A864886F70D020505000410");
  EXPECT_EQ(Bytes(out.begin() + 18, out.begin() + 34), md5);

  n = 64;
  // SHA-256 has no prefix in this call, so the type is refused whatever the length of the digest.
  EXPECT_EQ(CTriAlg::AddDigestInfo(2, sha1.data(), 20, out.data(), &n), rc::kAlgorithm);
  EXPECT_EQ(CTriAlg::AddDigestInfo(1, sha1.data(), 0, out.data(), &n), rc::kBadLength);
  EXPECT_EQ(CTriAlg::AddDigestInfo(1, nullptr, 20, out.data(), &n), rc::kInvalidParam);
  n = 34;
  EXPECT_EQ(CTriAlg::AddDigestInfo(1, sha1.data(), 20, out.data(), &n), rc::kBufferTooSmall);
  EXPECT_EQ(n, 35u);
}

}  // namespace
