/*
 * Personalizes a carrier by moving data between a server, a security module (the PSAM) and the
 * carrier. Personalize checks the request and runs a Flow, which opens the module, makes sure of a
 * session key and then makes passes over the carrier. A pass asks the server for the carrier's
 * state and enters the chain of approval, application, writing, registration and confirmation at
 * the matching place. The seal data decrypted from an answer waits in one record until it is
 * written. When an answer asks for a new session key, the pass ends early and the next one starts
 * from the state query.
 */
#include "personalize.h"

#include <json/json.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card.h"
#include "compat/text.h"
#include "content_decrypt.h"
#include "core/seal_carrier.h"
#include "errtext/error_text.h"
#include "personalize_request.h"
#include "quorseal/quorseal.h"
#include "seal_data.h"
#include "sealpic/seal_picture.h"
#include "server_exchange.h"
#include "settings.h"
#include "trialg/tri_alg.h"
#include "util/codecs.h"
#include "util/compact_json.h"

namespace sigmora {

namespace {

namespace sc = sealcarrier;

constexpr const char* kFn = "VOK_Personalize";
constexpr uint32_t kSm2KeyType = 4;
constexpr uint32_t kChallengeBytes = 16;
constexpr size_t kPublicKeyBytes = 64;
constexpr size_t kMacBytes = 4;
constexpr uint32_t kMarkerOffset = 64;
constexpr size_t kCertificateBytes = sizeof(SealDataRecord::signCertificate);  // 1,500
constexpr uint32_t kCertificateCheckType = 3;
// The carrier state the stop texts are kept under.
constexpr int kStopStatus = 3;

// Used where a failure first appears. Flow's methods have logged before they return, so their
// callers hand the code on without this macro; ProbeSessionKey is the exception and leaves the
// logging to its caller.
#define PERSO_FAIL(code) SIG_LOGGED(kFn, code)

// Wiped when it goes: keys and seal texts.
struct Secret {
  // Only the buffer held at the end is wiped. Size it once, since growing it later would leave an
  // unwiped copy in the old memory.
  std::vector<uint8_t> bytes;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Ties one key pair's container to the file that marks it and to the prefix of its members in the
// application request.
struct KeyPairSlot {
  uint16_t marker;
  const char* keyContainer;
  const char* member;  // "sign" / "auth"
};
constexpr KeyPairSlot kKeyPairs[] = {
    {sc::kFileSignPairMarker, sc::kSignKeyContainer, "sign"},
    {sc::kFileAuthPairMarker, sc::kAuthKeyContainer, "auth"},
};

// What WriteCertificate needs for one certificate. The two function pointers pick the matching
// fields of the record, so one routine serves both certificates.
struct CertificateSlot {
  const char* certContainer;
  const char* keyContainer;
  const char* secondContainer;
  uint16_t marker;
  const uint8_t* (*field)(const SealDataRecord&);
  uint32_t (*fieldLength)(const SealDataRecord&);
};
// The marker files are the ones ExportKeys reads. They must stay matched by pair, because clearing
// one here decides whether that pair is generated anew.
constexpr CertificateSlot kCertificates[] = {
    {sc::kSignContainer, sc::kSignKeyContainer, sc::kSignSecondContainer, sc::kFileSignPairMarker,
     [](const SealDataRecord& r) -> const uint8_t* { return r.signCertificate; },
     [](const SealDataRecord& r) { return r.signCertificateLength; }},
    {sc::kAuthContainer, sc::kAuthKeyContainer, sc::kAuthSecondContainer, sc::kFileAuthPairMarker,
     [](const SealDataRecord& r) -> const uint8_t* { return r.authCertificate; },
     [](const SealDataRecord& r) { return r.authCertificateLength; }},
};

// The security module's part in the carrier's external authentication: its
// key `keyId` diversified by the carrier serial encrypts the challenge.
struct ExternalAuthContext {
  // Borrowed from the Flow, which closes it.
  Device psam = nullptr;
  uint32_t keyId = 0;
  uint8_t cardSerial[8] = {};
};

// Called back by Quor_ExternalAuth with the card's challenge. The encrypt call names no key, so
// the key has to be derived in the module right before it. A failure is returned unlogged and is
// logged once, when the authentication itself fails.
uint32_t QUOR_CALL PsamCryptogramCallback(const uint8_t* challenge, uint32_t challengeLength, uint8_t* out,
                                          uint32_t* outLength, void* context, uint32_t) {
  const auto& c = *static_cast<const ExternalAuthContext*>(context);
  if (const rc::Code r = Quor_DeliveryKey(c.psam, sc::kKeyUsage, c.keyId, c.cardSerial, 8, 0); r != rc::kOk)
    return r;
  return Quor_CipherDataEncrypt(c.psam, nullptr, 0, nullptr, 0, 0, challenge, challengeLength, out, outLength,
                                0);
}

// The rescaler of the file-7 write; it is given no callback of the caller,
// so the write reports nothing.
int QUOR_CALL PersonalizeProgress(int, void*, int) { return 0; }

// Tokens reach the log by size only.
std::string TokenSizedForLog(const std::string& json, const char* member) {
  // Text that is not a JSON object, or that has no such string member, comes back unchanged.
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors) || !root.isObject()) return json;
  if (!root.isMember(member) || !root[member].isString()) return json;
  // Large enough for any size: 20 digits, 13 other characters and the terminator make 34.
  char size[40];
  std::snprintf(size, sizeof size, "(%zu characters)", root[member].asString().size());
  // A token of 24 characters is replaced by "(24 characters)"; the other members keep their
  // values.
  root[member] = size;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root) + "\n";
}

