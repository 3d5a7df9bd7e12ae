/*
 * Answers a seal client's HTTP POSTs with in-memory state, and lets the caller inspect that state
 * or bend the answers with faults. Routes parses the JSON body, logs the request, picks a fault,
 * then runs one Handlers method under the state's mutex and writes the resulting Answer as JSON.
 * On the personalisation side a session key comes first, then the carrier goes through
 * application, registration and confirmation, and may later be revoked. Verification needs an
 * online handshake and a confirmed carrier, while signature stamping rests on the record's own
 * certificate and a stamp key held in State. Handlers report refusals as status codes, and an
 * exception thrown in one becomes kBadRequest.
 */
#include "testbed/ep_servers.h"

#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "ep_crypto.h"
#include "seal_wire.h"
#include "testbed/session_key.h"
#include "testbed/sm4.h"

namespace testbed {

using namespace wire;

// Routes registers its handlers under these paths, and kSignConfirm's path also ends the default
// confirmation URL. A value outside the enum gives an empty string.
const char* EpEndpointPath(EpEndpoint e) {
  switch (e) {
    case EpEndpoint::kConnect:
      return "/Epersonal/seal/connect";
    case EpEndpoint::kCarrierStatus:
      return "/Epersonal/seal/carrierStatus";
    case EpEndpoint::kApproveNew:
      return "/Epersonal/seal/approveNew";
    case EpEndpoint::kApply:
      return "/Epersonal/seal/apply";
    case EpEndpoint::kRegister:
      return "/Epersonal/seal/register";
    case EpEndpoint::kConfirm:
      return "/Epersonal/seal/confirm";
    case EpEndpoint::kRevoke:
      return "/Epersonal/seal/revoke";
    case EpEndpoint::kOnlineConnect:
      return "/EpersonalVerify/online/connect/json";
    case EpEndpoint::kSealVerify:
      return "/EpersonalVerify/seal/verify/json";
    case EpEndpoint::kStampSign:
      return "/EpersonalVerify/seal/stamp_sign/json";
    case EpEndpoint::kSignConfirm:
      return "/EpersonalVerify/seal/sign_confirm/json";
  }
  return "";
}

namespace {

constexpr size_t kMaxPicture = 16u << 20;  // an inflated caller's picture, never more
constexpr size_t kMaxPng = 65535;          // the carrier's picture file
constexpr size_t kMaxFileContent = 1024;   // what the client writes to file 7
constexpr size_t kSignedRecord = 3660;     // what stamp_sign receives
// Eight bytes longer than what stamp_sign receives: StampSign widens the record to this size, and
// SignConfirm accepts no other.
constexpr size_t kRecord = 3668;
// Offsets in the record. The certificate slot runs from 492 to 1991, the 64-byte signature from
// 2004 to 2067, the address from 2068 to 2167 (100 bytes), and the stamp starts at 2168. The
// signature covers only what lies before 2004, so address and stamp can be written later without
// breaking it.
constexpr size_t kCertAt = 492, kCertMax = 1500, kSignatureAt = 2004, kAddressAt = 2068, kServerAt = 2168;
// With the 14-character time and the 32-byte HMAC the stamp takes 46 bytes, 2168 to 2213.
constexpr size_t kStampBytes = 14 + 32;  // UTC time text, HMAC-SM3

// The 36 members of the apply's seal-field text.
const char* const kApplyFields[] = {"accept_date",        "approval",           "approve_date",
                                    "approve_unit_code",  "approve_unit_name",  "carve_unit_chinese",
                                    "carve_unit_code",    "carve_unit_english", "carve_unit_minority",
                                    "department",         "ext_field1",         "ext_field2",
                                    "ext_field3",         "ext_field4",         "ext_field5",
                                    "make_date",          "mark_compress",      "person_identity",
                                    "person_name",        "position",           "print_explain",
                                    "record_status",      "seal_code",          "seal_material_code",
                                    "seal_name",          "seal_operator",      "seal_operator_identity",
                                    "seal_spec",          "seal_status",        "seal_type_code",
                                    "social_credit_code", "unit_type",          "use_unit_chinese",
                                    "use_unit_code",      "use_unit_english",   "use_unit_minority"};

// The 26 members of seal/verify's seal data.
const char* const kVerifyFields[] = {
    "seal_code",          "seal_name",         "seal_status",       "use_unit_chinese",
    "use_unit_english",   "approve_unit_code", "approve_unit_name", "carve_unit_code",
    "carve_unit_chinese", "seal_type_code",    "seal_operator",     "seal_operator_identity",
    "approve_date",       "make_date",         "person_name",       "person_identity",
    "social_credit_code", "unit_type",         "seal_spec",         "department",
    "position",           "ext_field1",        "ext_field2",        "ext_field3",
    "ext_field4",         "ext_field5"};

// File 7's seal information: one LV item holding these items in order; item
// 18 is the seal's "seal_spec" field (at most 10 characters).
const char* const kFile7Items[] = {
    "seal_code",          "seal_name",          "seal_type_code",    "seal_status",       "use_unit_code",
    "use_unit_chinese",   "use_unit_english",   "approve_unit_code", "approve_unit_name", "carve_unit_code",
    "carve_unit_chinese", "seal_material_code", "seal_operator",     "approve_date",      "make_date",
    "social_credit_code", "unit_type",          "department",        "seal_spec",         "position"};

// Default explanation for a refusal. A status without an entry gives an empty text rather than an
// error, so a fault may use a made-up status code.
const char* TextOf(const std::string& status) {
  static const std::map<std::string, const char*> texts{{epstatus::kReset, "会话密钥已失效，请重新协商"},
                                                        {epstatus::kBadRequest, "请求数据不完整或无法解析"},
                                                        {epstatus::kNotApproved, "印章未审批"},
                                                        {epstatus::kWrongState, "载体状态不允许此操作"},
                                                        {epstatus::kBadMac, "公钥校验码错误"},
                                                        {epstatus::kUnknownCarrier, "载体未登记"},
                                                        {epstatus::kCodeMismatch, "印章编码不一致"},
                                                        {epstatus::kTooLarge, "印章数据过大"},
                                                        {epstatus::kSealRevoked, "印章已注销"},
                                                        {epstatus::kNoSeal, "印章未启用"},
                                                        {epstatus::kDigestMismatch, "载体数据校验失败"},
                                                        {epstatus::kNoHandshake, "未进行双向认证"},
                                                        {epstatus::kBadSignature, "签名验证失败"},
                                                        {epstatus::kNotStamped, "签章记录无效"}};
  auto it = texts.find(status);
  return it == texts.end() ? "" : it->second;
}

// One answer before it is written: string members (sorted when written).
struct Answer {
  // Stays 200 even when result_status is a refusal; only a fault's httpStatus changes it.
  int http = 200;
  std::map<std::string, std::string> members;
};

// Success carries result_status alone. Other statuses also get response_info, percent-escaped,
// from the given info or else from TextOf.
Answer Status(const std::string& status, std::optional<std::string> info = std::nullopt) {
  Answer a;
  a.members["result_status"] = status;
  if (status != epstatus::kOk) a.members["response_info"] = PercentEscape(info ? *info : TextOf(status));
  return a;
}

Answer Ok() { return Status(epstatus::kOk); }

// Flips each bit, so 0x01 becomes 0xFE. Apply uses it to stretch an 8-byte uid to a full 16-byte
// cipher block.
Bytes Complement(const Bytes& b) {
  Bytes out(b.size());
  for (size_t i = 0; i < b.size(); ++i) out[i] = static_cast<uint8_t>(~b[i]);
  return out;
}

// The four words of the last CBC-MAC block XORed (the carrier's public-key MAC).
Bytes FoldedMac(const Bytes& key, const Bytes& iv, const Bytes& data) {
  // For a 16-byte block b, the first MAC byte is b0^b4^b8^b12, the second b1^b5^b9^b13, and so on
  // for four bytes.
  Bytes last = sm4::CbcMac(key, iv, data);
  Bytes mac(4, 0);
  for (size_t i = 0; i < last.size(); ++i) mac[i % 4] ^= last[i];
  return mac;
}

// A member that must be there.
const std::string* Member(const std::map<std::string, std::string>& m, const char* name) {
  // Null means the member is absent; a present but empty member gives a pointer to an empty
  // string. Revoke relies on that difference for its uid.
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Missing, malformed and wrongly sized values all come back as nullopt, so callers need a single
// check. The size counts decoded bytes: 8 means 16 hex digits.
std::optional<Bytes> HexMember(const std::map<std::string, std::string>& m, const char* name, size_t size) {
  const std::string* v = Member(m, name);
  if (!v) return std::nullopt;
  auto b = FromHex(*v);
  if (!b || b->size() != size) return std::nullopt;
  return b;
}

// size 0: any length.
std::optional<Bytes> B64Member(const std::map<std::string, std::string>& m, const char* name,
                               size_t size = 0) {
  const std::string* v = Member(m, name);
  if (!v) return std::nullopt;
  auto b = FromBase64(*v);
  if (!b || (size != 0 && b->size() != size)) return std::nullopt;
  return b;
}

// Checked before ECB decryption of data of free length, which must be whole, non-empty cipher
// blocks.
bool Blocks(const Bytes& b) { return !b.empty() && b.size() % sm4::kBlock == 0; }

// Half-open range [from, to) without a bounds check: the caller must ensure from <= to <=
// b.size().
Bytes Part(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// An absent field reads as empty, so callers that must tell the two apart use count or Member
// instead.
std::string Field(const std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// A field the seal lacks still yields an empty item. Dropping it would shift the items after it,
// and they are told apart only by position.
Bytes File7Content(const std::map<std::string, std::string>& fields) {
  Bytes items;
  for (const char* name : kFile7Items) {
    Bytes lv = Lv(ToBytes(Field(fields, name)));
    items.insert(items.end(), lv.begin(), lv.end());
  }
  return Lv(items);
}

// Pads with zero bytes or cuts the end to reach exactly this size. Taking the argument by value
// leaves the caller's data unchanged.
Bytes Sized(Bytes data, size_t size) {
  data.resize(size, 0);
  return data;
}

std::string UtcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Fourteen digits (four for the year, two each for month, day, hour, minute and second) plus the
  // terminating zero fit in 16. SignConfirm reads back exactly 14 characters, so the format can't
  // change alone.
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  return text;
}

// The signer certificate at 492 (its own DER length, bounded by the slot)
// and the signature over bytes 0-2003 with the certificate's CN as identity.
bool SignatureHolds(const Bytes& record) {
  // The record must hold at least 2068 bytes, since Part doesn't check; both callers pass 3668. An
  // unreadable certificate counts as a failed signature.
  auto signer = epcrypto::ReadCertificate(Part(record, kCertAt, kCertAt + kCertMax));
  return signer && epcrypto::Sm2Verify(signer->publicXy, signer->commonName, Part(record, 0, kSignatureAt),
                                       Part(record, kSignatureAt, kSignatureAt + 64));
}

// A carrier's file as the personalisation leaves it (the engine's sizes).
Bytes PersonalisedFile(const EpCarrier& c, uint16_t fid) {
  // Files have fixed sizes whatever their content: the seal data is zero-filled to 2048 bytes and
  // the picture to 65535, and other file ids read as 256 zero bytes. SealVerify hashes these
  // padded forms, so the padding affects the digest.
  switch (fid) {
    case kFileSealData:
      return Sized(c.fileContent, 2048);
    case kFileSealPicture:
      return Sized(c.png, kMaxPng);
    default:
      return Bytes(256, 0);
  }
}

struct WipeOnExit {
  // A reference, so the guard must be declared after the buffer it wipes: locals are destroyed in
  // reverse order, and the wipe then runs while the buffer still exists.
  Bytes& secret;
  ~WipeOnExit() { Wipe(secret); }
};

struct Handshake {
  // The client's challenge; SealVerify finds the handshake by uid and then demands this same
  // value.
  Bytes rc;
  Bytes sessionKey;
};

}  // namespace

struct EpServers::State {
  // Guards the maps, logs, file source and confirmation URL below. It isn't recursive, so code
  // that already holds it must not call an EpServers method that locks.
  mutable std::mutex mutex;
  // One key per SAM: a new Connect replaces the old one.
  std::map<std::string, Bytes> sessionKeys;     // SAM id hex -> SK
  std::map<std::string, Handshake> handshakes;  // uid hex -> online handshake
  std::map<std::string, EpCarrier> carriers;    // uid hex
  // Filled by ApproveNew and consulted by Apply; applying doesn't use an approval up.
  std::set<std::string> approvedCodes;
  std::vector<EpApproval> approvals;
  std::vector<EpRevocation> revocations;
  std::vector<EpRequest> received;
  std::map<EpEndpoint, EpFault> faults;
  // Requests seen since the endpoint's fault was set, which places a request inside or outside the
  // fault's window.
  std::map<EpEndpoint, int> faultSeen;
  std::map<EpEndpoint, int> hits;
  FileSource fileSource;
  std::string confirmationUrl;
  epcrypto::Authority authority;
  // Random for each State, so a record stamped by one server object doesn't pass SignConfirm on
  // another.
  Bytes stampKey = sm4::Random(32);

  ~State() {
    for (auto& [k, v] : sessionKeys) Wipe(v);
    for (auto& [k, h] : handshakes) Wipe(h.sessionKey);
    Wipe(stampKey);
  }

  // Points into the map, so use it only under the lock and before the entry is replaced or
  // cleared. Null makes the handlers answer kReset, which tells the client to negotiate again.
  const Bytes* Sk(const Bytes& samId) const {
    auto it = sessionKeys.find(HexText(samId));
    return it == sessionKeys.end() ? nullptr : &it->second;
  }

  EpCarrier* Find(const Bytes& uid) {
    auto it = carriers.find(HexText(uid));
    return it == carriers.end() ? nullptr : &it->second;
  }

  // StampSign and SignConfirm both compute the stamp here over bytes 0-2167 and the time, so the
  // address and the signature are covered too.
  Bytes Stamp(const Bytes& head, const std::string& time) const {
    return epcrypto::HmacSm3(stampKey, Concat({head, ToBytes(time)}));
  }
};

namespace {

// The seal data a carrier in state 2 gets: certificates, seal block and tail
// under the session key, file 7's content likewise.
void AddSealData(Answer& a, const EpCarrier& c, const Bytes& sk, const EpFault* f) {
  // A fault replaces the plaintext before padding and encryption. The client can still decrypt the
  // answer and meets the altered content only when it parses it.
  Bytes plain = f && f->contentPlain
                    ? *f->contentPlain
                    : Lv(Concat({Lv(c.signCertificate), Lv(c.authCertificate), Lv(c.png), Lv(c.sealTail)}));
  Bytes file7 = f && f->contentSealPlain ? *f->contentSealPlain : c.fileContent;
  a.members["content_encryption"] = Base64(sm4::EcbEncrypt(sk, Pad80(plain)));
  a.members["content_encryption_seal"] = Base64(sm4::EcbEncrypt(sk, Pad80(file7)));
}

// Expects sealFields, png and both public keys to be set, and derives the rest. With type "50" and
// code "123" the certificates are issued for "50 123" with common name "123".
void IssueSealData(EpCarrier& c, const epcrypto::Authority& ca) {
  const std::string type = Field(c.sealFields, "seal_type_code"), code = Field(c.sealFields, "seal_code");
  auto sign = ca.Issue(c.signPublicKey, type + " " + code, code);
  auto auth = ca.Issue(c.authPublicKey, type + " " + code, code);
  // Inside a handler this ends as kBadRequest through the catch in Routes; from IssueCarrier it
  // reaches the caller.
  if (!sign || !auth) throw std::invalid_argument("not an SM2 public key");
  c.signCertificate = *sign;
  c.authCertificate = *auth;
  // The tail is the digest of the PNG, so it must be recomputed whenever the picture changes.
  c.sealTail = epcrypto::Sm3(c.png);
  c.fileContent = File7Content(c.sealFields);
}

// Each endpoint: the request's members in, the normal answer out. Runs under
// the state's lock.
struct Handlers {
  EpServers::State& st;
  const Scenario& scenario;
  // Null when no fault is active for this request. Handlers apply only the faults that must act
  // before encryption or inside the record; Routes applies the others to the finished answer.
  const EpFault* f;
  std::string confirmationUrl;

  // Needs no earlier call. The new key is stored under the SAM id, and requests carrying that id
  // use it until the next Connect or ExpireSessions.
  Answer Connect(const std::map<std::string, std::string>& m) {
    auto sam = HexMember(m, "sam_id", 8);
    auto token1 = B64Member(m, "token1", 16);
    if (!sam || !token1) return Status(epstatus::kBadRequest);
    auto a = sessionkey::AnswerToken1(scenario.Master(kPersoSessionMaster), *token1);
    Bytes& slot = st.sessionKeys[HexText(*sam)];
    // The old key is overwritten before the move, which would otherwise release its bytes unwiped.
    Wipe(slot);
    slot = std::move(a.sessionKey);
    Wipe(a.rc);
    Wipe(a.rs);
    Answer r = Ok();
    r.members["token2"] = Base64(a.token2);
    return r;
  }

  Answer CarrierStatus(const std::map<std::string, std::string>& m) {
    auto sam = HexMember(m, "sam_id", 8);
    auto uid = HexMember(m, "uid", 8);
    if (!sam || !uid) return Status(epstatus::kBadRequest);
    const Bytes* sk = st.Sk(*sam);
    // Tested before the carrier lookup, so a request without a session doesn't create a carrier
    // entry.
    if (!sk) return Status(epstatus::kReset);
    EpCarrier* c = st.Find(*uid);
    if (!c) {
      // An unknown uid is recorded with EpCarrier's default status and no seal fields, so asking
      // for a status can add a carrier.
      c = &st.carriers[HexText(*uid)];
      c->uid = *uid;
    }
    Answer r = Ok();
    r.members["carrier_status"] = std::to_string(c->status);
    // Only an issued carrier gets its certificates and picture again, which lets a client resume
    // after losing Apply's answer. Once Register has run, the answer holds the status alone.
    if (c->status == epcarrier::kIssued) AddSealData(r, *c, *sk, f);
    return r;
  }

  Answer ApproveNew(const std::map<std::string, std::string>& m) {
    // These members must be present with exactly these values; for approveNo and the two old-seal
    // members that means present and empty.
    const std::pair<const char*, const char*> fixed[] = {
        {"address_code", "001100"}, {"approveNo", ""},     {"seal_change_infomation", "1"},
        {"seal_change_state", "a"}, {"seal_code_old", ""}, {"seal_name_old", ""}};
    for (const auto& [name, value] : fixed) {
      const std::string* v = Member(m, name);
      if (!v || *v != value) return Status(epstatus::kBadRequest);
    }
    for (const char* name : {"seal_code_new", "seal_name_new", "seal_type_code_new"}) {
      const std::string* v = Member(m, name);
      if (!v || v->empty()) return Status(epstatus::kBadRequest);
    }
    // The log keeps repeated approvals of the same code, while the set below holds the code once.
    st.approvals.push_back({m});
    st.approvedCodes.insert(m.at("seal_code_new"));
    return Ok();
  }

  // Checks run from cheap to costly: shape, session, carrier state, seal fields, approval, key
  // MACs, pictures. The carrier is built in a local and stored at the very end, so a refusal or
  // exception leaves the old entry as it was.
  Answer Apply(const std::map<std::string, std::string>& m) {
    auto sam = HexMember(m, "sam_id", 8);
    auto uid = HexMember(m, "uid", 8);
    auto signPub = B64Member(m, "sign_pubkey", 64), authPub = B64Member(m, "auth_pubkey", 64);
    auto signMac = B64Member(m, "sign_mac", 4), authMac = B64Member(m, "auth_mac", 4);
    auto signSession = B64Member(m, "sign_session", 16), authSession = B64Member(m, "auth_session", 16);
    auto content = B64Member(m, "content_encryption"), picContent = B64Member(m, "pic_content"),
         picCompress = B64Member(m, "pic_compress");
    if (!sam || !uid || !signPub || !authPub || !signMac || !authMac || !signSession || !authSession ||
        !content || !picContent || !picCompress || !Blocks(*content) || !Blocks(*picContent) ||
        !Blocks(*picCompress))
      return Status(epstatus::kBadRequest);
    const Bytes* skp = st.Sk(*sam);
    if (!skp) return Status(epstatus::kReset);
    // A private copy, wiped by the guard below on each way out, including exceptions.
    Bytes sk = *skp;
    WipeOnExit wipeSk{sk};
    EpCarrier* existing = st.Find(*uid);
    int state = existing ? existing->status : epcarrier::kUnregistered;
    // An issued carrier may apply again, for instance to repeat a broken personalisation. From
    // registration on, the carrier can no longer be overwritten this way.
    if (state != epcarrier::kUnregistered && state != epcarrier::kPending && state != epcarrier::kIssued)
      return Status(epstatus::kWrongState);

    Bytes padded = sm4::EcbDecrypt(sk, *content);
    auto text = Unpad80(padded);
    // The padded plaintext is wiped here, after Unpad80 has taken its result from it.
    Wipe(padded);
    auto fields = text ? ParseJsonObject(ToText(*text)) : std::nullopt;
    // Covers bad padding as well as text that isn't a JSON object; decrypting with the wrong
    // session key usually ends here.
    if (!fields) return Status(epstatus::kBadRequest);
    for (const char* name : kApplyFields)
      if (!fields->count(name)) return Status(epstatus::kBadRequest, std::string("缺少") + name);
    // Type "50" needs no earlier approval; another type needs its seal_code accepted by ApproveNew
    // first.
    const std::string code = Field(*fields, "seal_code");
    if (Field(*fields, "seal_type_code") != "50" && !st.approvedCodes.count(code))
      return Status(epstatus::kNotApproved);

    Bytes k4 = scenario.CarrierKey(kCarrierKey4Master, *uid);
    // Each public key is authenticated under the carrier's own key, with the matching session
    // value as IV. Swapping the two keys or their sessions therefore fails the check.
    bool macs = FoldedMac(k4, *signSession, *signPub) == *signMac &&
                FoldedMac(k4, *authSession, *authPub) == *authMac;
    Wipe(k4);
    if (!macs) return Status(epstatus::kBadMac);

    // Binds the pictures to session and carrier: uid followed by its complement is one 16-byte
    // block, encrypted under the session key. Uid 0102030405060708 gives the block
    // 0102030405060708FEFDFCFBFAF9F8F7.
    Bytes pictureKey = sm4::EcbEncrypt(sk, Concat({*uid, Complement(*uid)}));
    auto zipped = Unpad80(sm4::EcbDecrypt(pictureKey, *picContent));
    auto png = Unpad80(sm4::EcbDecrypt(pictureKey, *picCompress));
    Wipe(pictureKey);
    auto picture = zipped ? Inflate(*zipped, kMaxPicture) : std::nullopt;
    static const Bytes kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // The length test must come first, since std::equal reads eight bytes from png. A failed
    // inflation or bad padding in either picture is refused here as well.
    if (!picture || !png || png->size() < kPngSignature.size() ||
        !std::equal(kPngSignature.begin(), kPngSignature.end(), png->begin()))
      return Status(epstatus::kBadRequest);
    // The carrier's picture file holds 65535 bytes, so a larger PNG would be cut in
    // PersonalisedFile.
    if (png->size() > kMaxPng) return Status(epstatus::kTooLarge);

    EpCarrier c;
    c.uid = *uid;
    c.samId = *sam;
    c.sealFields = *fields;
    c.picture = *picture;
    c.png = *png;
    c.signPublicKey = *signPub;
    c.authPublicKey = *authPub;
    // Throws if either point isn't a usable SM2 key. It also fills fileContent, which the size
    // check further down needs.
    IssueSealData(c, st.authority);
    // The same keys and seal keep their certificates: a carrier personalised
    // again already holds them.
    if (existing && existing->sealFields.count("seal_code") &&
        Field(existing->sealFields, "seal_code") == code &&
        Field(existing->sealFields, "seal_type_code") == Field(*fields, "seal_type_code")) {
      // The two certificates are judged separately: with a new signing key and an unchanged
      // authentication key, only the signing certificate is new.
      if (existing->signPublicKey == c.signPublicKey) c.signCertificate = existing->signCertificate;
      if (existing->authPublicKey == c.authPublicKey) c.authCertificate = existing->authCertificate;
    }
    if (c.fileContent.size() > kMaxFileContent) return Status(epstatus::kTooLarge);
    c.status = epcarrier::kIssued;
    Answer r = Ok();
    // Must precede the move below, which empties c.
    AddSealData(r, c, sk, f);
    st.carriers[HexText(*uid)] = std::move(c);
    return r;
  }

  // Repeating the call on a registered carrier succeeds and changes nothing, so a client may retry
  // after a lost answer. Other personal_status values than "0" are refused.
  Answer Register(const std::map<std::string, std::string>& m) {
    auto uid = HexMember(m, "uid", 8);
    const std::string* ps = Member(m, "personal_status");
    if (!uid || !ps || *ps != "0") return Status(epstatus::kBadRequest);
    EpCarrier* c = st.Find(*uid);
    if (!c) return Status(epstatus::kUnknownCarrier);
    if (c->status != epcarrier::kIssued && c->status != epcarrier::kRegistered)
      return Status(epstatus::kWrongState);
    c->status = epcarrier::kRegistered;
    return Ok();
  }

  Answer Confirm(const std::map<std::string, std::string>& m) {
    auto uid = HexMember(m, "uid", 8);
    for (const char* name : {"confirm_date", "confirm_user_name", "id_card_code", "seal_code_new"})
      if (!Member(m, name)) return Status(epstatus::kBadRequest);
    if (!uid) return Status(epstatus::kBadRequest);
    EpCarrier* c = st.Find(*uid);
    if (!c) return Status(epstatus::kUnknownCarrier);
    // Confirmation is accepted once, straight after registration: a second call finds kInUse and
    // is refused.
    if (c->status != epcarrier::kRegistered) return Status(epstatus::kWrongState);
    // The at() can't throw, because the loop above has checked that the member is there.
    if (m.at("seal_code_new") != Field(c->sealFields, "seal_code")) return Status(epstatus::kCodeMismatch);
    c->confirmation = m;
    c->status = epcarrier::kInUse;
    return Ok();
  }

  // A uid revokes that one carrier, and the code must match its seal. An empty uid revokes the
  // carriers whose seal_code equals the decrypted code. Either way it happens entirely or not at
  // all.
  Answer Revoke(const std::map<std::string, std::string>& m) {
    auto sam = HexMember(m, "sam_id", 8);
    auto sealCode = B64Member(m, "seal_code");
    const std::string *uidText = Member(m, "uid"), *name = Member(m, "seal_name"),
                      *cause = Member(m, "cause");
    // The encrypted code must be one or two cipher blocks; this also keeps the ECB decryption
    // below on whole blocks.
    if (!sam || !sealCode || !uidText || !name || !cause ||
        (sealCode->size() != 16 && sealCode->size() != 32))
      return Status(epstatus::kBadRequest);
    std::optional<Bytes> uid;
    if (!uidText->empty()) {
      uid = HexMember(m, "uid", 8);
      if (!uid) return Status(epstatus::kBadRequest);
    }
    const Bytes* sk = st.Sk(*sam);
    if (!sk) return Status(epstatus::kReset);
    auto code = Unpad80(sm4::EcbDecrypt(*sk, *sealCode));
    if (!code) return Status(epstatus::kBadRequest);
    const std::string codeText = ToText(*code);
    std::vector<EpCarrier*> targets;
    if (uid) {
      EpCarrier* c = st.Find(*uid);
      if (!c) return Status(epstatus::kUnknownCarrier);
      if (Field(c->sealFields, "seal_code") != codeText) return Status(epstatus::kCodeMismatch);
      targets.push_back(c);
    } else {
      for (auto& [key, c] : st.carriers)
        if (Field(c.sealFields, "seal_code") == codeText) targets.push_back(&c);
      if (targets.empty()) return Status(epstatus::kUnknownCarrier);
    }
    // Tests the whole list before changing anything: with three carriers of which one is already
    // revoked, the other two stay as they are. The < comparison relies on the numeric order of the
    // epcarrier states.
    for (EpCarrier* c : targets)
      if (c->status == epcarrier::kRevoked || c->status < epcarrier::kIssued)
        return Status(epstatus::kWrongState);
    for (EpCarrier* c : targets) c->status = epcarrier::kRevoked;
    // The log keeps the uid as sent, so an empty one marks a revocation by code.
    st.revocations.push_back({*uidText, m.at("sam_id"), *name, *cause, codeText});
    return Ok();
  }

  // Proves knowledge of the carrier key by returning rc encrypted as token1, and derives the
  // session key as the encryption of rc XOR rr. The client can compute the same key from rr. The
  // carrier need not be known yet; SealVerify decides that.
  Answer OnlineConnect(const std::map<std::string, std::string>& m) {
    auto uid = HexMember(m, "card_id", 8);
    auto rc = HexMember(m, "rc", 16);
    if (!uid || !rc) return Status(epstatus::kBadRequest);
    Bytes k3 = scenario.CarrierKey(kCarrierKey3Master, *uid);
    Bytes rr = sm4::Random(16);
    Bytes x = *rc;
    for (size_t i = 0; i < x.size(); ++i) x[i] ^= rr[i];
    // A new handshake for the same uid replaces a pending one, whose challenge then no longer
    // verifies.
    Handshake& h = st.handshakes[HexText(*uid)];
    Wipe(h.sessionKey);
    h.rc = *rc;
    h.sessionKey = sm4::EcbEncrypt(k3, x);
    Answer r = Ok();
    r.members["token1"] = HexText(sm4::EcbEncrypt(k3, *rc));
    r.members["rr"] = HexText(rr);
    Wipe(k3);
    Wipe(x);
    return r;
  }

  // Prefers what the file source reports and falls back to the personalised content when there is
  // no source or it returns nothing. The source runs with the mutex held, so it must not call back
  // into EpServers methods that lock.
  Bytes LiveFile(const EpCarrier& c, uint16_t fid) const {
    if (st.fileSource)
      if (auto b = st.fileSource(c.uid, fid)) return *b;
    return PersonalisedFile(c, fid);
  }

  Answer SealVerify(const std::map<std::string, std::string>& m) {
    auto uid = HexMember(m, "uid", 8);
    auto rc = HexMember(m, "rc", 16);
    auto digest = B64Member(m, "enc_data_request", 32);
    if (!uid || !rc || !digest) return Status(epstatus::kBadRequest);
    auto hs = st.handshakes.find(HexText(*uid));
    // A wrong rc is refused without consuming the handshake, so the right one can still follow.
    if (hs == st.handshakes.end() || hs->second.rc != *rc) return Status(epstatus::kNoHandshake);
    // Copied before the wipe and erase, because the answer is encrypted with it at the end.
    Bytes skv = hs->second.sessionKey;
    Wipe(hs->second.sessionKey);
    st.handshakes.erase(hs);  // one verification per handshake
    EpCarrier* c = st.Find(*uid);
    // Comes after the handshake has been used up, so a refusal from here on costs the client a new
    // OnlineConnect. Revoked gets its own status; other states short of in use count as no seal.
    if (c && c->status == epcarrier::kRevoked) return Status(epstatus::kSealRevoked);
    if (!c || c->status != epcarrier::kInUse) return Status(epstatus::kNoSeal);
    // The client must hash in this order: rc, then the digests of file 0x1311, the picture and the
    // seal data, 16 + 3 * 32 = 112 bytes in total. A changed byte in one of the files alters the
    // result.
    Bytes expected = epcrypto::Sm3(
        Concat({*rc, epcrypto::Sm3(LiveFile(*c, 0x1311)), epcrypto::Sm3(LiveFile(*c, kFileSealPicture)),
                epcrypto::Sm3(LiveFile(*c, kFileSealData))}));
    if (expected != *digest) return Status(epstatus::kDigestMismatch);

    // Fields the seal lacks are left out rather than sent empty.
    std::map<std::string, std::string> j;
    for (const char* name : kVerifyFields)
      if (c->sealFields.count(name)) j[name] = c->sealFields.at(name);
    std::string text;
    // A replacement text wins outright; sealMembers is then ignored. Otherwise each listed member
    // is set, or removed when it has no value.
    if (f && f->sealText) {
      text = *f->sealText;
    } else {
      if (f)
        for (const auto& [name, value] : f->sealMembers) {
          if (value)
            j[name] = *value;
          else
            j.erase(name);
        }
      text = JsonObject(j);
    }
    Bytes clear = Pad80(ToBytes(text));
    Answer r = Ok();
    r.members["seal_data"] = Base64(sm4::EcbEncrypt(skv, clear));
    r.members["response_pic"] = Base64(c->png);
    Wipe(clear);
    Wipe(skv);
    return r;
  }

  // Checks the signature, rewrites everything from byte 2068 on, and adds a stamp that SignConfirm
  // can recognise later.
  Answer StampSign(const std::map<std::string, std::string>& m) {
    auto signedPart = B64Member(m, "data_request", kSignedRecord);
    if (!signedPart) return Status(epstatus::kBadRequest);
    Bytes record = Sized(*signedPart, kRecord);
    if (!SignatureHolds(record)) return Status(epstatus::kBadSignature);
    std::string address = "EpServers " + confirmationUrl;
    // At most 99 characters, leaving a zero byte before the stamp. "EpServers " takes 10 of them,
    // so the URL may have 89; a longer one ends as kBadRequest.
    if (address.size() >= kServerAt - kAddressAt) throw std::length_error("confirmation address too long");
    // Clears what the client sent behind the signature, so that leftovers don't enter the stamp or
    // the answer. Address and stamp are written afterwards.
    std::fill(record.begin() + kAddressAt, record.end(), 0);
    std::copy(address.begin(), address.end(), record.begin() + kAddressAt);
    const std::string time = UtcStamp();
    // Computed after the address is in place, because the stamp covers it.
    Bytes stamp = Concat({ToBytes(time), st.Stamp(Part(record, 0, kServerAt), time)});
    std::copy(stamp.begin(), stamp.end(), record.begin() + kServerAt);
    // Applied after stamping, so altered bytes keep the old stamp and the change can be detected.
    // Offsets past the end are ignored.
    if (f)
      for (const auto& [at, value] : f->recordBytes)
        if (at < record.size()) record[at] = value;
    Answer r = Ok();
    r.members["data_response"] = Base64(record);
    return r;
  }

  // Accepts a full record whose signature still holds and whose stamp matches one recomputed from
  // its first 2168 bytes and its own time text. It keeps no list of stamped records.
  Answer SignConfirm(const std::map<std::string, std::string>& m) {
    auto record = B64Member(m, "data_request", kRecord);
    if (!record) return Status(epstatus::kBadRequest);
    if (!SignatureHolds(*record)) return Status(epstatus::kBadSignature);
    const std::string time = ToText(Part(*record, kServerAt, kServerAt + 14));
    if (Part(*record, kServerAt + 14, kServerAt + kStampBytes) != st.Stamp(Part(*record, 0, kServerAt), time))
      return Status(epstatus::kNotStamped);
    return Ok();
  }

  // The caller must hold the mutex. A new endpoint needs a case here as well as a path; otherwise
  // it answers kBadRequest.
  Answer Handle(EpEndpoint e, const std::map<std::string, std::string>& m) {
    switch (e) {
      case EpEndpoint::kConnect:
        return Connect(m);
      case EpEndpoint::kCarrierStatus:
        return CarrierStatus(m);
      case EpEndpoint::kApproveNew:
        return ApproveNew(m);
      case EpEndpoint::kApply:
        return Apply(m);
      case EpEndpoint::kRegister:
        return Register(m);
      case EpEndpoint::kConfirm:
        return Confirm(m);
      case EpEndpoint::kRevoke:
        return Revoke(m);
      case EpEndpoint::kOnlineConnect:
        return OnlineConnect(m);
      case EpEndpoint::kSealVerify:
        return SealVerify(m);
      case EpEndpoint::kStampSign:
        return StampSign(m);
      case EpEndpoint::kSignConfirm:
        return SignConfirm(m);
    }
    return Status(epstatus::kBadRequest);
  }
};

// A member grown or cut to `bytes` decoded bytes.
void Oversize(Answer& a, const std::string& member, size_t bytes) {
  auto it = a.members.find(member);
  // A refusal lacks the data members, so a fault aimed at one of them then does nothing.
  if (it == a.members.end()) return;
  // OnlineConnect writes these two as hex; other members are treated as Base64.
  if (member == "token1" || member == "rr") {
    Bytes b = FromHex(it->second).value_or(Bytes());
    // Random filler lengthens a short value and resize cuts a long one: 16 bytes asked to be 20
    // keep their 16 and gain 4. Base64 members are filled with zeros instead.
    if (b.size() < bytes) b = Concat({b, sm4::Random(bytes - b.size())});
    b.resize(bytes);
    it->second = HexText(b);
    return;
  }
  Bytes b = FromBase64(it->second).value_or(Bytes());
  b.resize(bytes, 0);
  it->second = Base64(b);
}

}  // namespace

// Handlers are registered here, before Start can be called, so the endpoints exist from the first
// request.
EpServers::EpServers(Scenario scenario)
    : scenario_(std::move(scenario)),
      server_(std::make_unique<LoopbackServer>()),
      state_(std::make_unique<State>()) {
  Routes();
}

EpServers::EpServers(Scenario scenario, const CertFiles& cert)
    : scenario_(std::move(scenario)),
      server_(std::make_unique<LoopbackServer>(cert)),
      state_(std::make_unique<State>()) {
  Routes();
}

// Stops the server while state_ and scenario_ still exist, since the handlers reach both through
// this.
EpServers::~EpServers() { server_->Stop(); }

bool EpServers::Start() { return server_->Start("127.0.0.1"); }
void EpServers::Stop() { server_->Stop(); }
std::string EpServers::BaseUrl() const { return server_->Url(""); }

void EpServers::Routes() {
  for (EpEndpoint e : kAllEpEndpoints) {
    server_->Post(EpEndpointPath(e), [this, e](const httplib::Request& req, httplib::Response& res) {
      // Bodies are read whatever their content type (the client posts JSON
      // as a form).
      auto members = ParseJsonObject(req.body);
      // A copy, because the lock is released before the fault is used, and SetFault or ClearFault
      // may change the stored one meanwhile.
      std::optional<EpFault> fault;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Counted and logged before delay and parsing verdict, so a test sees requests that are
        // held back, faulted or unreadable.
        ++state_->hits[e];
        state_->received.push_back({e, req.body, members.value_or(std::map<std::string, std::string>())});
        auto it = state_->faults.find(e);
        if (it != state_->faults.end()) {
          // Numbered from 0 since SetFault. With after = 2 and count = 1, requests 0 and 1 are
          // normal, 2 is faulty and later ones are normal; a negative count never ends.
          int seen = state_->faultSeen[e]++;
          const EpFault& f = it->second;
          if (seen >= f.after && (f.count < 0 || seen < f.after + f.count)) fault = f;
        }
      }
      // Waits without the mutex, so other requests and the inspection methods go on meanwhile.
      if (fault && fault->delay.count() > 0) server_->WaitWhileRunning(fault->delay);

      Answer answer;
      // A forced status skips the handler, so the request leaves carriers and sessions untouched.
      if (fault && fault->status) {
        answer = Status(*fault->status, fault->info);
      } else if (!members) {
        answer = Status(epstatus::kBadRequest);
      } else {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Worked out here because ConfirmationUrl() would lock the mutex already held.
        std::string confirmation = state_->confirmationUrl.empty()
                                       ? BaseUrl() + EpEndpointPath(EpEndpoint::kSignConfirm)
                                       : state_->confirmationUrl;
        Handlers h{*state_, scenario_, fault ? &*fault : nullptr, confirmation};
        try {
          answer = h.Handle(e, *members);
        } catch (const std::exception&) {
          answer = Status(epstatus::kBadRequest);
        }
      }
      if (fault) {
        // These edits touch only the answer. The handler has already run, so a carrier can have
        // advanced while the client is told otherwise.
        for (const auto& [name, value] : fault->members) {
          if (value)
            answer.members[name] = *value;
          else
            answer.members.erase(name);
        }
        // After the member edits, so a replaced member can be resized too.
        if (fault->oversize) Oversize(answer, fault->oversize->first, fault->oversize->second);
        if (fault->httpStatus) answer.http = *fault->httpStatus;
      }
      // A raw body replaces the JSON text, but the HTTP status chosen above still applies.
      res.status = answer.http;
      res.set_content(fault && fault->rawBody ? *fault->rawBody : JsonObject(answer.members),
                      "application/json");
    });
  }
}

Bytes EpServers::IssuerPublicKey() const { return state_->authority.PublicXy(); }

// Signs with the same authority as the carriers' certificates but registers nothing, which suits a
// signer that has no carrier. Throws std::invalid_argument for an unusable key.
Bytes EpServers::IssueCertificate(const Bytes& publicXy, const std::string& sealType,
                                  const std::string& sealCode, const std::string& commonName) const {
  auto der = state_->authority.Issue(publicXy, sealType + " " + sealCode, commonName);
  if (!der) throw std::invalid_argument("not an SM2 public key");
  return *der;
}

// Places a carrier directly at the given status, without session, approval or key MACs, and
// replaces an entry with the same uid. An empty key argument gets a fresh public key.
void EpServers::IssueCarrier(const Bytes& uid, int status, std::map<std::string, std::string> fields,
                             Bytes png, Bytes signPublicKey, Bytes authPublicKey) {
  if (uid.size() != 8) throw std::invalid_argument("an 8-byte carrier serial");
  EpCarrier c;
  c.uid = uid;
  c.status = status;
  c.samId = Scenario::DefaultSamId(kRolePersonalisation);
  c.sealFields = std::move(fields);
  c.png = std::move(png);
  c.signPublicKey = signPublicKey.empty() ? epcrypto::FreshPublicKey() : std::move(signPublicKey);
  c.authPublicKey = authPublicKey.empty() ? epcrypto::FreshPublicKey() : std::move(authPublicKey);
  // Runs before the lock and before anything is stored, so a bad key throws with the state
  // unchanged.
  IssueSealData(c, state_->authority);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->carriers[HexText(uid)] = std::move(c);
}

// Returns a copy, so the result doesn't follow later requests.
std::optional<EpCarrier> EpServers::Carrier(const Bytes& uid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const EpCarrier* c = state_->Find(uid);
  if (!c) return std::nullopt;
  return *c;
}

// Sets the status without checking the transition and creates the carrier if needed. An entry
// created this way has no certificates or seal fields.
void EpServers::SetCarrierStatus(const Bytes& uid, int status) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  EpCarrier& c = state_->carriers[HexText(uid)];
  c.uid = uid;
  c.status = status;
}

// Logs, approved codes and a pending handshake for the uid remain; an unknown uid is no error.
void EpServers::RemoveCarrier(const Bytes& uid) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->carriers.erase(HexText(uid));
}

