/*
 * Builds the requests to the personalisation and verification servers and judges their answers. A
 * request function returns URL, body and timeout for a poster to send; the matching check function
 * tests status or ids before it decodes the payload fields. Checks that pass are reported through
 * an optional callback, numbered from 0, so a caller can tell how far an answer got. Where a
 * session can expire, an optional PSAM reset runs before the expiry code is returned, and the
 * caller then negotiates again. Ids, tokens and keys are carried between the calls by the caller.
 */
#include "kwcore/server_protocol.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstring>

#include "compat/text.h"
#include "errtext/error_text.h"
#include "errtext/response_field.h"
#include "kwcore/compact_json.h"
#include "kwcore/kwlog.h"
#include "net/http_client.h"
#include "trialg/tri_alg.h"
#include "util/codecs.h"

namespace kwcore {

// ---- transport ----

CurlPoster::CurlPoster() : client_(std::make_unique<net::HttpClient>()) {}
CurlPoster::~CurlPoster() = default;

rc::Code CurlPoster::Post(const HttpRequest& request, std::string* response) {
  CTriString answer;
  int status = 0;
  rc::Code r = client_->Request(CTriString(request.url), CTriString(request.body), &answer, request.timeoutMs,
                                &status);
  // On a failure the caller's string keeps its old content.
  if (r == rc::kOk && response != nullptr) *response = answer.GetStringA();
  return r;
}

// ---- encodings ----

std::string UrlEscape(std::string_view text) {
  // curl takes the length as an int and reads 0 as a request to call strlen, which a view without
  // terminator does not allow. Both cases therefore end here with an empty result.
  if (text.empty() || text.size() > 0x7FFFFFFF) return {};
  char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (out == nullptr) throw std::bad_alloc();
  std::string result(out);
  curl_free(out);
  return result;
}

std::string UrlUnescape(std::string_view text) {
  if (text.empty() || text.size() > 0x7FFFFFFF) return {};
  int n = 0;
  char* out = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &n);
  if (out == nullptr) throw std::bad_alloc();
  // Built with the length from curl, because the decoded text may contain zero bytes: %00 becomes
  // one.
  std::string result(out, static_cast<size_t>(n));
  curl_free(out);
  return result;
}

std::string Base64(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  return Base64EncodeBuffer(ByteBuffer(data)).GetStringA();
}

// Ordinary Base64 with percent escapes, not the URL-safe alphabet: '+', '/' and '=' become %2B,
// %2F and %3D.
std::string Base64Url(std::span<const uint8_t> data) { return UrlEscape(Base64(data)); }

std::string Hex(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  return BytesToHexString(ByteBuffer(data)).GetStringA();
}

// Empty text counts as a valid empty value, so callers that need content must test the size as
// well. False means that the text is malformed.
bool DecodeBase64(std::string_view text, Bytes* out) {
  out->clear();
  if (text.empty()) return true;
  std::string s(text);
  if (IsBase64Text(CTriString(s)) == 0) return false;
  ByteBuffer b = Base64DecodeString(CTriString(s));
  // The text was not empty, so an empty result means that decoding failed.
  if (b.IsEmpty()) return false;
  out->assign(b.GetData(), b.GetData() + b.GetLength());
  return true;
}

// curl's unescape leaves '+' alone and Base64 has no '%', so text that arrives unescaped, or was
// unescaped before, decodes to the same bytes.
bool DecodeBase64Url(std::string_view text, Bytes* out) { return DecodeBase64(UrlUnescape(text), out); }

bool DecodeHex(std::string_view text, Bytes* out) {
  out->clear();
  if (text.empty()) return true;
  std::string s(text);
  // HexToBytes gets a C string and would stop at an embedded zero, so such text is refused up
  // front, like an odd number of digits.
  if (s.size() % 2 != 0 || std::memchr(s.data(), 0, s.size()) != nullptr) return false;
  out->resize(s.size() / 2);
  unsigned n = static_cast<unsigned>(out->size());
  // n goes in as the room and comes back as the count; a smaller count means that part of the text
  // was not converted.
  if (HexToBytes(s.c_str(), out->data(), &n) != rc::kOk || n != out->size()) {
    out->clear();
    return false;
  }
  return true;
}

// A slot without terminator gives its full size, so the read stays within the field.
std::string SlotText(const char* slot, size_t size) {
  if (slot == nullptr) return {};
  const void* end = std::memchr(slot, 0, size);
  return std::string(slot, end == nullptr ? size : static_cast<size_t>(static_cast<const char*>(end) - slot));
}

