// Requests to the personalisation server (/personal) and the verification
// server (/PersonalVerify), and the checks of their answers. A request is a
// POST of `body` to `url` with `timeoutMs` as connect and total time-out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result_codes.h"
#include "kwapi/seal_records.h"

namespace net {
class HttpClient;
}

namespace kwcore {

using Bytes = std::vector<uint8_t>;

struct HttpRequest {
  std::string url;
  std::string body;
  int timeoutMs = 0;
};

// The transport: 0 with the body of a 200 answer; 0xE021xxxx (transport) or
// 0xE022xxxx (HTTP status) otherwise.
class HttpPoster {
 public:
  virtual ~HttpPoster() = default;
  virtual rc::Code Post(const HttpRequest& request, std::string* response) = 0;
};

// The production transport over net::HttpClient.
class CurlPoster final : public HttpPoster {
 public:
  CurlPoster();
  ~CurlPoster() override;
  rc::Code Post(const HttpRequest& request, std::string* response) override;

 private:
  std::unique_ptr<net::HttpClient> client_;
};

// Resets the security module of the reader in use; called when a server says
// the session expired.
using PsamResetFn = std::function<rc::Code()>;
// Told the number of each check of an answer as it passes (0, 1, ...), so
// that a flow reports its milestones between the checks; may be empty.
using CheckPassed = std::function<void(int check)>;

// ---- encodings ----
std::string UrlEscape(std::string_view text);  // every byte but A-Z a-z 0-9 - . _ ~
std::string UrlUnescape(std::string_view text);
std::string Base64(std::span<const uint8_t> data);
std::string Base64Url(std::span<const uint8_t> data);  // UrlEscape(Base64(data))
std::string Hex(std::span<const uint8_t> data);        // upper case
// False for text that is not Base64 / hex (empty text decodes to nothing).
bool DecodeBase64(std::string_view text, Bytes* out);
bool DecodeBase64Url(std::string_view text, Bytes* out);
bool DecodeHex(std::string_view text, Bytes* out);
// The caller's zero-terminated text; null reads as empty.
std::string SlotText(const char* slot, size_t size);

// A status outside 16 bits stays out of the other families: up to 0xFFFFF in
// the server-text family, beyond that one fixed code.
rc::Code StatusFamilyCode(rc::Code family, long long status);

// ---- personalisation server ----
inline constexpr int kApproveTimeoutMs = 3000;
inline constexpr int kPersonalTimeoutMs = 5000;

HttpRequest ApproveNewRequest(const std::string& baseUrl, const PersonalizeInfo& info);
HttpRequest PersonalConnectRequest(const std::string& baseUrl, const std::string& samIdHex,
                                   std::span<const uint8_t> token1);
struct ApplyValues {
  std::string uidHex;
  std::string samIdHex;
  Bytes contentEncryption;  // session-key-encrypted personalisation LV
  Bytes picContent;         // data-key-encrypted compressed source picture
  Bytes picCompress;        // data-key-encrypted converted picture
};
HttpRequest ApplyRequest(const std::string& baseUrl, const ApplyValues& values);
HttpRequest RegisterRequest(const std::string& baseUrl, const std::string& uidHex,
                            const std::string& samIdHex);
HttpRequest ConfirmRequest(const std::string& baseUrl, const std::string& uidHex, const std::string& samIdHex,
                           const PersonalizeInfo& info);
HttpRequest RevokeRequest(const std::string& baseUrl, const std::string& uidHex, const std::string& samIdHex,
                          const std::string& sealCode, const std::string& sealName, const std::string& cause);

// register, apply and connect: "result_status" of a form answer.
rc::Code CheckStatusCode(const std::string& answer, const PsamResetFn& resetPsam);
// confirm.
rc::Code CheckStatusCodecomfirm(const std::string& answer, const PsamResetFn& resetPsam);
rc::Code CheckApproveNewAnswer(const std::string& answer);
// The whole answer is unescaped first; token2 must decode to 32 bytes.
// Checks passed: 0 status, 1 "sam_id" there, 2 it is ours, 3 "Token2" there.
rc::Code CheckPersonalConnectAnswer(const std::string& answer, const std::string& samIdHex,
                                    const PsamResetFn& resetPsam, Bytes* token2,
                                    const CheckPassed& passed = {});
struct ApplyAnswer {
  Bytes contentEncryption;
  Bytes picture;  // "pic_black_white", still encrypted under the data key
};
// Checks passed: 0 status, 1 "content_encryption" there, 2 "pic_black_white"
// there.
rc::Code CheckApplyAnswer(const std::string& answer, const PsamResetFn& resetPsam, ApplyAnswer* out,
                          const CheckPassed& passed = {});
rc::Code CheckRevokeAnswer(const std::string& answer);

// ---- verification server ----
inline constexpr int kSealTimeoutMs = 5000;
inline constexpr int kOnlineTimeoutMs = 3000;
inline constexpr size_t kTokenBytes = 16;
inline constexpr size_t kToken2Bytes = 32;

HttpRequest SealConnectRequest(const std::string& baseUrl, const std::string& samIdHex,
                               std::span<const uint8_t> token1);
HttpRequest SealVerifyRequest(const std::string& baseUrl, const std::string& samIdHex,
                              const std::string& cardIdHex, std::span<const uint8_t> token1);
HttpRequest OnlineConnectRequest(const std::string& baseUrl, const std::string& cardIdHex,
                                 std::span<const uint8_t> rc16);
HttpRequest OnlineVerifyRequest(const std::string& baseUrl, const std::string& cardIdHex);

// Checks passed: 0 JSON, 1 status, 2 "sam_id" is ours.
rc::Code CheckSealConnectAnswer(const std::string& answer, const std::string& samIdHex, Bytes* token2,
                                const CheckPassed& passed = {});
struct SealVerifyAnswer {
  Bytes sealData;      // encrypted under the PSAM's session key
  Bytes picData;       // PNG XOR token1
  std::string status;  // "status_code" as received, for the log
};
// Check passed: 0 JSON (out->status is set by then).
rc::Code CheckSealVerifyAnswer(const std::string& answer, const PsamResetFn& resetPsam, SealVerifyAnswer* out,
                               const CheckPassed& passed = {});
// The decrypted "sealdata": its ids must be the ones sent; gives the seal items.
// Checks passed: 0 "sam_id", 1 "card_id", 2 the date stamp and items read,
// 3 the date stamp accepted.
rc::Code CheckSealPlainAnswer(std::span<const uint8_t> cleartext, const std::string& samIdHex,
                              const std::string& cardIdHex, Bytes* sealItems, const CheckPassed& passed = {});
// picdata XOR token1, 16 bytes at a time.
void UnmaskPicture(std::span<uint8_t> picture, std::span<const uint8_t> token1);

struct OnlineConnectAnswer {
  std::array<uint8_t, 16> token1{};
  std::array<uint8_t, 16> rr{};
};
// Checks passed: 0 JSON, 1 status.
rc::Code CheckOnlineConnectAnswer(const std::string& answer, OnlineConnectAnswer* out,
                                  const CheckPassed& passed = {});
// "98": the server's card session expired; the flow starts it again.
bool IsOnlineSessionExpired(const std::string& answer);
// Any other answer of at most two characters is the server's status:
// 0xE0230000 | its value (0xE0170032 when it is no number). 0 for a longer
// answer.
rc::Code OnlineShortAnswer(const std::string& answer);
struct OnlineVerifyAnswer {
  Bytes sealItems;
  Bytes picture;
  std::string status;  // "status_code" and "result" as received, for the log
  std::string result;
};
// Decrypts with SM4-ECB under the card's session key (no padding removed).
// Checks passed: 0 decrypted, 1 JSON (status and result set), 2 status,
// 3 result.
rc::Code CheckOnlineVerifyAnswer(const std::string& answer, std::span<const uint8_t> cardSessionKey,
                                 OnlineVerifyAnswer* out, const CheckPassed& passed = {});

}  // namespace kwcore