std::vector<EpApproval> EpServers::Approvals() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->approvals;
}

std::vector<EpRevocation> EpServers::Revocations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->revocations;
}

std::vector<EpRequest> EpServers::Received() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->received;
}

int EpServers::Hits(EpEndpoint e) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->hits.find(e);
  return it == state_->hits.end() ? 0 : it->second;
}

// Gives the personalised content even when a file source is set, so a source can start from it and
// alter it.
Bytes EpServers::CarrierFile(const Bytes& uid, uint16_t fid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const EpCarrier* c = state_->Find(uid);
  if (!c) throw std::invalid_argument("no carrier with that serial");
  return PersonalisedFile(*c, fid);
}

void EpServers::SetFileSource(FileSource source) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fileSource = std::move(source);
}

// Nullopt until the SAM has connected, and again after ExpireSessions. The caller owns the copy
// and its wiping.
std::optional<Bytes> EpServers::SessionKey(const Bytes& samId) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const Bytes* sk = state_->Sk(samId);
  if (!sk) return std::nullopt;
  return *sk;
}

// Available only between OnlineConnect and the SealVerify that consumes the handshake.
std::optional<Bytes> EpServers::CardSessionKey(const Bytes& uid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->handshakes.find(HexText(uid));
  if (it == state_->handshakes.end()) return std::nullopt;
  return it->second.sessionKey;
}

