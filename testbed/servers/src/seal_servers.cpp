/*
 * Plays the servers that issue, confirm, revoke and verify seals, answering over a LoopbackServer
 * with SM4-protected data. A request enters the closure made in Routes(), which picks a fault, may
 * wait, runs the matching Handlers method under the state's lock and lets the fault alter the
 * answer. The connect calls store session keys that later calls look up by SAM id or card uid, so
 * they must come first. An applied seal has to be registered and confirmed before it verifies, and
 * revoking ends that. Tests can also place seals, read the state and expire sessions directly.
 */
#include "testbed/seal_servers.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "seal_wire.h"
#include "testbed/session_key.h"
#include "testbed/sm4.h"

namespace testbed {

using namespace wire;

const char* SealEndpointPath(SealEndpoint e) {
  switch (e) {
    case SealEndpoint::kApproveNew:
      return "/personal/signet/approveNew";
    case SealEndpoint::kPersonalConnect:
      return "/personal/signet/connect";
    case SealEndpoint::kApply:
      return "/personal/signet/apply";
    case SealEndpoint::kRegister:
      return "/personal/signet/register";
    case SealEndpoint::kConfirm:
      return "/personal/signet/confirm";
    case SealEndpoint::kRevoke:
      return "/personal/revoke";
    case SealEndpoint::kSealConnect:
      return "/PersonalVerify/seal/connect/json";
    case SealEndpoint::kSealVerify:
      return "/PersonalVerify/seal/verify/json";
    case SealEndpoint::kOnlineConnect:
      return "/PersonalVerify/online/connect/json";
    case SealEndpoint::kOnlineVerify:
      return "/PersonalVerify/online/verify/json";
  }
  return "";
}

namespace {

// Apply() accepts exactly this many items in the first group and IssueSeal() demands the same
// number, so code that reads a stored seal can rely on it.
constexpr size_t kSealItems = 28;
constexpr size_t kExtraItems = 6;
constexpr size_t kMaxInflated = 16u << 20;  // a picture source, never more

// The shape of an endpoint's answer, not of its request: kApply, for example, reads a JSON body
// and answers with form members.
enum class Form { kForm, kJson, kRaw };

Form FormOf(SealEndpoint e) {
  switch (e) {
    case SealEndpoint::kApproveNew:
    case SealEndpoint::kPersonalConnect:
    case SealEndpoint::kApply:
    case SealEndpoint::kRegister:
    case SealEndpoint::kConfirm:
      return Form::kForm;
    case SealEndpoint::kOnlineVerify:
      return Form::kRaw;
    // Covers kRevoke, kSealConnect, kSealVerify and kOnlineConnect. A new endpoint falls in here
    // unless it gets its own case.
    default:
      return Form::kJson;
  }
}

// kRevoke is the odd one: its answer is JSON but names the status as the form answers do.
const char* StatusMember(SealEndpoint e) {
  return FormOf(e) == Form::kForm || e == SealEndpoint::kRevoke ? "result_status" : "status_code";
}

// One answer before it is written out: members in the order sent (forms
// keep it, JSON sorts them), or a raw body.
struct Reply {
  int http = 200;
  std::vector<std::pair<std::string, std::string>> members;
  std::string raw;

  static Reply Bad() {
    Reply r;
    r.http = 400;
    return r;
  }
  // A value replaces the member in place, so the sending order holds, or is appended if the name
  // is new. An empty optional removes the member, and does nothing when the name is absent.
  void Set(const std::string& name, std::optional<std::string> value) {
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first != name) continue;
      if (value)
        it->second = *value;
      else
        members.erase(it);
      return;
    }
    if (value) members.emplace_back(name, *value);
  }
};

// A raw endpoint has no members, so there the bare status text becomes the whole body, without
// encryption.
Reply Status(SealEndpoint e, const std::string& status) {
  Reply r;
  if (FormOf(e) == Form::kRaw)
    r.raw = status;
  else
    r.members.emplace_back(StatusMember(e), status);
  return r;
}

std::string Write(SealEndpoint e, const Reply& r) {
  switch (FormOf(e)) {
    case Form::kRaw:
      return r.raw;
    case Form::kJson:
      return JsonObject(std::map<std::string, std::string>(r.members.begin(), r.members.end()));
    case Form::kForm:
      break;
  }
  std::string out;
  for (const auto& [name, value] : r.members) {
    if (!out.empty()) out.push_back('&');
    // Values are joined without escaping, so a value has to be fit for a form before it gets here.
    // The handlers pass hex text, status codes or the output of B64Url.
    out += name + "=" + value;
  }
  return out;
}

Bytes Complement(const Bytes& b) {
  Bytes out(b.size());
  // The ~ operator works on int, so the cast cuts the result back to one byte: 0x0F gives 0xF0.
  for (size_t i = 0; i < b.size(); ++i) out[i] = static_cast<uint8_t>(~b[i]);
  return out;
}

