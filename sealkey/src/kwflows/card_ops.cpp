/*
 * Carries out four card operations over a table of driver functions: reading a chip's UID and seal
 * code, revoking a seal at the personalisation server, zeroing the seal data file, and testing
 * whether a chip holds seal data. Each flow checks the driver table before using it, lists or
 * connects the readers, and hands its clean-up to a FlowEnd lambda so that early returns release
 * them too. Steps pass on one result code, and a later step runs only while that code permits it.
 * The overloads without a context, at the end, supply the linked one.
 */
#include "kwflows/card_ops.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "kwcore/chip_seal.h"
#include "kwcore/flow_end.h"
#include "kwcore/kwlog.h"
#include "kwcore/linked_reader.h"
#include "kwcore/seal_data.h"
#include "kwflows/standard_road.h"
#include "trilog/trilog.h"

namespace kw {
namespace {

using kwcore::LogLine;
using kwcore::ReaderContext;
using kwcore::ReaderId;
using kwcore::SamId;

constexpr const char* kSourceUid = "KwGetUID";
constexpr const char* kSourceRevoke = "KwRevoke";
constexpr uint16_t kFileSealData = 0x0007;
constexpr uint8_t kCardKey = 0;
constexpr uint8_t kKeyUsage = 0x3B;
constexpr uint8_t kReadKeyId = 0x21;
constexpr uint8_t kWriteKeyId = 0x31;
constexpr uint16_t kInfoReadBytes = 250;

// Logs the code and hands it back, so a caller can report and return in one expression. KW_FAIL
// adds the line of the failing call.
rc::Code Fail(const char* source, int line, const char* function, rc::Code code) {
  kwcore::LogError(source, line, function, code);
  return code;
}
#define KW_FAIL(source, function, code) Fail(source, __LINE__, function, code)

// Must pass before any driver call, because the helpers below call through ctx.pell without
// testing it. It does not look at ctx.http, which SealRevoke tests for itself.
bool Have(const ReaderContext& ctx) {
  const PellDriverTable* t = ctx.pell;
  return t != nullptr && t->GetReaderList != nullptr && t->ConnectDev != nullptr &&
         t->DisconnectDev != nullptr && t->PsamFileRead != nullptr && t->CardReadAuth != nullptr &&
         t->CardWriteAuth != nullptr && t->CardFileRead != nullptr && t->CardFileReadEx != nullptr &&
         t->CardFileWriteEx != nullptr && t->PsamCipher != nullptr;
}

// The steady clock keeps the duration right when the system time is changed during a flow.
long long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// The reader listing of the flows that take one reader: the first two ids.
struct Listed {
  // An id that was not listed stays all zero, and ClearCard and ReadCardInfo may pass it to the
  // driver in that state.
  ReaderId id1{};
  ReaderId id2{};
  int count = 0;
};
// The count is range-checked before it is stored, so on any failure *out keeps its defaults;
// SealRevoke relies on count still being 0 then. A valid count above 2 is reported in full
// although only two ids are copied: with 3 readers, count is 3 and the caller can refuse.
rc::Code ListReaders(const ReaderContext& ctx, Listed* out) {
  std::vector<uint8_t> list(PELL_READER_LIST_BYTES, 0);
  int32_t count = 0;
  rc::Code r = ctx.pell->GetReaderList(list.data(), &count);
  if (r != rc::kOk) return r;
  if (count < 0 || count > PELL_MAX_READERS) return rc::kInvalidData;
  out->count = count;
  if (count >= 1) std::memcpy(out->id1.data(), list.data(), PELL_SAMID_LEN);
  if (count >= 2) std::memcpy(out->id2.data(), list.data() + PELL_SAMID_LEN, PELL_SAMID_LEN);
  return rc::kOk;
}

// A failed release is logged and not returned, so it cannot replace the result of the flow that is
// ending.
void Disconnect(const ReaderContext& ctx, const uint8_t* readerId, const char* source, const char* function) {
  rc::Code r = ctx.pell->DisconnectDev(readerId);
  if (r != rc::kOk) Fail(source, __LINE__, function, r);
}

// Waits for the chip and authenticates for reading or writing its files.
rc::Code ConnectWithAccess(const ReaderContext& ctx, const uint8_t* readerId, bool write, const char* source,
                           const char* function, uint32_t* handle) {
  // The wait comes first because authentication needs the handle it yields. Reading and writing
  // differ only in the key id, 0x21 against 0x31, so a caller must ask for the access its file
  // operation needs.
  rc::Code r = kwcore::WaitDevConnect(ctx, readerId, handle);
  if (r != rc::kOk) return r;
  r = write ? ctx.pell->CardWriteAuth(*handle, kCardKey, kKeyUsage, kWriteKeyId)
            : ctx.pell->CardReadAuth(*handle, kCardKey, kKeyUsage, kReadKeyId);
  if (r != rc::kOk) return Fail(source, __LINE__, function, r);
  return rc::kOk;
}

// ---- UID ----

rc::Code DedicatedUid(const ReaderContext& ctx, const uint8_t* readerId, uint8_t* uid, char* sealCode) {
  // Needs room for kUidBytes in uid and kSealCodeBytes in sealCode. The serial is read before the
  // read authentication, the seal data after it. Because uid is filled at once, a later failure
  // returns an error with uid already written and sealCode untouched.
  static constexpr const char* kFn = "SealGetSealSerialIDProc";
  LogLine("通过专用读卡器读取芯片UID");
  LogLine("正在等待芯片卡连接...");
  uint32_t handle = 0;
  rc::Code r = kwcore::WaitDevConnect(ctx, readerId, &handle);
  if (r != rc::kOk) return r;
  LogLine("设备连接成功");
  SamId serial{};
  r = kwcore::ReadChipSerial(ctx, handle, &serial);
  if (r != rc::kOk) return KW_FAIL(kSourceUid, kFn, r);
  LogLine("CardFileRead执行成功，芯片序号为%s", kwcore::Hex(serial).c_str());
  std::memcpy(uid, serial.data(), kUidBytes);
  r = ctx.pell->CardReadAuth(handle, kCardKey, kKeyUsage, kReadKeyId);
  if (r != rc::kOk) return KW_FAIL(kSourceUid, kFn, r);
  LogLine("读认证成功");

  kwcore::ChipSealData data;
  r = kwcore::ReadChipSealData(ctx, readerId, handle, kSourceUid, kFn, &data);
  if (r != rc::kOk) return r;
  auto seal = std::make_unique<SealInfo>();
  std::memset(seal.get(), 0, sizeof(SealInfo));
  r = kwcore::ParseChipSealData(data, seal.get());
  if (r == rc::kOk) {
    LogLine("印章编码为%s", seal->record.strSealSerial);
    // The field is copied at full width, then the last byte is forced to zero, so the result is
    // terminated even if the record fills the whole field.
    std::memcpy(sealCode, seal->record.strSealSerial, kSealCodeBytes);
    sealCode[kSealCodeBytes - 1] = '\0';
    LogLine("设备断开连接成功");
  }
  // Runs before the result is tested, so the parsed record is wiped on failure as well.
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimised away.
  OPENSSL_cleanse(seal.get(), sizeof(SealInfo));
  if (r != rc::kOk) return KW_FAIL(kSourceUid, kFn, r);
  return rc::kOk;
}

// ---- revocation ----

rc::Code WaitDevConnectRevoke(const ReaderContext& ctx, kwcore::ReaderListing* listing) {
  // Accepts one or two readers and fills *listing only for kOk or PELL_E_NO_CARD. The caller needs
  // the listing in both cases, since it still has to classify the readers and later release them.
  static constexpr const char* kFn = "WaitDevConnectRevoke";
  Listed listed;
  rc::Code r = ListReaders(ctx, &listed);
  if (r != rc::kOk) return KW_FAIL(kSourceRevoke, kFn, r);
  LogLine("专用读卡器数量:%d", listed.count);
  if (listed.count == 0) return KW_FAIL(kSourceRevoke, kFn, PELL_E_NO_READER);
  if (listed.count > 2) return KW_FAIL(kSourceRevoke, kFn, rc::kMultipleDevices);
  kwcore::ReaderListing l;
  l.id1 = listed.id1;
  l.id2 = listed.id2;
  l.count = listed.count;
  // No chip is an answer here, not a failure.
  r = kwcore::WaitDevConnectInit(ctx, &l.handle1, &l.handle2, l.id1.data(), l.id2.data(), l.count,
                                 /*logNoChip=*/false);
  if (r == rc::kOk || r == PELL_E_NO_CARD) {
    if (r == PELL_E_NO_CARD) {
      // No chip anywhere: every reader is still classified.
      l.handle1 = 0;
      l.handle2 = 0;
    }
    *listing = l;
  }
  return r;
}

}  // namespace

// Tries the dedicated readers first and falls back to a standard reader. The variables used by the
// end lambda are declared before it, since locals are destroyed in reverse order and the lambda
// refers to them.
uint32_t SealGetSealSerialIDProc(const ReaderContext& ctx, uint8_t* uid, char* sealCode) {
  static constexpr const char* kFn = "SealGetSealSerialIDProc";
  TriLogAddHead();
  kwcore::ReaderListing listing;
  bool timed = false;
  const auto start = std::chrono::steady_clock::now();
  rc::Code r = rc::kUnknown;  // what an exception leaves for the end steps
  kwcore::FlowEnd end([&] {
    if (timed) {
      if (r == rc::kOk || r == PELL_E_BAD_ANSWER)
        LogLine("本地验证成功耗时:%lldms", ElapsedMs(start));
      else
        LogLine("本地验证失败耗时:%lldms", ElapsedMs(start));
    }
    TriLogFlush();
    // Every listed reader was connected; release them all.
    if (listing.count > 0) Disconnect(ctx, listing.id1.data(), kSourceUid, kFn);
    if (listing.count >= 2) Disconnect(ctx, listing.id2.data(), kSourceUid, kFn);
  });
  if (uid == nullptr || sealCode == nullptr) return KW_FAIL(kSourceUid, kFn, rc::kInvalidParam);
  if (!Have(ctx)) return KW_FAIL(kSourceUid, kFn, rc::kNotInitialized);
  // Set only after the argument and driver checks, so a call refused by them logs no duration.
  timed = true;
  r = kwcore::ListAndConnectDevProc(ctx, &listing, nullptr, nullptr);
  // A listing that failed for another reason than that there is no
  // dedicated reader (two personalisation readers, say) ends here.
  bool dedicated = kwcore::OnDedicatedRoad(r, listing);
  // Points into roles, which therefore has to live until DedicatedUid returns. It stays null only
  // when r is not kOk or the dedicated road is not taken, and neither case uses it.
  const uint8_t* reader = nullptr;
  kwcore::SamRoles roles;
  if (dedicated && r == rc::kOk) {
    r = kwcore::GetSamIdPro(ctx, listing, nullptr, nullptr, &roles);
    // A personalisation reader is preferred; the verification reader serves only when there is
    // none.
    if (r == rc::kOk) reader = roles.persoCount > 0 ? roles.persoReader.data() : roles.verifyReader.data();
  }
  // Here the listing's error is replaced by the result of the standard reader. On the dedicated
  // road with an error, neither branch runs and r is returned as it is.
  if (!dedicated) {
    LogLine("通过标准读卡器读取芯片UID");
    // Only the chip serial: a standard reader gives no seal code.
    r = StandardReaderUid(uid);
  } else if (r == rc::kOk) {
    r = DedicatedUid(ctx, reader, uid, sealCode);
  }
  return r;
}

// With flag 0 the flow accepts up to two readers, requires the personalisation role and sets up a
// session with the server before revoking. With any other flag it takes at most one reader, skips
// the session and can go on without a reader. Both ways end in the same request, in which an id
// that was not read is an empty string.
uint32_t SealRevoke(const ReaderContext& ctx, const char* url, const char* sealCode, const char* sealName,
                    const char* cause, int flag) {
  static constexpr const char* kFn = "SealRevoke";
  TriLogAddHead();
  std::vector<ReaderId> connected;  // readers to release
  kwcore::FlowEnd end([&] {
    for (const ReaderId& id : connected) Disconnect(ctx, id.data(), kSourceRevoke, kFn);
    TriLogFlush();
  });
  // Has to precede the std::string built from url and the %s logging, neither of which may be
  // given a null pointer.
  if (url == nullptr || sealCode == nullptr || sealName == nullptr || cause == nullptr)
    return KW_FAIL(kSourceRevoke, kFn, rc::kInvalidParam);
  if (!Have(ctx) || ctx.http == nullptr) return KW_FAIL(kSourceRevoke, kFn, rc::kNotInitialized);
  LogLine("szUrl:%s,印章编码:%s,印章名称:%s,注销原因:%s", url, sealCode, sealName, cause);
  const std::string baseUrl(url);
  std::string samIdHex, uidHex;
  rc::Code r = rc::kOk;

  if (flag == 0) {
    kwcore::ReaderListing listing;
    r = WaitDevConnectRevoke(ctx, &listing);
    if (r == rc::kOk || r == PELL_E_NO_CARD) {
      // Recorded before the steps that can fail, so the end lambda releases these readers
      // whichever step stops the flow.
      connected.push_back(listing.id1);
      if (listing.count >= 2) connected.push_back(listing.id2);
      // Kept now because r is overwritten by the next calls, and the chip serial may be read only
      // if a chip was connected.
      const bool chip = r == rc::kOk;
      kwcore::SamRoles roles;
      r = kwcore::GetSamIdPro(ctx, listing, nullptr, nullptr, &roles);
      // A missing chip is acceptable here as well, because the seal can be revoked by its code
      // alone.
      if (r == PELL_E_NO_CARD) r = rc::kOk;
      // For example, one verification reader alone gives persoCount 0 and verifyCount 1 and is
      // refused before anything is sent to the server.
      if (r == rc::kOk && roles.persoCount == 0 && roles.verifyCount > 0) {
        LogLine("验证读卡器无注销公章权限");
        r = KW_FAIL(kSourceRevoke, kFn, rc::kVerifyReaderCannotRevoke);
      }
      if (r == rc::kOk) {
        SamId samId{};
        r = kwcore::ReadSamId(ctx, roles.persoReader.data(), kSourceRevoke, kFn, &samId);
        if (r == rc::kOk) samIdHex = kwcore::Hex(samId);
      }
      if (r == rc::kOk)
        r = kwcore::GenPersonalizeSKProc(ctx, nullptr, nullptr, roles.persoReader.data(), baseUrl, &samIdHex);
      if (r == rc::kOk && chip) {
        // The carrier may lie on either reader; the first connected chip is it.
        uint32_t handle = listing.handle1 != kwcore::kNoChipOnReader1 ? listing.handle1 : listing.handle2;
        SamId serial{};
        r = kwcore::ReadChipSerial(ctx, handle, &serial);
        if (r != rc::kOk)
          KW_FAIL(kSourceRevoke, kFn, r);
        else
          uidHex = kwcore::Hex(serial);
      }
    }
    if (r == rc::kOk) LogLine("SamId:%s,CardId:%s", samIdHex.c_str(), uidHex.c_str());
  } else {
    Listed listed;
    r = ListReaders(ctx, &listed);
    // A failed listing leaves count at 0, so this matches the driver's own "no reader" error. A
    // successful listing of 0 readers needs no special case: it passes both count tests below and
    // also posts empty ids.
    if (r == PELL_E_NO_READER && listed.count == 0) {
      // The dispatcher reports "no reader" as a failure: revoke by seal code.
      r = rc::kOk;
    }
    if (r != rc::kOk) {
      KW_FAIL(kSourceRevoke, kFn, r);
    } else {
      LogLine("专用读卡器:%d", listed.count);
      if (listed.count > 1) {
        r = KW_FAIL(kSourceRevoke, kFn, rc::kMultipleDevices);
      } else if (listed.count == 1) {
        // Added before the wait, so the reader is released even when no chip connects.
        connected.push_back(listed.id1);
        uint32_t handle = 0;
        r = kwcore::WaitDevConnect(ctx, listed.id1.data(), &handle);
        SamId samId{}, serial{};
        if (r == rc::kOk) r = kwcore::ReadSamId(ctx, listed.id1.data(), kSourceRevoke, kFn, &samId);
        if (r == rc::kOk) {
          r = kwcore::ReadChipSerial(ctx, handle, &serial);
          if (r != rc::kOk) KW_FAIL(kSourceRevoke, kFn, r);
        }
        // The ids are set together, after both reads succeeded; a failure in either leaves r set
        // and prevents the request.
        if (r == rc::kOk) {
          samIdHex = kwcore::Hex(samId);
          uidHex = kwcore::Hex(serial);
          LogLine("SamId:%s,CardId:%s", samIdHex.c_str(), uidHex.c_str());
        }
      }
    }
  }

  // Reached with kOk only if every required step passed. Transport errors are reported first, and
  // the server's own verdict is taken from the body only after a successful post.
  if (r == rc::kOk) {
    std::string answer;
    r = ctx.http->Post(kwcore::RevokeRequest(baseUrl, uidHex, samIdHex, sealCode, sealName, cause), &answer);
    if (r != rc::kOk) {
      KW_FAIL(kSourceRevoke, kFn, r);
    } else {
      LogLine("revoke接口:%s", answer.c_str());
      r = kwcore::CheckRevokeAnswer(answer);
      if (r != rc::kOk) KW_FAIL(kSourceRevoke, kFn, r);
    }
  }
  return r;
}

// Overwrites the start of the seal data file with kClearedSealDataBytes zeros, using write access.
// Exactly one dedicated reader must be listed, so that the wrong card is not erased.
uint32_t ClearCard(const ReaderContext& ctx) {
  static constexpr const char* kFn = "ClearCard";
  TriLogAddHead();
  Listed listed;
  bool release = false;
  kwcore::FlowEnd end([&] {
    // Also after a failed or empty listing: a driver may have opened readers
    // that it listed no id for. Without an id the first one stays all zero.
    if (release) Disconnect(ctx, listed.id1.data(), kSourceRevoke, kFn);
    TriLogFlush();
  });
  if (!Have(ctx)) return KW_FAIL(kSourceRevoke, kFn, rc::kNotInitialized);
  // Set only after the driver table is checked, because Disconnect calls through it.
  release = true;
  rc::Code r = ListReaders(ctx, &listed);
  if (r != rc::kOk) return KW_FAIL(kSourceRevoke, kFn, r);
  LogLine("GetReaderList返回专用读卡器数量为%d", listed.count);
  if (listed.count > 1) {
    r = KW_FAIL(kSourceRevoke, kFn, rc::kMultipleDevices);
  } else if (listed.count == 0) {
    r = KW_FAIL(kSourceRevoke, kFn, rc::kNoDevice);
  } else {
    LogLine("正在等待芯片卡连接...");
    uint32_t handle = 0;
    r = ConnectWithAccess(ctx, listed.id1.data(), true, kSourceRevoke, kFn, &handle);
    if (r == rc::kOk) {
      LogLine("CardWriteAuth写认证执行成功");
      std::vector<uint8_t> zeros(kwcore::kClearedSealDataBytes, 0);
      // Writes from offset 0, so the first byte becomes zero, which is what ReadCardInfo reports
      // as kNotPersonalised.
      r = ctx.pell->CardFileWriteEx(handle, PELL_MODE_PLAIN, kFileSealData, 0,
                                    static_cast<uint16_t>(zeros.size()), nullptr, zeros.data(), nullptr);
      if (r != rc::kOk)
        KW_FAIL(kSourceRevoke, kFn, r);
      else
        LogLine("清卡成功");
    }
  }
  return r;
}

// Returns only a verdict, not the data: kOk means the seal data file could be read and its first
// byte is not zero.
uint32_t ReadCardInfo(const ReaderContext& ctx) {
  static constexpr const char* kFn = "ReadCardInfo";
  if (!Have(ctx)) return KW_FAIL(kSourceRevoke, kFn, rc::kNotInitialized);
  Listed listed;
  rc::Code r = ListReaders(ctx, &listed);
  if (r != rc::kOk) return KW_FAIL(kSourceRevoke, kFn, r);
  // Registered after the listing succeeded, so unlike ClearCard a failed listing releases nothing.
  kwcore::FlowEnd end([&] { Disconnect(ctx, listed.id1.data(), kSourceRevoke, kFn); });
  if (listed.count > 1) {
    r = KW_FAIL(kSourceRevoke, kFn, rc::kMultipleDevices);
  } else {
    // With no reader listed the id is all zero and the reader says so.
    uint32_t handle = 0;
    r = ConnectWithAccess(ctx, listed.id1.data(), false, kSourceRevoke, kFn, &handle);
    if (r == rc::kOk) {
      std::vector<uint8_t> buf(kwcore::kSealDataItemsMax, 0);
      uint16_t got = 0;
      // The buffer starts as zeros, so got is tested before buf[0]; otherwise an empty read would
      // pass for a card that is not personalised. The buffer is wiped whatever the outcome.
      r = ctx.pell->CardFileReadEx(handle, PELL_MODE_PLAIN, kFileSealData, 0, kInfoReadBytes, nullptr,
                                   buf.data(), &got, nullptr);
      if (r != rc::kOk)
        KW_FAIL(kSourceRevoke, kFn, r);
      else if (got == 0)
        r = KW_FAIL(kSourceRevoke, kFn, rc::kInvalidData);
      else if (buf[0] == 0)
        r = KW_FAIL(kSourceRevoke, kFn, rc::kNotPersonalised);
      OPENSSL_cleanse(buf.data(), buf.size());
    }
  }
  return r;
}

uint32_t SealGetSealSerialIDProc(uint8_t* uid, char* sealCode) {
  // No transport is supplied, since this flow posts nothing through ctx.http.
  return SealGetSealSerialIDProc(kwcore::LinkedContext(nullptr), uid, sealCode);
}

uint32_t SealRevoke(const char* url, const char* sealCode, const char* sealName, const char* cause,
                    int flag) {
  // Lives on this stack frame, so it outlasts the whole flow that posts through it.
  kwcore::CurlPoster http;
  return SealRevoke(kwcore::LinkedContext(&http), url, sealCode, sealName, cause, flag);
}

uint32_t ClearCard() { return ClearCard(kwcore::LinkedContext(nullptr)); }

uint32_t ReadCardInfo() { return ReadCardInfo(kwcore::LinkedContext(nullptr)); }

}  // namespace kw