// Later calls that need a session get kReset, and SealVerify gets kNoHandshake. Carriers and
// approvals stay, so a client can reconnect and go on.
void EpServers::ExpireSessions() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto& [k, v] : state_->sessionKeys) Wipe(v);
  state_->sessionKeys.clear();
  for (auto& [k, h] : state_->handshakes) Wipe(h.sessionKey);
  state_->handshakes.clear();
}

// An empty string restores the default, this server's own sign_confirm endpoint. StampSign picks
// up the change with the next request.
void EpServers::SetConfirmationUrl(std::string url) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->confirmationUrl = std::move(url);
}

std::string EpServers::ConfirmationUrl() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->confirmationUrl.empty() ? BaseUrl() + EpEndpointPath(EpEndpoint::kSignConfirm)
                                         : state_->confirmationUrl;
}

void EpServers::SetFault(EpEndpoint e, EpFault fault) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults[e] = std::move(fault);
  // Restarts the count, so the fault's window begins with the next request even if an earlier
  // fault was active here.
  state_->faultSeen[e] = 0;
}

// Requests already holding their copy of the fault still finish with it. The old count may stay,
// as SetFault resets it.
void EpServers::ClearFault(EpEndpoint e) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.erase(e);
}

void EpServers::ClearFaults() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.clear();
}

}  // namespace testbed