// Derives a key for one card within one session. The 8-byte uid and its complement fill one
// 16-byte block: uid 01 02 ... 08 gives 01 02 ... 08 FE FD ... F7, whose encryption under sk is
// the key. A uid of another length would not fit the block, which is why callers check for 8
// bytes.
Bytes DataKey(const Bytes& sk, const Bytes& uid) {
  return sm4::EcbEncrypt(sk, Concat({uid, Complement(uid)}));
}

// A missing member and one that does not decode both come back as nullopt, so callers treat them
// alike as a bad request.
std::optional<Bytes> B64UrlField(const std::map<std::string, std::string>& m, const char* name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return FromBase64(PercentUnescape(it->second));
}

// The size counts decoded bytes, so 8 means 16 hex digits. Handlers build their map keys with
// HexText from the decoded bytes, which makes a key independent of how the client spelled it.
std::optional<Bytes> HexField(const std::map<std::string, std::string>& m, const char* name, size_t size) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  auto b = FromHex(it->second);
  if (!b || b->size() != size) return std::nullopt;
  return b;
}

// The concatenated LV items of a seal record: items 1-28 and the date stamp.
Bytes PlainItems(const IssuedSeal& s, std::optional<size_t> firstItemSize = std::nullopt) {
  Bytes out;
  for (size_t i = 0; i < s.items.size(); ++i) {
    Bytes v = s.items[i];
    // For an oversize fault the first item is replaced by that many '9' characters, even if it was
    // longer before. The stored seal keeps its value, because v is a copy.
    if (i == 0 && firstItemSize) v.assign(*firstItemSize, '9');
    Bytes lv = Lv(v);
    out.insert(out.end(), lv.begin(), lv.end());
  }
  Bytes stamp = Lv(ToBytes(s.datestamp));
  out.insert(out.end(), stamp.begin(), stamp.end());
  return out;
}

// Same item encoding as PlainItems() but without a date stamp. Six empty items still yield six LV
// entries, so the reader's count holds.
Bytes GroupItems(const std::vector<Bytes>& items) {
  Bytes out;
  for (const auto& v : items) {
    Bytes lv = Lv(v);
    out.insert(out.end(), lv.begin(), lv.end());
  }
  return out;
}

// Can only lengthen: asking for 100 bytes of a 300-byte value leaves it at 300.
Bytes Grown(Bytes b, size_t size, uint8_t fill) {
  if (b.size() < size) b.resize(size, fill);
  return b;
}

// The cleartext of a protected answer after the fault's changes.
std::string SealText(std::map<std::string, std::string> j, const SealFault* f) {
  if (!f) return JsonObject(j);
  // A fixed text wins over member changes and goes out as it stands, so it need not be JSON.
  if (f->sealText) return *f->sealText;
  for (const auto& [name, value] : f->sealMembers) {
    if (value)
      j[name] = *value;
    else
      j.erase(name);
  }
  return JsonObject(j);
}

// A fault names one member to enlarge. Each place that builds such a member asks with its own name
// and gets nullopt unless it is the one meant.
std::optional<size_t> OversizeOf(const SealFault* f, const char* member) {
  if (f && f->oversize && f->oversize->first == member) return f->oversize->second;
  return std::nullopt;
}

}  // namespace

struct SealServers::State {
  // Guards the members below. Handlers run with it held, and since std::mutex is not recursive,
  // nothing they call may lock it again.
  mutable std::mutex mutex;
  // Keyed by hex text: GCC 12's -O3 warns falsely about comparing byte
  // vectors in a map.
  std::map<std::pair<KeyRef, std::string>, Bytes> sessionKeys;  // (key, SAM id)
  std::map<std::string, Bytes> cardKeys;                        // uid -> card session key
  std::map<std::string, StandardCardKeys> standardKeys;
  std::map<std::string, IssuedSeal> seals;
  std::vector<SealApproval> approvals;
  std::vector<SealRevocation> revocations;
  std::map<SealEndpoint, SealFault> faults;
  // Requests seen since SetFault() last set the endpoint's fault. It is separate from hits, which
  // SetFault() does not reset.
  std::map<SealEndpoint, int> faultSeen;
  std::map<SealEndpoint, int> hits;

  ~State() {
    for (auto& [k, v] : sessionKeys) Wipe(v);
    for (auto& [k, v] : cardKeys) Wipe(v);
  }

  // The pointer refers into the map and is valid only until the entry is replaced or erased, so
  // use it, or copy the key, while the lock is held.
  const Bytes* Sk(KeyRef ref, const Bytes& samId) const {
    auto it = sessionKeys.find({ref, HexText(samId)});
    return it == sessionKeys.end() ? nullptr : &it->second;
  }
  // A repeated connect for the same key reference and SAM id replaces the earlier session. The old
  // key's bytes are wiped before the slot is overwritten; a new slot starts empty.
  void SetSk(KeyRef ref, const Bytes& samId, Bytes sk) {
    auto& slot = sessionKeys[{ref, HexText(samId)}];
    Wipe(slot);
    slot = std::move(sk);
  }
};

