/*
 * Drives the dedicated readers, from finding them to using their session keys.
 * ListAndConnectDevProc lists the readers and connects their chips, and GetSamIdPro uses the
 * resulting listing to sort the readers with a chip by role. The two Gen...Proc functions then
 * make sure that a reader's PSAM holds a session key, exchanging tokens with the server when it
 * does not. SKCalc encrypts or decrypts with that key, and RunSessionRounds repeats work whose key
 * has expired. The session keys stay in the PSAM and are addressed by usage and id, so the code
 * here passes on tokens but never holds a key.
 */
#include "kwcore/dedicated_reader.h"

#include <openssl/crypto.h>

#include <cstring>
#include <thread>
#include <vector>

#include "kwcore/kwlog.h"
#include "trialg/tri_alg.h"

namespace kwcore {
namespace {

void Report(SealProgressFn progress, void* userData, int percent) {
  if (progress != nullptr) progress(percent, userData);
}

rc::Code Fail(const char* source, int line, const char* function, rc::Code code) {
  LogError(source, line, function, code);
  return code;
}
// A macro, so that __LINE__ is the line of the failing check and not a line inside Fail.
#define KW_FAIL(source, function, code) Fail(source, __LINE__, function, code)

// The reader functions a helper calls must all be there.
template <class... F>
bool Have(const ReaderContext& ctx, F... fns) {
  // The null test comes first and short-circuits, so the table is not dereferenced when no driver
  // is loaded.
  return ctx.pell != nullptr && (fns(*ctx.pell) && ...);
}
#define KW_FN(name) [](const PellDriverTable& t) { return t.name != nullptr; }

// A `sleep` set in the context replaces the real wait.
void Pause(const ReaderContext& ctx, std::chrono::milliseconds d) {
  if (ctx.sleep)
    ctx.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// Length of decrypted data without its 80 00.. tail, when its last block
// carries one.
uint32_t Unpadded80Length(const uint8_t* data, uint32_t len) {
  uint32_t i = len;
  // The search stays within the last 16 bytes. For 32 bytes ending in 80 00 00 the result is 29; a
  // last block of 80 and fifteen zeros gives 16. If that block is all zeros or has no 80 before
  // its zeros, the full length is returned, so data without padding is kept whole.
  uint32_t floor = len >= 16 ? len - 16 : 0;
  while (i > floor && data[i - 1] == 0) --i;
  if (i > floor && data[i - 1] == 0x80) return i - 1;
  return len;
}

// What the shared probe needs from its caller: the names to log under, and the percentages to
// report once the SAM id is read and once the key is probed.
struct Steps {
  const char* source;
  const char* function;
  SealProgressFn progress;
  void* userData;
  int samIdRead;
  int probed;
};

// The start of both negotiations: the SAM id (logged) and whether the PSAM
// holds the key's session key.
rc::Code ProbeSessionKey(const ReaderContext& ctx, const uint8_t* readerId, SessionKeyRef key,
                         const Steps& steps, std::string* samIdHex, bool* present) {
  SamId samId{};
  rc::Code r = ReadSamId(ctx, readerId, steps.source, steps.function, &samId);
  if (r != rc::kOk) return r;
  *samIdHex = Hex(samId);
  LogLine("读取SamID为%s", samIdHex->c_str());
  Report(steps.progress, steps.userData, steps.samIdRead);
  uint32_t index = 0;
  r = ctx.pell->PsamGetSKIndex(readerId, key.usage, key.id, &index);
  // A missing session key is an answer here, not a failure: it comes back as kOk with `present`
  // false, and the caller negotiates.
  if (r != rc::kOk && r != PELL_E_NO_SESSION_KEY) return Fail(steps.source, __LINE__, steps.function, r);
  Report(steps.progress, steps.userData, steps.probed);
  *present = r == rc::kOk;
  return rc::kOk;
}

}  // namespace

// Waits for a chip on one reader. Only "no card" is tried again; another error ends the wait at
// once. The pause falls between attempts, so three attempts would pause twice.
rc::Code WaitDevConnect(const ReaderContext& ctx, const uint8_t* readerId, uint32_t* cardHandle) {
  static constexpr const char* kFn = "WaitDevConnect";
  if (!Have(ctx, KW_FN(ConnectDev))) return KW_FAIL(kSourcePub, kFn, rc::kNotInitialized);
  if (readerId == nullptr || cardHandle == nullptr) return KW_FAIL(kSourcePub, kFn, rc::kInvalidParam);
  rc::Code r = PELL_E_NO_CARD;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    r = ctx.pell->ConnectDev(readerId, cardHandle);
    if (r != PELL_E_NO_CARD) break;
    if (attempt < kConnectAttempts) Pause(ctx, kConnectPause);
  }
  if (r != rc::kOk) return KW_FAIL(kSourcePub, kFn, r);
  return rc::kOk;
}

// Looks for a chip on one or two readers; one chip is enough for success. Both readers are tried
// in each round, so a chip on the second is found even when the first has one. There is no pause
// between rounds here, unlike in WaitDevConnect.
rc::Code WaitDevConnectInit(const ReaderContext& ctx, uint32_t* handle1, uint32_t* handle2,
                            const uint8_t* readerId1, const uint8_t* readerId2, int count, bool logNoChip) {
  static constexpr const char* kFn = "WaitDevConnectInit";
  if (!Have(ctx, KW_FN(ConnectDev))) return KW_FAIL(kSourcePub, kFn, rc::kNotInitialized);
  bool two = count >= 2;
  if (handle1 == nullptr || readerId1 == nullptr || (two && (handle2 == nullptr || readerId2 == nullptr)))
    return KW_FAIL(kSourcePub, kFn, rc::kInvalidParam);
  rc::Code r1 = PELL_E_NO_CARD, r2 = PELL_E_NO_CARD, combined = PELL_E_NO_CARD;
  for (int round = 0; round < kConnectAttempts && combined == PELL_E_NO_CARD; ++round) {
    r1 = ctx.pell->ConnectDev(readerId1, handle1);
    if (two) r2 = ctx.pell->ConnectDev(readerId2, handle2);
    // A chip on one reader outweighs an error on the other. Without a chip, an error other than
    // "no card" ends the rounds, the first reader's before the second's.
    if (r1 == rc::kOk || (two && r2 == rc::kOk))
      combined = rc::kOk;
    else if (r1 != PELL_E_NO_CARD)
      combined = r1;
    else if (two && r2 != PELL_E_NO_CARD)
      combined = r2;
  }
  if (combined == PELL_E_NO_CARD && !logNoChip) return combined;
  if (combined != rc::kOk) return KW_FAIL(kSourcePub, kFn, combined);
  // A reader that gave no chip gets a marker in place of its handle, which GetSamIdPro tests. The
  // markers are set only on success, so after a failure the handles say nothing.
  if (r1 != rc::kOk) *handle1 = kNoChipOnReader1;
  if (two && r2 != rc::kOk) *handle2 = kNoChipOnReader2;
  return rc::kOk;
}

rc::Code ListAndConnectDevProc(const ReaderContext& ctx, ReaderListing* listing, SealProgressFn progress,
                               void* userData) {
  static constexpr const char* kFn = "ListAndConnectDevProc";
  if (!Have(ctx, KW_FN(GetReaderList))) return KW_FAIL(kSourcePub, kFn, rc::kNotInitialized);
  if (listing == nullptr) return KW_FAIL(kSourcePub, kFn, rc::kInvalidParam);
  *listing = ReaderListing{};
  Report(progress, userData, 2);
  // The listing call has no capacity: room for every id a driver can list.
  std::vector<uint8_t> list(PELL_READER_LIST_BYTES, 0);
  int32_t count = 0;
  rc::Code r = ctx.pell->GetReaderList(list.data(), &count);
  if (r != rc::kOk) return KW_FAIL(kSourcePub, kFn, r);
  // The count comes from the driver and is checked before it decides what is copied from the list.
  if (count < 0 || count > PELL_MAX_READERS) return KW_FAIL(kSourcePub, kFn, rc::kInvalidData);
  LogLine("GetReaderList返回专用读卡器数量为%d", count);
  Report(progress, userData, 3);
  // Stored before the checks below can fail, because OnDedicatedRoad looks at the count even when
  // this function returns an error, such as too many readers or no chip.
  listing->count = count;
  if (count >= 1) std::memcpy(listing->id1.data(), list.data(), PELL_SAMID_LEN);
  if (count >= 2) std::memcpy(listing->id2.data(), list.data() + PELL_SAMID_LEN, PELL_SAMID_LEN);
  if (count == 0) return KW_FAIL(kSourcePub, kFn, rc::kNoDevice);
  if (count >= 3) return KW_FAIL(kSourcePub, kFn, rc::kMultipleDevices);
  Report(progress, userData, 4);
  r = WaitDevConnectInit(ctx, &listing->handle1, &listing->handle2, listing->id1.data(), listing->id2.data(),
                         count);
  if (r != rc::kOk) return r;
  Report(progress, userData, 5);
  return rc::kOk;
}

// False when no reader was counted and the result is kOk or one of the two "no reader" codes.
// Another listing error, such as a missing driver function, gives true even with a count of 0.
bool OnDedicatedRoad(rc::Code listed, const ReaderListing& listing) {
  return listing.count > 0 || (listed != rc::kOk && listed != rc::kNoDevice && listed != PELL_E_NO_READER);
}

// Logs under the caller's `source` and `function`, so a failure shows which flow was reading.
rc::Code ReadSamId(const ReaderContext& ctx, const uint8_t* readerId, const char* source,
                   const char* function, SamId* samId) {
  if (!Have(ctx, KW_FN(PsamFileRead))) return KW_FAIL(source, function, rc::kNotInitialized);
  if (readerId == nullptr || samId == nullptr) return KW_FAIL(source, function, rc::kInvalidParam);
  // Room for whatever the driver writes; only 8 bytes are taken.
  uint8_t buf[256] = {};
  uint16_t got = 0;
  rc::Code r = ctx.pell->PsamFileRead(readerId, PELL_MODE_PLAIN, 0x0005, 1, 8, nullptr, buf, &got);
  if (r != rc::kOk) return KW_FAIL(source, function, r);
  if (got != samId->size()) return KW_FAIL(source, function, rc::kInvalidData);
  std::memcpy(samId->data(), buf, samId->size());
  return rc::kOk;
}

// Needs a listing that WaitDevConnectInit has completed, since the handle markers decide which
// readers are examined. A SAM id whose first byte is neither role is passed over without an error,
// so kOk can come with both counts at 0 and the caller has to check them.
rc::Code GetSamIdPro(const ReaderContext& ctx, const ReaderListing& listing, SealProgressFn progress,
                     void* userData, SamRoles* roles) {
  static constexpr const char* kFn = "GetSamIdPro";
  if (roles == nullptr) return KW_FAIL(kSourcePub, kFn, rc::kInvalidParam);
  *roles = SamRoles{};
  std::vector<const ReaderId*> examine;
  int count = std::min(listing.count, 2);
  // At least one reader had a chip, so if the first had none, the second did and its marker needs
  // no test.
  if (listing.handle1 == kNoChipOnReader1) {
    if (count >= 2) examine.push_back(&listing.id2);
  } else {
    if (count >= 1) examine.push_back(&listing.id1);
    if (count >= 2 && listing.handle2 != kNoChipOnReader2) examine.push_back(&listing.id2);
  }
  for (size_t k = 0; k < examine.size(); ++k) {
    SamId samId{};
    rc::Code r = ReadSamId(ctx, examine[k]->data(), kSourcePub, kFn, &samId);
    if (r != rc::kOk) return r;
    // The first examined reader reports 6 and the second 7, whichever readers they are.
    Report(progress, userData, static_cast<int>(k) + 6);
    if (samId[0] == kRolePersonalisation) {
      ++roles->persoCount;
      roles->persoSamId = samId;
      roles->persoReader = *examine[k];
    } else if (samId[0] == kRoleVerification) {
      ++roles->verifyCount;
      roles->verifySamId = samId;
      roles->verifyReader = *examine[k];
    }
  }
  // Two readers of the same role are refused, as the role's fields hold only the last one found.
  if (roles->persoCount > 1) return KW_FAIL(kSourcePub, kFn, rc::kMultiplePersoDevices);
  if (roles->verifyCount > 1) return KW_FAIL(kSourcePub, kFn, rc::kMultipleVerifyDevices);
  return rc::kOk;
}

// Makes sure the PSAM holds the verification session key and returns a token in both cases. With a
// key present, the token is random and the server is not contacted. Otherwise the PSAM creates
// token1, the server answers with token2, and the PSAM builds the key from it.
rc::Code GenAuthenticateSKByPmenc2Proc(const ReaderContext& ctx, const uint8_t* readerId,
                                       const std::string& baseUrl, SealProgressFn progress, void* userData,
                                       std::string* samIdHex, std::string* token1Base64) {
  static constexpr const char* kFn = "GenAuthenticateSKByPmenc2Proc";
  const char* src = kSourceAuthenticate;
  if (!Have(ctx, KW_FN(PsamGetSKIndex), KW_FN(PsamGenerateToken1), KW_FN(PsamGenerateSK)) ||
      ctx.http == nullptr)
    return KW_FAIL(src, kFn, rc::kNotInitialized);
  if (readerId == nullptr || samIdHex == nullptr || token1Base64 == nullptr)
    return KW_FAIL(src, kFn, rc::kInvalidParam);
  bool present = false;
  rc::Code r = ProbeSessionKey(ctx, readerId, kVerifySessionKey, {src, kFn, progress, userData, 14, 20},
                               samIdHex, &present);
  if (r != rc::kOk) return r;
  uint32_t index = 0;
  uint8_t token1[kTokenBytes] = {};
  if (present) {
    // The PSAM keeps its key; the token only masks the picture.
    if ((r = CTriAlg::GenRandom(sizeof token1, token1, 0)) != rc::kOk) return KW_FAIL(src, kFn, r);
    *token1Base64 = Base64(token1);
    LogLine("当前读卡器SK已存在");
    Report(progress, userData, 30);
    return rc::kOk;
  }
  r = ctx.pell->PsamGenerateToken1(readerId, kVerifySessionKey.usage, kVerifySessionKey.id, token1);
  if (r != rc::kOk) return KW_FAIL(src, kFn, r);
  LogLine("当前读卡器SK不存在，PsamGenerateToken1重新生成Token1为%s", Withheld(sizeof token1).c_str());
  Report(progress, userData, 25);
  *token1Base64 = Base64(token1);

  HttpRequest request = SealConnectRequest(baseUrl, *samIdHex, token1);
  LogLine("token1:%s", Withheld(sizeof token1).c_str());
  std::string answer;
  if ((r = ctx.http->Post(request, &answer)) != rc::kOk) return KW_FAIL(src, kFn, r);
  LogLine("connect接口:%s", Withheld(answer.size()).c_str());
  Report(progress, userData, 35);
  Bytes token2;
  // Token2 reaches the PSAM only after the answer has passed this check against the SAM id that
  // was sent. Each check passed moves the progress on from 36.
  r = CheckSealConnectAnswer(answer, *samIdHex, &token2,
                             [&](int check) { Report(progress, userData, 36 + check); });
  if (r != rc::kOk) return KW_FAIL(src, kFn, r);
  LogLine("token2:%s", Withheld(token2.size()).c_str());
  r = ctx.pell->PsamGenerateSK(readerId, token2.data(), kVerifySessionKey.usage, kVerifySessionKey.id,
                               &index);
  if (r != rc::kOk) return KW_FAIL(src, kFn, r);
  Report(progress, userData, 42);
  return rc::kOk;
}

// The same exchange for the personalisation key, but no token is returned, so an existing key ends
// the work right after the probe, with 16 as the last percentage reported.
rc::Code GenPersonalizeSKProc(const ReaderContext& ctx, SealProgressFn progress, void* userData,
                              const uint8_t* readerId, const std::string& baseUrl, std::string* samIdHex) {
  static constexpr const char* kFn = "GenPersonalizeSKProc";
  const char* src = kSourcePersonalize;
  if (!Have(ctx, KW_FN(PsamGetSKIndex), KW_FN(PsamGenerateToken1), KW_FN(PsamGenerateSK), KW_FN(PsamReset)) ||
      ctx.http == nullptr)
    return KW_FAIL(src, kFn, rc::kNotInitialized);
  if (readerId == nullptr || samIdHex == nullptr) return KW_FAIL(src, kFn, rc::kInvalidParam);
  bool present = false;
  rc::Code r = ProbeSessionKey(ctx, readerId, kPersoSessionKey, {src, kFn, progress, userData, 13, 16},
                               samIdHex, &present);
  if (r != rc::kOk) return r;
  uint32_t index = 0;
  if (present) {
    LogLine("当前读卡器SK已存在");
    return rc::kOk;
  }
  uint8_t token1[kTokenBytes] = {};
  r = ctx.pell->PsamGenerateToken1(readerId, kPersoSessionKey.usage, kPersoSessionKey.id, token1);
  if (r != rc::kOk) return KW_FAIL(src, kFn, r);
  LogLine("当前读卡器SK不存在，PsamGenerateToken1重新生成Token1为%s", Withheld(sizeof token1).c_str());
  Report(progress, userData, 20);

  std::string answer;
  if ((r = ctx.http->Post(PersonalConnectRequest(baseUrl, *samIdHex, token1), &answer)) != rc::kOk)
    return KW_FAIL(src, kFn, r);
  Report(progress, userData, 23);
  LogLine("connect接口返回为%s", Withheld(answer.size()).c_str());
  Bytes token2;
  // The answer check is handed the PSAM reset as a callback, so it can reset this reader without
  // knowing the driver. The callback refers to `ctx` and must not outlive this call.
  PsamResetFn reset = [&ctx, readerId] { return ctx.pell->PsamReset(readerId); };
  r = CheckPersonalConnectAnswer(answer, *samIdHex, reset, &token2, [&](int check) {
    if (check == 3) LogLine("协商会话密钥服务接口响应数据Token2为%s", Withheld(token2.size()).c_str());
    Report(progress, userData, 26 + check);
  });
  if (r != rc::kOk) return KW_FAIL(src, kFn, r);
  r = ctx.pell->PsamGenerateSK(readerId, token2.data(), kPersoSessionKey.usage, kPersoSessionKey.id, &index);
  if (r != rc::kOk) return KW_FAIL(src, kFn, r);
  LogLine("协商会话密钥PsamGenerateSK执行成功");
  Report(progress, userData, 31);
  return rc::kOk;
}

// Runs data through the PSAM under the session key. `in` must already be padded to whole 16-byte
// blocks, as nothing is added here.
rc::Code SKCalc(const ReaderContext& ctx, SessionKeyRef key, uint32_t len, const uint8_t* readerId,
                int encrypt, const uint8_t* in, uint8_t* out, uint32_t* plainLen) {
  static constexpr const char* kFn = "SKCalc";
  if (!Have(ctx, KW_FN(PsamGetSKIndex), KW_FN(PsamCipher)))
    return KW_FAIL(kSourcePub, kFn, rc::kNotInitialized);
  // Checked before the PSAM writes anything.
  if (out == nullptr || in == nullptr || readerId == nullptr)
    return KW_FAIL(kSourcePub, kFn, rc::kInvalidParam);
  // 0xFFF0 is 65,520, the largest multiple of 16 that fits the request's 16-bit length; a longer
  // input would be cut by the cast below.
  if (len == 0 || len % 16 != 0 || len > 0xFFF0) return KW_FAIL(kSourcePub, kFn, rc::kBadLength);
  uint32_t index = 0;
  rc::Code r = ctx.pell->PsamGetSKIndex(readerId, key.usage, key.id, &index);
  // Returned as it is and not logged as an error, so that a caller can recognise it and negotiate
  // a new key.
  if (r == PELL_E_NO_SESSION_KEY) {
    LogLine("读卡器SK不存在，重新尝试协商会话密钥");
    return r;
  }
  if (r != rc::kOk) return KW_FAIL(kSourcePub, kFn, r);
  PsamCipherRequest request{};
  request.initDone = 1;  // the session key is the PSAM's cipher key already
  request.mOpType = encrypt ? PELL_PSAM_ENCRYPT : PELL_PSAM_DECRYPT;
  request.len = static_cast<uint16_t>(len);
  request.in = in;
  request.out = out;
  if ((r = ctx.pell->PsamCipher(readerId, &request)) != rc::kOk) return KW_FAIL(kSourcePub, kFn, r);
  // After decryption only the reported length leaves out the padding; `out` still holds all `len`
  // bytes.
  if (plainLen != nullptr) *plainLen = encrypt ? len : Unpadded80Length(out, len);
  return rc::kOk;
}

// The limit counts attempts, not renegotiations: a limit of 3 would allow three attempts with two
// renegotiations between them. A failed renegotiation is returned in place of the attempt's
// result. If the last attempt still finds the key expired, that code goes back to the caller.
rc::Code RunSessionRounds(const std::function<rc::Code()>& attempt,
                          const std::function<rc::Code()>& renegotiate,
                          const std::function<bool(rc::Code)>& expired) {
  rc::Code r = attempt();
  for (int round = 1; round < kMaxSessionRounds && expired(r); ++round) {
    rc::Code n = renegotiate();
    if (n != rc::kOk) return n;
    r = attempt();
  }
  return r;
}

}  // namespace kwcore
