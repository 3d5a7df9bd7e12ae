// Request bytes and answer checks of the personalisation and verification
// servers.
#include "kwcore/server_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "errtext/error_text.h"
#include "kwcore/compact_json.h"
#include "testbed/bytes.h"
#include "testbed/loopback_server.h"
#include "testbed/sm4.h"

namespace {

using kwcore::Bytes;

const std::string kBase = "http://127.0.0.1:8080/seal";
const std::string kSam = "0011223344556677";
const std::string kCard = "0102030405060708";
// Base64 "++//++//++//++//++//Pg==": every character that needs escaping.
const Bytes kToken1 = {0xFB, 0xEF, 0xFF, 0xFB, 0xEF, 0xFF, 0xFB, 0xEF,
                       0xFF, 0xFB, 0xEF, 0xFF, 0xFB, 0xEF, 0xFF, 0x3E};
const std::string kToken1B64 = "++//++//++//++//++//Pg==";
const std::string kToken1B64U = "%2B%2B%2F%2F%2B%2B%2F%2F%2B%2B%2F%2F%2B%2B%2F%2F%2B%2B%2F%2FPg%3D%3D";

// N is deduced from the array, so a text must be shorter than its slot and at least one NUL stays
// behind it. ASSERT_LT returns from this function only, so after a text that is too long the
// caller carries on with that slot unchanged.
template <size_t N>
void Put(char (&slot)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memset(slot, 0, N);
  std::memcpy(slot, text.data(), text.size());
}

// Slots not filled below stay empty strings because the whole struct is zeroed first. The serial
// and the operator id hold & and = so that each request shows whether it escapes its values:
// "A&B=1" stays raw in the approveNew JSON but becomes A%26B%3D1 in the confirm form.
std::unique_ptr<PersonalizeInfo> Info() {
  auto info = std::make_unique<PersonalizeInfo>();
  std::memset(info.get(), 0, sizeof *info);
  Put(info->strSealSerial, "A&B=1");
  // The Base64 in the requests is taken over these GBK bytes as they are, with no conversion to
  // UTF-8: D7 A2 B2 E1 D3 A1 gives "16Ky4dOh" in approveNew.
  Put(info->strSealName, "\xD7\xA2\xB2\xE1\xD3\xA1");  // GBK bytes
  Put(info->strSealTypeCode, "01");
  Put(info->strOperator, "\xD5\xC5\xC8\xFD");
  Put(info->strOperatorID, "1101&x=2");
  Put(info->strProductDate, "20261221");
  return info;
}

// Keys come out in byte order whatever the order of the Set calls, so "UID" precedes "a" because
// capitals sort lower. Bytes above 0x7F pass through unchanged, while quotes, backslashes and
// control characters are escaped.
TEST(CompactJson, SortedRawBytesEscapesAndLineFeed) {
  kwcore::CompactJson j;
  j.Set("b", "\xD7\xA2").Set("UID", "").Set("a", "q\"\\\n\x01");
  EXPECT_EQ(j.Write(), "{\"UID\":\"\",\"a\":\"q\\\"\\\\\\n\\u0001\",\"b\":\"\xD7\xA2\"}\n");
  // The closing line feed belongs to the written text even for an empty object. It is the same
  // byte that shows up as %0A at the end of the fully escaped bodies below.
  EXPECT_EQ(kwcore::CompactJson().Write(), "{}\n");
}

// Compares whole bodies byte for byte, because escaping differs by endpoint. Connect, register and
// confirm send forms, and approveNew puts raw JSON behind "JSON=". Apply and seal connect escape
// single values inside plain JSON, while seal verify and both online requests escape the finished
// JSON as a whole. The token in seal verify is therefore plain Base64 before that last step and is
// escaped once, not twice.
TEST(Requests, GoldenBytes) {
  auto info = Info();
  // The three byte strings differ so that a swap shows in the body: 01 FF becomes
  // content_encryption "Af8=", FE becomes pic_content "/g==" and 00 3E FF becomes pic_compress
  // "AD7/". The last two appear in the JSON in the opposite order to this initialiser, since keys
  // are sorted.
  kwcore::ApplyValues apply{kCard, kSam, {0x01, 0xFF}, {0xFE}, {0x00, 0x3E, 0xFF}};
  // Sent as 32 upper-case hex digits in the online connect request, unlike the tokens, which
  // travel as Base64.
  Bytes rc16 = testbed::HexBytes("000102030405060708090A0B0C0D0E0F");
  // Each request is built while the table is initialised, so the loop below only compares. The
  // timeout is part of the contract: approveNew and the two online requests get 3000 ms, the
  // others 5000 ms.
  struct Row {
    const char* name;
    kwcore::HttpRequest request;
    std::string url;
    std::string body;
    int timeoutMs;
  } rows[] = {
      {"approveNew", kwcore::ApproveNewRequest(kBase, *info), kBase + "/personal/signet/approveNew",
       "JSON={\"address_code\":\"001100\",\"approveNo\":\"\",\"signet_change_infomation\":\"1\","
       "\"signet_change_state\":\"a\",\"signet_code_new\":\"A&B=1\",\"signet_code_old\":\"\","
       "\"signet_name_new\":\"16Ky4dOh\",\"signet_name_old\":\"\",\"signet_type_code_new\":\"01\"}\n",
       3000},
      {"connect", kwcore::PersonalConnectRequest(kBase, kSam, kToken1), kBase + "/personal/signet/connect",
       "sam_id=" + kSam + "&Token1=" + kToken1B64U, 5000},
      {"apply", kwcore::ApplyRequest(kBase, apply), kBase + "/personal/signet/apply",
       "{\"content_encryption\":\"Af8%3D\",\"dv\":\"v2\",\"pic_compress\":\"AD7%2F\",\"pic_content\":\"%2Fg%"
       "3D%3D\","
       "\"sam_id\":\"" +
           kSam + "\",\"uid\":\"" + kCard + "\"}\n",
       5000},
      {"register", kwcore::RegisterRequest(kBase, kCard, kSam), kBase + "/personal/signet/register",
       "UID=" + kCard + "&sam_id=" + kSam + "&personal_status=1", 5000},
      {"confirm", kwcore::ConfirmRequest(kBase, kCard, kSam, *info), kBase + "/personal/signet/confirm",
       "UID=" + kCard + "&sam_id=" + kSam +
           "&signet_code_new=A%26B%3D1&Id_card_code=1101%26x%3D2&confirm_user_name=1cXI%2FQ%3D%3D"
           "&confirm_date=20261221",
       5000},
      {"revoke", kwcore::RevokeRequest(kBase, "", kSam, "A&B", "\xD7\xA2", "c\"d"),
       kBase + "/personal/revoke",
       "{\"UID\":\"\",\"cause\":\"c\\\"d\",\"sam_id\":\"" + kSam +
           "\",\"signet_code\":\"A&B\",\"signet_name\":\"\xD7\xA2\"}\n",
       5000},
      {"seal connect", kwcore::SealConnectRequest(kBase, kSam, kToken1),
       kBase + "/PersonalVerify/seal/connect/json",
       "{\"sam_id\":\"" + kSam + "\",\"token1\":\"" + kToken1B64U + "\"}\n", 5000},
      {"seal verify", kwcore::SealVerifyRequest(kBase, kSam, kCard, kToken1),
       kBase + "/PersonalVerify/seal/verify/json",
       "%7B%22card_id%22%3A%220102030405060708%22%2C%22dv%22%3A%22v2%22%2C%22sam_id%22%3A%220011223344556677%"
       "22"
       "%2C%22token1%22%3A%22%2B%2B%2F%2F%2B%2B%2F%2F%2B%2B%2F%2F%2B%2B%2F%2F%2B%2B%2F%2FPg%3D%3D%22%7D%0A",
       5000},
      {"online connect", kwcore::OnlineConnectRequest(kBase, kCard, rc16),
       kBase + "/PersonalVerify/online/connect/json",
       "%7B%22card_id%22%3A%220102030405060708%22%2C%22rc%22%3A%22000102030405060708090A0B0C0D0E0F%22%7D%0A",
       3000},
      {"online verify", kwcore::OnlineVerifyRequest(kBase, kCard),
       kBase + "/PersonalVerify/online/verify/json",
       "%7B%22card_id%22%3A%220102030405060708%22%2C%22dv%22%3A%22v2%22%7D%0A", 3000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.request.url, row.url) << row.name;
    EXPECT_EQ(row.request.body, row.body) << row.name;
    EXPECT_EQ(row.request.timeoutMs, row.timeoutMs) << row.name;
  }
}

// Counts the resets a checker asks for and answers with `result`.
struct ResetProbe {
  int calls = 0;
  // Returned to the checker by the callback. With the default kOk the checker keeps its own expiry
  // code; a failure set here is what the checker must return instead.
  rc::Code result = rc::kOk;
  // The returned function holds a pointer to this probe, so the probe must outlive each checker
  // call that uses it and must not be moved in between.
  kwcore::PsamResetFn Fn() {
    return [this] {
      ++calls;
      return result;
    };
  }
};

// One answer with the code it must yield. `reset` tells whether the callback has to run exactly
// once or not at all.
struct StatusRow {
  std::string answer;
  rc::Code code;
  bool reset;
};

// The sign is dropped and small statuses are placed in 0xE0200000, so -5 gives 0xE0200005. Larger
// ones go to 0xE0E00000: 103005 is 0x1925D, and in the first family it would read 0xE021925D,
// which carries the 0xE021 prefix of transport failures. The largest value that fits is 0xFFFFF,
// so 1048576 (0x100000) is refused. A missing field is kFileNotFound, while a field without a
// readable number is kInvalidData.
TEST(Answers, CheckStatusCode) {
  StatusRow rows[] = {
      {"result_status=0", rc::kOk, false},
      {"result_status=0&Token2=x", rc::kOk, false},
      {"result_status=2", 0xE0200002, true},
      {"result_status=7", 0xE0200007, false},
      {"result_status=-5", 0xE0200005, false},
      {"result_status=103001", 0xE0E00000 | 103001, false},
      {"result_status=103004", 0xE0E00000 | 103004, false},
      // Six-digit statuses stay out of the transport family.
      {"result_status=103005", 0xE0E00000 | 103005, false},
      {"result_status=-70000", 0xE0E00000 | 70000, false},
      {"result_status=1048576", rc::kInvalidData, false},
      {"result_status=", rc::kInvalidData, false},
      {"result_status=ok", rc::kInvalidData, false},
      {"status=0", rc::kFileNotFound, false},
      {"", rc::kFileNotFound, false},
  };
  for (const StatusRow& row : rows) {
    // A fresh probe for each row keeps the count from carrying over, so the check below proves
    // that only status 2 in this table triggers a reset.
    ResetProbe probe;
    EXPECT_EQ(kwcore::CheckStatusCode(row.answer, probe.Fn()), row.code) << row.answer;
    EXPECT_EQ(probe.calls, row.reset ? 1 : 0) << row.answer;
  }
  // The PSAM's failure replaces the expiry.
  ResetProbe failing{0, 0xE0330005};
  EXPECT_EQ(kwcore::CheckStatusCode("result_status=2", failing.Fn()), 0xE0330005u);
}

// Ties the checker to the message table: the code that CheckStatusCode builds from a status must
// be the very key under which GetErrorText finds its text. A change to the numbering on one side
// alone would lose the message.
TEST(Answers, StoredServerTexts) {
  ResetProbe probe;
  ASSERT_EQ(kwcore::CheckStatusCode("result_status=103002", probe.Fn()), 0xE0E00000u | 103002);
  // "密钥终端不支持此地的印章制作!" in GBK.
  EXPECT_EQ(GetErrorText(0xE0E00000u | 103002),
            "\xC3\xDC\xD4\xBF\xD6\xD5\xB6\xCB\xB2\xBB\xD6\xA7\xB3\xD6\xB4\xCB\xB5\xD8\xB5\xC4\xD3\xA1\xD5\xC2"
            "\xD6\xC6"
            "\xD7\xF7!");
  ASSERT_EQ(kwcore::CheckStatusCode("result_status=103004", probe.Fn()), 0xE0E00000u | 103004);
  EXPECT_FALSE(GetErrorText(0xE0E00000u | 103004).empty());
}

// The same status means different codes by endpoint: 7 is 0xE020000E for confirm and 0xE020000D
// for approveNew. Approval also folds status 2 into 0xE020000D and asks for no reset, whereas
// confirm still treats 2 as expiry. Revoke reads JSON, plain or percent-escaped, with the status
// as string or number; "-66" becomes 0xE0200042 because 66 is 0x42.
TEST(Answers, ConfirmApproveAndRevoke) {
  struct Row {
    const char* endpoint;
    std::string answer;
    rc::Code code;
    bool reset;
  } rows[] = {
      {"confirm", "result_status=0", rc::kOk, false},
      {"confirm", "result_status=2", 0xE0200002, true},
      {"confirm", "result_status=7", 0xE020000E, false},
      {"confirm", "x=1", rc::kFileNotFound, false},
      {"approveNew", "result_status=0", rc::kOk, false},
      {"approveNew", "result_status=7", 0xE020000D, false},
      {"approveNew", "result_status=2", 0xE020000D, false},
      {"approveNew", "", rc::kFileNotFound, false},
      {"revoke", "{\"result_status\":\"0\"}", rc::kOk, false},
      {"revoke", "{\"result_status\":0}", rc::kOk, false},
      {"revoke", "%7B%22result_status%22%3A%220%22%7D", rc::kOk, false},
      {"revoke", "{\"result_status\":\"-66\"}", 0xE0200042, false},
      {"revoke", "{\"result_status\":\"103005\"}", 0xE0E00000 | 103005, false},
      // A revocation nobody confirmed is no success.
      {"revoke", "{}", rc::kFileNotFound, false},
      {"revoke", "{\"error\":\"busy\"}", rc::kFileNotFound, false},
      {"revoke", "result_status=0", rc::kInvalidData, false},
  };
  for (const auto& row : rows) {
    ResetProbe probe;
    std::string ep = row.endpoint;
    // Only the confirm checker receives the probe. The other two take no callback, so their
    // expected reset count is zero by construction.
    rc::Code got = ep == "confirm"      ? kwcore::CheckStatusCodecomfirm(row.answer, probe.Fn())
                   : ep == "approveNew" ? kwcore::CheckApproveNewAnswer(row.answer)
                                        : kwcore::CheckRevokeAnswer(row.answer);
    EXPECT_EQ(got, row.code) << ep << ": " << row.answer;
    EXPECT_EQ(probe.calls, row.reset ? 1 : 0) << ep << ": " << row.answer;
  }
}

std::string B64U(const Bytes& b) { return kwcore::Base64Url(b); }

// Covers both the verdict and the point where checking stopped. The observer hears of the status,
// the presence of the SAM id, its match and the presence of Token2, in that order. Decoding and
// the length check follow, so a malformed token still reports four passed checks.
TEST(Answers, PersonalConnect) {
  Bytes token2(32);
  // The sum wraps after sixteen bytes, giving F0 to FF and then 00 to 0F. The token thus holds
  // high bytes and zeros, which would expose a decoder that treats it as text.
  for (size_t i = 0; i < token2.size(); ++i) token2[i] = static_cast<uint8_t>(0xF0 + i);
  // The server escapes the whole answer once more.
  auto escaped = [](const std::string& s) { return kwcore::UrlEscape(s); };
  // Token2 is already escaped once here. The row that escapes the whole answer turns each of its %
  // signs into %25, so the checker must cope with one layer or two.
  std::string good = "result_status=0&sam_id=" + kSam + "&Token2=" + B64U(token2);
  struct Row {
    std::string answer;
    rc::Code code;
    bool reset;
    int passed;  // checks passed before the answer was refused
  } rows[] = {
      {good, rc::kOk, false, 4},
      {escaped(good), rc::kOk, false, 4},
      {"result_status=0&sam_id=00112233445566aa&Token2=" + B64U(token2), rc::kInvalidData, false, 2},
      {"result_status=0&sam_id=" + std::string("0011223344556677").replace(14, 2, "77") +
           "&Token2=" + B64U(token2),
       rc::kOk, false, 4},
      {"result_status=0&Token2=" + B64U(token2), rc::kFileNotFound, false, 1},
      {"result_status=0&sam_id=" + kSam, rc::kFileNotFound, false, 3},
      {"result_status=0&sam_id=" + kSam + "&Token2=" + B64U(Bytes(30, 1)), rc::kInvalidData, false, 4},
      {"result_status=0&sam_id=" + kSam + "&Token2=" + B64U(Bytes(48, 1)), rc::kInvalidData, false, 4},
      {"result_status=0&sam_id=" + kSam + "&Token2=%%%", rc::kInvalidData, false, 4},
      {"result_status=2&sam_id=" + kSam + "&Token2=" + B64U(token2), 0xE0200002, true, 0},
      {"result_status=103002", 0xE0E00000 | 103002, false, 0},
  };
  // The token must be exactly 32 bytes: the rows with 30 and 48 bytes are both refused, so neither
  // a short nor a long one is padded or cut to fit.
  for (const auto& row : rows) {
    ResetProbe probe;
    Bytes got;
    std::vector<int> passed;
    EXPECT_EQ(kwcore::CheckPersonalConnectAnswer(row.answer, kSam, probe.Fn(), &got,
                                                 [&](int check) { passed.push_back(check); }),
              row.code)
        << row.answer;
    EXPECT_EQ(passed.size(), static_cast<size_t>(row.passed)) << row.answer;
    // The indexes must run from 0 without gaps, so the number of reports alone identifies the
    // check that failed. An answer without Token2 reports 0, 1 and 2 and stops there.
    for (size_t i = 0; i < passed.size(); ++i) EXPECT_EQ(passed[i], static_cast<int>(i));
    EXPECT_EQ(probe.calls, row.reset ? 1 : 0) << row.answer;
    // The output is compared only on success; callers should not read it after any other code.
    if (row.code == rc::kOk) {
      EXPECT_EQ(got, token2);
    }
  }
  Bytes got;
  ResetProbe probe;
  // The answer is the good one from above. Only the expected id differs, which shows that the
  // match is made against the caller's SAM id.
  EXPECT_EQ(kwcore::CheckPersonalConnectAnswer(good, "00112233445566AA", probe.Fn(), &got), rc::kInvalidData);
  // Case is ignored in the SAM id.
  EXPECT_EQ(kwcore::CheckPersonalConnectAnswer("result_status=0&sam_id=00aabb&Token2=" + B64U(token2),
                                               "00AABB", probe.Fn(), &got),
            rc::kOk);
}

// One probe serves the whole test, so its count adds up across calls and is still 0 until the
// status 2 answer near the end.
TEST(Answers, Apply) {
  Bytes content = {1, 2, 3, 0xFF}, pic = {0x3E, 0x3F};
  std::string good = "result_status=0&content_encryption=" + B64U(content) + "&pic_black_white=" + B64U(pic);
  ResetProbe probe;
  kwcore::ApplyAnswer out;
  ASSERT_EQ(kwcore::CheckApplyAnswer(good, probe.Fn(), &out), rc::kOk);
  EXPECT_EQ(out.contentEncryption, content);
  EXPECT_EQ(out.picture, pic);
  // Checks passed: status, content, picture.
  int passed = 0;
  // The index is ignored and only the number of passed checks is kept, so `passed` has to be set
  // back to 0 before each counted call.
  auto count = [&](int) { ++passed; };
  EXPECT_EQ(kwcore::CheckApplyAnswer("result_status=0&pic_black_white=AA%3D%3D", probe.Fn(), &out, count),
            rc::kFileNotFound);
  EXPECT_EQ(passed, 1);
  passed = 0;
  EXPECT_EQ(kwcore::CheckApplyAnswer("result_status=0&content_encryption=AQ%3D%3D", probe.Fn(), &out, count),
            rc::kFileNotFound);
  EXPECT_EQ(passed, 2);
  passed = 0;
  // Both fields are looked up before either is decoded. The content "*" is no Base64, yet three
  // checks pass and the refusal is kInvalidData, not kFileNotFound.
  EXPECT_EQ(kwcore::CheckApplyAnswer("result_status=0&content_encryption=*&pic_black_white=AA%3D%3D",
                                     probe.Fn(), &out, count),
            rc::kInvalidData);
  EXPECT_EQ(passed, 3);
  // Same answer without the observer: that argument is optional and does not alter the result.
  EXPECT_EQ(kwcore::CheckApplyAnswer("result_status=0&content_encryption=*&pic_black_white=AA%3D%3D",
                                     probe.Fn(), &out),
            rc::kInvalidData);
  // An empty content field counts as present but unusable, so it yields kInvalidData where a
  // missing one yields kFileNotFound.
  EXPECT_EQ(kwcore::CheckApplyAnswer("result_status=0&content_encryption=&pic_black_white=AA%3D%3D",
                                     probe.Fn(), &out),
            rc::kInvalidData);
  EXPECT_EQ(kwcore::CheckApplyAnswer("result_status=6", probe.Fn(), &out), 0xE0200006u);
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(kwcore::CheckApplyAnswer("result_status=2", probe.Fn(), &out), 0xE0200002u);
  EXPECT_EQ(probe.calls, 1);
}

// A non-zero status outranks the rest: 5 gives 0xE0230005 beside a valid token, and 200000 is
// reported although the other fields are absent. Missing fields are kInvalidData here, unlike in
// the form answers, and JSON that is not an object is refused too.
TEST(Answers, SealConnect) {
  // Three bytes of FB encode as "+/v7", so the token needs escaping and proves that the checker
  // undoes it before decoding.
  Bytes token2(32, 0xFB);
  std::string t2 = B64U(token2);
  struct Row {
    std::string answer;
    rc::Code code;
  } rows[] = {
      {"{\"sam_id\":\"" + kSam + "\",\"status_code\":\"0\",\"token2\":\"" + t2 + "\"}", rc::kOk},
      {"{\"sam_id\":\"" + kSam + "\",\"status_code\":0,\"token2\":\"" + t2 + "\"}", rc::kOk},
      {"{\"sam_id\":\"0011223344556677\",\"status_code\":\"5\",\"token2\":\"" + t2 + "\"}", 0xE0230005},
      {"{\"status_code\":\"200000\"}", 0xE0E00000 | 200000},
      {"{\"sam_id\":\"0011223344556678\",\"status_code\":\"0\",\"token2\":\"" + t2 + "\"}", rc::kInvalidData},
      {"{\"sam_id\":\"" + kSam + "\",\"status_code\":\"0\",\"token2\":\"" + B64U(Bytes(16, 1)) + "\"}",
       rc::kInvalidData},
      {"{\"sam_id\":\"" + kSam + "\",\"status_code\":\"0\"}", rc::kInvalidData},
      {"{\"sam_id\":\"" + kSam + "\",\"token2\":\"" + t2 + "\"}", rc::kInvalidData},
      {"<html>busy</html>", rc::kInvalidData},
      {"[1,2]", rc::kInvalidData},
  };
  for (const auto& row : rows) {
    Bytes got;
    EXPECT_EQ(kwcore::CheckSealConnectAnswer(row.answer, kSam, &got), row.code) << row.answer;
    if (row.code == rc::kOk) {
      EXPECT_EQ(got, token2);
    }
  }
}

// Success is status 200 here, not 0; a status of 0 or none at all gives 0xE0230000. Status 98
// (0x62) is the expiry that asks for a reset, and the code stays 0xE0230062 when that reset works.
// With status 200, both data fields must be there and decode.
TEST(Answers, SealVerify) {
  Bytes seal(48, 0x11), pic = {0x89, 0x50};
  struct Row {
    std::string answer;
    rc::Code code;
    bool reset;
  } rows[] = {
      {"{\"picdata\":\"" + B64U(pic) + "\",\"sealdata\":\"" + B64U(seal) + "\",\"status_code\":\"200\"}",
       rc::kOk, false},
      {"{\"status_code\":\"98\"}", 0xE0230062, true},
      {"{\"status_code\":\"0\"}", 0xE0230000, false},
      {"{\"status_code\":\"53\"}", 0xE0230035, false},
      {"{\"status_code\":\"54\"}", 0xE0230036, false},
      {"{}", 0xE0230000, false},
      {"{\"sealdata\":\"***\",\"status_code\":\"200\"}", rc::kInvalidData, false},
      {"{\"picdata\":\"AA%3D%3D\",\"status_code\":\"200\"}", rc::kInvalidData, false},
      {"not json", rc::kInvalidData, false},
  };
  for (const auto& row : rows) {
    ResetProbe probe;
    kwcore::SealVerifyAnswer out;
    EXPECT_EQ(kwcore::CheckSealVerifyAnswer(row.answer, probe.Fn(), &out), row.code) << row.answer;
    EXPECT_EQ(probe.calls, row.reset ? 1 : 0) << row.answer;
    if (row.code == rc::kOk) {
      EXPECT_EQ(out.sealData, seal);
      EXPECT_EQ(out.picData, pic);
    }
  }
}

// Appends 0x80 and then zeros up to a multiple of 16. The marker is added even to text that
// already fills its blocks, so 16 bytes grow to 32 and the end can be found without a length.
Bytes Padded(const std::string& json) {
  Bytes b(json.begin(), json.end());
  b.push_back(0x80);
  while (b.size() % 16 != 0) b.push_back(0);
  return b;
}

// The ids must match the caller's before the items count. The items are hex, so "0241420143"
// becomes 02 41 42 01 43, while the non-digit in "0G" and the odd length of "024" are refused. The
// datestamp "0123" has a code of its own, 0xE0170044.
TEST(Answers, DecryptedSealAnswer) {
  // The four parameters share one type, so a swapped pair would still compile. Note that the SAM
  // id comes first here although card_id leads the JSON.
  auto json = [](const std::string& sam, const std::string& card, const std::string& date,
                 const std::string& items) {
    return "{\"card_id\":\"" + card + "\",\"datestamp_enc\":\"" + date + "\",\"sam_id\":\"" + sam +
           "\",\"seal_plain_data\":\"" + items + "\"}";
  };
  struct Row {
    std::string text;
    rc::Code code;
  } rows[] = {
      {json(kSam, kCard, "1A2B", "0241420143"), rc::kOk},
      {json("00112233445566aa", kCard, "1", "00"), rc::kInvalidData},
      {json(kSam, "0102030405060709", "1", "00"), rc::kInvalidData},
      {json(kSam, kCard, "0123", "00"), 0xE0170044},
      {json(kSam, kCard, "1", "0G"), rc::kInvalidData},
      {json(kSam, kCard, "1", "024"), rc::kInvalidData},
      {"{\"card_id\":", rc::kInvalidData},
  };
  for (const auto& row : rows) {
    Bytes items;
    EXPECT_EQ(kwcore::CheckSealPlainAnswer(Padded(row.text), kSam, kCard, &items), row.code) << row.text;
    if (row.code == rc::kOk) {
      EXPECT_EQ(items, (Bytes{0x02, 0x41, 0x42, 0x01, 0x43}));
    }
  }
  // Nothing left after the padding is no answer.
  Bytes items;
  EXPECT_EQ(kwcore::CheckSealPlainAnswer({}, kSam, kCard, &items), rc::kInvalidData);
  // Lower-case ids from the server match.
  EXPECT_EQ(kwcore::CheckSealPlainAnswer(Padded(json("00aabb", "0a0b", "1", "")), "00AABB", "0A0B", &items),
            rc::kOk);
}

// Masking is an XOR with the 16 token bytes repeated, so applying it twice restores the picture.
// The length 37 is two full rounds and five bytes more, which covers a tail shorter than the
// token.
TEST(Answers, PictureUnmasking) {
  Bytes token(16);
  for (size_t i = 0; i < 16; ++i) token[i] = static_cast<uint8_t>(i * 17);
  Bytes png(37);
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<uint8_t>(i);
  Bytes masked = png;
  for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= token[i % 16];
  kwcore::UnmaskPicture(masked, token);
  EXPECT_EQ(masked, png);
}

// Both values are hex here, 32 digits for 16 bytes; 30 digits or an X at the end are refused. The
// row with a shifted rr passes because this checker only decodes the value and leaves comparing it
// to the caller. The bare "98" is valid JSON but no object, hence kInvalidData.
TEST(Answers, OnlineConnect) {
  std::string t = "000102030405060708090A0B0C0D0E0F", r = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
  struct Row {
    std::string answer;
    rc::Code code;
  } rows[] = {
      {"{\"rr\":\"" + r + "\",\"status_code\":\"0\",\"token1\":\"" + t + "\"}", rc::kOk},
      {"{\"rr\":\"" + r + "\",\"status_code\":\"0\",\"token1\":\"" + t.substr(0, 30) + "\"}",
       rc::kInvalidData},
      {"{\"rr\":\"" + r.substr(4) + "00FF\",\"status_code\":\"0\",\"token1\":\"" + t + "\"}", rc::kOk},
      {"{\"rr\":\"" + r + "\",\"status_code\":\"0\",\"token1\":\"" + t.substr(0, 31) + "X\"}",
       rc::kInvalidData},
      {"{\"status_code\":\"1\"}", 0xE0230001},
      {"{\"status_code\":\"-3\"}", 0xE0230003},
      {"98", rc::kInvalidData},
  };
  for (const auto& row : rows) {
    kwcore::OnlineConnectAnswer out;
    EXPECT_EQ(kwcore::CheckOnlineConnectAnswer(row.answer, &out), row.code) << row.answer;
  }
  kwcore::OnlineConnectAnswer out;
  ASSERT_EQ(kwcore::CheckOnlineConnectAnswer(rows[0].answer, &out), rc::kOk);
  EXPECT_EQ(Bytes(out.token1.begin(), out.token1.end()), testbed::HexBytes(t));
  EXPECT_EQ(Bytes(out.rr.begin(), out.rr.end()), testbed::HexBytes(r));
}

// The answer passes through four layers: padding, SM4 in ECB mode, Base64 and percent-escaping.
// The checker removes them in reverse before it reads any JSON. Short plain answers are told apart
// first, since they carry a status and are not encrypted.
TEST(Answers, OnlineVerify) {
  Bytes sk = testbed::HexBytes("00112233445566778899AABBCCDDEEFF");
  Bytes png = {0x89, 0x50, 0x4E, 0x47};
  auto answer = [&](const std::string& json) {
    // The server's side, over OpenSSL.
    return kwcore::UrlEscape(kwcore::Base64(testbed::sm4::EcbEncrypt(sk, Padded(json))));
  };
  std::string good = "{\"pic_black_white\":\"" + B64U(png) +
                     "\",\"result\":\"0\",\"seal_plain_data\":\"0141\",\"status_code\":\"0\"}";
  EXPECT_TRUE(kwcore::IsOnlineSessionExpired("98"));
  EXPECT_FALSE(kwcore::IsOnlineSessionExpired("0"));
  EXPECT_FALSE(kwcore::IsOnlineSessionExpired(answer(good)));
  // Any other short answer is the server's status, never cipher text.
  const std::pair<std::string, rc::Code> shortAnswers[] = {{"53", 0xE0230035},
                                                           {"7", 0xE0230007},
                                                           {"x1", rc::kInvalidData},
                                                           {"", rc::kInvalidData},
                                                           {"100", rc::kOk}};
  // "53" maps to 0xE0230035 because 53 is 0x35. For "100" kOk only means that the text is not a
  // short status; it says nothing about the verification itself.
  for (const auto& [text, code] : shortAnswers) EXPECT_EQ(kwcore::OnlineShortAnswer(text), code) << text;
  kwcore::OnlineVerifyAnswer out;
  ASSERT_EQ(kwcore::CheckOnlineVerifyAnswer(answer(good), sk, &out), rc::kOk);
  EXPECT_EQ(out.sealItems, (Bytes{0x01, 0x41}));
  EXPECT_EQ(out.picture, png);
  // A status of 3 is reported even beside result 0, and result 1 has its own code under status 0.
  // The row of 20 bytes decodes as Base64 but is not a multiple of the 16-byte cipher block, so it
  // cannot be decrypted.
  struct Row {
    std::string answer;
    rc::Code code;
  } rows[] = {
      {answer("{\"result\":\"1\",\"status_code\":\"0\"}"), 0xE0170044},
      {answer("{\"result\":\"0\",\"status_code\":\"3\"}"), 0xE0230003},
      {answer("no json at all"), rc::kInvalidData},
      {"*not base64*", rc::kInvalidData},
      {kwcore::Base64Url(Bytes(20, 1)), rc::kInvalidData},
      {"", rc::kInvalidData},
  };
  for (const auto& row : rows) EXPECT_EQ(kwcore::CheckOnlineVerifyAnswer(row.answer, sk, &out), row.code);
  // Decrypting with another key gives garbage rather than a cipher error, so the refusal has to
  // come from the checks on the plain text.
  Bytes wrongKey(16, 0x42);
  EXPECT_EQ(kwcore::CheckOnlineVerifyAnswer(answer(good), wrongKey, &out), rc::kInvalidData);
}

// Runs the real poster against a local HTTP server: one route answers, the other returns status
// 500, and a last request goes to a closed port. Together they separate success, HTTP failure and
// transport failure.
TEST(Transport, CurlPosterSendsTheBodyUnchanged) {
  testbed::LoopbackServer server;
  server.server().Post("/seal/personal/revoke", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"result_status\":\"0\"}", "text/plain");
  });
  server.server().Post("/seal/personal/signet/apply",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  ASSERT_TRUE(server.Start());
  std::string base = server.Url("/seal");
  kwcore::HttpRequest revoke = kwcore::RevokeRequest(base, "", kSam, "A&B", "\xD7\xA2", "c");
  std::string answer;
  {
    kwcore::CurlPoster poster;
    ASSERT_EQ(poster.Post(revoke, &answer), rc::kOk);
    EXPECT_EQ(kwcore::CheckRevokeAnswer(answer), rc::kOk);
    kwcore::ApplyValues v{kCard, kSam, {1}, {2}, {3}};
    // An HTTP error status is carried in the low half of the code under 0xE022: 500 is 0x1F4, so
    // the result is 0xE02201F4.
    EXPECT_EQ(poster.Post(kwcore::ApplyRequest(base, v), &answer), 0xE02201F4u);
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The body holds raw GBK bytes and a final line feed, both of which must arrive untouched. The
  // content type is the form type even though this body is JSON.
  EXPECT_EQ(requests[0].body, revoke.body);
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  // Nothing listens: a transport failure.
  kwcore::CurlPoster poster;
  testbed::ClosedLoopbackPort closed;
  revoke.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/personal/revoke";
  // Only the upper half is compared, so the test does not depend on which transport error is
  // reported for the refused connection.
  EXPECT_EQ(poster.Post(revoke, &answer) >> 16, 0xE021u);
}

}  // namespace