namespace {

// Each endpoint: the request body in, the normal answer out (the fault only
// for its oversize member). Runs under the state's lock.
struct Handlers {
  SealServers::State& st;
  const Scenario& scenario;
  SealServers& servers;

  Reply ApproveNew(const std::string& body) {
    if (body.rfind("JSON=", 0) != 0) return Reply::Bad();
    auto m = ParseJsonObject(std::string_view(body).substr(5));
    if (!m) return Reply::Bad();
    auto name = B64UrlField(*m, "signet_name_new");
    if (!name) return Reply::Bad();
    // Indexing the parsed map gives an empty string for an absent member, so of the three values
    // only the name is required.
    st.approvals.push_back({(*m)["signet_code_new"], (*m)["signet_type_code_new"], *name});
    return Status(SealEndpoint::kApproveNew, sealstatus::kOk);
  }

  Reply PersonalConnect(const std::string& body, const SealFault* f) {
    auto form = ParseForm(body);
    auto sam = HexField(form, "sam_id", 8);
    auto it = form.find("Token1");
    if (!sam || it == form.end()) return Reply::Bad();
    auto token1 = FromBase64(it->second);
    if (!token1 || token1->size() != 16) return Reply::Bad();
    auto a = sessionkey::AnswerToken1(scenario.Master(kPersoSessionMaster), *token1);
    // The session exists from here on; Apply() and Advance() look it up by this SAM id. The key is
    // moved into the state, while rc and rs are wiped once the answer is built.
    st.SetSk(kPersoSessionMaster, *sam, std::move(a.sessionKey));
    Reply r = Status(SealEndpoint::kPersonalConnect, sealstatus::kOk);
    r.Set("sam_id", HexText(*sam));
    Bytes token2 = a.token2;
    // Counts on a normal token of 32 bytes: a wanted size of 100 appends 68 random ones, and 32 or
    // less appends none.
    if (auto n = OversizeOf(f, "Token2")) token2 = Concat({token2, sm4::Random(*n > 32 ? *n - 32 : 0)});
    r.Set("Token2", B64Url(token2));
    Wipe(a.rc);
    Wipe(a.rs);
    return r;
  }

