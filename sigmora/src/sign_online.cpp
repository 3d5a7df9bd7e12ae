/*
 * Carries out the two online steps for a signed record. StampSign sends the leading part of the
 * record and takes over the completed one only if the signed bytes came back unchanged.
 * ConfirmSignature takes its target from the record itself, so ConfirmationAddress has to approve
 * that text before anything is posted. An unusable address is logged and returns success with
 * *confirmed false, whereas a failed post or a bad status is an error.
 */
#include "sign_online.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>

#include "server_exchange.h"
#include "settings.h"

namespace sigmora {

namespace {

constexpr const char* kSignFn = "VOK_Sign";
constexpr const char* kVerifyFn = "VOK_VerifySignature";
constexpr size_t kFirstWordMax = 29;
constexpr size_t kAddressMax = 99;

// A view into the record, not a copy: the record must outlive the span, and n must not exceed its
// size.
std::span<const uint8_t> RecordBytes(const SignResInfo& record, size_t n) {
  return {reinterpret_cast<const uint8_t*>(&record), n};
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host of an https URL; empty when it is not one or names a user.
std::string HttpsHost(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  // sizeof counts the terminator, so the prefix is 8 characters long. The scheme is matched
  // without regard to case, and something must follow it.
  if (url.size() <= sizeof kScheme - 1 || Lower(url.substr(0, sizeof kScheme - 1)) != kScheme) return {};
  const std::string rest = url.substr(sizeof kScheme - 1);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // user@host would let the text before '@' pass for the host.
  if (authority.find('@') != std::string::npos) return {};
  // An IPv6 host contains colons itself, so it is taken up to ']' instead of being cut at the
  // first ':'. The brackets are not part of the result.
  if (!authority.empty() && authority[0] == '[') {
    const size_t end = authority.find(']');
    return end == std::string::npos ? std::string() : Lower(authority.substr(1, end - 1));
  }
  return Lower(authority.substr(0, authority.find(':')));
}

}  // namespace

rc::Code StampSign(const char* url, const SignResInfo& record, SignResInfo* out, const Progress& progress,
                   std::chrono::steady_clock::time_point start) {
  const ServerRequest request = StampSignRequest(url, RecordBytes(record, kStampSignBytes));
  std::string response;
  if (const rc::Code r = PostWithRetry(request.url, request.body, &response); r != rc::kOk)
    return SIG_LOGGED(kSignFn, r);
  progress.Report(90);
  // The server completes the record; what the carrier signed must come back
  // as it was sent.
  Bytes completed;
  if (const rc::Code r = CheckStampSignAnswer(response, RecordBytes(record, sizeof record), &completed);
      r != rc::kOk)
    return SIG_LOGGED(kSignFn, r);
  // Relies on SignResInfo being no larger than the kSignRecordBytes that CheckStampSignAnswer has
  // made sure of.
  std::memcpy(out, completed.data(), sizeof *out);
  LogDuration("电子印章数字签章成功消耗总时间为%dms", start);
  progress.Report(100);
  return rc::kOk;
}

std::string ConfirmationAddress(const char (&text)[100], std::string* why) {
  // The field may fill all 100 bytes without a terminator, so the length is bounded.
  const std::string line(text, strnlen(text, sizeof text));
  std::vector<std::string> words;
  std::string word;
  // Runs one step past the end so that the last word is stored as well; the size test comes first
  // and keeps line[i] in range.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || std::isspace(static_cast<unsigned char>(line[i]))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(line[i]);
    }
  }
  if (words.size() < 2 || words[0].size() > kFirstWordMax || words[1].size() > kAddressMax) {
    *why = "签名记录的确认地址无法读取，跳过在线确认";
    return {};
  }
  const std::string host = HttpsHost(words[1]);
  if (host.empty()) {
    *why = "签名记录的确认地址不是https地址，跳过在线确认";
    return {};
  }
  const std::vector<std::string> allowed = ConfirmationHosts();
  // An empty list admits every https host. Otherwise the lower-case host must equal an entry
  // exactly.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), host) == allowed.end()) {
    *why = "签名记录的确认地址不在允许的主机列表中，跳过在线确认";
    return {};
  }
  // Returned as written, since the path of a URL can be case-sensitive.
  return words[1];
}

rc::Code ConfirmSignature(const SignResInfo& record, bool* confirmed) {
  *confirmed = false;
  std::string why;
  const std::string address = ConfirmationAddress(record.confirmation, &why);
  if (address.empty()) {
    LogLine(why);
    return rc::kOk;
  }
  const ServerRequest request = SignConfirmRequest(address, RecordBytes(record, sizeof record));
  std::string response;
  if (const rc::Code r = PostWithRetry(request.url, request.body, &response); r != rc::kOk)
    return SIG_LOGGED(kVerifyFn, r);
  if (const rc::Code r = CheckStatus(response, nullptr, nullptr); r != rc::kOk)
    return SIG_LOGGED(kVerifyFn, r);
  *confirmed = true;
  return rc::kOk;
}

}  // namespace sigmora