// True for a length of 0 as well.
bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// State of one personalization. The handles, the serials and the decrypted record outlive a pass,
// so a repeat after a key reset need not open the devices again. One object serves one Run.
class Flow {
 public:
  // Keeps references to `request` and `progress`, so both must outlive the object. The record is
  // zeroed so that its lengths start at 0.
  Flow(const char* url, PersonalizeRequest* request, const Progress& progress)
      : url_(url), request_(*request), progress_(progress), record_(std::make_unique<SealDataRecord>()) {
    std::memset(record_.get(), 0, sizeof *record_);
  }
  ~Flow() {
    // The decrypted seal data is wiped on every way out. The carrier is then released before the
    // module, each with its unlock ahead of its close. A handle is null if its open failed or
    // never happened.
    OPENSSL_cleanse(record_.get(), sizeof *record_);
    for (Device d : {card_, psam_}) {
      if (d == nullptr) continue;
      Quor_Unlock(d, 0);
      Quor_CloseDevice(d, 0);
    }
  }
  // A copy would unlock and close the same handles a second time.
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  rc::Code Run(const char* psamDevice, const char* cardDevice);

 private:
  // One exchange: request line (when given), post, response line (with the
  // members shortened), then the status with the module and the reset flag.
  struct LogFormats {
    // A null format leaves that log line out.
    const char* request = nullptr;
    const char* response = nullptr;
  };
  // `*reset` is meaningful only when kOk is returned. If it is true, the caller must end its pass
  // and leave the answer's content alone.
  rc::Code Exchange(const ServerRequest& request, const std::string& logBody, LogFormats formats,
                    std::string* answer, bool* reset);

  rc::Code OpenPsam(const char* psamDevice);
  // Agrees on a fresh session key with the server, token against token.
  rc::Code Negotiate();
  // One pass from the session key's place on; *reset: back to negotiation.
  rc::Code Pass(const char* cardDevice, bool* reset);
  // Sets `mode_`, and for kWrite fills the record as well.
  rc::Code CarrierStatus(bool* reset);
  rc::Code Approve(bool* reset);
  rc::Code Apply(bool* reset);
  // Adds three members for each key pair to `body`.
  rc::Code ExportKeys(CompactJson* body);
  // pic_content and pic_compress, Base64.
  rc::Code EncryptPictures(std::string* content, std::string* compress);
  rc::Code WriteCarrier();
  // `present` holds the keys now on the card, the signature key first.
  rc::Code WriteIssuerKeys(const uint8_t (&present)[2][kPublicKeyBytes]);
  rc::Code WriteCertificate(const CertificateSlot& slot);
  rc::Code Register(bool* reset);
  rc::Code Confirm(bool* reset);
  // Passes no token: kOk means the module has a session key from an earlier negotiation. It is
  // also called right before the encryptions under that key, since those calls name no key.
  rc::Code ProbeSessionKey() {
    return Quor_GenerateSK(psam_, sc::kKeyUsage, sc::kModuleKeySession, nullptr, 0, 0);
  }

  std::string url_;
  PersonalizeRequest& request_;
  const Progress& progress_;
  std::unique_ptr<SealDataRecord> record_;
  Device psam_ = nullptr;
  Device card_ = nullptr;
  // The module's serial as text, sent to the server as `sam_id`.
  std::string samId_;
  // The carrier's serial as 16 hex digits. Empty means not read yet, which Pass tests.
  std::string uid_;
  // The same serial as 8 raw bytes, for the key derivations.
  uint8_t uidBytes_[8] = {};
  // Where the current pass enters the chain; it moves from kApprove to kApply as the pass
  // advances.
  CarrierMode mode_ = CarrierMode::kApprove;
  // The latest answer that asked for a new key, kept to report its status when the rounds run out.
  std::string lastAnswer_;
};

