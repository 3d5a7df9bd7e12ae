/*
 * Verifies a seal on a dedicated reader, either with the server or from the chip alone, and turns
 * online verification over to the standard road when no dedicated reader was chosen.
 * SealAuthenticate picks the reader by its flag, negotiates a session key and repeats the round
 * when the session is lost. SealLocalCheck uses the single listed reader and takes seal data and
 * picture from the chip. Both keep the reader's id in a local that the FlowEnd callback releases,
 * so a chosen reader must be written there before anything else can fail.
 */
#include "kwflows/verify.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kwcore/chip_seal.h"
#include "kwcore/flow_end.h"
#include "kwcore/kwlog.h"
#include "kwcore/linked_reader.h"
#include "kwcore/lv.h"
#include "kwcore/seal_data.h"
#include "kwcore/server_protocol.h"
#include "kwflows/png_check.h"
#include "kwflows/standard_road.h"
#include "trilog/trilog.h"

namespace kw {
namespace {

using kwcore::Bytes;
using kwcore::ReaderContext;
using kwcore::ReaderId;
using Clock = std::chrono::steady_clock;

constexpr const char* kSource = kwcore::kSourceAuthenticate;
constexpr uint16_t kFilePicture = 0x0009;
constexpr uint16_t kSerialBytes = 8;
// Chip read key.
constexpr uint8_t kReadAuthUsage = 0x3B, kReadAuthId = 0x21;
// Picture bytes that the first 250-byte read of file 9 holds behind the header.
constexpr size_t kPictureInFirstRead = kOfflineFirstRead - KW_PICTURE_HEADER_BYTES;
// A status a server sends is logged no longer than this.
constexpr size_t kLoggedStatusMax = 32;

void Report(SealProgressFn cb, void* userData, int percent) {
  if (cb != nullptr) cb(percent, userData);
}

rc::Code Fail(int line, const char* function, rc::Code code) {
  kwcore::LogError(kSource, line, function, code);
  return code;
}
// Records the line of the failing step. The function name is an argument because the shared
// helpers log under the name of the flow that called them.
#define VERIFY_FAIL(function, code) Fail(__LINE__, function, code)

// steady_clock does not jump when the system time is set, so the difference cannot turn negative.
int ElapsedMs(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

template <class C>
void Wipe(C& c) {
  if (!c.empty()) OPENSSL_cleanse(c.data(), c.size());
}

// The flows call table entries without testing them again, so both entry points must pass this
// check before they touch a reader. A flow that starts using another entry needs it added here.
bool HaveReaderFunctions(const ReaderContext& ctx) {
  const PellDriverTable* t = ctx.pell;
  return t != nullptr && t->GetReaderList != nullptr && t->ConnectDev != nullptr &&
         t->DisconnectDev != nullptr && t->PsamReset != nullptr && t->PsamCipher != nullptr &&
         t->CardReadAuth != nullptr && t->CardFileRead != nullptr && t->CardFileReadEx != nullptr;
}

// A failed release is logged; it never replaces the flow's result.
void Release(const ReaderContext& ctx, const ReaderId& id, const char* function) {
  // Tested here as well, because the release also runs on the exit where HaveReaderFunctions has
  // just refused the table.
  if (ctx.pell == nullptr || ctx.pell->DisconnectDev == nullptr) return;
  rc::Code r = ctx.pell->DisconnectDev(id.data());
  if (r != rc::kOk) VERIFY_FAIL(function, r);
}

rc::Code ReadChipSerial(const ReaderContext& ctx, uint32_t handle, const char* function, uint8_t serial[8]) {
  kwcore::SamId read{};
  rc::Code r = kwcore::ReadChipSerial(ctx, handle, &read);
  if (r != rc::kOk) return VERIFY_FAIL(function, r);
  // The length comes from the SamId, which therefore must not be longer than the caller's 8 bytes.
  std::memcpy(serial, read.data(), read.size());
  return rc::kOk;
}

// Exactly `len` bytes of a chip file.
rc::Code ReadChipFile(const ReaderContext& ctx, uint32_t handle, uint16_t file, size_t offset, size_t len,
                      uint8_t* out, const char* function) {
  // Offset and length are both narrowed to 16 bits below, and the limit on their sum keeps either
  // from being cut. With offset 250, a length of 65285 passes (65535 in all) and 65286 does not.
  if (offset + len > 0xFFFF) return VERIFY_FAIL(function, rc::kBadLength);
  uint16_t got = 0;
  rc::Code r = ctx.pell->CardFileReadEx(handle, PELL_MODE_PLAIN, file, static_cast<uint16_t>(offset),
                                        static_cast<uint16_t>(len), nullptr, out, &got, nullptr);
  if (r != rc::kOk) return VERIFY_FAIL(function, r);
  // A short read counts as a failure even though the driver reported success, since the caller
  // would take the unread rest of `out` for file content.
  if (got != len) return VERIFY_FAIL(function, rc::kInvalidData);
  return rc::kOk;
}

// ---- online ----

// One verification request and the decoding of its answer.
rc::Code SpecialReaderVerifySealDataProc(const ReaderContext& ctx, uint32_t handle, const uint8_t* readerId,
                                         const std::string& samIdHex, const std::string& token1Base64,
                                         const std::string& url, SealInfo* out, SealProgressFn cb,
                                         void* userData) {
  // One round of the online check, run again by the caller after a new negotiation. Result codes
  // go up unchanged, because the caller decides by them whether another round makes sense.
  static constexpr const char* kFn = "SpecialReaderVerifySealDataProc";
  uint8_t serial[kSerialBytes] = {};
  rc::Code r = ReadChipSerial(ctx, handle, kFn, serial);
  if (r != rc::kOk) return r;
  const std::string cardIdHex = kwcore::Hex(serial);
  Report(cb, userData, 45);

  Bytes token1;
  // A token of the wrong length is refused before it is sent. It is needed once more at the end,
  // to unmask the picture, so each failure in between wipes it.
  if (!kwcore::DecodeBase64(token1Base64, &token1) || token1.size() != kwcore::kTokenBytes)
    return VERIFY_FAIL(kFn, rc::kInvalidData);
  std::string answer;
  r = ctx.http->Post(kwcore::SealVerifyRequest(url, samIdHex, cardIdHex, token1), &answer);
  if (r != rc::kOk) {
    Wipe(token1);
    return VERIFY_FAIL(kFn, r);
  }
  kwcore::LogLine("发送验证印章数据服务请求verify成功");
  Report(cb, userData, 70);

  kwcore::SealVerifyAnswer va;
  // The PSAM reset is handed over as a callback, so the answer check can trigger it without
  // knowing the reader context. A failed reset could otherwise not be told from here.
  r = kwcore::CheckSealVerifyAnswer(
      answer, [&ctx, readerId] { return ctx.pell->PsamReset(readerId); }, &va,
      [&](int) {
        Report(cb, userData, 71);
        kwcore::LogLine("verify status_code:%s", va.status.substr(0, kLoggedStatusMax).c_str());
      });
  if (r == rc::kOk) {
    Report(cb, userData, 75);
    // Both must fit the buffers they go to: the cleartext buffer and the
    // caller's picture area.
    if (va.sealData.size() > kSealAnswerMax || va.picData.size() > KW_PICTURE_BYTES) r = rc::kInvalidData;
  }
  if (r != rc::kOk) {
    Wipe(token1);
    return VERIFY_FAIL(kFn, r);
  }

  // Sized like the ciphertext; how much of it is cleartext is known only from `plainLen`, and only
  // that part is checked below.
  Bytes plain(va.sealData.size());
  uint32_t plainLen = 0;
  r = kwcore::SKCalc(ctx, kwcore::kVerifySessionKey, static_cast<uint32_t>(va.sealData.size()), readerId, 0,
                     va.sealData.data(), plain.data(), &plainLen);
  // Not logged here, but passed on as it is: PELL_E_NO_SESSION_KEY is one of the two codes that
  // lead to a new negotiation.
  if (r != rc::kOk) {
    Wipe(token1);
    return r;
  }
  Report(cb, userData, 90);
  Bytes items;
  // The ids of this reader and this card go into the check together with the cleartext, and
  // `items` receives what is to be parsed.
  r = kwcore::CheckSealPlainAnswer({plain.data(), plainLen}, samIdHex, cardIdHex, &items,
                                   [&](int check) { Report(cb, userData, 91 + check); });
  Wipe(plain);
  // Parsing waits for the check to pass, so `out` gets no seal fields from an answer that failed
  // it. The items are wiped either way.
  if (r == rc::kOk) r = kwcore::ExplainLVBufferc(out, items.data(), items.size());
  Wipe(items);
  if (r != rc::kOk) {
    Wipe(token1);
    return VERIFY_FAIL(kFn, r);
  }
  Report(cb, userData, 95);

  // Unmasking has to come first: the width and height are read from the picture's own header,
  // which is masked until then.
  kwcore::UnmaskPicture(va.picData, token1);
  Wipe(token1);
  uint32_t width = 0, height = 0;
  PngHeaderSize(va.picData, &width, &height);
  StorePicture(out, va.picData, width, height);
  Report(cb, userData, 100);
  return rc::kOk;
}

rc::Code SpecialReaderVerifyOnlineProc(const ReaderContext& ctx, const std::string& url, SealInfo* out,
                                       const uint8_t* readerId, SealProgressFn cb, void* userData) {
  // The chip is connected once; all rounds share this handle, and only the session key is
  // negotiated anew.
  uint32_t handle = 0;
  rc::Code r = kwcore::WaitDevConnect(ctx, readerId, &handle);
  if (r != rc::kOk) return r;
  Report(cb, userData, 12);
  std::string samIdHex, token1;
  // Serves the first negotiation and every repeat. The old token is wiped before a new one takes
  // its place, and the round below sees the new values because it captures both strings by
  // reference.
  auto negotiate = [&] {
    Wipe(token1);
    return kwcore::GenAuthenticateSKByPmenc2Proc(ctx, readerId, url, cb, userData, &samIdHex, &token1);
  };
  if ((r = negotiate()) != rc::kOk) return r;
  // Two losses can be cured by negotiating again: the server has dropped the session, or the PSAM
  // no longer holds the key. Any other code ends the flow.
  r = kwcore::RunSessionRounds(
      [&] {
        return SpecialReaderVerifySealDataProc(ctx, handle, readerId, samIdHex, token1, url, out, cb,
                                               userData);
      },
      negotiate, [](rc::Code c) { return c == rc::kVerifySessionExpired || c == PELL_E_NO_SESSION_KEY; });
  Wipe(token1);
  return r;
}

// ---- offline ----

rc::Code SpecialReaderVerifyOffLineProc(const ReaderContext& ctx, const ReaderId& readerId, SealProgressFn cb,
                                        const int* withPicture, SealInfo* out, void* userData) {
  static constexpr const char* kFn = "SpecialReaderVerifyOffLineProc";
  uint32_t handle = 0;
  rc::Code r = kwcore::WaitDevConnect(ctx, readerId.data(), &handle);
  if (r != rc::kOk) return r;
  kwcore::LogLine("芯片卡已连接");
  Report(cb, userData, 15);
  // Comes before the chip's files are read, for both the seal data and the picture.
  if ((r = ctx.pell->CardReadAuth(handle, 0, kReadAuthUsage, kReadAuthId)) != rc::kOk)
    return VERIFY_FAIL(kFn, r);
  kwcore::LogLine("读认证成功");
  Report(cb, userData, 20);

  {
    // The block ends the life of the data read from the chip before the picture is fetched; only
    // the parsed fields in `out` outlive it.
    kwcore::ChipSealData data;
    r = kwcore::ReadChipSealData(ctx, readerId.data(), handle, kSource, kFn, &data, [&](int percent) {
      if (percent == 70) kwcore::LogLine("读取卡内图像数据成功");
      Report(cb, userData, percent);
    });
    if (r != rc::kOk) return r;
    r = kwcore::ParseChipSealData(data, out);
  }
  if (r != rc::kOk) return VERIFY_FAIL(kFn, r);
  Report(cb, userData, 90);

  // SealLocalCheck has already refused a null pointer. With 0 the picture file is neither read nor
  // checked, so a damaged picture does not fail the verification.
  if (*withPicture != 0) {
    uint8_t block[kOfflineFirstRead] = {};
    if ((r = ReadChipFile(ctx, handle, kFilePicture, 0, sizeof block, block, kFn)) != rc::kOk) return r;
    Report(cb, userData, 95);
    kwcore::PictureHeaderFields fields;
    kwcore::ReadPictureHeader(block, &fields);
    kwcore::LogLine("解析图像数据信息成功，图像宽度为%d，图像高度为%d，压缩标记为%d，图像大小为%d",
                    static_cast<int>(fields.width), static_cast<int>(fields.height), fields.flag,
                    static_cast<int>(fields.count));
    Report(cb, userData, 96);
    // The count comes from the chip, so it is bounded before it sizes the buffer and the reads,
    // and before StorePicture copies that many bytes.
    if (fields.count > KW_PICTURE_BYTES) return VERIFY_FAIL(kFn, rc::kInvalidData);
    Bytes picture(fields.count);
    // The first 250 bytes hold the header and the start of the picture. A small picture is
    // complete with them; one that is 100 bytes longer than kPictureInFirstRead needs a second
    // read of 100 bytes at file offset 250.
    if (fields.count <= kPictureInFirstRead) {
      if (fields.count != 0) std::memcpy(picture.data(), block + KW_PICTURE_HEADER_BYTES, fields.count);
    } else {
      std::memcpy(picture.data(), block + KW_PICTURE_HEADER_BYTES, kPictureInFirstRead);
      r = ReadChipFile(ctx, handle, kFilePicture, sizeof block, fields.count - kPictureInFirstRead,
                       picture.data() + kPictureInFirstRead, kFn);
      if (r != rc::kOk) return r;
    }
    // A picture write cut short leaves no whole PNG: that carrier shows no seal.
    if (!WholePng(picture)) return VERIFY_FAIL(kFn, rc::kInvalidData);
    Report(cb, userData, 97);
    // Width and height are those of the chip's picture header, unlike the online flow, which reads
    // them from the PNG.
    StorePicture(out, picture, fields.width, fields.height);
  }
  Report(cb, userData, 99);
  kwcore::LogLine("验证处理完成");
  Release(ctx, readerId, kFn);
  return rc::kOk;
}

}  // namespace

uint32_t SealAuthenticate(const ReaderContext& ctx, const char* url, SealInfo* out, SealProgressFn cb,
                          void* userData, int flag) {
  static constexpr const char* kFn = "SealAuthenticate";
  TriLogAddHead();
  const Clock::time_point start = Clock::now();
  ReaderId inUse{};  // all zero until a reader is listed
  // The callback sees `inUse` by reference and so releases whichever reader is chosen by then. The
  // flush comes second, to take in the log line of a failed release.
  kwcore::FlowEnd end([&] {
    Release(ctx, inUse, kFn);
    TriLogFlush();
  });
  // Every exit passes through here, but only success reports 100 percent and logs the time taken.
  auto finish = [&](rc::Code r) {
    if (r == rc::kOk) {
      Report(cb, userData, 100);
      kwcore::LogLine("线上验证成功时间:%dms", ElapsedMs(start));
    }
    return r;
  };
  if (url == nullptr || out == nullptr) return finish(VERIFY_FAIL(kFn, rc::kInvalidParam));
  // Checked once for both roads: the standard road gets the HTTP client by reference and cannot
  // test it for null.
  if (!HaveReaderFunctions(ctx) || ctx.http == nullptr) return finish(VERIFY_FAIL(kFn, rc::kNotInitialized));
  kwcore::LogLine("接口szUrl参数为%s", url);
  Report(cb, userData, 1);

  bool dedicated = false;
  rc::Code r = rc::kOk;
  // A flag that matches neither branch leaves `dedicated` false and so leads to the standard road.
  if (flag == KW_VERIFY_CLASSIFY) {
    kwcore::ReaderListing listing;
    r = kwcore::ListAndConnectDevProc(ctx, &listing, cb, userData);
    if (r == rc::kMultipleDevices) return finish(r);
    // When this is false, the listing's result is dropped and the standard road decides the
    // outcome.
    if (kwcore::OnDedicatedRoad(r, listing)) {
      // Set before the result is tested, so that a failed listing still has its reader released.
      inUse = listing.id1;
      // A failed listing (two verification readers, a reader without its
      // PSAM) and no chip after the wait are the answer, not what a
      // classification without an open reader would report.
      if (r != rc::kOk) return finish(r);
      kwcore::ReaderListing every = listing;
      every.handle1 = every.handle2 = 0;
      kwcore::SamRoles roles;
      if ((r = kwcore::GetSamIdPro(ctx, every, cb, userData, &roles)) != rc::kOk) return finish(r);
      // One reader of each role already makes 1 + 1 = 2 and is refused. Below this line there is
      // at most one candidate, so the order of the two branches does not matter.
      if (roles.persoCount + roles.verifyCount > 1)
        return finish(VERIFY_FAIL(kFn, rc::kMultipleVerifyDevices));
      // Here the PSAM is reset before the online flow starts; a reader in the verification role
      // goes on without it.
      if (roles.persoCount == 1) {
        inUse = roles.persoReader;
        if ((r = ctx.pell->PsamReset(inUse.data())) != rc::kOk) return finish(VERIFY_FAIL(kFn, r));
      } else if (roles.verifyCount == 1) {
        inUse = roles.verifyReader;
      } else {
        // Readers whose PSAM has no role serve no verification.
        return finish(VERIFY_FAIL(kFn, rc::kInsertVerifyReader));
      }
      dedicated = true;
    }
  } else if (flag == KW_VERIFY_SINGLE_READER) {
    std::vector<uint8_t> list(PELL_READER_LIST_BYTES, 0);
    int32_t count = 0;
    r = ctx.pell->GetReaderList(list.data(), &count);
    // The dispatcher reports "no reader" as a failure: that is the standard road.
    if (r == PELL_E_NO_READER && count == 0) r = rc::kOk;
    if (r != rc::kOk) return finish(VERIFY_FAIL(kFn, r));
    // The count comes from the driver and is checked before any decision rests on it.
    if (count < 0 || count > PELL_MAX_READERS) return finish(VERIFY_FAIL(kFn, rc::kInvalidData));
    kwcore::LogLine("GetReaderList返回专用读卡器数量为%d", count);
    Report(cb, userData, 3);
    if (count > 1) return finish(VERIFY_FAIL(kFn, rc::kMultipleDevices));
    if (count == 1) {
      // The list starts with the first reader's id, and with a count of 1 that is the only one.
      std::memcpy(inUse.data(), list.data(), PELL_SAMID_LEN);
      dedicated = true;
      Report(cb, userData, 4);
    }
  }
  Report(cb, userData, 10);
  if (dedicated) {
    kwcore::LogLine("当前进入专用读卡器在线验证流程");
    r = SpecialReaderVerifyOnlineProc(ctx, url, out, inUse.data(), cb, userData);
  } else {
    kwcore::LogLine("当前进入非专用读卡器在线验证流程");
    r = StanderReaderSpecialReaderVerifyOnlineProc(*ctx.http, url, out, cb, userData);
  }
  return finish(r);
}

// Has no standard road to fall back on: an error from the listing, a missing reader included, is
// returned as the result.
uint32_t SealLocalCheck(const ReaderContext& ctx, const int* withPicture, SealInfo* out, SealProgressFn cb,
                        void* userData) {
  static constexpr const char* kFn = "SealLocalCheck";
  TriLogAddHead();
  const Clock::time_point start = Clock::now();
  ReaderId first{};
  kwcore::FlowEnd end([&] {
    Release(ctx, first, kFn);
    TriLogFlush();
  });
  if (out == nullptr || withPicture == nullptr) return VERIFY_FAIL(kFn, rc::kInvalidParam);
  if (!HaveReaderFunctions(ctx)) return VERIFY_FAIL(kFn, rc::kNotInitialized);
  std::vector<uint8_t> list(PELL_READER_LIST_BYTES, 0);
  int32_t count = 0;
  rc::Code r = ctx.pell->GetReaderList(list.data(), &count);
  if (r != rc::kOk) return VERIFY_FAIL(kFn, r);
  if (count < 0 || count > PELL_MAX_READERS) return VERIFY_FAIL(kFn, rc::kInvalidData);
  // Copied before several readers are refused, so that exit also has an id to release.
  std::memcpy(first.data(), list.data(), PELL_SAMID_LEN);
  kwcore::LogLine("当前读卡器数量:%d", count);
  Report(cb, userData, 5);
  if (count > 1) return VERIFY_FAIL(kFn, rc::kMultipleDevices);
  Report(cb, userData, 9);
  r = SpecialReaderVerifyOffLineProc(ctx, first, cb, withPicture, out, userData);
  if (r == rc::kOk) kwcore::LogLine("本地验证成功耗时:%dms", ElapsedMs(start));
  return r;
}

// The poster is a local of this call, so the context that points to it must not be kept beyond the
// return.
uint32_t SealAuthenticate(const char* url, SealInfo* out, SealProgressFn cb, void* userData, int flag) {
  kwcore::CurlPoster poster;
  return SealAuthenticate(kwcore::LinkedContext(&poster), url, out, cb, userData, flag);
}

uint32_t SealLocalCheck(const int* withPicture, SealInfo* out, SealProgressFn cb, void* userData) {
  // The offline flow sends nothing, so it gets no HTTP client, and its entry check does not ask
  // for one.
  return SealLocalCheck(kwcore::LinkedContext(nullptr), withPicture, out, cb, userData);
}

}  // namespace kw