namespace {

#define KW_SLOT_TEXT(info, field) SlotText((info).field, sizeof((info).field))

// Folds ASCII letters by hand, so the locale has no influence. It serves the hex ids, which a
// server may return in the other case.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A decimal status: an optional sign and 1 to 18 digits, nothing else.
bool ParseStatus(std::string_view text, long long* value) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Refuses empty text and a lone sign. 18 digits stay below the limit of long long, about 9.2e18,
  // so the loop needs no overflow check.
  if (i == text.size() || text.size() - i > 18) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = negative ? -v : v;
  return true;
}

// *value is written only on success, so a caller that ignores the result sees the string it passed
// in.
rc::Code FormField(const std::string& answer, const char* name, std::string* value) {
  CTriString v;
  rc::Code r = GetResponseField(answer.c_str(), name, &v);
  if (r == rc::kOk) *value = v.GetStringA();
  return r;
}

// A member as text; kInvalidData when the text is no JSON object.
rc::Code JsonField(const std::string& json, const char* name, std::string* value) {
  CTriString v;
  rc::Code r = GetJsonField(json.c_str(), name, &v);
  if (r == rc::kOk) *value = v.GetStringA();
  return r;
}

struct ServerText {
  long long status;
  const char* utf8;
};
constexpr ServerText kServerTexts[] = {
    {103001, "密钥服务系统不支持此地的印章制作!"},
    {103002, "密钥终端不支持此地的印章制作!"},
    {103003, "印章芯片不支持此地的印章制作!"},
    {103004, "密钥终端被限制使用!"},
};

rc::Code ResultStatus(const std::string& answer, long long* s) {
  std::string text;
  rc::Code r = FormField(answer, "result_status", &text);
  if (r != rc::kOk) return r;
  return ParseStatus(text, s) ? rc::kOk : rc::kInvalidData;
}

// When the reset fails, its error takes the place of the expiry code, so the caller does not
// negotiate with a PSAM that was not reset.
rc::Code Expired(const PsamResetFn& resetPsam, rc::Code code) {
  if (resetPsam) {
    rc::Code r = resetPsam();
    if (r != rc::kOk) return r;
  }
  return code;
}

void Pass(const CheckPassed& passed, int check) {
  if (passed) passed(check);
}

// Text that is no number is invalid data; a number other than 0 becomes a code of the verification
// family.
rc::Code VerifyStatus(const std::string& text) {
  long long v = 0;
  if (!ParseStatus(text, &v)) return rc::kInvalidData;
  return v == 0 ? rc::kOk : StatusFamilyCode(rc::kFamilyVerifyServer, v);
}

}  // namespace

// Maps a status to a result code by its size, ignoring the sign: 5 and -5 both give family | 5.
// 70000 exceeds 0xFFFF and becomes a server-text code, and anything above 0xFFFFF (1048575) is
// invalid data. A status of 0 gives the bare family code, so callers handle success before they
// come here.
rc::Code StatusFamilyCode(rc::Code family, long long status) {
  unsigned long long magnitude =
      status < 0 ? 0ull - static_cast<unsigned long long>(status) : static_cast<unsigned long long>(status);
  if (magnitude <= 0xFFFF) return family | static_cast<rc::Code>(magnitude);
  if (magnitude <= 0xFFFFF) return rc::ServerText(static_cast<uint32_t>(magnitude));
  return rc::kInvalidData;
}

// ---- personalisation server ----

HttpRequest ApproveNewRequest(const std::string& baseUrl, const PersonalizeInfo& info) {
  // The name is sent as Base64 of its raw slot bytes, so its encoding passes through the JSON
  // unchanged.
  std::string name = KW_SLOT_TEXT(info, strSealName);
  CompactJson j;
  j.Set("address_code", "001100")
      .Set("approveNo", "")
      .Set("signet_change_infomation", "1")
      .Set("signet_change_state", "a")
      .Set("signet_code_new", KW_SLOT_TEXT(info, strSealSerial))
      .Set("signet_code_old", "")
      .Set("signet_name_new", Base64Url({reinterpret_cast<const uint8_t*>(name.data()), name.size()}))
      .Set("signet_name_old", "")
      .Set("signet_type_code_new", KW_SLOT_TEXT(info, strSealTypeCode));
  return {baseUrl + "/personal/signet/approveNew", "JSON=" + j.Write(), kApproveTimeoutMs};
}

