/*
 * Runs one seal issue from reader discovery to the server's final confirmation.
 * SealPersonalizeWith checks its arguments and the driver table, then Personalize drives the
 * steps, while an end handler releases the readers and flushes the log. WriteCardDataProc,
 * PersonalizeFinishProc and PersonalizeConfirmProc form one round in that order, and
 * RunSessionRounds gets the round together with the key negotiation so that an expired session key
 * can be renewed. The personalisation LV and the returned seal items travel under the session key,
 * the pictures under a data key derived from it. Progress goes straight to the caller's callback,
 * except during the two chip writes, when it passes through a pair stored at file level.
 */
#include "kwflows/personalize.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "core/export_guard.h"
#include "kwcore/chip_seal.h"
#include "kwcore/flow_end.h"
#include "kwcore/kwlog.h"
#include "kwcore/linked_reader.h"
#include "kwcore/lv.h"
#include "kwcore/seal_data.h"
#include "kwcore/server_protocol.h"
#include "sealpic/seal_picture.h"
#include "trialg/tri_alg.h"
#include "trilog/trilog.h"
#include "zip/zip_helper.h"

namespace kwflows {
namespace {

using kwcore::Bytes;
using kwcore::LogLine;

constexpr const char* kSource = kwcore::kSourcePersonalize;
constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Write authentication of the chip: card key 0 with the PSAM's key 3B 31.
constexpr uint8_t kWriteAuthCardKey = 0;
constexpr uint8_t kWriteAuthKeyUsage = 0x3B;
constexpr uint8_t kWriteAuthKeyId = 0x31;
constexpr uint16_t kFileSealData = 0x0007;
constexpr uint16_t kFilePicture = 0x0009;
// Half of the 16-byte data key seed: the serial fills the first 8 bytes and its complement the
// other 8.
constexpr size_t kSerialBytes = 8;
// Answers are shown in the log up to this many characters.
constexpr size_t kShownAnswer = 256;

// The pair the write rescalers report to; set by the flow around its writes.
SealProgressFn g_progress = nullptr;
// The driver's write callback carries no user pointer, so the caller's one has to be kept here
// next to the function.
void* g_progressUser = nullptr;

// A null callback is allowed and turns progress off, so the flow can report without testing for
// it.
void Report(SealProgressFn cb, void* userData, int percent) {
  if (cb != nullptr) cb(percent, userData);
}

// Logs the code and hands it back unchanged, which lets a caller log and leave in one return
// statement.
rc::Code Fail(int line, const char* function, rc::Code code) {
  kwcore::LogError(kSource, line, function, code);
  return code;
}
// A macro, so that __LINE__ is the line of the failing step and not a line inside Fail.
#define PERSO_FAIL(function, code) Fail(__LINE__, function, code)

// Bytes that held seal data or keys are wiped when they go.
struct Wiped {
  Bytes b;
  explicit Wiped(size_t n = 0) : b(n, 0) {}
  ~Wiped() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
  // Copying is forbidden so that a secret does not spread into a second buffer by accident.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

std::string Shown(const std::string& answer) {
  return answer.size() <= kShownAnswer ? answer : answer.substr(0, kShownAnswer) + "...";
}

// Maps the driver's 0 to 100 onto ten points above base. With base 66, 50 becomes 71 and 100
// becomes 76; with base 80 the range is 80 to 90. Both ranges stay below the fixed step reported
// after the write, 78 and 91.
void Rescale(int32_t percent, int base) {
  if (g_progress == nullptr) return;
  g_progress(static_cast<int>(percent * 10.0 / 100.0 + base), g_progressUser);
}

// SM4-ECB under the data key, 80-padded, into at most `limit` bytes.
rc::Code DataKeyEncrypt(const uint8_t* key, const uint8_t* in, size_t len, uint32_t limit, Bytes* out) {
  out->assign(limit, 0);
  // Goes in as the room in the output buffer and comes back as the cipher length, to which the
  // buffer is then cut.
  unsigned n = limit;
  rc::Code r = CTriAlg::SymmetricKeyCalc(1, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPad80, key, 16,
                                         nullptr, 0, in, static_cast<unsigned>(len), out->data(), &n);
  if (r != rc::kOk) return r;
  out->resize(n);
  return rc::kOk;
}

// The answer's picture: decrypted under the data key. Whole blocks keep their
// padding (the carrier holds the picture as it was sent).
rc::Code DecryptPicture(const uint8_t* key, const Bytes& cipher, Bytes* plain) {
  if (cipher.empty()) return rc::kInvalidData;
  if (cipher.size() > kConvertedPictureMax) return rc::kBufferTooSmall;
  // ECB without padding works on whole 16-byte blocks, so a length such as 100 is refused before
  // the cipher is called.
  if (cipher.size() % 16 != 0) return rc::kInvalidData;
  plain->assign(cipher.size(), 0);
  unsigned n = static_cast<unsigned>(plain->size());
  rc::Code r = CTriAlg::SymmetricKeyCalc(0, CTriAlg::kCipherSm4, CTriAlg::kModeEcb, CTriAlg::kPadNone, key,
                                         16, nullptr, 0, cipher.data(), static_cast<unsigned>(cipher.size()),
                                         plain->data(), &n);
  if (r != rc::kOk) return r;
  plain->resize(n);
  return rc::kOk;
}

// Width and height at byte offsets 16 and 20 of a PNG, big-endian.
bool PngDimensions(const Bytes& png, uint32_t* width, uint32_t* height) {
  // The 24 bytes are the 8-byte signature, the 8 bytes of the first chunk's length and type, and
  // two 4-byte numbers. The length is tested first so that neither memcmp nor be32 reads past the
  // end. On false, width and height are left as they were.
  if (png.size() < 24 || std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) != 0) return false;
  // Puts four bytes together with the highest first: 00 00 01 2C gives 300.
  auto be32 = [&](size_t o) {
    return (uint32_t{png[o]} << 24) | (uint32_t{png[o + 1]} << 16) | (uint32_t{png[o + 2]} << 8) | png[o + 3];
  };
  *width = be32(16);
  *height = be32(20);
  return true;
}

// The two protected items of the apply answer: LV( LV(A) LV(B) ).
rc::Code SplitContent(const Bytes& content, std::span<const uint8_t>* a, std::span<const uint8_t>* b) {
  size_t start = 0, len = 0, next = 0;
  // For two 16-byte items the content is 22, 10, A, 10, B in hex: the outer length 34 covers both
  // items with their one-byte headers. A then starts at inner offset 1 and ends at 17, where the
  // header of B is read.
  if (kwcore::ReadBerLength(content.data(), content.size(), &start, &len, &next) != rc::kOk)
    return rc::kInvalidData;
  // The spans handed out point into content and own nothing, so the caller must keep content alive
  // and unchanged while using them.
  std::span<const uint8_t> inner(content.data() + start, len);
  size_t aStart = 0, aLen = 0, aNext = 0, bStart = 0, bLen = 0, bNext = 0;
  // The second read starts at aNext, so the offsets it returns are relative to that point. That is
  // why aNext is added again when b is cut out.
  if (kwcore::ReadBerLength(inner.data(), inner.size(), &aStart, &aLen, &aNext) != rc::kOk ||
      kwcore::ReadBerLength(inner.data() + aNext, inner.size() - aNext, &bStart, &bLen, &bNext) != rc::kOk)
    return rc::kInvalidData;
  *a = inner.subspan(aStart, aLen);
  *b = inner.subspan(aNext + bStart, bLen);
  // Each item is a session-key cryptogram; together they must fit behind the marker of file 7.
  for (const auto* item : {a, b})
    if (item->empty() || item->size() % 16 != 0) return rc::kInvalidData;
  // The sizes are still those of the cryptograms, but decryption keeps the length, so an oversized
  // pair can be refused here before the reader has to decrypt it.
  if (kwcore::LvHeaderSize(a->size()) + a->size() + kwcore::LvHeaderSize(b->size()) + b->size() >
      kwcore::kSealDataItemsMax)
    return rc::kBufferTooSmall;
  return rc::kOk;
}

// The function name passed in is the calling step's, so a transport failure is logged under the
// step that sent the request.
rc::Code Post(const kwcore::ReaderContext& ctx, const char* function, const kwcore::HttpRequest& request,
              std::string* answer) {
  rc::Code r = ctx.http->Post(request, answer);
  if (r != rc::kOk) return Fail(__LINE__, function, r);
  return rc::kOk;
}

// Only announces a renegotiation; the retry itself is decided in Personalize from the code
// returned here.
rc::Code LogExpiry(int line, const char* function, rc::Code r) {
  if (r == rc::kSessionExpired) LogLine("服务器会话密钥已过期，重新尝试协商会话密钥");
  return Fail(line, function, r);
}

}  // namespace

// Called with the caller's pair right before a file write and with nulls right after it.
void SetPersonalizeProgress(SealProgressFn cb, void* userData) {
  g_progress = cb;
  g_progressUser = userData;
}

void SEAL_STDCALL WriteSealDataProgress(uint32_t, int32_t percent) { Rescale(percent, 66); }
void SEAL_STDCALL WritePictureProgress(uint32_t, int32_t percent) { Rescale(percent, 80); }

rc::Code PadPersonalizeLv(std::vector<uint8_t>* lv, size_t limit) {
  // At least one byte is added, so 20 bytes grow to 32 and 32 grow to 48. With a limit of 1500 the
  // largest padded result is 1488, which makes 1487 the longest LV accepted.
  size_t padded = (lv->size() / 16 + 1) * 16;
  if (padded > limit) return rc::kBufferTooSmall;
  // The unpadded length must be taken before the resize, because Padding needs it to know where
  // the data ends. Input and output are the same buffer.
  size_t len = lv->size();
  lv->resize(padded, 0);
  unsigned n = static_cast<unsigned>(padded);
  return CTriAlg::Padding(CTriAlg::kPad80, 16, lv->data(), static_cast<unsigned>(len), lv->data(), &n);
}

rc::Code PersonalizeApproveProc(const kwcore::ReaderContext& ctx, const std::string& url,
                                const PersonalizeInfo& info, SealProgressFn cb, void* userData) {
  static constexpr const char* kFn = "PersonalizeApproveProc";
  Report(cb, userData, 9);
  kwcore::HttpRequest request = kwcore::ApproveNewRequest(url, info);
  Report(cb, userData, 10);
  std::string answer;
  rc::Code r = Post(ctx, kFn, request, &answer);
  if (r != rc::kOk) return r;
  LogLine("注册接口:%s", Shown(answer).c_str());
  Report(cb, userData, 11);
  r = kwcore::CheckApproveNewAnswer(answer);
  // This code leaves before step 13 is reported; other failures report 13 first and are returned
  // just below.
  if (r == rc::kFileNotFound) return PERSO_FAIL(kFn, r);
  Report(cb, userData, 13);
  if (r != rc::kOk) return PERSO_FAIL(kFn, r);
  return rc::kOk;
}

rc::Code WriteCardDataProc(const kwcore::ReaderContext& ctx, const std::string& url, uint32_t cardHandle,
                           const uint8_t* readerId, const std::string& samIdHex, const PersonalizeInfo& info,
                           SealProgressFn cb, void* userData, std::string* uidHex) {
  static constexpr const char* kFn = "WriteCardDataProc";
  const PellDriverTable& pell = *ctx.pell;
  // Both picture checks come before the chip or the server is involved. The size is compared with
  // the signature length before memcmp, so a picture of fewer than 8 bytes is refused without
  // being read.
  if (info.pictureCount > kConvertedPictureMax) return PERSO_FAIL(kFn, rc::kBufferTooSmall);
  if (info.pictureCount < sizeof kPngSignature ||
      std::memcmp(info.picture, kPngSignature, sizeof kPngSignature) != 0)
    return PERSO_FAIL(kFn, rc::kInvalidData);

  // The chip serial.
  Report(cb, userData, 32);
  kwcore::SamId serial{};
  rc::Code r = kwcore::ReadChipSerial(ctx, cardHandle, &serial);
  if (r != rc::kOk) return PERSO_FAIL(kFn, r);
  // The serial is used in two forms: raw bytes for the data key seed, and hex for the requests.
  // The hex form also goes back to the caller, which needs it for the register and confirm steps.
  Bytes uid(serial.begin(), serial.end());
  *uidHex = kwcore::Hex(uid);
  LogLine("读取CardID为%s", uidHex->c_str());
  Report(cb, userData, 33);

  // The personalisation LV, padded and encrypted under the session key.
  Wiped lv(kwcore::kPersonalizeLvLimit);
  // In: the room in the buffer; out: the length built, to which the buffer is cut before padding.
  uint32_t lvLen = static_cast<uint32_t>(lv.b.size());
  if ((r = kwcore::BuildPersonalizeLv(&lvLen, &info, lv.b.data())) != rc::kOk) return PERSO_FAIL(kFn, r);
  lv.b.resize(lvLen);
  Report(cb, userData, 34);
  if ((r = PadPersonalizeLv(&lv.b, kPaddedLvMax)) != rc::kOk) return PERSO_FAIL(kFn, r);
  LogLine("构造和填充个人化lv数据成功");
  Report(cb, userData, 35);
  kwcore::ApplyValues apply;
  apply.uidHex = *uidHex;
  apply.samIdHex = samIdHex;
  // Sized like the padded LV, since the session-key cipher gives back as many bytes as it takes.
  // This is also why the LV has to be padded beforehand.
  apply.contentEncryption.assign(lv.b.size(), 0);
  // The argument 1 before the data selects encryption; the calls on the answer's items further
  // down pass 0 to decrypt.
  r = kwcore::SKCalc(ctx, kwcore::kPersoSessionKey, static_cast<uint32_t>(lv.b.size()), readerId, 1,
                     lv.b.data(), apply.contentEncryption.data());
  if (r != rc::kOk) return r;
  LogLine("SK加密个人化lv数据成功");
  Report(cb, userData, 39);

  // The source picture, compressed.
  if (info.sourcePicture == nullptr || info.sourcePictureCount == 0) return PERSO_FAIL(kFn, rc::kCompress);
  Bytes zipped(kCompressedSourceMax);
  unsigned zippedLen = static_cast<unsigned>(zipped.size());
  ZipHelper zip;
  // The reported length is also held against the buffer, because the resize that follows would
  // otherwise extend the data with zero bytes that were never compressed output.
  if (zip.DeflateMemory(info.sourcePicture, info.sourcePictureCount, zipped.data(), &zippedLen) != 0 ||
      zippedLen > zipped.size())
    return PERSO_FAIL(kFn, rc::kCompress);
  zipped.resize(zippedLen);
  LogLine("压缩原图文件为zip执行成功");
  Report(cb, userData, 41);

  // The data key: the serial and its complement under the session key. It
  // protects both pictures of the request and the picture of the answer.
  Wiped seed(16), dataKey(16);
  // For the serial 01 02 03 04 05 06 07 08 the seed ends in FE FD FC FB FA F9 F8 F7. The key
  // depends on both chip and session, so a new round after a renegotiation derives it afresh.
  std::memcpy(seed.b.data(), uid.data(), kSerialBytes);
  for (size_t i = 0; i < kSerialBytes; ++i) seed.b[kSerialBytes + i] = static_cast<uint8_t>(~uid[i]);
  r = kwcore::SKCalc(ctx, kwcore::kPersoSessionKey, 16, readerId, 1, seed.b.data(), dataKey.b.data());
  if (r != rc::kOk) return r;
  if ((r = DataKeyEncrypt(dataKey.b.data(), info.picture, info.pictureCount, kConvertedPictureMax,
                          &apply.picCompress)) != rc::kOk ||
      (r = DataKeyEncrypt(dataKey.b.data(), zipped.data(), zipped.size(), kCompressedSourceMax,
                          &apply.picContent)) != rc::kOk)
    return PERSO_FAIL(kFn, r);

  std::string answer;
  if ((r = Post(ctx, kFn, kwcore::ApplyRequest(url, apply), &answer)) != rc::kOk) return r;
  LogLine("apply接口响应成功");
  Report(cb, userData, 46);
  // The PSAM reset is handed over as a callable, leaving it to the answer check whether and when
  // to run it. The lambda refers to the driver table and the reader id, which outlive this call.
  kwcore::PsamResetFn reset = [&pell, readerId] { return pell.PsamReset(readerId); };
  kwcore::ApplyAnswer reply;
  r = kwcore::CheckApplyAnswer(answer, reset, &reply, [&](int check) { Report(cb, userData, 48 + check); });
  if (r != rc::kOk) return LogExpiry(__LINE__, kFn, r);
  LogLine("获取后台加密的印章数据和印章图片成功");
  Report(cb, userData, 51);

  std::span<const uint8_t> itemA, itemB;
  // itemA and itemB point into reply.contentEncryption, so reply must stay untouched until both
  // have been decrypted.
  if ((r = SplitContent(reply.contentEncryption, &itemA, &itemB)) != rc::kOk) return PERSO_FAIL(kFn, r);
  Report(cb, userData, 52);
  // Decryption yields as many bytes as the cryptogram has, so each buffer takes the length of its
  // item. Both are wiped on each return from here on.
  Wiped a(itemA.size()), b(itemB.size());
  r = kwcore::SKCalc(ctx, kwcore::kPersoSessionKey, static_cast<uint32_t>(itemA.size()), readerId, 0,
                     itemA.data(), a.b.data());
  if (r != rc::kOk) return r;
  LogLine("SK解密印章验证数据成功");
  Report(cb, userData, 57);
  Report(cb, userData, 58);
  r = kwcore::SKCalc(ctx, kwcore::kPersoSessionKey, static_cast<uint32_t>(itemB.size()), readerId, 0,
                     itemB.data(), b.b.data());
  if (r != rc::kOk) return r;
  LogLine("SK解密印章验证以外数据成功");
  Report(cb, userData, 63);
  Wiped file7;
  if ((r = kwcore::BuildSealDataFile(a.b, b.b, &file7.b)) != rc::kOk) return PERSO_FAIL(kFn, r);
  LogLine("完成构造待写入芯片卡的LV数据");
  Report(cb, userData, 64);

  // The picture block is made before the first write, so that an answer
  // that cannot be written leaves the carrier untouched.
  Bytes picture;
  if ((r = DecryptPicture(dataKey.b.data(), reply.picture, &picture)) != rc::kOk) return PERSO_FAIL(kFn, r);
  uint32_t width = 0, height = 0;
  // Doubles as a check of the decryption: bytes decrypted under a wrong key would not begin with
  // the PNG signature, and the flow stops before write authentication.
  if (!PngDimensions(picture, &width, &height)) return PERSO_FAIL(kFn, rc::kInvalidData);
  Bytes block(kConvertedPictureMax);
  uint32_t blockLen = static_cast<uint32_t>(block.size());
  if ((r = kwcore::BuildPictureBlock(&blockLen, picture.data(), static_cast<uint32_t>(picture.size()), width,
                                     height, block.data())) != rc::kOk)
    return PERSO_FAIL(kFn, r);
  block.resize(blockLen);

  // Comes after the answer has been decrypted and both files are built, and before the first
  // write, so a bad answer ends the flow without authenticating to the chip.
  if ((r = pell.CardWriteAuth(cardHandle, kWriteAuthCardKey, kWriteAuthKeyUsage, kWriteAuthKeyId)) != rc::kOk)
    return PERSO_FAIL(kFn, r);
  LogLine("CardWriteAuth写认证执行成功");
  Report(cb, userData, 66);

  SetPersonalizeProgress(cb, userData);
  r = pell.CardFileWriteEx(cardHandle, PELL_MODE_PLAIN, kFileSealData, 0,
                           static_cast<uint16_t>(file7.b.size()), nullptr, file7.b.data(),
                           &WriteSealDataProgress);
  // Cleared before the result is looked at, so a failed write does not leave the caller's pointers
  // behind in the file-level pair.
  SetPersonalizeProgress(nullptr, nullptr);
  if (r != rc::kOk) return PERSO_FAIL(kFn, r);
  LogLine("CardFileWriteEx写入芯片卡印章个人化数据执行成功");
  Report(cb, userData, 78);
  Report(cb, userData, 80);

  SetPersonalizeProgress(cb, userData);
  // File 7 is already on the chip at this point, so a failure here leaves a carrier with seal data
  // but without the new picture. The register step is not reached in that case.
  r = pell.CardFileWriteEx(cardHandle, PELL_MODE_PLAIN, kFilePicture, 0, static_cast<uint16_t>(block.size()),
                           nullptr, block.data(), &WritePictureProgress);
  SetPersonalizeProgress(nullptr, nullptr);
  if (r != rc::kOk) return PERSO_FAIL(kFn, r);
  LogLine("CardFileWriteEx写入芯片卡图像数据执行成功");
  Report(cb, userData, 91);
  return rc::kOk;
}

rc::Code PersonalizeFinishProc(const kwcore::ReaderContext& ctx, const std::string& url,
                               const std::string& uidHex, const std::string& samIdHex,
                               const uint8_t* readerId, SealProgressFn cb, void* userData) {
  static constexpr const char* kFn = "PersonalizeFinishProc";
  std::string answer;
  // Runs after both chip files are written; the server is told the chip serial and the SAM id that
  // belong together.
  rc::Code r = Post(ctx, kFn, kwcore::RegisterRequest(url, uidHex, samIdHex), &answer);
  if (r != rc::kOk) return r;
  LogLine("Register接口:%s", Shown(answer).c_str());
  Report(cb, userData, 95);
  const PellDriverTable& pell = *ctx.pell;
  r = kwcore::CheckStatusCode(answer, [&pell, readerId] { return pell.PsamReset(readerId); });
  if (r != rc::kOk) return LogExpiry(__LINE__, kFn, r);
  Report(cb, userData, 96);
  return rc::kOk;
}

rc::Code PersonalizeConfirmProc(const kwcore::ReaderContext& ctx, const std::string& url,
                                const std::string& uidHex, const std::string& samIdHex,
                                const uint8_t* readerId, const PersonalizeInfo& info, SealProgressFn cb,
                                void* userData) {
  static constexpr const char* kFn = "PersonalizeConfirmProc";
  std::string answer;
  rc::Code r = Post(ctx, kFn, kwcore::ConfirmRequest(url, uidHex, samIdHex, info), &answer);
  if (r != rc::kOk) return r;
  LogLine("确认接口：%s", Shown(answer).c_str());
  Report(cb, userData, 99);
  const PellDriverTable& pell = *ctx.pell;
  // Confirm answers go through a checker of their own, not the one used for register. An expired
  // session reported here makes the whole round eligible for a retry, chip writes included.
  r = kwcore::CheckStatusCodecomfirm(answer, [&pell, readerId] { return pell.PsamReset(readerId); });
  if (r != rc::kOk) return LogExpiry(__LINE__, kFn, r);
  LogLine("实物芯片个人化执行完成");
  Report(cb, userData, 100);
  return rc::kOk;
}

namespace {

// The converted picture: made here from the source picture, or the caller's.
rc::Code PreparePicture(PersonalizeInfo* info) {
  static constexpr const char* kFn = "SealPersonalize";
  // With the label "1" the PNG is made from the source picture and written into the caller's own
  // record. With any other label the caller's picture is taken as it is, and WriteCardDataProc
  // checks its size and signature later.
  if (kwcore::SlotText(info->strCompressLabel, sizeof info->strCompressLabel) == "1") {
    LogLine("压缩方式,传入原图图片大小为%d BYTE", static_cast<int>(info->sourcePictureCount));
    info->pictureCount = kConvertedPictureMax;
    unsigned n = kConvertedPictureMax;
    rc::Code r = SealPictureToPng(info->sourcePicture, info->sourcePictureCount, info->picture, &n,
                                  kConvertedPictureMax);
    if (r != rc::kOk) {
      // Until now the count held the buffer's capacity; zero keeps the caller from taking that for
      // the size of a finished picture.
      info->pictureCount = 0;
      return PERSO_FAIL(kFn, r);
    }
    info->pictureCount = n;
  } else {
    LogLine("不压缩方式,原图为%d byte,压缩图片为%d byte", static_cast<int>(info->sourcePictureCount),
            static_cast<int>(info->pictureCount));
  }
  return rc::kOk;
}

rc::Code Personalize(const kwcore::ReaderContext& ctx, const std::string& url, PersonalizeInfo* info,
                     SealProgressFn cb, void* userData, int flag, kwcore::ReaderListing* listing,
                     kwcore::SamRoles* roles) {
  static constexpr const char* kFn = "SealPersonalize";
  rc::Code r = kwcore::ListAndConnectDevProc(ctx, listing, cb, userData);
  if (r != rc::kOk) return r;
  if ((r = kwcore::GetSamIdPro(ctx, *listing, cb, userData, roles)) != rc::kOk) return r;
  if (roles->persoCount == 1) LogLine("当前人化读卡器SamID为：%s", kwcore::Hex(roles->persoSamId).c_str());
  Report(cb, userData, 7);
  // A verify reader beside the one personalisation reader does no harm. verifyCount matters only
  // when the count here is not 1, where it selects which of the two errors is returned.
  if (roles->persoCount != 1) {
    if (roles->verifyCount > 0) {
      LogLine("芯片未放置于个人化读卡器上");
      return PERSO_FAIL(kFn, rc::kChipNotOnPersoReader);
    }
    // No listed reader is a personalisation reader.
    return PERSO_FAIL(kFn, rc::kInsertPersonalReader);
  }
  // Points into roles, which belongs to SealPersonalizeWith and so lives as long as this call and
  // the lambdas below.
  const uint8_t* reader = roles->persoReader.data();
  // The roles hold only the reader's id, so the card handle is found by matching that id against
  // the first listed reader and otherwise taking the second.
  uint32_t cardHandle = roles->persoReader == listing->id1 ? listing->handle1 : listing->handle2;

  if (flag == 0 && (r = ctx.pell->PsamReset(reader)) != rc::kOk) return PERSO_FAIL(kFn, r);
  // The picture is prepared once, outside the rounds, so a retry reuses the converted result. A
  // picture that cannot be converted fails before the server is asked for approval.
  if ((r = PreparePicture(info)) != rc::kOk) return r;

  Report(cb, userData, 8);
  if ((r = PersonalizeApproveProc(ctx, url, *info, cb, userData)) != rc::kOk) return r;
  std::string samIdHex;
  // Fills samIdHex, which issue reads through its capture, so it has to succeed once before the
  // first round.
  auto negotiate = [&] { return kwcore::GenPersonalizeSKProc(ctx, cb, userData, reader, url, &samIdHex); };
  if ((r = negotiate()) != rc::kOk) return r;

  bool expired = false;
  auto issue = [&]() -> rc::Code {
    std::string uidHex;
    rc::Code c = WriteCardDataProc(ctx, url, cardHandle, reader, samIdHex, *info, cb, userData, &uidHex);
    // Both the server's expiry and the reader's missing session key count as a reason for a new
    // key here. After the chip is written only the server's expiry does, as the second assignment
    // below shows.
    expired = c == rc::kSessionExpired || c == PELL_E_NO_SESSION_KEY;
    if (c != rc::kOk) return c;
    c = PersonalizeFinishProc(ctx, url, uidHex, samIdHex, reader, cb, userData);
    if (c == rc::kOk) c = PersonalizeConfirmProc(ctx, url, uidHex, samIdHex, reader, *info, cb, userData);
    expired = c == rc::kSessionExpired;
    return c;
  };
  // The predicate returns the flag and ignores the code it is given, because the same reader code
  // counts as expiry in one step and as a plain failure in the others.
  return kwcore::RunSessionRounds(issue, negotiate, [&](rc::Code) { return expired; });
}

}  // namespace

rc::Code SealPersonalizeWith(const kwcore::ReaderContext& ctx, const char* url, PersonalizeInfo* info,
                             SealProgressFn cb, void* userData, int flag) {
  static constexpr const char* kFn = "SealPersonalize";
  TriLogAddHead();
  auto start = std::chrono::steady_clock::now();
  kwcore::ReaderListing listing;
  kwcore::SamRoles roles;
  rc::Code r = rc::kUnknown;  // what an exception leaves for the end steps
  // The lambda refers to start, listing, roles' neighbour r and ctx, so the handler is declared
  // after the locals it uses; they are destroyed in reverse order and are still alive when it
  // goes.
  kwcore::FlowEnd end([&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (r == rc::kOk)
      LogLine("个人化成功耗时为%dms", static_cast<int>(ms.count()));
    else
      LogLine("个人化失败耗时为%dms", static_cast<int>(ms.count()));
    // Every reader the listing opened is released, also one that was given
    // no role, so no connection outlives the flow.
    for (const kwcore::ReaderId* id : {&listing.id1, &listing.id2}) {
      // Only as many ids as the listing counted are released: with one reader the loop ends at the
      // second id, and with none it ends before the driver table is touched.
      if (id == &listing.id2 && listing.count < 2) break;
      if (listing.count < 1) break;
      // A failed disconnect is only logged; the result of the flow stays as it was and the other
      // reader is still released.
      if (rc::Code d = ctx.pell->DisconnectDev(id->data()); d != rc::kOk) Fail(__LINE__, kFn, d);
    }
    TriLogFlush();
  });
  // The null test has to come first, since the next branch already dereferences info.
  if (url == nullptr || info == nullptr) {
    r = PERSO_FAIL(kFn, rc::kInvalidParam);
  } else if (!kwcore::SlotsTerminated(*info)) {
    // Refused before any request: a slot without its end would be read
    // past its field.
    r = PERSO_FAIL(kFn, rc::kInvalidParam);
  } else if (ctx.pell == nullptr || ctx.http == nullptr || ctx.pell->PsamReset == nullptr ||
             ctx.pell->CardFileRead == nullptr || ctx.pell->CardWriteAuth == nullptr ||
             ctx.pell->CardFileWriteEx == nullptr || ctx.pell->DisconnectDev == nullptr) {
    // Missing driver functions are refused up front, so a run does not reach the server or
    // half-write a chip and then call a null pointer.
    r = PERSO_FAIL(kFn, rc::kNotInitialized);
  } else {
    LogLine("接口szUrl参数为%s", url);
    Report(cb, userData, 1);
    r = Personalize(ctx, url, info, cb, userData, flag, &listing, &roles);
  }
  return r;
}

}  // namespace kwflows

namespace kw {

uint32_t SealPersonalize(const char* url, PersonalizeInfo* info, SealProgressFn cb, void* userData,
                         int flag) {
  // Both the poster and the context live on the stack for this one call; the context only borrows
  // the poster through a pointer, so it must not be kept beyond it.
  kwcore::CurlPoster poster;
  kwcore::ReaderContext ctx;
  ctx.pell = kwcore::LinkedReaderTable();
  ctx.http = &poster;
  return kwflows::SealPersonalizeWith(ctx, url, info, cb, userData, flag);
}

}  // namespace kw
