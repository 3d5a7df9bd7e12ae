/*
 * Builds the JSON requests, sends them, and reduces each answer to a result code and decoded data.
 * A request builder supplies the url and body for PostWithRetry, and the text that comes back goes
 * to CheckStatus, directly or through one of the answer checks. Those checks judge the status
 * before they read a member, so a refused request ends with the server's status and not with a
 * decoding error. Two things outlive a call: the observer that sees each attempt, and the message
 * CheckStatus stores for a failing status.
 */
#include "server_exchange.h"

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "compat/text.h"
#include "errtext/error_text.h"
#include "errtext/response_field.h"
#include "net/http_client.h"
#include "quorseal/quorseal.h"
#include "trialg/tri_alg.h"
#include "trilog/trilog.h"
#include "util/byte_buffer.h"
#include "util/codecs.h"
#include "util/compact_json.h"

namespace sigmora {

namespace {

constexpr const char* kCheckStatus = "CheckStatus";
constexpr int kStatusDigits = 10;

// Holds the one observer that SetPostObserver replaces and PostWithRetry calls. As a
// function-local static it is constructed on first use, whatever the order of static
// initialisation. Replacing it takes no lock, so install it while no other thread is posting.
PostObserver& Observer() {
  static PostObserver observer;
  return observer;
}

// Strict Base64 (no line breaks); empty text decodes to nothing.
bool DecodeBase64(const std::string& text, Bytes* out) {
  // Cleared first, so a failed decode leaves no old bytes behind. Empty text counts as success
  // with empty output, and callers that need content test for that themselves.
  out->clear();
  if (text.empty()) return true;
  const CTriString t(text);
  if (IsBase64Text(t) == 0) return false;
  const ByteBuffer b = Base64DecodeString(t);
  // Text that is not empty but decodes to nothing is a failure, so true with an empty result means
  // that the text itself was empty.
  if (b.IsEmpty()) return false;
  out->assign(b.GetData(), b.GetData() + b.GetLength());
  return true;
}

// Sixteen bytes need exactly 32 digits. The length is tested before decoding, and n is compared
// afterwards so that a short decode cannot leave part of the array at its old value unnoticed.
bool DecodeHex16(const std::string& text, uint8_t (&out)[16]) {
  if (text.size() != 32) return false;
  unsigned n = sizeof out;
  return HexToBytes(text.c_str(), out, &n) == rc::kOk && n == sizeof out;
}

bool IsResetStatus(int status) {
  return std::find(std::begin(kResetStatuses), std::end(kResetStatuses), status) != std::end(kResetStatuses);
}

}  // namespace

// The previous observer is handed back so that a caller can reinstall it when done.
PostObserver SetPostObserver(PostObserver observer) { return std::exchange(Observer(), std::move(observer)); }

// Every code other than rc::kOk is retried, without regard to its kind, so a request may reach the
// server more than once. *response is written on success alone.
rc::Code PostWithRetry(const std::string& url, const std::string& body, std::string* response) {
  net::HttpClient client;
  rc::Code r = rc::kOk;
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    // Built anew for each attempt and also the source of the arguments to Request, so the observer
    // sees the values that are sent. A post that succeeds on its third attempt is observed three
    // times.
    PostAttempt a{url, body, kPostTimeoutMs, net::kMethodPost, 0};
    if (Observer()) Observer()(a);
    CTriString answer;
    int httpStatus = 0;
    r = client.Request(CTriString(a.url), CTriString(a.body), &answer, a.timeoutMs, &httpStatus, a.method,
                       a.useClientCert);
    if (r == rc::kOk) {
      *response = answer.GetStringA();
      return r;
    }
    // The fifth failure is followed by a pause too: a post that fails throughout spends 5 x 100 ms
    // here.
    std::this_thread::sleep_for(kRetryPause);
  }
  return r;
}

