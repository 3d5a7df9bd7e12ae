// The exchange every server request of the library follows: a compact JSON
// body posted to the caller's base URL plus a fixed path with a bounded
// retry, and the answer judged by its "result_status".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"

namespace sigmora {

inline constexpr int kPostAttempts = 5;
inline constexpr int kPostTimeoutMs = 5000;
inline constexpr std::chrono::milliseconds kRetryPause{100};
// The server asks for a new session key after resetting the security module.
inline constexpr int kResetStatuses[] = {210302, 210402, 210702};
// Rounds of negotiation a flow allows before it gives up with the server's
// last status.
inline constexpr int kResetRounds = 3;

struct ServerRequest {
  std::string url;
  std::string body;
};

// What one attempt hands the HTTP client; tests watch it.
struct PostAttempt {
  std::string url;
  std::string body;
  int timeoutMs = 0;
  int method = 0;
  int useClientCert = 0;
};
using PostObserver = std::function<void(const PostAttempt&)>;
// Installs `observer` for the attempts that follow (empty: none); returns the
// previous one.
PostObserver SetPostObserver(PostObserver observer);

// Posts with up to five attempts of 5,000 ms, a 100 ms pause after each
// failed one; 0 with the answer's body, else the last attempt's code
// (0xE021xxxx transport, 0xE022xxxx HTTP status).
rc::Code PostWithRetry(const std::string& url, const std::string& body, std::string* response);

// Judges an answer. "result_status" must be there and a whole decimal number
// (an optional sign, then digits), else 0xE0170032. With `psam` given, a reset
// status resets that module and sets *reset (when given) with result 0. Any
// other non-zero status stores the decoded "response_info" and gives
// 0xE0E00000 | (|status| & 0xFFFFF).
rc::Code CheckStatus(const std::string& response, Device psam, int* reset);

// The status as the server sent it; false when it is not a whole decimal
// number that fits an int.
bool ParseStatus(const std::string& text, int* status);

// "first n .. last n"; a text of 2n characters or fewer stays whole.
std::string AbbreviateForLog(const std::string& text, int n);
// The answer again with the string member `member` abbreviated (n = 4), for
// log lines; a text that is not a JSON object comes back unchanged.
std::string AbbreviateJsonField(const std::string& json, const char* member);

// The JSON again with the named string members replaced by their length
// ("<n characters>"), for log lines of exchanges that carry tokens; a text
// that is not a JSON object comes back unchanged.
std::string MaskJsonMembers(const std::string& json, std::initializer_list<const char*> members);

// A member of a JSON answer as text (missing: empty); 0xE0170032 when the
// answer is not a JSON object.
rc::Code JsonMember(const std::string& json, const char* member, std::string* value);

// A log line from a UTF-8 format whose "%s" take the narrow texts unchanged.
void LogNarrow(const char* utf8Format, std::initializer_list<std::string> args);

// ---- requests ----
std::string Base64Text(std::span<const uint8_t> data);
std::string HexText(std::span<const uint8_t> data);  // upper case

// /Epersonal/seal/connect.
ServerRequest ConnectRequest(const std::string& baseUrl, const std::string& samId,
                             std::span<const uint8_t> token1);
// /Epersonal/seal/revoke.
ServerRequest RevokeRequest(const std::string& baseUrl, const std::string& uid, const std::string& samId,
                            const std::string& sealName, std::span<const uint8_t> sealCodeCipher,
                            const std::string& cause);
// /EpersonalVerify/online/connect/json.
ServerRequest OnlineConnectRequest(const std::string& baseUrl, const std::string& cardId,
                                   std::span<const uint8_t> rc16);
// /EpersonalVerify/seal/verify/json.
ServerRequest SealVerifyRequest(const std::string& baseUrl, const std::string& uid,
                                std::span<const uint8_t> rc16, std::span<const uint8_t> digest);
// /EpersonalVerify/seal/stamp_sign/json with the record's first 3,660 bytes.
ServerRequest StampSignRequest(const std::string& baseUrl, std::span<const uint8_t> record);
// The confirmation address itself, nothing appended, with the whole record.
ServerRequest SignConfirmRequest(const std::string& address, std::span<const uint8_t> record);

// ---- answers ----
using Bytes = std::vector<uint8_t>;

inline constexpr size_t kSignRecordBytes = 3668;
inline constexpr size_t kStampSignBytes = 3660;  // what stamp_sign receives
inline constexpr size_t kSignedAndSignatureBytes = 2068;

// connect: the status (with the module and the reset flag), then "token2"
// from Base64, which must decode.
rc::Code CheckConnectAnswer(const std::string& answer, Device psam, int* reset, Bytes* token2);

// online/connect: "token1" and "rr" of exactly 32 hex characters each.
struct OnlineConnectAnswer {
  uint8_t token1[16] = {};
  uint8_t rr[16] = {};
};
rc::Code CheckOnlineConnectAnswer(const std::string& answer, OnlineConnectAnswer* out);

// seal/verify: "seal_data" decrypted with SM4-ECB under the carrier's session
// key, its 0x80 padding removed; "response_pic" decoded.
struct SealVerifyAnswer {
  std::string sealText;
  Bytes picture;
};
rc::Code CheckSealVerifyAnswer(const std::string& answer, std::span<const uint8_t> sessionKey,
                               SealVerifyAnswer* out);

// stamp_sign: "data_response" must decode to a whole record whose signed part
// and signature (bytes 0 to 2067) are the ones sent; else 0xE0170032.
rc::Code CheckStampSignAnswer(const std::string& answer, std::span<const uint8_t> sent, Bytes* record);

}  // namespace sigmora
