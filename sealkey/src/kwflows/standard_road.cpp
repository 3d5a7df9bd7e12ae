/*
 * Works with a card on a standard reader through QuorSeal, either to verify its seal online or to
 * read its serial. A QuorSession tracks what is held and gives it back on every exit. For
 * verification, CardSession passes the server's token to the card, has the card derive a 16-byte
 * session key and lets go of the card before it fetches the server's answer. Its caller repeats
 * the session when the server reports it expired, then decodes the answer with the key and fills
 * SealInfo.
 */
#include "kwflows/standard_road.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <string>

#include "kwcore/dedicated_reader.h"
#include "kwcore/kwlog.h"
#include "kwcore/lv.h"
#include "kwcore/seal_data.h"
#include "kwflows/card_ops.h"
#include "kwflows/png_check.h"
#include "quorseal/quorseal.h"

namespace kw {
namespace {

using kwcore::Bytes;
using kwcore::LogLine;

constexpr uint32_t kSerialFile = 5;
constexpr uint32_t kSerialOffset = 1;
constexpr uint32_t kSerialBytes = 8;
constexpr uint32_t kNoSelection = 1;
constexpr uint32_t kCarrierKey = 1;
constexpr int kFamilyAny = 0;
constexpr int kFamilyCarrier = 1;
constexpr uint32_t kAnswerCapacity = 256;

void Report(SealProgressFn cb, void* userData, int percent) {
  if (cb != nullptr) cb(percent, userData);
}

template <class C>
void Wipe(C& c) {
  // OPENSSL_cleanse is not optimised away, as a plain memset on a dying buffer can be. The
  // container keeps its size; only the content goes.
  if (!c.empty()) OPENSSL_cleanse(c.data(), c.size());
}

// QuorSeal's state inside one flow: every Quor_Initialize is matched by one
// Quor_Finalize, an open device is closed first and a locked one unlocked
// before that, on every way out.
class QuorSession {
 public:
  QuorSession(const char* source, const char* function) : source_(source), function_(function) {}
  ~QuorSession() { Release(); }
  QuorSession(const QuorSession&) = delete;
  QuorSession& operator=(const QuorSession&) = delete;

  // Logs the code and returns it unchanged, so a failing step fits in one return statement.
  // Whatever is held stays held until the destructor runs.
  rc::Code Fail(int line, rc::Code code) const {
    kwcore::LogError(source_, line, function_, code);
    return code;
  }

  rc::Code Initialize() {
    rc::Code r = Quor_Initialize(0);
    if (r != rc::kOk) return r;
    // Counted only on success, so Release finalises just as often as initialisation worked.
    ++initialised_;
    return rc::kOk;
  }
  // The only reader holding a card of `family`; its name is copied, since
  // the library frees its list when it is finalised.
  rc::Code ListOne(int family, std::string* name, uint32_t* count) {
    char** names = nullptr;
    *count = 0;
    rc::Code r = Quor_GetDeviceList(&names, count, family);
    if (r != rc::kOk) return r;
    // `*name` stays as it was when the list is empty. Only the first entry is taken, so the caller
    // has to judge `*count`.
    if (*count >= 1 && names != nullptr && names[0] != nullptr) *name = names[0];
    return rc::kOk;
  }
  rc::Code Open(const std::string& name) {
    rc::Code r = Quor_OpenDevice(name.c_str(), &device_, 1);
    if (r != rc::kOk) return r;
    open_ = true;
    LogLine("Quor_OpenDevice执行成功，读卡器名为%s", name.c_str());
    return rc::kOk;
  }
  rc::Code Lock() {
    rc::Code r = Quor_Lock(device_, 0);
    if (r == rc::kOk) locked_ = true;
    return r;
  }
  rc::Code Unlock() {
    // Cleared before the call, so Release does not try a failed unlock a second time. Close and
    // Finalize update their state first for the same reason.
    locked_ = false;
    rc::Code r = Quor_Unlock(device_, 0);
    if (r == rc::kOk) LogLine("Quor_Unlock执行成功");
    return r;
  }
  rc::Code Close() {
    open_ = false;
    return Quor_CloseDevice(device_, 0);
  }
  rc::Code Finalize() {
    --initialised_;
    return Quor_Finalize(0);
  }
  rc::Code ReadSerial(uint8_t serial[kSerialBytes]) {
    rc::Code r = Quor_ReadFile(device_, kSerialFile, kSerialOffset, serial, kSerialBytes, nullptr, nullptr,
                               kNoSelection);
    if (r == rc::kOk)
      LogLine("Quor_ReadFile执行成功，芯片序号为%s", kwcore::Hex({serial, kSerialBytes}).c_str());
    return r;
  }
  void* Device() const { return device_; }