// Accepts an optional sign and then digits to the end; spaces, fractions and a lone sign are
// refused. *status keeps its value on failure.
bool ParseStatus(const std::string& text, int* status) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  // At most ten digits, leading zeros included, keep v at or below 9,999,999,999, so the sum below
  // cannot overflow a long long.
  if (i == text.size() || text.size() - i > kStatusDigits) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  // Ten digits can still exceed an int: "2147483648" passes the loop and is refused here, while
  // "-2147483648" is accepted.
  if (v < INT_MIN || v > INT_MAX) return false;
  *status = static_cast<int>(v);
  return true;
}

// *value changes only when the lookup succeeds.
rc::Code JsonMember(const std::string& json, const char* member, std::string* value) {
  CTriString v;
  const rc::Code r = GetJsonField(json.c_str(), member, &v);
  if (r == rc::kOk) *value = v.GetStringA();
  return r;
}

// Decides in a fixed order: unreadable status, reset status, success, then any other status as an
// error. *reset is set to 1 but not cleared here, so the caller must zero it before the call.
rc::Code CheckStatus(const std::string& response, Device psam, int* reset) {
  std::string text;
  if (const rc::Code r = JsonMember(response, "result_status", &text); r != rc::kOk)
    return SIG_LOGGED(kCheckStatus, r);
  // No status is no answer: it must never read as success.
  int status = 0;
  if (!ParseStatus(text, &status)) return SIG_LOGGED(kCheckStatus, rc::kInvalidData);
  // Comes before the general error path because a reset is a request to negotiate again. The
  // result is then rc::kOk although the answer carries no usable data, so callers must look at
  // *reset before reading members. Without a module the same status, such as 210302, falls through
  // and is reported as an error.
  if (psam != nullptr && IsResetStatus(status)) {
    if (const rc::Code r = Quor_Reset(psam, 0); r != rc::kOk) return SIG_LOGGED(kCheckStatus, r);
    if (reset != nullptr) *reset = 1;
    return rc::kOk;
  }
  if (status == 0) return rc::kOk;
  std::string info;
  if (const rc::Code r = JsonMember(response, "response_info", &info); r != rc::kOk)
    return SIG_LOGGED(kCheckStatus, r);
  net::HttpClient client;
  // The escapes are resolved before the conversion, since Utf8ToGbk needs the actual UTF-8 bytes
  // and not their percent notation.
  const std::string decoded = client.UrlUnescape(CTriString(info)).GetStringA();
  // An empty text would keep a later one from being stored under the code.
  if (!decoded.empty()) StoreServerMessage(status, CTriString(compat::Utf8ToGbk(decoded)));
  return ServerStatusCode(status);
}

// Lengths are counted in bytes. With n = 4, "ABCDEFGHIJKL" becomes "ABCD .. IJKL", while an
// eight-byte text is returned whole. The two ends cannot overlap, as only texts longer than 2k are
// cut. A negative n counts as 0.
std::string AbbreviateForLog(const std::string& text, int n) {
  const size_t k = n > 0 ? static_cast<size_t>(n) : 0;
  if (text.size() <= 2 * k) return text;
  return text.substr(0, k) + " .. " + text.substr(text.size() - k);
}

namespace {

// Parses `json`; when it is an object, changes it with `edit` and writes it
// again compactly.
template <class F>
std::string RewriteJson(const std::string& json, F&& edit) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The object test must come before edit: the callers' lambdas use isMember, which JsonCpp does
  // not permit on arrays or plain values.
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors) || !root.isObject()) return json;
  edit(root);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root) + "\n";
}

}  // namespace

// Looks at the top level only. A member that is missing or not a string is left alone, but the
// JSON is still written again.
std::string AbbreviateJsonField(const std::string& json, const char* member) {
  return RewriteJson(json, [&](Json::Value& root) {
    if (root.isMember(member) && root[member].isString())
      root[member] = AbbreviateForLog(root[member].asString(), 4);
  });
}