rc::Code Flow::Exchange(const ServerRequest& request, const std::string& logBody, LogFormats formats,
                        std::string* answer, bool* reset) {
  // `logBody` is separate from the body that is sent, so that callers can shorten or mask members
  // in the log alone.
  if (formats.request != nullptr) LogNarrow(formats.request, {request.url, logBody});
  if (const rc::Code r = PostWithRetry(request.url, request.body, answer); r != rc::kOk) return PERSO_FAIL(r);
  if (formats.response != nullptr) {
    // The two encrypted members are shortened for the log only; `*answer` keeps them whole for the
    // decryption.
    const std::string shortened =
        AbbreviateJsonField(AbbreviateJsonField(*answer, "content_encryption"), "content_encryption_seal");
    LogNarrow(formats.response, {shortened});
  }
  int resetFlag = 0;
  // A request for a new key is no failure here: it comes back as kOk with the flag set.
  if (const rc::Code r = CheckStatus(*answer, psam_, &resetFlag); r != rc::kOk) return PERSO_FAIL(r);
  *reset = resetFlag != 0;
  if (*reset) lastAnswer_ = *answer;
  return rc::kOk;
}

rc::Code Flow::OpenPsam(const char* psamDevice) {
  if (const rc::Code r = Quor_OpenDevice(psamDevice, &psam_, 0); r != rc::kOk) {
    // A failed open may have written to the handle. Null keeps the destructor from closing it. A
    // failed lock below leaves the handle set, so that it does get closed.
    psam_ = nullptr;
    return PERSO_FAIL(r);
  }
  progress_.Report(12);
  if (const rc::Code r = Quor_Lock(psam_, 0); r != rc::kOk) return PERSO_FAIL(r);
  progress_.Report(15);
  if (const rc::Code r = ReadCardSerial(psam_, &samId_); r != rc::kOk) return PERSO_FAIL(r);
  progress_.Report(20);
  return rc::kOk;
}

rc::Code Flow::Negotiate() {
  uint8_t token1[16];
  uint32_t length = sizeof token1;
  if (const rc::Code r = Quor_GenerateToken1(psam_, sc::kKeyUsage, sc::kModuleKeySession, token1, &length, 0);
      r != rc::kOk)
    return PERSO_FAIL(r);
  // The length the module reports is capped at 16, the size of the buffer, so the request never
  // reads past `token1`.
  const ServerRequest request = ConnectRequest(url_, samId_, {token1, std::min<size_t>(length, 16)});
  LogNarrow("个人化双向认证服务地址：%s，请求数据:%s",
            {request.url, TokenSizedForLog(request.body, "token1")});
  std::string answer;
  if (const rc::Code r = PostWithRetry(request.url, request.body, &answer); r != rc::kOk)
    return PERSO_FAIL(r);
  LogNarrow("个人化双向认证响应数据：%s", {TokenSizedForLog(answer, "token2")});
  // The first exchange has no module to reset: every status is final here.
  Bytes token2;
  if (const rc::Code r = CheckConnectAnswer(answer, nullptr, nullptr, &token2); r != rc::kOk)
    return PERSO_FAIL(r);
  // With the server's token the same call that probes for a key now establishes one.
  if (const rc::Code r = Quor_GenerateSK(psam_, sc::kKeyUsage, sc::kModuleKeySession, token2.data(),
                                         static_cast<uint32_t>(token2.size()), 0);
      r != rc::kOk)
    return PERSO_FAIL(r);
  return rc::kOk;
}