HttpRequest PersonalConnectRequest(const std::string& baseUrl, const std::string& samIdHex,
                                   std::span<const uint8_t> token1) {
  // A form body, where a bare '+' would be read as a space; hence the percent escapes around the
  // Base64 token. The hex id needs none.
  return {baseUrl + "/personal/signet/connect", "sam_id=" + samIdHex + "&Token1=" + Base64Url(token1),
          kPersonalTimeoutMs};
}

HttpRequest ApplyRequest(const std::string& baseUrl, const ApplyValues& v) {
  CompactJson j;
  // The three binary values are Base64 with percent escapes. CheckApplyAnswer undoes the same two
  // steps on the values that come back.
  j.Set("content_encryption", Base64Url(v.contentEncryption))
      .Set("dv", "v2")
      .Set("pic_compress", Base64Url(v.picCompress))
      .Set("pic_content", Base64Url(v.picContent))
      .Set("sam_id", v.samIdHex)
      .Set("uid", v.uidHex);
  return {baseUrl + "/personal/signet/apply", j.Write(), kPersonalTimeoutMs};
}

HttpRequest RegisterRequest(const std::string& baseUrl, const std::string& uidHex,
                            const std::string& samIdHex) {
  return {baseUrl + "/personal/signet/register",
          "UID=" + uidHex + "&sam_id=" + samIdHex + "&personal_status=1", kPersonalTimeoutMs};
}

HttpRequest ConfirmRequest(const std::string& baseUrl, const std::string& uidHex, const std::string& samIdHex,
                           const PersonalizeInfo& info) {
  std::string op = KW_SLOT_TEXT(info, strOperator);
  // Caller texts are escaped so that an '&' or '=' cannot add a field.
  std::string body = "UID=" + uidHex + "&sam_id=" + samIdHex +
                     "&signet_code_new=" + UrlEscape(KW_SLOT_TEXT(info, strSealSerial)) +
                     "&Id_card_code=" + UrlEscape(KW_SLOT_TEXT(info, strOperatorID)) + "&confirm_user_name=" +
                     Base64Url({reinterpret_cast<const uint8_t*>(op.data()), op.size()}) +
                     "&confirm_date=" + UrlEscape(KW_SLOT_TEXT(info, strProductDate));
  return {baseUrl + "/personal/signet/confirm", body, kPersonalTimeoutMs};
}

HttpRequest RevokeRequest(const std::string& baseUrl, const std::string& uidHex, const std::string& samIdHex,
                          const std::string& sealCode, const std::string& sealName,
                          const std::string& cause) {
  CompactJson j;
  j.Set("UID", uidHex)
      .Set("cause", cause)
      .Set("sam_id", samIdHex)
      .Set("signet_code", sealCode)
      .Set("signet_name", sealName);
  return {baseUrl + "/personal/revoke", j.Write(), kPersonalTimeoutMs};
}

// Judges result_status: the statuses with a fixed text first, then 0 as success, 2 as an expired
// session and the rest as codes of the personalisation family.
rc::Code CheckStatusCode(const std::string& answer, const PsamResetFn& resetPsam) {
  long long s = 0;
  rc::Code r = ResultStatus(answer, &s);
  if (r != rc::kOk) return r;
  // Tested before the general mapping, which would also accept 103001 but would not store the text
  // that belongs to it.
  for (const ServerText& t : kServerTexts) {
    if (t.status == s) {
      StoreServerMessage(static_cast<int>(s), CTriString(compat::Utf8ToGbk(t.utf8)));
      return ServerStatusCode(static_cast<int>(s));
    }
  }
  LogLine("apply result：%lld", s);
  if (s == 0) return rc::kOk;
  if (s == 2) return Expired(resetPsam, rc::kSessionExpired);
  return StatusFamilyCode(rc::kFamilyPersonalServer, s);
}

// Apart from 0 and the expired session, every numeric status ends in the same code, so the number
// itself does not reach the caller.
rc::Code CheckStatusCodecomfirm(const std::string& answer, const PsamResetFn& resetPsam) {
  long long s = 0;
  rc::Code r = ResultStatus(answer, &s);
  if (r != rc::kOk) return r;
  if (s == 0) return rc::kOk;
  if (s == 2) return Expired(resetPsam, rc::kSessionExpired);
  return rc::kConfirmRefused;
}

rc::Code CheckApproveNewAnswer(const std::string& answer) {
  long long s = 0;
  rc::Code r = ResultStatus(answer, &s);
  if (r != rc::kOk) return r;
  return s == 0 ? rc::kOk : rc::kApproveRefused;
}

