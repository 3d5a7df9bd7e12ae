// The personalisation's host-side pieces: the carrier-status machine, the
// seal-field text, the picture compression and encryption, the caller's
// lengths. OpenSSL and zlib are the oracles.
#include "personalize_request.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kwapi_test_text.h"
#include "testbed/bytes.h"
#include "testbed/sm4.h"

namespace {

using sigmora::CarrierChoice;
using sigmora::CarrierMode;
using testbed::Bytes;

// Every test starts from an all-zero request, so an unset text slot reads as an empty string and
// an unset length as 0. The memset overwrites the whole object, which holds only while the request
// is a plain struct with no members that own memory.
std::unique_ptr<PersonalizeRequest> Blank() {
  auto q = std::make_unique<PersonalizeRequest>();
  std::memset(q.get(), 0, sizeof *q);
  q->kind = 1;
  return q;
}

// The type-50 flag changes the outcome for status "0" alone among the rows: approve without it,
// apply with it. "2x" is refused although it starts with a valid digit, so the whole string has to
// match a known status, and an empty one matches none.
TEST(CarrierStatusMachine, EveryStateItsModeAndText) {
  struct Row {
    const char* status;
    bool type50;
    uint32_t result;
    CarrierMode mode;
    const char* text;
  } rows[] = {
      {"-4", false, 0, CarrierMode::kStop, "载体个人化已确认挂起"},
      {"-3", false, 0, CarrierMode::kStop, "载体个人化完成挂起"},
      {"-2", false, 0, CarrierMode::kStop, "载体个人化未完成挂起"},
      {"-1", false, 0, CarrierMode::kStop, "载体已注册挂起"},
      {"0", false, 0, CarrierMode::kApprove, "载体未注册"},
      {"0", true, 0, CarrierMode::kApply, "载体未注册"},
      // Pending carriers are approved again, type 50 or not.
      {"1", true, 0, CarrierMode::kApprove, "载体待个人化"},
      {"2", false, 0, CarrierMode::kWrite, "载体个人化未完成"},
      {"3", false, 0, CarrierMode::kConfirm, "载体个人化已完成"},
      {"4", false, 0, CarrierMode::kStop, "载体个人化已确认"},
      {"5", true, 0, CarrierMode::kStop, "载体已注销"},
      {"6", false, 0xE0170032, CarrierMode::kStop, nullptr},
      {"-5", false, 0xE0170032, CarrierMode::kStop, nullptr},
      {"", false, 0xE0170032, CarrierMode::kStop, nullptr},
      {"2x", false, 0xE0170032, CarrierMode::kStop, nullptr},
  };
  for (const Row& r : rows) {
    CarrierChoice c;
    EXPECT_EQ(sigmora::ChooseCarrierMode(r.status, r.type50, &c), r.result) << r.status;
    // A refused status promises nothing about the choice, so c is not read after an error. The
    // kStop and nullptr in those rows are only fillers.
    if (r.result != 0) continue;
    EXPECT_EQ(c.mode, r.mode) << r.status << r.type50;
    EXPECT_STREQ(c.stateText, r.text) << r.status;
  }
}

// The text is checked twice: once as raw bytes with a GBK name in it, then, with the name cleared,
// through a JSON parser. GBK is not valid UTF-8, so the name is compared by searching for its
// bytes instead of parsing it.
TEST(SealFieldText, ThirtySixMembersSortedFromTheSlotsWithinTheirWidths) {
  auto q = Blank();
  std::strcpy(q->sealCode, "1101000000001");
  const std::string name = kwtest::Gbk("测试印章");
  std::memcpy(q->sealName, name.data(), name.size());
  std::strcpy(q->sealTypeCode, "50");
  std::strcpy(q->extField[4], "five");
  // A slot filled to its width without a terminator stops at its width.
  std::memcpy(q->sealStatus, "AB", 2);
  // No terminator is left in the slot, so a reader that relied on one would run on into the
  // neighbouring field. The value must come back as exactly 18 characters.
  std::memset(q->useUnitCode, 'C', sizeof q->useUnitCode);
  const std::string text = sigmora::SealFieldText(*q);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"seal_name\":\"" + name + "\""), std::string::npos) << "GBK bytes unchanged";

  // The rest is ASCII: jsoncpp reads it back.
  std::memset(q->sealName, 0, sizeof q->sealName);
  Json::Value root;
  Json::CharReaderBuilder b;
  std::string errors;
  const std::string ascii = sigmora::SealFieldText(*q);
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  ASSERT_TRUE(reader->parse(ascii.data(), ascii.data() + ascii.size(), &root, &errors)) << errors;
  // jsoncpp hands the names back in its own sorted order, so this comparison proves the set of 36
  // names but not their order in the text.
  const std::vector<std::string> names = root.getMemberNames();
  const std::vector<std::string> expected = {
      "accept_date",        "approval",           "approve_date",
      "approve_unit_code",  "approve_unit_name",  "carve_unit_chinese",
      "carve_unit_code",    "carve_unit_english", "carve_unit_minority",
      "department",         "ext_field1",         "ext_field2",
      "ext_field3",         "ext_field4",         "ext_field5",
      "make_date",          "mark_compress",      "person_identity",
      "person_name",        "position",           "print_explain",
      "record_status",      "seal_code",          "seal_material_code",
      "seal_name",          "seal_operator",      "seal_operator_identity",
      "seal_spec",          "seal_status",        "seal_type_code",
      "social_credit_code", "unit_type",          "use_unit_chinese",
      "use_unit_code",      "use_unit_english",   "use_unit_minority"};
  EXPECT_EQ(names, expected);
  // Offset 1 is right behind the opening brace, so the first member written must be the first in
  // key order, with no white space before it.
  EXPECT_EQ(ascii.find("\"accept_date\""), 1u) << "members in key order";
  EXPECT_EQ(root["seal_code"].asString(), "1101000000001");
  EXPECT_EQ(root["seal_status"].asString(), "AB");
  EXPECT_EQ(root["use_unit_code"].asString(), std::string(18, 'C'));
  // The slots count from 0 and the member names from 1: extField[4] becomes ext_field5.
  EXPECT_EQ(root["ext_field5"].asString(), "five");
}