rc::Code Flow::Run(const char* psamDevice, const char* cardDevice) {
  // Converted once, before the rounds, because later steps need the PNG in each application. The
  // result goes into the caller's own request.
  if (ConvertsPicture(request_)) {
    request_.pngLength = kPngLimit;
    // Goes in as the capacity of the slot and comes back as the size of the PNG.
    unsigned n = kPngLimit;
    const rc::Code r =
        SealPictureToPng(request_.picture, request_.pictureLength, request_.png, &n, kPngLimit);
    if (r != rc::kOk) return PERSO_FAIL(r);
    request_.pngLength = n;
  }
  progress_.Report(10);
  if (const rc::Code r = OpenPsam(psamDevice); r != rc::kOk) return r;
  // A key from earlier is used as it is; the server asks for a new one when
  // it has none.
  bool negotiate = ProbeSessionKey() != rc::kOk;
  // Only round 0 may run on a key from earlier; each later round negotiates. The limit is tested
  // after a pass, so a kResetRounds of 2 would allow three passes, rounds 0, 1 and 2.
  for (int rounds = 0;; ++rounds) {
    if (negotiate) {
      if (const rc::Code r = Negotiate(); r != rc::kOk) return r;
    }
    negotiate = true;
    progress_.Report(30);
    // Back to the start value, since the previous pass may have left it at kApply.
    mode_ = CarrierMode::kApprove;
    bool reset = false;
    // Success and failure both end the loop; only a pass stopped by the reset flag goes round
    // again.
    if (const rc::Code r = Pass(cardDevice, &reset); r != rc::kOk || !reset) return r;
    // A server that keeps asking for a new key gets its last status back.
    if (rounds == kResetRounds) return PERSO_FAIL(CheckStatus(lastAnswer_, nullptr, nullptr));
  }
}

rc::Code Flow::Pass(const char* cardDevice, bool* reset) {
  // Still open from the previous pass after a reset, and then used again under the same lock.
  if (card_ == nullptr) {
    if (const rc::Code r = Quor_OpenDevice(cardDevice, &card_, 0); r != rc::kOk) {
      card_ = nullptr;
      return PERSO_FAIL(r);
    }
    if (const rc::Code r = Quor_Lock(card_, 0); r != rc::kOk) return PERSO_FAIL(r);
  }
  if (uid_.empty()) {
    if (const rc::Code r = ReadCardSerial(card_, &uid_); r != rc::kOk) return PERSO_FAIL(r);
    unsigned n = sizeof uidBytes_;
    // Exactly 16 hex digits are accepted, which fill the 8 bytes. On failure the text is cleared,
    // so that a non-empty `uid_` implies valid `uidBytes_`.
    if (uid_.size() != 2 * sizeof uidBytes_ || HexToBytes(uid_.c_str(), uidBytes_, &n) != rc::kOk) {
      uid_.clear();
      return PERSO_FAIL(rc::kInvalidData);
    }
  }
  // The pattern of all server steps here: leave on a failure, and leave with kOk when a new key is
  // wanted. Run tells the two apart.
  if (const rc::Code r = CarrierStatus(reset); r != rc::kOk || *reset) return r;
  progress_.Report(35);
  // An approved carrier goes straight on to the application in the same pass, so the mode is
  // advanced for the next test.
  if (mode_ == CarrierMode::kApprove) {
    if (const rc::Code r = Approve(reset); r != rc::kOk || *reset) return r;
    mode_ = CarrierMode::kApply;
  }
  progress_.Report(40);
  if (mode_ == CarrierMode::kApply) {
    if (const rc::Code r = Apply(reset); r != rc::kOk || *reset) return r;
  }
  progress_.Report(50);
  // True after an application and for a carrier whose data came with the status answer. For any
  // other mode the pass goes directly to the confirmation.
  const bool writes = mode_ == CarrierMode::kApply || mode_ == CarrierMode::kWrite;
  if (writes) {
    if (const rc::Code r = WriteCarrier(); r != rc::kOk) return r;
  }
  progress_.Report(70);
  if (writes) {
    if (const rc::Code r = Register(reset); r != rc::kOk || *reset) return r;
  }
  progress_.Report(80);
  if (const rc::Code r = Confirm(reset); r != rc::kOk || *reset) return r;
  progress_.Report(90);
  return rc::kOk;
}

rc::Code Flow::CarrierStatus(bool* reset) {
  const ServerRequest request{url_ + "/Epersonal/seal/carrierStatus",
                              CompactJson().Set("sam_id", samId_).Set("uid", uid_).Write()};
  std::string answer;
  if (const rc::Code r =
          Exchange(request, request.body,
                   {"个人化状态查询服务地址：%s，请求数据:%s", "个人化状态查询响应数据：%s"}, &answer, reset);
      r != rc::kOk || *reset)
    return r;
  std::string status;
  if (const rc::Code r = JsonMember(answer, "carrier_status", &status); r != rc::kOk) return PERSO_FAIL(r);
  CarrierChoice choice;
  // The choice depends on the status text and on whether the request is of type 50.
  if (const rc::Code r = ChooseCarrierMode(status, IsType50(request_), &choice); r != rc::kOk)
    return PERSO_FAIL(r);
  mode_ = choice.mode;
  // The state's own text is stored under kStopStatus first, so that looking up the returned code
  // finds it.
  if (mode_ == CarrierMode::kStop) {
    // This carrier's state, not the first one a process met.
    ReplaceServerMessage(kStopStatus, CTriString(compat::Utf8ToGbk(choice.stateText)));
    return PERSO_FAIL(ServerStatusCode(kStopStatus));
  }
  // The answer already carries the encrypted seal data, so Apply is skipped and the record has to
  // be filled here, before WriteCarrier reads it.
  if (mode_ == CarrierMode::kWrite) {
    if (const rc::Code r = ContentDecrypt(psam_, answer.c_str(), record_.get()); r != rc::kOk)
      return PERSO_FAIL(r);
  }
  return rc::kOk;
}

