// Revocation: the personalisation server revokes the seal under the session
// key the security module shares with it, then the carrier (when given) is
// reset.
#include <chrono>
#include <cstring>
#include <string>

#include "card.h"
#include "core/seal_carrier.h"
#include "online.h"
#include "pin_maintenance.h"
#include "quorseal/quorseal.h"
#include "server_exchange.h"
#include "trialg/tri_alg.h"

namespace sigmora {

namespace {

constexpr const char* kFn = "VOK_Revoke";
constexpr uint32_t kKeyUsage = sealcarrier::kKeyUsage;
constexpr uint32_t kSessionKeyId = sealcarrier::kModuleKeySession;
constexpr uint32_t kTokenBytes = 16;
constexpr unsigned kSealCodeBytes = 32;

// A device opened and locked; unlocked and closed once, at Close() or the end.
struct HeldDevice {
  Device device = nullptr;
  HeldDevice() = default;
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;
  ~HeldDevice() { Close(); }
  rc::Code Open(const char* reader) {
    if (const rc::Code r = Quor_OpenDevice(reader, &device, 0); r != rc::kOk) {
      device = nullptr;
      return r;
    }
    return Quor_Lock(device, 0);
  }
  void Close() {
    if (device == nullptr) return;
    Quor_Unlock(device, 0);
    Quor_CloseDevice(device, 0);
    device = nullptr;
  }
};

// Tokens reach the log by their size only.
rc::Code Post(const ServerRequest& request, const char* requestLine, const char* responseLine,
              std::string* response) {
  LogNarrow(requestLine, {request.url, MaskJsonMembers(request.body, {"token1"})});
  if (const rc::Code r = PostWithRetry(request.url, request.body, response); r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  LogNarrow(responseLine, {MaskJsonMembers(*response, {"token2"})});
  return rc::kOk;
}

// A new session key through the connect endpoint; *reset when the server had
// the module reset instead.
rc::Code Negotiate(Device psam, Device checkWith, const std::string& url, const std::string& samId,
                   int* reset) {
  uint8_t token1[kTokenBytes];
  uint32_t length = sizeof token1;
  if (const rc::Code r = Quor_GenerateToken1(psam, kKeyUsage, kSessionKeyId, token1, &length, 0);
      r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  if (length > sizeof token1) return SIG_LOGGED(kFn, rc::kInvalidData);
  std::string response;
  if (const rc::Code r = Post(ConnectRequest(url, samId, std::span(token1, length)),
                              "注销双向认证请求地址：%s，请求数据:%s", "注销双向认证响应数据：%s", &response);
      r != rc::kOk)
    return r;
  Bytes token2;
  if (const rc::Code r = CheckConnectAnswer(response, checkWith, reset, &token2); r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  if (*reset != 0) return rc::kOk;
  return SIG_LOGGED(kFn, Quor_GenerateSK(psam, kKeyUsage, kSessionKeyId, token2.data(),
                                         static_cast<uint32_t>(token2.size()), 0));
}

// The seal code padded with 0x80 and zeros into 32 bytes, encrypted by the
// module under the session key.
rc::Code EncryptSealCode(Device psam, const char* sealCode, Bytes* cipher) {
  uint8_t padded[kSealCodeBytes];
  unsigned paddedLength = sizeof padded;
  if (const rc::Code r =
          CTriAlg::Padding(CTriAlg::kPad80, 16, reinterpret_cast<const uint8_t*>(sealCode),
                           static_cast<unsigned>(std::strlen(sealCode)), padded, &paddedLength);
      r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  if (const rc::Code r = Quor_GenerateSK(psam, kKeyUsage, kSessionKeyId, nullptr, 0, 0); r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  cipher->assign(kSealCodeBytes, 0);
  uint32_t length = kSealCodeBytes;
  if (const rc::Code r = Quor_CipherDataEncrypt(psam, nullptr, 0, nullptr, 0, 0, padded, paddedLength,
                                                cipher->data(), &length, 0);
      r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  if (length > kSealCodeBytes) return SIG_LOGGED(kFn, rc::kInvalidData);
  cipher->resize(length);
  return rc::kOk;
}

rc::Code RevokeSteps(const std::string& url, const char* psamDevice, const char* cardDevice,
                     const char* sealName, const char* sealCode, const char* cause, const Progress& progress,
                     std::chrono::steady_clock::time_point start) {
  HeldDevice psam;
  if (const rc::Code r = psam.Open(psamDevice); r != rc::kOk) return SIG_LOGGED(kFn, r);
  std::string samId;
  if (const rc::Code r = ReadCardSerial(psam.device, &samId); r != rc::kOk) return SIG_LOGGED(kFn, r);
  progress.Report(10);
  // A module without the session key negotiates a new one.
  bool negotiate = Quor_GenerateSK(psam.device, kKeyUsage, kSessionKeyId, nullptr, 0, 0) != rc::kOk;
  HeldDevice card;
  std::string uid;
  // A server that keeps asking for a reset gets three rounds; in the last one
  // its reset status is the failure.
  for (int round = 1;; ++round) {
    Device checkWith = round < kResetRounds ? psam.device : nullptr;
    int reset = 0;
    if (negotiate) {
      if (const rc::Code r = Negotiate(psam.device, checkWith, url, samId, &reset); r != rc::kOk) return r;
      if (reset != 0) continue;
      negotiate = false;
    }
    progress.Report(30);
    if (cardDevice != nullptr && card.device == nullptr) {
      if (const rc::Code r = card.Open(cardDevice); r != rc::kOk) return SIG_LOGGED(kFn, r);
      if (const rc::Code r = ReadCardSerial(card.device, &uid); r != rc::kOk) return SIG_LOGGED(kFn, r);
    }
    Bytes cipher;
    if (const rc::Code r = EncryptSealCode(psam.device, sealCode, &cipher); r != rc::kOk) return r;
    std::string response;
    if (const rc::Code r = Post(RevokeRequest(url, uid, samId, sealName, cipher, cause),
                                "注销请求地址：%s，请求数据:%s", "注销响应数据：%s", &response);
        r != rc::kOk)
      return r;
    if (const rc::Code r = CheckStatus(response, checkWith, &reset); r != rc::kOk) return SIG_LOGGED(kFn, r);
    if (reset == 0) break;
    negotiate = true;
  }
  progress.Report(50);
  card.Close();
  psam.Close();
  // Only the carrier whose serial was revoked is reset.
  if (cardDevice != nullptr) {
    if (const rc::Code r = ResetUserKey(psamDevice, cardDevice, &uid); r != rc::kOk)
      return SIG_LOGGED(kFn, r);
  }
  LogDuration("电子印章注销消耗总时间为%dms", start);
  progress.Report(100);
  return rc::kOk;
}

}  // namespace

rc::Code Revoke(const char* url, const char* psamDevice, const char* cardDevice, const char* sealName,
                const char* sealCode, const char* cause, SealProgressFn progressFn, void* userData) {
  LogBlock block;
  const auto start = std::chrono::steady_clock::now();
  const Progress progress{progressFn, userData};
  progress.Report(1);
  rc::Code r = rc::kOk;
  if (url == nullptr || psamDevice == nullptr || sealName == nullptr || sealCode == nullptr ||
      cause == nullptr)
    r = SIG_LOGGED(kFn, rc::kInvalidParam);
  else
    r = RevokeSteps(url, psamDevice, cardDevice, sealName, sealCode, cause, progress, start);
  // Hosts see 95 on every way out, after 100 too.
  progress.Report(95);
  return r;
}

}  // namespace sigmora