  // Takes a seal application apart, stores it as applied and returns the data in the form the chip
  // will hold. A malformed request gets HTTP 400, while a missing session or a seal already issued
  // gets a status code. The seal enters the state only near the end, so a rejected request changes
  // nothing.
  Reply Apply(const std::string& body, const SealFault* f) {
    auto m = ParseJsonObject(body);
    if (!m) return Reply::Bad();
    auto uid = HexField(*m, "uid", 8);
    auto sam = HexField(*m, "sam_id", 8);
    auto content = B64UrlField(*m, "content_encryption");
    auto picCompress = B64UrlField(*m, "pic_compress");
    auto picContent = B64UrlField(*m, "pic_content");
    if (!uid || !sam || !content || !picCompress || !picContent || (*m)["dv"] != "v2") return Reply::Bad();
    const Bytes* skp = st.Sk(kPersoSessionMaster, *sam);
    if (!skp) return Status(SealEndpoint::kApply, sealstatus::kSessionExpired);
    // A card whose seal is confirmed or revoked is refused. One that is merely applied or
    // registered may apply again, and the new seal then replaces the old and goes back to the
    // applied stage.
    auto existing = st.seals.find(HexText(*uid));
    if (existing != st.seals.end() && existing->second.stage != IssuedSeal::Stage::kApplied &&
        existing->second.stage != IssuedSeal::Stage::kRegistered)
      return Status(SealEndpoint::kApply, sealstatus::kAlreadyIssued);
    // ECB decryption works on whole 16-byte blocks, so empty input or, say, 17 bytes is rejected
    // before any key is used.
    for (const Bytes* b : {&*content, &*picCompress, &*picContent})
      if (b->empty() || b->size() % 16 != 0) return Reply::Bad();

    // The items are encrypted under the session key itself, the two pictures under the key derived
    // from it for this card. sk is a copy, so wiping it later leaves the session intact.
    Bytes sk = *skp;
    Bytes dk = DataKey(sk, *uid);
    Bytes plvPadded = sm4::EcbDecrypt(sk, *content);
    auto plv = Unpad80(plvPadded);
    Wipe(plvPadded);
    auto png = Unpad80(sm4::EcbDecrypt(dk, *picCompress));
    auto zipped = Unpad80(sm4::EcbDecrypt(dk, *picContent));
    // The source picture arrives compressed. The limit keeps a small request from expanding
    // without bound, and a failed unpadding skips the step and leaves source empty.
    std::optional<Bytes> source = zipped ? Inflate(*zipped, kMaxInflated) : std::nullopt;
    IssuedSeal seal;
    bool ok = plv && png && source;
    if (ok) {
      // The cleartext is one LV wrapping two more: the first holds 28 items, the second 6. The
      // AtEnd() checks reject trailing bytes at each level, so an item too many fails just like
      // one too few.
      LvReader outer(*plv);
      auto whole = outer.Next();
      ok = whole && outer.AtEnd();
      std::optional<Bytes> a, b;
      if (ok) {
        LvReader groups(*whole);
        a = groups.Next();
        b = groups.Next();
        ok = a && b && groups.AtEnd();
      }
      if (ok) {
        LvReader ra(*a), rb(*b);
        for (size_t i = 0; ok && i < kSealItems; ++i) {
          auto v = ra.Next();
          ok = v.has_value();
          if (ok) seal.items.push_back(*v);
        }
        for (size_t i = 0; ok && i < kExtraItems; ++i) {
          auto v = rb.Next();
          ok = v.has_value();
          if (ok) seal.extraItems.push_back(*v);
        }
        ok = ok && ra.AtEnd() && rb.AtEnd();
      }
    }
    // Done before the result is examined, so the cleartext is wiped on the failing path as well.
    if (plv) Wipe(*plv);
    if (!ok) {
      Wipe(sk);
      Wipe(dk);
      return Reply::Bad();
    }
    seal.uid = *uid;
    seal.samId = *sam;
    seal.png = *png;
    seal.sourcePicture = *source;
    seal.stage = IssuedSeal::Stage::kApplied;

    Bytes chipKey = scenario.SealDataKey(*uid);
    // Encrypted first under the card's own key, then below under the session key. Removing the
    // session layer leaves the two blocks that ChipSealFile() builds for the same seal, unless a
    // fault enlarged the first.
    Bytes aChip = sm4::EcbEncrypt(chipKey, Pad80(PlainItems(seal)));
    Bytes bChip = sm4::EcbEncrypt(chipKey, Pad80(GroupItems(seal.extraItems)));
    // Rounded up to whole blocks because the session layer encrypts this once more without
    // padding: a wanted 100 becomes 115 / 16 * 16 = 112 bytes.
    if (auto n = OversizeOf(f, "content_encryption")) aChip = Grown(aChip, (*n + 15) / 16 * 16, 0);
    Bytes protectedItems = Lv(Concat({Lv(sm4::EcbEncrypt(sk, aChip)), Lv(sm4::EcbEncrypt(sk, bChip))}));
    Bytes picture = seal.png;
    if (auto n = OversizeOf(f, "pic_black_white")) picture = Grown(picture, *n, 0);

    Reply r = Status(SealEndpoint::kApply, sealstatus::kOk);
    r.Set("content_encryption", B64Url(protectedItems));
    r.Set("pic_black_white", B64Url(sm4::EcbEncrypt(dk, Pad80(picture))));
    // The seal is moved from here, so this has to follow the lines that read its items and
    // picture.
    st.seals[HexText(*uid)] = std::move(seal);
    Wipe(sk);
    Wipe(dk);
    Wipe(chipKey);
    return r;
  }

  // register and confirm: the session must still hold and the seal be one step behind.
  Reply Advance(SealEndpoint e, const std::string& body) {
    auto form = ParseForm(body);
    auto uid = HexField(form, "UID", 8);
    auto sam = HexField(form, "sam_id", 8);
    if (!uid || !sam) return Reply::Bad();
    // The session's key is not needed here; it is enough that a connect for this SAM id took place
    // and ExpireSessions() has not run since.
    if (!st.Sk(kPersoSessionMaster, *sam)) return Status(e, sealstatus::kSessionExpired);
    auto it = st.seals.find(HexText(*uid));
    if (it == st.seals.end()) return Status(e, sealstatus::kUnknownCard);
    IssuedSeal& seal = it->second;
    if (e == SealEndpoint::kRegister) {
      // Registering twice is accepted, so a client may repeat the call. A status other than "1"
      // leaves the stage as it was.
      if (form["personal_status"] != "1" ||
          (seal.stage != IssuedSeal::Stage::kApplied && seal.stage != IssuedSeal::Stage::kRegistered))
        return Status(e, sealstatus::kUnknownCard);
      seal.stage = IssuedSeal::Stage::kRegistered;
    } else {
      // Confirming works once: a second call finds the stage already at kConfirmed and gets the
      // unknown-card status.
      if (seal.stage != IssuedSeal::Stage::kRegistered) return Status(e, sealstatus::kUnknownCard);
      auto name = FromBase64(form["confirm_user_name"]);
      if (!name) return Reply::Bad();
      // Keeps the whole form as received, then swaps the encoded user name for its decoded text.
      seal.confirmation = form;
      seal.confirmation["confirm_user_name"] = ToText(*name);
      seal.stage = IssuedSeal::Stage::kConfirmed;
    }
    return Status(e, sealstatus::kOk);
  }