rc::Code Flow::Approve(bool* reset) {
  // Code, name and type of the seal come from the request; the other members are sent with fixed
  // values.
  const ServerRequest request{url_ + "/Epersonal/seal/approveNew",
                              CompactJson()
                                  .Set("approveNo", "")
                                  .Set("seal_code_new", Slot(request_.sealCode))
                                  .Set("seal_name_new", Slot(request_.sealName))
                                  .Set("seal_type_code_new", Slot(request_.sealTypeCode))
                                  .Set("seal_code_old", "")
                                  .Set("seal_name_old", "")
                                  .Set("address_code", "001100")
                                  .Set("seal_change_infomation", "1")
                                  .Set("seal_change_state", "a")
                                  .Write()};
  std::string answer;
  // The answer's body is not used further; only its status and reset flag count.
  return Exchange(request, request.body, {"个人化注册请求地址：%s，请求数据:%s", "个人化注册响应数据：%s"},
                  &answer, reset);
}

rc::Code Flow::ExportKeys(CompactJson* body) {
  // Makes sure that both pairs exist before either is exported. A marker of 64 zero bytes calls
  // for a new pair; any other content keeps the present one, so a repeated pass does not replace
  // keys the server has already been sent.
  for (const KeyPairSlot& pair : kKeyPairs) {
    uint8_t marker[64];
    if (const rc::Code r = Quor_ReadFile(card_, pair.marker, 0, marker, sizeof marker, nullptr, nullptr, 0);
        r != rc::kOk)
      return PERSO_FAIL(r);
    if (AllZero(marker, sizeof marker)) {
      if (const rc::Code r = Quor_GenKeyPair(card_, pair.keyContainer, kSm2KeyType, 0); r != rc::kOk)
        return PERSO_FAIL(r);
    }
  }
  for (const KeyPairSlot& pair : kKeyPairs) {
    // Each pair gets its own random value, which is sent together with that pair's key and MAC.
    uint8_t session[kChallengeBytes];
    if (const rc::Code r = Quor_GenRandom(card_, session, sizeof session, 0); r != rc::kOk)
      return PERSO_FAIL(r);
    uint8_t key[kPublicKeyBytes];
    uint8_t mac[kMacBytes];
    uint32_t keyLength = sizeof key;
    uint32_t macLength = sizeof mac;
    if (const rc::Code r =
            Quor_ExportPublicKey(card_, 0, pair.keyContainer, 0, key, &keyLength, mac, &macLength, 0);
        r != rc::kOk)
      return PERSO_FAIL(r);
    // The lengths went in as capacities. Anything but 64 and 4 would send uninitialized bytes of
    // the buffers.
    if (keyLength != sizeof key || macLength != sizeof mac) return PERSO_FAIL(rc::kInvalidData);
    const std::string prefix = pair.member;
    // Gives `sign_pubkey`, `sign_mac` and `sign_session`, and the same three with `auth`.
    body->Set(prefix + "_pubkey", Base64Text(key))
        .Set(prefix + "_mac", Base64Text(mac))
        .Set(prefix + "_session", Base64Text(session));
  }
  return rc::kOk;
}