TEST(PictureKey, EncryptionIsSm4EcbOfThePaddedDataWithinItsBuffer) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes png(16, 0x5A);
  std::vector<uint8_t> out;
  ASSERT_EQ(sigmora::EncryptUnderPictureKey(key, png.data(), png.size(), 65535, &out), 0u);
  ASSERT_EQ(out.size(), 32u) << "a whole padding block is added";
  // The padding is one 0x80 byte and then zeros up to the next multiple of 16. Here 16 data bytes,
  // the marker and 15 zeros make 32.
  Bytes expected = png;
  expected.push_back(0x80);
  expected.resize(32, 0);
  // A separate SM4 implementation decrypts without stripping anything, so the padding bytes are
  // compared along with the data.
  EXPECT_EQ(testbed::sm4::EcbDecrypt(Bytes(key, key + 16), Bytes(out.begin(), out.end())), expected);
  // The PNG buffer's limit: 65,520 bytes would need 65,536.
  const Bytes large(65520, 1);
  // 65,520 is already a multiple of 16, so padding adds a full block and the result misses the
  // limit of 65,535 by one byte. One data byte less needs only the 0x80 marker, ends at 65,520 and
  // fits.
  EXPECT_EQ(sigmora::EncryptUnderPictureKey(key, large.data(), large.size(), 65535, &out), 0xE017003Bu);
  EXPECT_EQ(sigmora::EncryptUnderPictureKey(key, large.data(), 65519, 65535, &out), 0u);
  EXPECT_EQ(out.size(), 65520u);
}

TEST(PictureKey, CompressionIsAZlibStreamOfThePicture) {
  Bytes picture(100000);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 % 13);
  std::vector<uint8_t> z;
  ASSERT_EQ(sigmora::CompressPicture(picture.data(), picture.size(), &z), 0u);
  // The ten spare bytes let a stream that unpacks to more than the picture show up as a wrong
  // size. uncompress takes the capacity in n and returns the real length there.
  Bytes back(picture.size() + 10);
  uLongf n = back.size();
  ASSERT_EQ(uncompress(back.data(), &n, z.data(), z.size()), Z_OK);
  back.resize(n);
  EXPECT_EQ(back, picture);
  // An empty picture gets the same code as one whose compressed form is too large.
  EXPECT_EQ(sigmora::CompressPicture(picture.data(), 0, &z), 0xE0170056u);
  // Random bytes do not shrink: 600,000 of them cannot fit 512,000.
  const Bytes noise = testbed::sm4::Random(600000);
  EXPECT_EQ(sigmora::CompressPicture(noise.data(), noise.size(), &z), 0xE0170056u);
}

// The picture may be up to 2,097,152 bytes whatever the mark says. The PNG limit of 65,536 counts
// only with mark "0"; with "1" even 0xFFFFFFFF passes in that field.
TEST(PersonalizeRequestLengths, PictureAndPngWithinTheirSlots) {
  auto q = Blank();
  struct Row {
    uint32_t picture, png;
    const char* mark;
    uint32_t expected;
  } rows[] = {
      {2097152, 65536, "0", 0},          {2097153, 16, "0", 0xE0170006}, {16, 65537, "0", 0xE0170006},
      {16, 0xFFFFFFFF, "1", 0},  // converted here: the caller's PNG length is not used
      {0xFFFFFFFF, 16, "1", 0xE0170006},
  };
  // The rows share one request, so each of them sets all three fields and nothing carries over
  // from the row before.
  for (const Row& r : rows) {
    q->pictureLength = r.picture;
    q->pngLength = r.png;
    std::strcpy(q->markCompress, r.mark);
    EXPECT_EQ(sigmora::CheckRequestLengths(*q), r.expected) << r.picture << " " << r.png;
  }
}

// The mask keeps the length: 18 characters become 14 stars and the last four. A text of exactly
// four characters therefore comes back unmasked, and an empty one stays empty.
TEST(PersonalizeLog, TheOperatorIdentityShowsOnlyItsLastFour) {
  EXPECT_EQ(sigmora::MaskIdentity("110101199001011234"), "**************1234");
  EXPECT_EQ(sigmora::MaskIdentity("1234"), "1234");
  EXPECT_EQ(sigmora::MaskIdentity(""), "");
}

}  // namespace