  Reply Revoke(const std::string& body) {
    auto m = ParseJsonObject(body);
    // The body may be plain JSON or percent-escaped JSON. The plain reading is tried first, so an
    // escape inside valid JSON stays untouched.
    if (!m) m = ParseJsonObject(PercentUnescape(body));
    if (!m) return Reply::Bad();
    SealRevocation rv{(*m)["UID"], (*m)["sam_id"], (*m)["signet_code"], (*m)["signet_name"], (*m)["cause"]};
    auto uid = FromHex(rv.uid);
    for (auto& [key, seal] : st.seals) {
      // A usable uid decides alone: if it matches no card, the seal code is not tried. The code,
      // compared with the first item, counts only when the uid is empty or not hex, and it can hit
      // several seals.
      bool byUid = uid && !uid->empty() && HexText(*uid) == key;
      bool byCode = (!uid || uid->empty()) && !seal.items.empty() && ToText(seal.items[0]) == rv.sealCode;
      if (byUid || byCode) seal.stage = IssuedSeal::Stage::kRevoked;
    }
    // Recorded and answered with success even when no seal matched. The move comes after the loop,
    // which still reads rv.sealCode.
    st.revocations.push_back(std::move(rv));
    return Status(SealEndpoint::kRevoke, sealstatus::kOk);
  }

  Reply SealConnect(const std::string& body, const SealFault* f) {
    auto m = ParseJsonObject(body);
    if (!m) return Reply::Bad();
    auto sam = HexField(*m, "sam_id", 8);
    auto token1 = B64UrlField(*m, "token1");
    if (!sam || !token1 || token1->size() != 16) return Reply::Bad();
    auto a = sessionkey::AnswerToken1(scenario.Master(kVerifySessionMaster), *token1);
    // Stored under another key reference than PersonalConnect() uses, so one SAM can hold an
    // issuing and a verifying session side by side.
    st.SetSk(kVerifySessionMaster, *sam, std::move(a.sessionKey));
    Bytes token2 = a.token2;
    if (auto n = OversizeOf(f, "token2")) token2 = Concat({token2, sm4::Random(*n > 32 ? *n - 32 : 0)});
    Reply r = Status(SealEndpoint::kSealConnect, sealstatus::kOk);
    r.Set("sam_id", (*m)["sam_id"]);
    r.Set("token2", B64Url(token2));
    Wipe(a.rc);
    Wipe(a.rs);
    return r;
  }

  Reply SealVerify(const std::string& body, const SealFault* f) {
    // The whole body is unescaped here, so token1 below is decoded from base64 without a second
    // unescaping.
    auto m = ParseJsonObject(PercentUnescape(body));
    if (!m) return Reply::Bad();
    auto sam = HexField(*m, "sam_id", 8);
    auto uid = HexField(*m, "card_id", 8);
    auto token1 = FromBase64((*m)["token1"]);
    if (!sam || !uid || !token1 || token1->size() != 16 || (*m)["dv"] != "v2") return Reply::Bad();
    const SealEndpoint e = SealEndpoint::kSealVerify;
    const Bytes* sk = st.Sk(kVerifySessionMaster, *sam);
    if (!sk) return Status(e, sealstatus::kVerifyExpired);
    auto it = st.seals.find(HexText(*uid));
    // A seal that is not yet confirmed is reported like a missing one; a revoked one has its own
    // status.
    if (it == st.seals.end() || it->second.stage == IssuedSeal::Stage::kApplied ||
        it->second.stage == IssuedSeal::Stage::kRegistered)
      return Status(e, sealstatus::kNoSeal);
    if (it->second.stage == IssuedSeal::Stage::kRevoked) return Status(e, sealstatus::kSealRevoked);
    const IssuedSeal& seal = it->second;

    std::string j =
        SealText({{"card_id", HexText(*uid)},
                  {"datestamp_enc", seal.datestamp},
                  {"sam_id", HexText(*sam)},
                  {"seal_plain_data", HexText(PlainItems(seal, OversizeOf(f, "seal_plain_data")))}},
                 f);
    // Spaces go in just before the last character, the closing brace of an object, so the JSON
    // stays valid while reaching the size. A text of 300 characters with 1000 wanted gets 700
    // spaces.
    if (auto n = OversizeOf(f, "sealdata"); n && *n > j.size()) j.insert(j.size() - 1, *n - j.size(), ' ');
    Bytes clear = Pad80(ToBytes(j));
    Bytes picture = seal.png;
    if (auto n = OversizeOf(f, "picdata")) picture = Grown(picture, *n, 0);

    Reply r = Status(e, sealstatus::kVerified);
    r.Set("sealdata", B64Url(sm4::EcbEncrypt(*sk, clear)));
    // The picture is masked with the token1 of this request instead of being encrypted under the
    // session key, so it gets no block padding, and the same picture looks different under another
    // token.
    r.Set("picdata", B64Url(Xor16(picture, *token1)));
    Wipe(clear);
    return r;
  }