// token2 is handed out after the status is 0 and the answer names the PSAM that asked. The passed
// checks are 0 for the status, 1 for sam_id present, 2 for sam_id equal and 3 for Token2 present.
rc::Code CheckPersonalConnectAnswer(const std::string& answer, const std::string& samIdHex,
                                    const PsamResetFn& resetPsam, Bytes* token2, const CheckPassed& passed) {
  std::string plain = UrlUnescape(answer);
  rc::Code r = CheckStatusCode(plain, resetPsam);
  if (r != rc::kOk) return r;
  Pass(passed, 0);
  std::string samId, token;
  if ((r = FormField(plain, "sam_id", &samId)) != rc::kOk) return r;
  Pass(passed, 1);
  if (!EqualNoCase(samId, samIdHex)) return rc::kInvalidData;
  Pass(passed, 2);
  if ((r = FormField(plain, "Token2", &token)) != rc::kOk) return r;
  // Decoded before the check is reported, so that its size can be logged.
  const bool decoded = DecodeBase64Url(token, token2) && token2->size() == kToken2Bytes;
  // Reports that the field was there, not that it decoded; the line below decides that.
  Pass(passed, 3);
  if (!decoded) return rc::kInvalidData;
  return rc::kOk;
}

rc::Code CheckApplyAnswer(const std::string& answer, const PsamResetFn& resetPsam, ApplyAnswer* out,
                          const CheckPassed& passed) {
  rc::Code r = CheckStatusCode(answer, resetPsam);
  if (r != rc::kOk) return r;
  Pass(passed, 0);
  std::string content, picture;
  if ((r = FormField(answer, "content_encryption", &content)) != rc::kOk) return r;
  Pass(passed, 1);
  if ((r = FormField(answer, "pic_black_white", &picture)) != rc::kOk) return r;
  Pass(passed, 2);
  // The encrypted content must not be empty, while an empty picture is accepted.
  if (!DecodeBase64Url(content, &out->contentEncryption) || !DecodeBase64Url(picture, &out->picture) ||
      out->contentEncryption.empty())
    return rc::kInvalidData;
  return rc::kOk;
}

rc::Code CheckRevokeAnswer(const std::string& answer) {
  std::string text;
  rc::Code r = JsonField(UrlUnescape(answer), "result_status", &text);
  if (r != rc::kOk) return r;
  // An answer without a status is no acceptance of a revocation.
  if (text.empty()) return rc::kFileNotFound;
  long long s = 0;
  if (!ParseStatus(text, &s)) return rc::kInvalidData;
  // A status of 7 gives family | 7. Unlike in CheckStatusCode, 2 has no special meaning here and
  // no reset is run.
  return s == 0 ? rc::kOk : StatusFamilyCode(rc::kFamilyPersonalServer, s);
}

// ---- verification server ----

HttpRequest SealConnectRequest(const std::string& baseUrl, const std::string& samIdHex,
                               std::span<const uint8_t> token1) {
  CompactJson j;
  // token1 is escaped on its own and the JSON goes out as it is; SealVerifyRequest does it the
  // other way round.
  j.Set("sam_id", samIdHex).Set("token1", Base64Url(token1));
  return {baseUrl + "/PersonalVerify/seal/connect/json", j.Write(), kSealTimeoutMs};
}

HttpRequest SealVerifyRequest(const std::string& baseUrl, const std::string& samIdHex,
                              const std::string& cardIdHex, std::span<const uint8_t> token1) {
  CompactJson j;
  j.Set("card_id", cardIdHex).Set("dv", "v2").Set("sam_id", samIdHex).Set("token1", Base64(token1));
  // The escape covers the whole JSON, so token1 goes in as plain Base64; escaping it there too
  // would encode it twice.
  return {baseUrl + "/PersonalVerify/seal/verify/json", UrlEscape(j.Write()), kSealTimeoutMs};
}

HttpRequest OnlineConnectRequest(const std::string& baseUrl, const std::string& cardIdHex,
                                 std::span<const uint8_t> rc16) {
  CompactJson j;
  // These 16 bytes travel as 32 hex digits, the form in which CheckOnlineConnectAnswer expects
  // token1 and rr back.
  j.Set("card_id", cardIdHex).Set("rc", Hex(rc16));
  return {baseUrl + "/PersonalVerify/online/connect/json", UrlEscape(j.Write()), kOnlineTimeoutMs};
}