rc::Code Flow::EncryptPictures(std::string* content, std::string* compress) {
  std::vector<uint8_t> compressed;
  if (const rc::Code r = CompressPicture(request_.picture, request_.pictureLength, &compressed); r != rc::kOk)
    return PERSO_FAIL(r);
  // Checks for the session key again just before it is used, because the encrypt call below is not
  // told which key to take.
  if (const rc::Code r = ProbeSessionKey(); r != rc::kOk) return PERSO_FAIL(r);
  uint8_t seed[16];
  // The serial followed by its complement fills one 16-byte block: a first byte of 0x12 puts 0xED
  // at index 8.
  for (size_t i = 0; i < 8; ++i) {
    seed[i] = uidBytes_[i];
    seed[8 + i] = static_cast<uint8_t>(~uidBytes_[i]);
  }
  // Wiped by its destructor, so the early returns below need no cleanup of their own.
  struct PictureKey {
    uint8_t key[16] = {};
    ~PictureKey() { OPENSSL_cleanse(key, sizeof key); }
  } pictureKey;
  uint32_t keyLength = sizeof pictureKey.key;
  if (const rc::Code r = Quor_CipherDataEncrypt(psam_, nullptr, 0, nullptr, 0, 0, seed, sizeof seed,
                                                pictureKey.key, &keyLength, 0);
      r != rc::kOk)
    return PERSO_FAIL(r);
  if (keyLength != sizeof pictureKey.key) return PERSO_FAIL(rc::kInvalidData);
  std::vector<uint8_t> cipher;
  // `cipher` serves both pictures in turn. The first result has to be turned into Base64 before
  // the second encryption overwrites it.
  if (const rc::Code r = EncryptUnderPictureKey(pictureKey.key, compressed.data(), compressed.size(),
                                                kCompressedPictureBytes, &cipher);
      r != rc::kOk)
    return PERSO_FAIL(r);
  *content = Base64Text(cipher);
  if (const rc::Code r =
          EncryptUnderPictureKey(pictureKey.key, request_.png, request_.pngLength, kPngCipherBytes, &cipher);
      r != rc::kOk)
    return PERSO_FAIL(r);
  *compress = Base64Text(cipher);
  return rc::kOk;
}

rc::Code Flow::Apply(bool* reset) {
  CompactJson body;
  body.Set("uid", uid_).Set("sam_id", samId_);
  // Comes first because it may generate the key pairs; a failure there ends the step before the
  // pictures are compressed and encrypted.
  if (const rc::Code r = ExportKeys(&body); r != rc::kOk) return r;
  std::string picContent, picCompress;
  if (const rc::Code r = EncryptPictures(&picContent, &picCompress); r != rc::kOk) return r;

  Secret text;
  const std::string fields = SealFieldText(request_);
  text.bytes.assign(fields.begin(), fields.end());
  Secret padded;
  // Leaves room for a whole extra block of padding: 96 bytes of text get a buffer of 112.
  padded.bytes.resize(text.bytes.size() + 16);
  // The capacity on the way in, the padded size afterwards. The encryption below takes exactly
  // that many bytes.
  unsigned paddedLength = static_cast<unsigned>(padded.bytes.size());
  if (const rc::Code r =
          CTriAlg::Padding(CTriAlg::kPad80, 16, text.bytes.data(), static_cast<unsigned>(text.bytes.size()),
                           padded.bytes.data(), &paddedLength);
      r != rc::kOk)
    return PERSO_FAIL(r);
  // EncryptPictures has used the module in between, so the session key is asked for again before
  // the text is encrypted.
  if (const rc::Code r = ProbeSessionKey(); r != rc::kOk) return PERSO_FAIL(r);
  std::vector<uint8_t> cipher(paddedLength);
  uint32_t cipherLength = paddedLength;
  if (const rc::Code r = Quor_CipherDataEncrypt(psam_, nullptr, 0, nullptr, 0, 0, padded.bytes.data(),
                                                paddedLength, cipher.data(), &cipherLength, 0);
      r != rc::kOk)
    return PERSO_FAIL(r);
  // A larger length would make the resize below add zero bytes that were never part of the cipher
  // text.
  if (cipherLength > cipher.size()) return PERSO_FAIL(rc::kInvalidData);
  cipher.resize(cipherLength);
  const std::string contentEncryption = Base64Text(cipher);

  // The log copy carries the three long members shortened.
  CompactJson logged = body;
  // Added to `body` only after the log copy was taken, so the two objects differ in just these
  // members.
  body.Set("pic_content", picContent)
      .Set("pic_compress", picCompress)
      .Set("content_encryption", contentEncryption);
  logged.Set("pic_content", AbbreviateForLog(picContent, 4))
      .Set("pic_compress", AbbreviateForLog(picCompress, 4))
      .Set("content_encryption", AbbreviateForLog(contentEncryption, 4));
  const ServerRequest request{url_ + "/Epersonal/seal/apply", body.Write()};
  std::string answer;
  if (const rc::Code r =
          Exchange(request, logged.Write(), {"个人化申请请求地址：%s，请求数据:%s", "个人化申请响应数据：%s"},
                   &answer, reset);
      r != rc::kOk || *reset)
    return r;
  // Fills the record that WriteCarrier puts on the card. It runs only when no reset was asked for,
  // since the answer is not to be used otherwise.
  if (const rc::Code r = ContentDecrypt(psam_, answer.c_str(), record_.get()); r != rc::kOk)
    return PERSO_FAIL(r);
  return rc::kOk;
}