  // Sets up a session with a card rather than a SAM. token1 is the client's rc encrypted under the
  // external key, and the session key is rc XOR rr encrypted under the internal key. The client
  // gets rr and token1, never the session key.
  Reply OnlineConnect(const std::string& body, const SealFault* f) {
    auto m = ParseJsonObject(PercentUnescape(body));
    if (!m) return Reply::Bad();
    auto uid = HexField(*m, "card_id", 8);
    auto rc = HexField(*m, "rc", 16);
    if (!uid || !rc) return Reply::Bad();
    // The variant without locking is required, since the lock is already held here.
    StandardCardKeys keys = servers.CardKeysLocked(*uid);
    Bytes rr = sm4::Random(16);
    Bytes token1 = sm4::EcbEncrypt(keys.externalAuth, *rc);
    Bytes x = *rc;
    for (size_t i = 0; i < x.size(); ++i) x[i] ^= rr[i];
    auto& slot = st.cardKeys[HexText(*uid)];
    Wipe(slot);
    slot = sm4::EcbEncrypt(keys.internalAuth, x);
    Wipe(x);
    Wipe(keys.externalAuth);
    Wipe(keys.internalAuth);
    // The enlarging comes after the key derivation, so the stored key still rests on the original
    // 16 bytes of rr. A wanted 40 appends 24 random bytes.
    if (auto n = OversizeOf(f, "token1")) token1 = Concat({token1, sm4::Random(*n > 16 ? *n - 16 : 0)});
    if (auto n = OversizeOf(f, "rr")) rr = Concat({rr, sm4::Random(*n > 16 ? *n - 16 : 0)});
    Reply r = Status(SealEndpoint::kOnlineConnect, sealstatus::kOk);
    r.Set("rr", HexText(rr));
    r.Set("token1", HexText(token1));
    return r;
  }

  Reply OnlineVerify(const std::string& body, const SealFault* f) {
    auto m = ParseJsonObject(PercentUnescape(body));
    if (!m) return Reply::Bad();
    auto uid = HexField(*m, "card_id", 8);
    if (!uid || (*m)["dv"] != "v2") return Reply::Bad();
    auto key = st.cardKeys.find(HexText(*uid));
    // Without a session there is no key to encrypt with, so this status goes out as plain text,
    // unlike the refusals below.
    if (key == st.cardKeys.end()) return Status(SealEndpoint::kOnlineVerify, sealstatus::kVerifyExpired);
    std::string picture, plain;
    bool refused = true;
    bool known = false;
    auto it = st.seals.find(HexText(*uid));
    if (it != st.seals.end() && it->second.stage != IssuedSeal::Stage::kApplied &&
        it->second.stage != IssuedSeal::Stage::kRegistered) {
      // From here the card counts as known, even if its seal is revoked.
      known = true;
      if (it->second.stage != IssuedSeal::Stage::kRevoked) {
        Bytes png = it->second.png;
        if (auto n = OversizeOf(f, "pic_black_white")) png = Grown(png, *n, 0);
        picture = B64Url(png);
        plain = HexText(PlainItems(it->second, OversizeOf(f, "seal_plain_data")));
        refused = false;
      }
    }
    // Three outcomes are possible. A valid seal gives result 0 with its data, and a revoked one
    // gives result 1 with the normal status and empty data. A missing or unconfirmed one gives
    // result 1 with the no-seal status.
    const std::map<std::string, std::string> j{
        {"pic_black_white", picture},
        {"result", refused ? "1" : "0"},
        {"seal_plain_data", plain},
        {"status_code", known ? sealstatus::kOk : sealstatus::kNoSeal}};
    Bytes clear = Pad80(ToBytes(SealText(j, f)));
    Reply r;
    r.raw = B64Url(sm4::EcbEncrypt(key->second, clear));
    Wipe(clear);
    return r;
  }

  // ApproveNew, Advance and Revoke get no fault, so an oversize setting has no effect on their
  // endpoints. The other fault settings act in Routes() and still apply.
  Reply Handle(SealEndpoint e, const std::string& body, const SealFault* f) {
    switch (e) {
      case SealEndpoint::kApproveNew:
        return ApproveNew(body);
      case SealEndpoint::kPersonalConnect:
        return PersonalConnect(body, f);
      case SealEndpoint::kApply:
        return Apply(body, f);
      case SealEndpoint::kRegister:
      case SealEndpoint::kConfirm:
        return Advance(e, body);
      case SealEndpoint::kRevoke:
        return Revoke(body);
      case SealEndpoint::kSealConnect:
        return SealConnect(body, f);
      case SealEndpoint::kSealVerify:
        return SealVerify(body, f);
      case SealEndpoint::kOnlineConnect:
        return OnlineConnect(body, f);
      case SealEndpoint::kOnlineVerify:
        return OnlineVerify(body, f);
    }
    return Reply::Bad();
  }
};

}  // namespace