std::string MaskJsonMembers(const std::string& json, std::initializer_list<const char*> members) {
  return RewriteJson(json, [&](Json::Value& root) {
    for (const char* member : members)
      if (root.isMember(member) && root[member].isString())
        root[member] = "<" + std::to_string(root[member].asString().size()) + " characters>";
  });
}

// Only the format is converted to GBK. The arguments are inserted byte for byte, so they must
// already be in the encoding of the log.
void LogNarrow(const char* utf8Format, std::initializer_list<std::string> args) {
  const std::string format = compat::Utf8ToGbk(utf8Format);
  std::string line;
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Scanning by bytes is sound because the second byte of a GBK character is 0x40 or higher and
    // so cannot be '%' (0x25). Once the arguments run out, "%s" stays as text: "a=%s b=%s" with
    // one argument "1" gives "a=1 b=%s". Surplus arguments are dropped, and inserted text is not
    // scanned again.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && arg != args.end()) {
      line += *arg++;
      ++i;
    } else {
      line += format[i];
    }
  }
  TriLogAddLine(CTriString(line));
}

// Empty data gives empty text without calling the encoder, which is also the form DecodeBase64
// reads back as no bytes.
std::string Base64Text(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  return Base64EncodeBuffer(ByteBuffer(data)).GetStringA();
}

std::string HexText(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  return BytesToHexString(ByteBuffer(data)).GetStringA();
}

rc::Code CheckConnectAnswer(const std::string& answer, Device psam, int* reset, Bytes* token2) {
  // After a reset this returns rc::kOk with token2 untouched. A nonzero *reset left from an
  // earlier round would end the check here as well.
  if (const rc::Code r = CheckStatus(answer, psam, reset); r != rc::kOk || (reset != nullptr && *reset != 0))
    return r;
  std::string text;
  if (const rc::Code r = JsonMember(answer, "token2", &text); r != rc::kOk) return r;
  // DecodeBase64 accepts empty text, so the extra test is what refuses an answer whose token2 is
  // empty.
  return DecodeBase64(text, token2) && !token2->empty() ? rc::kOk : rc::kInvalidData;
}

// Passes no module, so a reset status counts as an ordinary server error here.
rc::Code CheckOnlineConnectAnswer(const std::string& answer, OnlineConnectAnswer* out) {
  if (const rc::Code r = CheckStatus(answer, nullptr, nullptr); r != rc::kOk) return r;
  std::string token1, rr;
  if (const rc::Code r = JsonMember(answer, "token1", &token1); r != rc::kOk) return r;
  if (const rc::Code r = JsonMember(answer, "rr", &rr); r != rc::kOk) return r;
  // Both values are decoded into a local first. If rr is malformed, *out does not end up with a
  // new token1 beside an old rr.
  OnlineConnectAnswer a;
  if (!DecodeHex16(token1, a.token1) || !DecodeHex16(rr, a.rr)) return rc::kInvalidData;
  *out = a;
  return rc::kOk;
}

rc::Code CheckSealVerifyAnswer(const std::string& answer, std::span<const uint8_t> sessionKey,
                               SealVerifyAnswer* out) {
  if (const rc::Code r = CheckStatus(answer, nullptr, nullptr); r != rc::kOk) return r;
  std::string sealData, picture;
  if (const rc::Code r = JsonMember(answer, "seal_data", &sealData); r != rc::kOk) return r;
  if (const rc::Code r = JsonMember(answer, "response_pic", &picture); r != rc::kOk) return r;
  Bytes cipher;
  // The picture goes straight into *out before decryption is tried, so its content counts only
  // when the whole call returns rc::kOk. An empty picture is accepted.
  if (!DecodeBase64(sealData, &cipher) || !DecodeBase64(picture, &out->picture)) return rc::kInvalidData;
  // The extra byte keeps plain.data() a real buffer even when the cipher text is empty.
  // plainLength goes in as the cipher length, which is enough because removing padding only
  // shortens the text, and comes out as the length that is copied. ECB takes no initial vector,
  // hence the null pointer and zero length.
  Bytes plain(cipher.size() + 1, 0);
  unsigned plainLength = static_cast<unsigned>(cipher.size());
  if (const rc::Code r = CTriAlg::SymmetricKeyCalc(
          0, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPad80, sessionKey.data(),
          static_cast<unsigned>(sessionKey.size()), nullptr, 0, cipher.data(),
          static_cast<unsigned>(cipher.size()), plain.data(), &plainLength);
      r != rc::kOk)
    return r;
  out->sealText.assign(reinterpret_cast<const char*>(plain.data()), plainLength);
  return rc::kOk;
}