  // What is still held, each thing once; failures here change no result.
  void Release() {
    if (locked_) {
      locked_ = false;
      Quor_Unlock(device_, 0);
    }
    if (open_) {
      open_ = false;
      Quor_CloseDevice(device_, 0);
    }
    for (; initialised_ > 0; --initialised_) Quor_Finalize(0);
  }

 private:
  const char* source_;
  const char* function_;
  int initialised_ = 0;
  bool open_ = false;
  bool locked_ = false;
  void* device_ = nullptr;
};

// A macro, so that __LINE__ is the line of the failing step and not one inside Fail.
#define SESSION_FAIL(session, code) (session).Fail(__LINE__, code)

constexpr const char* kVerifyFn = "StanderReaderSpecialReaderVerifyOnlineProc";

// What one card session leaves for the decryption: the card's session key
// and the verification answer.
struct CardSessionResult {
  std::array<uint8_t, 16> sessionKey{};
  std::string answer;
};

// One card session, from the open device to the verification request.
rc::Code CardSession(QuorSession& q, kwcore::HttpPoster& http, const std::string& url,
                     const std::string& name, SealProgressFn cb, void* userData, CardSessionResult* out) {
  // On failure the device may stay open and locked past the return: the session object belongs to
  // the caller, whose exit releases it. The card lock is held around card commands only, not while
  // the server is asked.
  rc::Code r = q.Open(name);
  if (r != rc::kOk) return SESSION_FAIL(q, r);
  Report(cb, userData, 20);
  if ((r = q.Lock()) != rc::kOk) return SESSION_FAIL(q, r);
  Report(cb, userData, 22);
  uint8_t serial[kSerialBytes] = {};
  if ((r = q.ReadSerial(serial)) != rc::kOk) return SESSION_FAIL(q, r);
  const std::string cardIdHex = kwcore::Hex(serial);
  Report(cb, userData, 25);

  std::array<uint8_t, 16> rcBytes{}, x{};
  // Holds references to both arrays, so every return below wipes them, the early failures
  // included.
  struct WipeOnExit {
    std::array<uint8_t, 16>& a;
    std::array<uint8_t, 16>& b;
    ~WipeOnExit() {
      OPENSSL_cleanse(a.data(), a.size());
      OPENSSL_cleanse(b.data(), b.size());
    }
  } wipe{rcBytes, x};
  if ((r = Quor_GenRandom(q.Device(), rcBytes.data(), 16, kNoSelection)) != rc::kOk)
    return SESSION_FAIL(q, r);
  // Rc and X take part in the session key: the log shows their size only.
  LogLine("Quor_GenRandom执行成功，Rc为%s", kwcore::Withheld(rcBytes.size()).c_str());
  Report(cb, userData, 28);
  if ((r = q.Unlock()) != rc::kOk) return SESSION_FAIL(q, r);
  Report(cb, userData, 30);

  kwcore::HttpRequest connect = kwcore::OnlineConnectRequest(url, cardIdHex, rcBytes);
  LogLine("connect请求数据为%s", kwcore::Withheld(connect.body.size()).c_str());
  Report(cb, userData, 31);
  std::string answer;
  r = http.Post(connect, &answer);
  // Wiped before the result is looked at, so a failed request leaves no body behind either.
  Wipe(connect.body);
  if (r != rc::kOk) return SESSION_FAIL(q, r);
  // The answer carries token1.
  LogLine("connect接口:%s", kwcore::Withheld(answer.size()).c_str());
  Report(cb, userData, 40);
  kwcore::OnlineConnectAnswer ca;
  // Each check passed moves the progress on by one: check 0 gives 41 percent, check 1 gives 42.
  r = kwcore::CheckOnlineConnectAnswer(answer, &ca, [&](int check) { Report(cb, userData, 41 + check); });
  Wipe(answer);
  if (r != rc::kOk) {
    OPENSSL_cleanse(&ca, sizeof ca);
    return SESSION_FAIL(q, r);
  }
  Report(cb, userData, 43);

  if ((r = q.Lock()) != rc::kOk) return SESSION_FAIL(q, r);
  Report(cb, userData, 45);
  // Five header bytes, the last being the data length 0x10 = 16, then the 16 bytes of token1: 21
  // in all.
  uint8_t command[21] = {0x00, 0x82, 0x00, 0x01, 0x10};
  std::memcpy(command + 5, ca.token1.data(), 16);
  uint8_t response[kAnswerCapacity] = {};
  uint32_t responseLength = sizeof response, sw = 0;
  r = Quor_Transmit(q.Device(), command, sizeof command, response, &responseLength, &sw, 0);
  OPENSSL_cleanse(command, sizeof command);
  OPENSSL_cleanse(ca.token1.data(), ca.token1.size());
  // The status word counts only when the transmission itself worked. The mask drops the low four
  // bits: 0x63C2 becomes 0x63C0 and is reported as a refused seal, while 0x6982 becomes 0x6980 and
  // goes through CardStatus.
  if (r == rc::kOk && sw != rc::kSwOk)
    r = (sw & 0xFFF0) == 0x63C0 ? rc::kSealRefused : rc::CardStatus(static_cast<uint16_t>(sw));
  if (r != rc::kOk) {
    OPENSSL_cleanse(&ca, sizeof ca);
    return SESSION_FAIL(q, r);
  }
  Report(cb, userData, 55);

  // The key input mixes Rc from the card with Rr from the server, byte by byte, for example 0xA5 ^
  // 0x0F = 0xAA. This has to come before `ca` is wiped, since Rr lies in it.
  for (size_t i = 0; i < x.size(); ++i) x[i] = rcBytes[i] ^ ca.rr[i];
  OPENSSL_cleanse(&ca, sizeof ca);
  LogLine("Rc、Rr异或结果为%s", kwcore::Withheld(x.size()).c_str());
  Report(cb, userData, 56);
  uint32_t keyLength = static_cast<uint32_t>(out->sessionKey.size());
  r = Quor_InternalAuth(q.Device(), kCarrierKey, x.data(), 16, out->sessionKey.data(), &keyLength,
                        kNoSelection);
  // `keyLength` went in as the capacity and comes back as the length. The decryption works with
  // the whole 16-byte array, so a key of another length is refused.
  if (r == rc::kOk && keyLength != 16) r = rc::kInvalidData;
  if (r != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("Quor_InternalAuth执行成功");
  Report(cb, userData, 60);

  // The card is finished once the key is out. It is closed and QuorSeal finalised before the
  // second request, which is why a further round has to initialise again.
  if ((r = q.Unlock()) != rc::kOk) return SESSION_FAIL(q, r);
  Report(cb, userData, 62);
  if ((r = q.Close()) != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("Quor_CloseDevice执行成功");
  Report(cb, userData, 64);
  if ((r = q.Finalize()) != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("Quor_Finalize执行成功");
  Report(cb, userData, 66);

  const kwcore::HttpRequest verify = kwcore::OnlineVerifyRequest(url, cardIdHex);
  LogLine("%s请求数据为%s", verify.url.c_str(), verify.body.c_str());
  Report(cb, userData, 67);
  if ((r = http.Post(verify, &out->answer)) != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("verify 执行成功");
  Report(cb, userData, 80);
  // Returned without a log line, because the caller may still recover with a new round.
  if (kwcore::IsOnlineSessionExpired(out->answer)) return rc::kVerifySessionExpired;
  return rc::kOk;
}

}  // namespace

rc::Code StanderReaderSpecialReaderVerifyOnlineProc(kwcore::HttpPoster& http, const std::string& url,
                                                    SealInfo* out, SealProgressFn cb, void* userData) {
  QuorSession q(kwcore::kSourceAuthenticate, kVerifyFn);
  rc::Code r = q.Initialize();
  if (r != rc::kOk) return SESSION_FAIL(q, r);
  if ((r = ConfirmSmartCardServiceOK()) != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("Quor库初始化执行成功");
  Report(cb, userData, 12);
  std::string name;
  uint32_t count = 0;
  if ((r = q.ListOne(kFamilyAny, &name, &count)) != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("当前读卡器为%d个", static_cast<int>(count));
  Report(cb, userData, 15);
  Report(cb, userData, 16);
  if (count > 1) return SESSION_FAIL(q, rc::kMultipleDevices);
  Report(cb, userData, 17);

  CardSessionResult session;
  // Wipes key and answer on every return from here on, whichever round they came from.
  struct WipeKey {
    CardSessionResult& s;
    ~WipeKey() {
      OPENSSL_cleanse(s.sessionKey.data(), s.sessionKey.size());
      Wipe(s.answer);
    }
  } wipe{session};
  // Every round writes into the same `session`, so key and answer are those of the latest one. A
  // repeat starts at Open with the reader name found above, and the reported progress falls back
  // from 80 to 20.
  r = kwcore::RunSessionRounds([&] { return CardSession(q, http, url, name, cb, userData, &session); },
                               [&] {
                                 // The server forgot the card's session: a new one, on the same reader.
                                 rc::Code n = q.Initialize();
                                 return n == rc::kOk ? n : SESSION_FAIL(q, n);
                               },
                               [](rc::Code c) { return c == rc::kVerifySessionExpired; });
  if (r != rc::kOk) {
    // An expiry after the last round was not logged where it was seen.
    return r == rc::kVerifySessionExpired ? SESSION_FAIL(q, r) : r;
  }
  // Looks at the answer as received, before the session key is put to use on it.
  if ((r = kwcore::OnlineShortAnswer(session.answer)) != rc::kOk) return SESSION_FAIL(q, r);

  kwcore::OnlineVerifyAnswer va;
  r = kwcore::CheckOnlineVerifyAnswer(session.answer, session.sessionKey, &va, [&](int check) {
    // The callback captures `va` by reference, which lets it log status and result while the check
    // is still running.
    switch (check) {
      case 0:
        LogLine("CTriAlg::SymmetricKeyCalc执行成功");
        Report(cb, userData, 85);
        break;
      case 1:
        LogLine("status_code=%s, result=%s", va.status.substr(0, 32).c_str(),
                va.result.substr(0, 32).c_str());
        Report(cb, userData, 90);
        break;
      case 2:
        Report(cb, userData, 95);
        break;
      default:
        Report(cb, userData, 96);
        break;
    }
  });
  // The picture goes to the caller's picture area.
  if (r == rc::kOk && va.picture.size() > KW_PICTURE_BYTES) r = rc::kInvalidData;
  if (r == rc::kOk) r = kwcore::ExplainLVBufferc(out, va.sealItems.data(), va.sealItems.size());
  // Wiped before the result is tested, so a failed parse leaves no seal items behind.
  Wipe(va.sealItems);
  if (r != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("ExplainLVBufferc执行成功，印章编号为%.20s，印章名称为%.161s", out->record.strSealSerial,
          out->record.strSealName);
  Report(cb, userData, 98);
  uint32_t width = 0, height = 0;
  // Without a full header the size stays 0 x 0, yet the picture bytes are still stored.
  if (HasPngHeader(va.picture)) PngHeaderSize(va.picture, &width, &height);
  StorePicture(out, va.picture, width, height);
  Report(cb, userData, 99);
  LogLine("验证处理完成");
  return rc::kOk;
}

// Needs no server and only one locked stretch. It lists readers with kFamilyCarrier, where the
// online flow uses kFamilyAny.
rc::Code StandardReaderUid(uint8_t* uid) {
  QuorSession q("KwGetUID", "SealGetSealSerialIDProc");
  rc::Code r = ConfirmSmartCardServiceOK();
  if (r != rc::kOk) return SESSION_FAIL(q, r);
  if ((r = q.Initialize()) != rc::kOk) return SESSION_FAIL(q, r);
  std::string name;
  uint32_t count = 0;
  if ((r = q.ListOne(kFamilyCarrier, &name, &count)) != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("获取设备列表执行成功，设备数量为%d", static_cast<int>(count));
  if (count > 1) return SESSION_FAIL(q, rc::kMultipleDevices);
  if ((r = q.Open(name)) != rc::kOk) return SESSION_FAIL(q, r);
  if ((r = q.Lock()) != rc::kOk) return SESSION_FAIL(q, r);
  uint8_t serial[kSerialBytes] = {};
  if ((r = q.ReadSerial(serial)) != rc::kOk) return SESSION_FAIL(q, r);
  if ((r = q.Unlock()) != rc::kOk) return SESSION_FAIL(q, r);
  if ((r = q.Close()) != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("关闭芯片卡连接Quor_CloseDevice执行成功");
  if ((r = q.Finalize()) != rc::kOk) return SESSION_FAIL(q, r);
  LogLine("Quor库释放Quor_Finalize执行成功");
  // The last step, so `uid` stays untouched unless unlocking, closing and finalising worked as
  // well. The caller must give it room for 8 bytes.
  std::memcpy(uid, serial, kSerialBytes);
  return rc::kOk;
}

}  // namespace kw