// Members are initialised in the order of their declaration, so both masters must be declared
// before scenario_: they read the parameter that scenario_ then moves from. Both start from the
// same master key.
SealServers::SealServers(Scenario scenario)
    : standardExternalMaster(scenario.Master(kCarrierKey1Master)),
      standardInternalMaster(scenario.Master(kCarrierKey1Master)),
      scenario_(std::move(scenario)),
      server_(std::make_unique<LoopbackServer>()),
      state_(std::make_unique<State>()) {
  Routes();
}

SealServers::SealServers(Scenario scenario, const CertFiles& cert)
    : standardExternalMaster(scenario.Master(kCarrierKey1Master)),
      standardInternalMaster(scenario.Master(kCarrierKey1Master)),
      scenario_(std::move(scenario)),
      server_(std::make_unique<LoopbackServer>(cert)),
      state_(std::make_unique<State>()) {
  Routes();
}

SealServers::~SealServers() {
  // Handlers use the masters, the scenario and the state, so the server's threads must have ended
  // before the keys are wiped and the members destroyed.
  server_->Stop();
  Wipe(standardExternalMaster);
  Wipe(standardInternalMaster);
}

bool SealServers::Start() { return server_->Start("127.0.0.1"); }
void SealServers::Stop() { server_->Stop(); }
std::string SealServers::BaseUrl() const { return server_->Url(""); }

// Registers one closure per endpoint. It locks twice, once to choose the fault and once to run the
// handler, and waits in between without the lock, so a delayed endpoint does not hold up the
// others.
void SealServers::Routes() {
  for (SealEndpoint e : kAllSealEndpoints) {
    server_->Post(SealEndpointPath(e), [this, e](const httplib::Request& req, httplib::Response& res) {
      std::optional<SealFault> fault;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->hits[e];
        auto it = state_->faults.find(e);
        if (it != state_->faults.end()) {
          int seen = state_->faultSeen[e]++;
          const SealFault& f = it->second;
          // With after 2 and count 1, the first two requests pass, the third is faulted and later
          // ones pass again. A negative count never runs out. The fault is copied, so clearing it
          // during the delay does not affect this request.
          if (seen >= f.after && (f.count < 0 || seen < f.after + f.count)) fault = f;
        }
      }
      if (fault && fault->delay.count() > 0) server_->WaitWhileRunning(fault->delay);

      Reply reply;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // A forced status skips the handler, so the request leaves no trace in seals or sessions.
        // The settings applied further down act on a finished answer, after the handler has made
        // its changes.
        if (fault && fault->status) {
          reply = Status(e, *fault->status);
        } else {
          Handlers h{*state_, scenario_, *this};
          try {
            reply = h.Handle(e, req.body, fault ? &*fault : nullptr);
          } catch (const std::exception&) {
            reply = Reply::Bad();
          }
        }
      }
      if (fault) {
        // Changes the outer members only; what lies inside encrypted data is altered by
        // SealText(). On a raw endpoint this has no visible effect, because Write() sends r.raw
        // there.
        for (const auto& [name, value] : fault->members) reply.Set(name, value);
        if (fault->httpStatus) reply.http = *fault->httpStatus;
      }
      // A fixed body replaces the written answer, while the HTTP status and content type are
      // chosen as usual.
      std::string body = fault && fault->rawBody ? *fault->rawBody : Write(e, reply);
      res.status = reply.http;
      res.set_content(body, FormOf(e) == Form::kJson ? "application/json" : "text/plain");
    });
  }
}

// Places a confirmed seal without any connect, apply or confirm call, replacing what the card had.
// The extra items are filled with empty values so the second group still has its six entries.
void SealServers::IssueSeal(const Bytes& uid, std::vector<Bytes> items28, Bytes png, const Bytes& samId) {
  if (uid.size() != 8 || items28.size() != kSealItems) throw std::invalid_argument("8-byte uid and 28 items");
  IssuedSeal s;
  s.uid = uid;
  s.samId = samId;
  s.items = std::move(items28);
  s.extraItems.assign(kExtraItems, Bytes{});
  s.png = std::move(png);
  s.stage = IssuedSeal::Stage::kConfirmed;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->seals[HexText(uid)] = std::move(s);
}

// Returns a copy taken under the lock, so the caller can read it while requests go on changing the
// stored seal.
std::optional<IssuedSeal> SealServers::Seal(const Bytes& uid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->seals.find(HexText(uid));
  if (it == state_->seals.end()) return std::nullopt;
  return it->second;
}