rc::Code Flow::WriteIssuerKeys(const uint8_t (&present)[2][kPublicKeyBytes]) {
  IssuerKeyPair pair;
  if (const rc::Code r = IssuerKeys(IsType50(request_), &pair); r != rc::kOk) return PERSO_FAIL(r);
  // The entries refer into `pair`, which must therefore live as long as the array. Their order,
  // signature and then authentication, must match the order of `present`.
  const struct {
    uint16_t file;
    const IssuerKey& key;
  } files[] = {{sc::kFileIssuerSign, pair.sign}, {sc::kFileIssuerAuth, pair.auth}};
  for (size_t i = 0; i < 2; ++i) {
    // A key already on the card is not written again. The comparison reads as many bytes as the
    // new key has, so that key must not be longer than the 64 bytes of `present[i]`.
    if (std::equal(files[i].key.begin(), files[i].key.end(), present[i])) continue;
    if (const rc::Code r = Quor_WriteFile(card_, files[i].file, 0, files[i].key.data(),
                                          static_cast<uint32_t>(files[i].key.size()), 0, nullptr, nullptr,
                                          nullptr, nullptr, 0);
        r != rc::kOk)
      return PERSO_FAIL(r);
  }
  return rc::kOk;
}

// Installs one issued certificate, or recognizes it as already installed.
rc::Code Flow::WriteCertificate(const CertificateSlot& slot) {
  const uint8_t* issued = slot.field(*record_);
  const uint32_t issuedLength = slot.fieldLength(*record_);
  uint32_t length = 0;
  // A null buffer asks for the length alone.
  if (const rc::Code r = Quor_ReadCert(card_, slot.certContainer, nullptr, &length, 0); r != rc::kOk)
    return PERSO_FAIL(r);
  // A certificate longer than the record's slot cannot be the issued one and
  // is never read.
  bool held = false;
  if (length <= kCertificateBytes) {
    uint8_t present[kCertificateBytes];
    uint32_t presentLength = sizeof present;
    if (const rc::Code r = Quor_ReadCert(card_, slot.certContainer, present, &presentLength, 0); r != rc::kOk)
      return PERSO_FAIL(r);
    // The length is tested against 0 so that an empty container never counts as holding an equally
    // empty issued certificate. Equal lengths also keep the comparison inside both buffers.
    held = presentLength != 0 && presentLength == issuedLength &&
           std::memcmp(present, issued, issuedLength) == 0;
  }
  if (held) {
    // The card holds the issued certificate already, so its pair's marker is cleared. ExportKeys
    // will then generate a new pair the next time it runs for this carrier.
    static constexpr uint8_t kZeros[64] = {};
    if (const rc::Code r = Quor_WriteFile(card_, slot.marker, 0, kZeros, sizeof kZeros, 0, nullptr, nullptr,
                                          nullptr, nullptr, 0);
        r != rc::kOk)
      return PERSO_FAIL(r);
    return rc::kOk;
  }
  // Hands the issued certificate to the card together with its key container and both certificate
  // containers.
  if (const rc::Code r =
          Quor_VerifyCertData(card_, slot.keyContainer, slot.secondContainer, slot.certContainer,
                              kCertificateCheckType, issued, issuedLength, 0);
      r != rc::kOk)
    return PERSO_FAIL(r);
  return rc::kOk;
}