HttpRequest OnlineVerifyRequest(const std::string& baseUrl, const std::string& cardIdHex) {
  CompactJson j;
  j.Set("card_id", cardIdHex).Set("dv", "v2");
  return {baseUrl + "/PersonalVerify/online/verify/json", UrlEscape(j.Write()), kOnlineTimeoutMs};
}

rc::Code CheckSealConnectAnswer(const std::string& answer, const std::string& samIdHex, Bytes* token2,
                                const CheckPassed& passed) {
  std::string status, samId, token;
  rc::Code r = JsonField(answer, "status_code", &status);
  if (r != rc::kOk) return r;
  Pass(passed, 0);
  if ((r = VerifyStatus(status)) != rc::kOk) return r;
  Pass(passed, 1);
  // The result is not needed: without the member samId stays empty, and the comparison refuses
  // that for any real id.
  JsonField(answer, "sam_id", &samId);
  if (!EqualNoCase(samId, samIdHex)) return rc::kInvalidData;
  Pass(passed, 2);
  JsonField(answer, "token2", &token);
  if (!DecodeBase64Url(token, token2) || token2->size() != kToken2Bytes) return rc::kInvalidData;
  return rc::kOk;
}

rc::Code CheckSealVerifyAnswer(const std::string& answer, const PsamResetFn& resetPsam, SealVerifyAnswer* out,
                               const CheckPassed& passed) {
  std::string status, seal, pic;
  rc::Code r = JsonField(answer, "status_code", &status);
  if (r != rc::kOk) return r;
  // Stored before it is judged, so the caller has the server's status on the failure paths below
  // too.
  out->status = status;
  Pass(passed, 0);
  // One or two characters are a bare status without seal data; a longer status_code goes on to the
  // data fields.
  if (status.size() <= 2) {
    if (status.empty()) return rc::kFamilyVerifyServer;
    if (status == "98") return Expired(resetPsam, rc::kVerifySessionExpired);
    r = VerifyStatus(status);
    // Even a 0 is no success here, because no data comes with it: it gives the bare family code,
    // while 12 gives family | 12.
    return r == rc::kOk ? rc::kFamilyVerifyServer : r;
  }
  JsonField(answer, "sealdata", &seal);
  JsonField(answer, "picdata", &pic);
  if (!DecodeBase64Url(seal, &out->sealData) || !DecodeBase64Url(pic, &out->picData) || out->sealData.empty())
    return rc::kInvalidData;
  return rc::kOk;
}

// Checks the decrypted answer. The steps are chained through r instead of returning early, so that
// the cleartext copies are wiped at the end whichever check fails.
rc::Code CheckSealPlainAnswer(std::span<const uint8_t> cleartext, const std::string& samIdHex,
                              const std::string& cardIdHex, Bytes* sealItems, const CheckPassed& passed) {
  if (cleartext.empty()) return rc::kInvalidData;
  // The JSON ends at the first zero byte, if there is one; what follows it is not handed to the
  // parser.
  const void* nul = std::memchr(cleartext.data(), 0, cleartext.size());
  size_t n = nul == nullptr ? cleartext.size()
                            : static_cast<size_t>(static_cast<const uint8_t*>(nul) - cleartext.data());
  std::string text(reinterpret_cast<const char*>(cleartext.data()), n);
  std::string samId, cardId, date, items;
  rc::Code r = JsonField(text, "sam_id", &samId);
  // Both ids must match the request, which ties the decrypted data to this PSAM and this card.
  if (r == rc::kOk && !EqualNoCase(samId, samIdHex)) r = rc::kInvalidData;
  if (r == rc::kOk) {
    Pass(passed, 0);
    JsonField(text, "card_id", &cardId);
    if (!EqualNoCase(cardId, cardIdHex)) r = rc::kInvalidData;
  }
  if (r == rc::kOk) {
    Pass(passed, 1);
    JsonField(text, "datestamp_enc", &date);
    JsonField(text, "seal_plain_data", &items);
    Pass(passed, 2);
    // A stamp that begins with '0' is the server's refusal and gets a code of its own, apart from
    // malformed data.
    if (!date.empty() && date[0] == '0') r = rc::kSealRefused;
  }
  if (r == rc::kOk) {
    Pass(passed, 3);
    if (!DecodeHex(items, sealItems)) r = rc::kInvalidData;
  }
  // text and items hold the seal data in the clear, so their buffers are overwritten before they
  // are released.
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(items.data(), items.size());
  return r;
}

