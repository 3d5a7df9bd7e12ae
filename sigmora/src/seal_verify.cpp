// Online seal verification: the carrier and the verification server
// authenticate each other, the carrier derives the session key, three file
// digests prove the carrier's state and the server answers with the seal
// data under that key.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "card.h"
#include "compat/text.h"
#include "core/seal_carrier.h"
#include "online.h"
#include "quorseal/quorseal.h"
#include "server_exchange.h"
#include "trialg/tri_alg.h"

namespace sigmora {

namespace {

constexpr const char* kFn = "VOK_SealVerify";
constexpr uint32_t kBlock = 16;
constexpr uint32_t kDigestBytes = 32;
constexpr uint32_t kSm3 = 3;         // the carrier's digest algorithm
constexpr uint32_t kFileDigest = 1;  // digest of a carrier file
constexpr uint32_t kNoSelect = 1;    // no application select before the command
// Names the key in both directions: the external authentication command and the session key
// derivation.
constexpr uint8_t kCarrierKey3 = 3;

// Member name -> slot of the record, in the order they are read.
struct Slot {
  // The size is that of the whole array, terminator included, so the longest value is size - 1
  // bytes.
  const char* member;
  size_t offset;
  size_t size;
};
// Offset and size come from the same field, so resizing it in SealVerifyResult needs no change
// here.
#define SIG_SLOT(name, field) \
  { name, offsetof(SealVerifyResult, field), sizeof(SealVerifyResult::field) }
// The extension fields are elements of one array, so the slot is found by index: ext_field3 is
// element 2.
#define SIG_EXT_SLOT(name, i)                                                                 \
  {                                                                                           \
    name, offsetof(SealVerifyResult, extField) + (i) * sizeof(SealVerifyResult::extField[0]), \
        sizeof(SealVerifyResult::extField[0])                                                 \
  }
constexpr Slot kSlots[] = {
    SIG_SLOT("seal_code", sealCode),
    SIG_SLOT("seal_name", sealName),
    SIG_SLOT("seal_status", sealStatus),
    SIG_SLOT("use_unit_chinese", useUnitChinese),
    SIG_SLOT("use_unit_english", useUnitEnglish),
    SIG_SLOT("approve_unit_code", approveUnitCode),
    SIG_SLOT("approve_unit_name", approveUnitName),
    SIG_SLOT("carve_unit_code", carveUnitCode),
    SIG_SLOT("carve_unit_chinese", carveUnitChinese),
    SIG_SLOT("seal_type_code", sealTypeCode),
    SIG_SLOT("seal_operator", sealOperator),
    SIG_SLOT("seal_operator_identity", sealOperatorIdentity),
    SIG_SLOT("approve_date", approveDate),
    SIG_SLOT("make_date", makeDate),
    SIG_SLOT("person_name", personName),
    SIG_SLOT("person_identity", personIdentity),
    SIG_SLOT("social_credit_code", socialCreditCode),
    SIG_SLOT("unit_type", unitType),
    SIG_SLOT("seal_spec", sealSpec),
    SIG_SLOT("department", department),
    SIG_SLOT("position", position),
    SIG_EXT_SLOT("ext_field1", 0),
    SIG_EXT_SLOT("ext_field2", 1),
    SIG_EXT_SLOT("ext_field3", 2),
    SIG_EXT_SLOT("ext_field4", 3),
    SIG_EXT_SLOT("ext_field5", 4),
};
#undef SIG_SLOT
#undef SIG_EXT_SLOT

uint32_t BigEndian(const uint8_t* p) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
  // overflow when shifted by 24. 00 00 01 2C gives 300.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Width and height from the IHDR of a PNG; none for anything shorter or
// without the signature.
void PictureSize(const Bytes& picture, int32_t* width, int32_t* height) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // A PNG has 8 signature bytes, then the IHDR chunk's 4-byte length and 4-byte type, which puts
  // the width at offset 16 and the height at 20. On a mismatch the outputs keep the zeros that
  // VerifySteps put there.
  if (picture.size() < kPngSizeBytes || std::memcmp(picture.data(), kSignature, sizeof kSignature) != 0)
    return;
  *width = static_cast<int32_t>(BigEndian(picture.data() + 16));
  *height = static_cast<int32_t>(BigEndian(picture.data() + 20));
}

// One exchange with its log lines; a failed post logs the request again.
rc::Code Exchange(const ServerRequest& request, const char* requestLine, const char* responseLine,
                  std::string* response, bool abbreviated) {
  LogNarrow(requestLine, {request.url, request.body});
  // The failure is logged here, so VerifySteps returns the code from this function without logging
  // it again.
  if (const rc::Code r = PostWithRetry(request.url, request.body, response); r != rc::kOk) {
    SIG_LOG_ERROR(kFn, r);
    LogNarrow(requestLine, {request.url, request.body});
    return r;
  }
  // The handshake's tokens reach the log by their size only.
  LogNarrow(responseLine,
            {abbreviated ? AbbreviateJsonField(AbbreviateJsonField(*response, "seal_data"), "response_pic")
                         : MaskJsonMembers(*response, {"token1", "rr"})});
  return rc::kOk;
}

// Every value must fit its slot with its terminator, the picture its area.
rc::Code FillResult(const SealVerifyAnswer& answer, SealVerifyResult* result) {
  // The checks all run before the first write, so a refused answer leaves the record without
  // partial data.
  if (answer.picture.size() > kVerifyPictureBytes) return rc::kInvalidData;
  std::array<std::string, std::size(kSlots)> values;
  for (size_t i = 0; i < std::size(kSlots); ++i) {
    if (const rc::Code r = JsonMember(answer.sealText, kSlots[i].member, &values[i]); r != rc::kOk) return r;
    // An equal size is refused too, because it would leave no byte for the terminator.
    if (values[i].size() >= kSlots[i].size) return rc::kInvalidData;
  }
  auto* base = reinterpret_cast<char*>(result);
  // No terminator is copied. The strings end properly because VerifySteps zeroes the whole record
  // first, and that clearing must stay ahead of this call.
  for (size_t i = 0; i < std::size(kSlots); ++i)
    std::memcpy(base + kSlots[i].offset, values[i].data(), values[i].size());
  std::memcpy(result->picture, answer.picture.data(), answer.picture.size());
  result->pictureLength = static_cast<uint32_t>(answer.picture.size());
  PictureSize(answer.picture, &result->width, &result->height);
  result->kind = 1;
  const std::string product = compat::Utf8ToGbk("电子印章");
  // The name is stored in GBK, two bytes for a Chinese character, so these four take 8 bytes. A
  // longer name would be cut to keep the last byte as terminator.
  std::memcpy(result->product, product.data(), std::min(product.size(), sizeof result->product - 1));
  std::memcpy(result->vendor, "Brisol", 6);
  return rc::kOk;
}

// Holds the session key, so that it is cleared on whichever return leaves VerifySteps.
struct Wiped {
  uint8_t bytes[kBlock] = {};
  ~Wiped() { std::memset(bytes, 0, sizeof bytes); }
};

// The steps form one chain on one open device. The carrier's random value rc16 runs through it: it
// goes out with the connect request, is mixed into the session key input, heads the digest input
// and is sent again with the verify request. It must therefore stay unchanged from start to end.
rc::Code VerifySteps(Device h, const std::string& url, SealVerifyResult* result, const Progress& progress,
                     std::chrono::steady_clock::time_point start) {
  std::string uid;
  if (const rc::Code r = ReadCardSerial(h, &uid); r != rc::kOk) return SIG_LOGGED(kFn, r);
  progress.Report(15);
  uint8_t rc16[kBlock];
  if (const rc::Code r = Quor_GenRandom(h, rc16, kBlock, 0); r != rc::kOk) return SIG_LOGGED(kFn, r);
  progress.Report(20);

  const ServerRequest connect = OnlineConnectRequest(url, uid, rc16);
  progress.Report(22);
  std::string response;
  if (const rc::Code r = Exchange(connect, "在线验证双向认证请求地址：%s，请求数据:%s",
                                  "在线验证双向认证响应数据：%s", &response, false);
      r != rc::kOk)
    return r;
  progress.Report(40);
  // The token and rr in handshake are used below only after the answer has passed its check.
  OnlineConnectAnswer handshake;
  if (const rc::Code r = CheckOnlineConnectAnswer(response, &handshake); r != rc::kOk)
    return SIG_LOGGED(kFn, r);

  // An ISO 7816 EXTERNAL AUTHENTICATE command: class 00, instruction 82, P1 00, key 3 in P2, then
  // the data length 16. With the server's token behind the 5-byte header it makes 21 bytes, and
  // the carrier judges the token itself.
  uint8_t apdu[5 + kBlock] = {0x00, 0x82, 0x00, kCarrierKey3, kBlock};
  std::memcpy(apdu + 5, handshake.token1, kBlock);
  uint8_t answer[256];
  uint32_t answerLength = sizeof answer;
  uint32_t sw = 0;
  if (const rc::Code r = Quor_Transmit(h, apdu, sizeof apdu, answer, &answerLength, &sw, 0); r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  // Quor_Transmit can succeed while the carrier refuses the token, so the status word is checked
  // separately and turned into a result code of its own.
  if (sw != 0x9000) return SIG_LOGGED(kFn, rc::CardStatus(static_cast<uint16_t>(sw)));
  LogLine("外部认证执行成功");
  progress.Report(50);

  uint8_t x[kBlock];
  // Both sides' values enter the key input, so a change in either one changes it: 0x5A from the
  // carrier and 0x0F from the server give 0x55.
  for (uint32_t i = 0; i < kBlock; ++i) x[i] = rc16[i] ^ handshake.rr[i];
  Wiped sessionKey;
  uint32_t keyLength = kBlock;
  if (const rc::Code r =
          Quor_InternalAuth(h, kCarrierKey3, x, kBlock, sessionKey.bytes, &keyLength, kNoSelect);
      r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  // CheckSealVerifyAnswer gets the key without a length, so a short key has to be stopped here.
  if (keyLength != kBlock) return SIG_LOGGED(kFn, rc::kInvalidData);
  progress.Report(60);

  // A failure before this point leaves the caller's record as it was; one in a later step leaves
  // it all zero, since FillResult writes nothing until its checks have passed.
  std::memset(result, 0, sizeof *result);
  // rc, then the digests of files 1311, 9 and 7.
  uint8_t digestInput[kBlock + 3 * kDigestBytes];
  // The input is 16 + 3 * 32 = 112 bytes. Starting it with rc16 ties the digest to this run, so
  // the same files give another digest under another random value.
  std::memcpy(digestInput, rc16, kBlock);
  // The three files report 64, 68 and 72.
  int milestone = 64;
  uint8_t* next = digestInput + kBlock;
  // The order of the files is part of the digest: swapping two of them changes the result even
  // when their contents are the same as before.
  for (uint32_t file :
       {sealcarrier::kFileDigest1, sealcarrier::kFileSealPicture, sealcarrier::kFileSealData}) {
    uint32_t length = kDigestBytes;
    // No data is passed in, because the carrier hashes the file named by the last argument itself.
    if (const rc::Code r = Quor_Hash(h, kFileDigest, kSm3, nullptr, 0, next, &length, file); r != rc::kOk)
      return SIG_LOGGED(kFn, r);
    // A short digest would leave unset bytes in the input, as next moves on by the full 32.
    if (length != kDigestBytes) return SIG_LOGGED(kFn, rc::kInvalidData);
    next += kDigestBytes;
    progress.Report(milestone);
    milestone += 4;
  }
  uint8_t digest[kDigestBytes];
  unsigned digestLength = sizeof digest;
  if (const rc::Code r =
          CTriAlg::HashCalc(CTriAlg::kHashSm3, digestInput, sizeof digestInput, digest, &digestLength);
      r != rc::kOk)
    return SIG_LOGGED(kFn, r);

  const ServerRequest verify = SealVerifyRequest(url, uid, rc16, digest);
  if (const rc::Code r =
          Exchange(verify, "在线验证请求地址：%s，请求数据:%s", "在线验证认证响应数据：%s", &response, true);
      r != rc::kOk)
    return r;
  progress.Report(90);
  SealVerifyAnswer sealAnswer;
  // The session key derived from the carrier is used here, on the server's answer, and must still
  // be alive at this call.
  if (const rc::Code r = CheckSealVerifyAnswer(response, sessionKey.bytes, &sealAnswer); r != rc::kOk)
    return SIG_LOGGED(kFn, r);
  if (const rc::Code r = FillResult(sealAnswer, result); r != rc::kOk) return SIG_LOGGED(kFn, r);
  LogDuration("电子印章在线验证成功，消耗总时间为%dms", start);
  progress.Report(100);
  return rc::kOk;
}

}  // namespace

rc::Code SealVerify(const char* url, const char* device, SealVerifyResult* result, int* verified,
                    SealProgressFn progressFn, void* userData) {
  LogBlock block;
  // Taken before the device is opened, so the logged duration includes the opening and not just
  // the exchanges.
  const auto start = std::chrono::steady_clock::now();
  const Progress progress{progressFn, userData};
  progress.Report(1);
  rc::Code r = rc::kOk;
  if (url == nullptr || device == nullptr || result == nullptr || verified == nullptr) {
    r = SIG_LOGGED(kFn, rc::kInvalidParam);
  } else {
    const std::string base(url);
    // The milestones 10 and 12 fit between the 1 reported above and the 15 that VerifySteps
    // reports first. The lambda borrows the locals by reference, and they outlive this call.
    r = WithDevice(
        __FILE_NAME__, kFn, device, [&](Device h) { return VerifySteps(h, base, result, progress, start); },
        Transaction::kLock, FrameMilestones{&progress, 10, 12});
  }
  // Written after a parameter error too, so a caller that passed a pointer finds 0 or 1 there
  // whatever the outcome; 1 stands only beside a kOk return.
  if (verified != nullptr) *verified = r == rc::kOk ? 1 : 0;
  return r;
}

}  // namespace sigmora