// Order matters here: the authentications come before the writes they precede, and the
// certificates before the seal data. A failure stops at that point without undoing earlier writes,
// so a later run has to cope with a partly written carrier.
rc::Code Flow::WriteCarrier() {
  uint8_t marker = 0;
  if (const rc::Code r =
          Quor_ReadFile(card_, sc::kFileSerial, kMarkerOffset, &marker, 1, nullptr, nullptr, 0);
      r != rc::kOk)
    return PERSO_FAIL(r);
  // Shared by both authentications. Only `keyId` changes, and it has to be set before each call
  // because the callback reads it during the call.
  ExternalAuthContext context;
  context.psam = psam_;
  std::memcpy(context.cardSerial, uidBytes_, sizeof context.cardSerial);
  uint32_t tries = 0;
  uint8_t present[2][kPublicKeyBytes] = {};
  // A zero marker byte adds the stage for the issuer keys: authentication 3, then reading both
  // files. They are not written until authentication 4 has succeeded as well.
  if (marker == 0) {
    context.keyId = sc::kModuleKeyCarrier3;
    if (const rc::Code r =
            Quor_ExternalAuth(card_, 3, kChallengeBytes, PsamCryptogramCallback, &tries, &context, 0);
        r != rc::kOk)
      return PERSO_FAIL(r);
    // Signature first, the order in which WriteIssuerKeys compares them.
    const uint16_t files[2] = {sc::kFileIssuerSign, sc::kFileIssuerAuth};
    for (size_t i = 0; i < 2; ++i) {
      if (const rc::Code r =
              Quor_ReadFile(card_, files[i], 0, present[i], kPublicKeyBytes, nullptr, nullptr, 0);
          r != rc::kOk)
        return PERSO_FAIL(r);
    }
  }
  // Needed on every carrier, whatever the marker says.
  context.keyId = sc::kModuleKeyCarrier4;
  if (const rc::Code r =
          Quor_ExternalAuth(card_, 4, kChallengeBytes, PsamCryptogramCallback, &tries, &context, 0);
      r != rc::kOk)
    return PERSO_FAIL(r);
  if (marker == 0) {
    if (const rc::Code r = WriteIssuerKeys(present); r != rc::kOk) return r;
  }
  // Signature certificate first, then authentication; a failure of the first leaves the second
  // untouched.
  for (const CertificateSlot& slot : kCertificates) {
    if (const rc::Code r = WriteCertificate(slot); r != rc::kOk) return r;
  }
  const SealDataRecord& d = *record_;
  if (const rc::Code r =
          Quor_SealWrite(card_, d.sealBlock, d.sealBlockLength, d.sealTail, d.sealTailLength, 0);
      r != rc::kOk)
    return PERSO_FAIL(r);
  // The last write, so that the seal file is not replaced unless every earlier step has succeeded.
  if (const rc::Code r = Quor_WriteFile(card_, sc::kFileSealData, 0, d.fileContent, d.fileContentLength, 0,
                                        nullptr, nullptr, PersonalizeProgress, nullptr, 0);
      r != rc::kOk)
    return PERSO_FAIL(r);
  return rc::kOk;
}

rc::Code Flow::Register(bool* reset) {
  const ServerRequest request{url_ + "/Epersonal/seal/register",
                              CompactJson().Set("uid", uid_).Set("personal_status", "0").Write()};
  std::string answer;
  // Without log formats this exchange writes no request or response line, so the log body can stay
  // empty. Failures are still logged.
  return Exchange(request, {}, {}, &answer, reset);
}

rc::Code Flow::Confirm(bool* reset) {
  CompactJson body;
  body.Set("uid", uid_)
      .Set("seal_code_new", Slot(request_.sealCode))
      .Set("confirm_user_name", Slot(request_.sealOperator))
      .Set("confirm_date", Slot(request_.makeDate));
  // Copied before the identity number is added, so the full number never enters the log copy.
  CompactJson logged = body;
  const std::string identity = Slot(request_.sealOperatorIdentity);
  body.Set("id_card_code", identity);
  logged.Set("id_card_code", MaskIdentity(identity));
  const ServerRequest request{url_ + "/Epersonal/seal/confirm", body.Write()};
  std::string answer;
  return Exchange(request, logged.Write(),
                  {"个人化完成确认请求地址：%s，请求数据:%s", "个人化完成确认响应数据：%s"}, &answer, reset);
}

}  // namespace

rc::Code Personalize(const char* url, const char* psamDevice, const char* cardDevice,
                     PersonalizeRequest* request, const Progress& progress) {
  // Taken before the checks, so the logged duration covers the whole call.
  const auto start = std::chrono::steady_clock::now();
  rc::Code r = rc::kOk;
  {
    LogBlock block;
    // Tested first, because the branches after it read `request`.
    if (url == nullptr || psamDevice == nullptr || cardDevice == nullptr || request == nullptr) {
      r = PERSO_FAIL(rc::kInvalidParam);
    } else if (request->kind < 1) {
      r = PERSO_FAIL(rc::kInvalidData);
    } else if (const rc::Code lengths = CheckRequestLengths(*request); lengths != rc::kOk) {
      r = PERSO_FAIL(lengths);
    } else {
      progress.Report(1);
      // Created only after the lengths have passed, since the flow uses the request's buffers
      // without testing those lengths again.
      Flow flow(url, request, progress);
      r = flow.Run(psamDevice, cardDevice);
      // A failed run logs its error and no duration.
      if (r == rc::kOk) LogDuration("电子印章个人化消耗总时间为%dms", start);
    }
    // The flow's devices are closed here, before the log is flushed.
  }
  // Reported after a failure too, so a progress display can finish. Success is told by the
  // returned code alone.
  progress.Report(100);
  return r;
}

}  // namespace sigmora