// XOR with token1 repeated over the picture: with 16 token bytes, picture byte 17 meets token1[1].
// Applying it twice restores the input, so it must run exactly once.
void UnmaskPicture(std::span<uint8_t> picture, std::span<const uint8_t> token1) {
  if (token1.empty()) return;
  for (size_t i = 0; i < picture.size(); ++i) picture[i] ^= token1[i % token1.size()];
}

rc::Code CheckOnlineConnectAnswer(const std::string& answer, OnlineConnectAnswer* out,
                                  const CheckPassed& passed) {
  std::string status, token, rr;
  rc::Code r = JsonField(answer, "status_code", &status);
  if (r != rc::kOk) return r;
  Pass(passed, 0);
  if ((r = VerifyStatus(status)) != rc::kOk) return r;
  Pass(passed, 1);
  JsonField(answer, "token1", &token);
  JsonField(answer, "rr", &rr);
  Bytes t, x;
  // 32 hex digits give exactly the 16 bytes that the copies below take. Either value may fail
  // after the token was decoded, so the token bytes are wiped on this path as well.
  if (token.size() != 32 || rr.size() != 32 || !DecodeHex(token, &t) || !DecodeHex(rr, &x)) {
    OPENSSL_cleanse(t.data(), t.size());
    return rc::kInvalidData;
  }
  std::memcpy(out->token1.data(), t.data(), 16);
  std::memcpy(out->rr.data(), x.data(), 16);
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(x.data(), x.size());
  OPENSSL_cleanse(token.data(), token.size());
  OPENSSL_cleanse(rr.data(), rr.size());
  return rc::kOk;
}

// The expired session arrives as the bare text 98 in place of the encrypted answer, so this is
// tested on the raw answer.
bool IsOnlineSessionExpired(const std::string& answer) { return answer == "98"; }

// kOk means that the answer is too long for a bare status and should go to
// CheckOnlineVerifyAnswer. A 98 would come out as an ordinary family code, so
// IsOnlineSessionExpired has to be asked first.
rc::Code OnlineShortAnswer(const std::string& answer) {
  if (answer.size() > 2) return rc::kOk;
  long long v = 0;
  if (!ParseStatus(answer, &v)) return rc::kInvalidData;
  return StatusFamilyCode(rc::kFamilyVerifyServer, v);
}

// Decrypts the answer with the card's session key, then judges status_code, then result, and
// decodes the data last. status and result are filled in before they are judged, so a caller can
// report them after a refusal.
rc::Code CheckOnlineVerifyAnswer(const std::string& answer, std::span<const uint8_t> cardSessionKey,
                                 OnlineVerifyAnswer* out, const CheckPassed& passed) {
  if (cardSessionKey.size() != 16) return rc::kInvalidParam;
  Bytes cipher;
  // ECB without padding works on whole 16-byte blocks, so 40 bytes are refused and 48 are
  // accepted.
  if (!DecodeBase64Url(answer, &cipher) || cipher.empty() || cipher.size() % 16 != 0 ||
      cipher.size() > 0x7FFFFFF)
    return rc::kInvalidData;
  std::string plain(cipher.size(), '\0');
  unsigned n = static_cast<unsigned>(plain.size());
  rc::Code r = CTriAlg::SymmetricKeyCalc(0, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPadNone,
                                         cardSessionKey.data(), 16, nullptr, 0, cipher.data(),
                                         static_cast<unsigned>(cipher.size()),
                                         reinterpret_cast<unsigned char*>(plain.data()), &n);
  if (r != rc::kOk) return r;
  Pass(passed, 0);
  // Decryption keeps the full block length; cutting at the first zero byte drops what fills up the
  // last block behind the JSON.
  plain.resize(std::strlen(plain.c_str()));
  std::string items, pic;
  r = JsonField(plain, "status_code", &out->status);
  if (r == rc::kOk) {
    JsonField(plain, "result", &out->result);
    Pass(passed, 1);
    r = VerifyStatus(out->status);
  }
  if (r == rc::kOk) {
    Pass(passed, 2);
    JsonField(plain, "seal_plain_data", &items);
    JsonField(plain, "pic_black_white", &pic);
    long long v = 0;
    // Accepted only when result is a number equal to 0; an absent or unreadable result counts as a
    // refusal.
    if (!ParseStatus(out->result, &v) || v != 0) {
      r = rc::kSealRefused;
    } else {
      Pass(passed, 3);
      if (!DecodeHex(items, &out->sealItems) || !DecodeBase64Url(pic, &out->picture)) r = rc::kInvalidData;
    }
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(items.data(), items.size());
  return r;
}

}  // namespace kwcore