void SealServers::RemoveSeal(const Bytes& uid) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->seals.erase(HexText(uid));
}

std::vector<SealApproval> SealServers::Approvals() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->approvals;
}

std::vector<SealRevocation> SealServers::Revocations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->revocations;
}

// Works for a seal at any stage, even one that is only applied or already revoked. Seal() has
// released the lock by then, and the copy needs none.
Bytes SealServers::SealPlainData(const Bytes& uid) const {
  auto s = Seal(uid);
  if (!s) throw std::invalid_argument("no seal for that uid");
  return PlainItems(*s);
}

Bytes SealServers::ChipSealFile(const Bytes& uid) const {
  auto s = Seal(uid);
  if (!s) throw std::invalid_argument("no seal for that uid");
  Bytes key = scenario_.SealDataKey(uid);
  Bytes a = sm4::EcbEncrypt(key, Pad80(PlainItems(*s)));
  Bytes b = sm4::EcbEncrypt(key, Pad80(GroupItems(s->extraItems)));
  Wipe(key);
  // Two fixed bytes come first, then the two encrypted groups, each as an LV. The date stamp
  // belongs to the first group.
  return Concat({Bytes{0x90, 0x80}, Lv(a), Lv(b)});
}

Bytes SealServers::ChipPictureFile(const Bytes& uid) const {
  auto s = Seal(uid);
  if (!s) throw std::invalid_argument("no seal for that uid");
  Bytes pic = Pad80(s->png);
  auto be32 = [&](size_t off) -> uint32_t {
    // A picture too short to hold the field gives 0 instead of reading past its end.
    if (s->png.size() < off + 4) return 0;
    return (uint32_t{s->png[off]} << 24) | (uint32_t{s->png[off + 1]} << 16) |
           (uint32_t{s->png[off + 2]} << 8) | s->png[off + 3];
  };
  auto le32 = [](uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
  };
  // In a PNG, the width is at offset 16 and the height at offset 20, both big-endian, while this
  // record stores them little-endian: a width of 300 is written as 2C 01 00 00. The length field
  // counts the picture with its padding. The PNG signature is not checked.
  return Concat({Bytes{0x04}, le32(be32(16)), Bytes{0x04}, le32(be32(20)), Bytes{0x01, 0x01, 0x84},
                 le32(static_cast<uint32_t>(pic.size())), pic});
}

std::optional<Bytes> SealServers::SessionKey(KeyRef ref, const Bytes& samId) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const Bytes* sk = state_->Sk(ref, samId);
  if (!sk) return std::nullopt;
  // Copied while the lock is held, since a later connect or ExpireSessions() would invalidate the
  // pointer.
  return *sk;
}

std::optional<Bytes> SealServers::CardSessionKey(const Bytes& uid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->cardKeys.find(HexText(uid));
  if (it == state_->cardKeys.end()) return std::nullopt;
  return it->second;
}

// Issuing and verifying calls then report an expired session until the client connects again.
// Seals stay as they are. The keys are wiped first because clear() merely frees their memory.
void SealServers::ExpireSessions() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto& [k, v] : state_->sessionKeys) Wipe(v);
  for (auto& [k, v] : state_->cardKeys) Wipe(v);
  state_->sessionKeys.clear();
  state_->cardKeys.clear();
}

// Takes effect at the card's next OnlineConnect(); a session key derived earlier stays in use.
void SealServers::SetStandardCardKeys(const Bytes& uid, StandardCardKeys keys) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->standardKeys[HexText(uid)] = std::move(keys);
}

StandardCardKeys SealServers::StandardCardKeysFor(const Bytes& uid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return CardKeysLocked(uid);
}

// The caller must hold the state's lock. Keys set for this card win; otherwise both are
// diversified from the masters with the uid, so the same uid gives the same keys as long as the
// masters do not change.
StandardCardKeys SealServers::CardKeysLocked(const Bytes& uid) const {
  auto it = state_->standardKeys.find(HexText(uid));
  if (it != state_->standardKeys.end()) return it->second;
  return {sm4::Diversify(standardExternalMaster, uid), sm4::Diversify(standardInternalMaster, uid)};
}

void SealServers::SetFault(SealEndpoint e, SealFault fault) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults[e] = std::move(fault);
  // Restarts the count, so after and count are measured from this call even if the endpoint had a
  // fault before.
  state_->faultSeen[e] = 0;
}

void SealServers::ClearFault(SealEndpoint e) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The old count stays behind without effect, because SetFault() resets it before the next fault
  // is used.
  state_->faults.erase(e);
}

void SealServers::ClearFaults() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.clear();
}

// Includes requests that were answered by a fault or rejected as malformed, since counting comes
// first in the route.
int SealServers::Hits(SealEndpoint e) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->hits.find(e);
  return it == state_->hits.end() ? 0 : it->second;
}

}  // namespace testbed