rc::Code CheckStampSignAnswer(const std::string& answer, std::span<const uint8_t> sent, Bytes* record) {
  if (const rc::Code r = CheckStatus(answer, nullptr, nullptr); r != rc::kOk) return r;
  std::string text;
  if (const rc::Code r = JsonMember(answer, "data_response", &text); r != rc::kOk) return r;
  Bytes decoded;
  // The exact size also guarantees that the comparison below stays inside decoded. Bytes 0 to 2067
  // must equal those in sent; the remaining 1,600 bytes, 2068 to 3667, may differ. *record is
  // replaced only after both tests pass.
  if (!DecodeBase64(text, &decoded) || decoded.size() != kSignRecordBytes) return rc::kInvalidData;
  // The server completes the record; what the carrier signed stays as sent.
  if (sent.size() < kSignedAndSignatureBytes ||
      !std::equal(decoded.begin(), decoded.begin() + kSignedAndSignatureBytes, sent.begin()))
    return rc::kInvalidData;
  *record = std::move(decoded);
  return rc::kOk;
}

ServerRequest ConnectRequest(const std::string& baseUrl, const std::string& samId,
                             std::span<const uint8_t> token1) {
  return {baseUrl + "/Epersonal/seal/connect",
          CompactJson().Set("sam_id", samId).Set("token1", Base64Text(token1)).Write()};
}

// sealCodeCipher is only Base64-encoded here, so the caller must pass it already encrypted.
ServerRequest RevokeRequest(const std::string& baseUrl, const std::string& uid, const std::string& samId,
                            const std::string& sealName, std::span<const uint8_t> sealCodeCipher,
                            const std::string& cause) {
  return {baseUrl + "/Epersonal/seal/revoke", CompactJson()
                                                  .Set("uid", uid)
                                                  .Set("sam_id", samId)
                                                  .Set("seal_name", sealName)
                                                  .Set("seal_code", Base64Text(sealCodeCipher))
                                                  .Set("cause", cause)
                                                  .Write()};
}

// rc16 travels as hex text, the same form in which CheckOnlineConnectAnswer expects token1 and rr.
ServerRequest OnlineConnectRequest(const std::string& baseUrl, const std::string& cardId,
                                   std::span<const uint8_t> rc16) {
  return {baseUrl + "/EpersonalVerify/online/connect/json",
          CompactJson().Set("card_id", cardId).Set("rc", HexText(rc16)).Write()};
}

ServerRequest SealVerifyRequest(const std::string& baseUrl, const std::string& uid,
                                std::span<const uint8_t> rc16, std::span<const uint8_t> digest) {
  return {baseUrl + "/EpersonalVerify/seal/verify/json", CompactJson()
                                                             .Set("uid", uid)
                                                             .Set("rc", HexText(rc16))
                                                             .Set("enc_data_request", Base64Text(digest))
                                                             .Write()};
}

// The span is encoded in full, so the caller decides how much of the record is sent; StampSign
// passes the first 3,660 bytes.
ServerRequest StampSignRequest(const std::string& baseUrl, std::span<const uint8_t> record) {
  return {baseUrl + "/EpersonalVerify/seal/stamp_sign/json",
          CompactJson().Set("data_request", Base64Text(record)).Write()};
}

ServerRequest SignConfirmRequest(const std::string& address, std::span<const uint8_t> record) {
  return {address, CompactJson().Set("data_request", Base64Text(record)).Write()};
}

}  // namespace sigmora
