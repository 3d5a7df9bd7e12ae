/*
 * Plays the card's side of an APDU dialogue for a seal carrier: Process picks a handler by INS and
 * CLA, and the handler answers with data or a status word. Lasting content such as files, keys and
 * retry limits sits in image_, while selection, PIN and key authentication, the pending challenge,
 * chains and session keys are volatile and are dropped together. Reads and writes go through the
 * selected file and its access rule. Protected commands and key authentication need a 16-byte
 * challenge fetched beforehand, and they use it up.
 */
#include "testbed/seal_card_engine.h"

#include <algorithm>

#include "card_helpers.h"
#include "carrier_crypto.h"
#include "testbed/sm4.h"

namespace testbed {
namespace {

const Bytes kSealAid{0xA0, 0x00, 0x00, 0x04, 0x4B, 0x57, 0x4D, 0x50};  // A0 00 00 04 "KWMP"
constexpr uint16_t kMf = 0x3F00;
constexpr uint16_t kSealDf = 0x3F01;
constexpr size_t kMaxPinBytes = 8;
constexpr size_t kMinPinBytes = 2;

// Big-endian, so 3F 00 gives 0x3F00. Nothing is bounds-checked: the caller must ensure two bytes
// at `at`, as Select and ClearAppFile do by insisting on exactly two.
uint16_t Fid(const Bytes& b, size_t at = 0) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Strips 80 00.. padding; nullopt when there is none.
std::optional<Bytes> Unpad80(Bytes data) {
  while (!data.empty() && data.back() == 0x00) data.pop_back();
  if (data.empty() || data.back() != 0x80) return std::nullopt;
  data.pop_back();
  return data;
}

// [n][n bytes]: the n bytes, or nullopt when n does not match.
std::optional<Bytes> LengthPrefixed(const Bytes& block) {
  // The empty test comes first because block[0] needs a byte. 03 12 34 5F passes, as 4 - 1 is 3; a
  // lone 00 passes too and gives an empty value.
  if (block.empty() || block[0] != block.size() - 1) return std::nullopt;
  return Bytes(block.begin() + 1, block.end());
}

}  // namespace

Bytes PinToBcd(const std::string& pin) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < pin.size(); i += 2) {
    int hi = nibble(pin[i]);
    // An odd digit count is filled up with F: "12345" becomes 12 34 5F, the form in which Verify
    // expects the PIN.
    int lo = i + 1 < pin.size() ? nibble(pin[i + 1]) : 0x0F;
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The base reads image.atr before image is moved, since bases are initialised ahead of members.
// pinBcd_ and pinTries_ read image_, not the emptied parameter, so image_ has to stay declared
// before both.
SealCardEngine::SealCardEngine(SealCardImage image)
    : CardEngineBase(image.atr),
      image_(std::move(image)),
      pinBcd_(PinToBcd(image_.pin)),
      pinTries_(image_.pinTries) {
  for (const auto& [id, key] : image_.authKeys) authTries_[id] = image_.authTries;
}

SealCardEngine::~SealCardEngine() {
  auto lock = Lock();
  DropVolatileState();
  for (auto& [id, key] : image_.authKeys) Wipe(key);
  Wipe(image_.reloadKey);
  Wipe(image_.fixedKey);
  Wipe(pinBcd_);
}

// Takes back access rights only. The try counters are left alone, so selecting the application
// again cannot refill them.
void SealCardEngine::ClearSecurity() {
  verified_ = false;
  authenticated_.clear();
}

// pinTries_, authTries_ and image_ are not touched, so a blocked PIN or key stays blocked across a
// card reset. Keys and chain buffers are wiped first because clear() frees memory without
// overwriting it.
void SealCardEngine::DropVolatileState() {
  ClearSecurity();
  df_ = Df::kSeal;
  selected_.reset();
  Wipe(challenge_);
  for (auto& [index, k] : sessionKeys_) Wipe(k.key);
  sessionKeys_.clear();
  for (auto& [ins, data] : chains_) Wipe(data);
  chains_.clear();
  cipher_.reset();
  sealData_.clear();
  sealWriting_ = false;
  exportedKey_.reset();
  certTarget_.reset();
  bankSelected_ = false;
}

Bytes SealCardEngine::File(uint16_t fid) const {
  auto lock = Lock();
  auto it = image_.files.find(fid);
  return it == image_.files.end() ? Bytes{} : it->second.content;
}

void SealCardEngine::SetFile(uint16_t fid, Bytes content) {
  auto lock = Lock();
  image_.files[fid].content = std::move(content);
}

Bytes SealCardEngine::Serial() const {
  auto lock = Lock();
  return image_.serial;
}

bool SealCardEngine::PinVerified() const {
  auto lock = Lock();
  return verified_;
}

int SealCardEngine::PinTriesLeft() const {
  auto lock = Lock();
  return pinTries_;
}

std::string SealCardEngine::Pin() const {
  auto lock = Lock();
  std::string hex = HexText(pinBcd_);
  if (!hex.empty() && hex.back() == 'F') hex.pop_back();
  return hex;
}

bool SealCardEngine::Authenticated(uint8_t keyId) const {
  auto lock = Lock();
  return authenticated_.count(keyId) != 0;
}

// -1 means that there is no such key, 0 that the key is blocked.
int SealCardEngine::AuthTriesLeft(uint8_t keyId) const {
  auto lock = Lock();
  auto it = authTries_.find(keyId);
  return it == authTries_.end() ? -1 : it->second;
}

uint16_t SealCardEngine::PictureLength() const {
  auto lock = Lock();
  return image_.pictureLength;
}

Bytes SealCardEngine::Process(const Apdu& a) {
  // Offsets of 0x10000 and up ride in the low bits of INS B0; B5 with data is
  // CLEAR APP FILE (no file reaches 0x50000).
  if (a.ins == 0xB2 && a.cla == 0x00 && bankSelected_) return ReadRecord(a);
  // The mask takes in B0 to BF, so B2 also lands here when no bank application is selected and
  // counts as a read at 0x20000. That is why the record test has to stand ahead of it.
  if ((a.ins & 0xF0) == 0xB0) {
    if (a.cla != 0x00) return Sw(sw::kBadCla);
    return a.ins == 0xB5 && a.hasLc ? ClearAppFile(a) : ReadBinary(a);
  }
  switch (a.ins) {
    case 0xA4:
      return a.cla == 0x00 ? Select(a) : Sw(sw::kBadCla);
    case 0xD6:
      return a.cla == 0x00 || a.cla == 0x04 ? UpdateBinary(a) : Sw(sw::kBadCla);
    case 0x84:
      return a.cla == 0x00 ? GetChallenge(a) : Sw(sw::kBadCla);
    case 0x82:
      return a.cla == 0x00 ? ExternalAuth(a) : Sw(sw::kBadCla);
    case 0x88:
      return a.cla == 0x00 ? InternalAuth(a) : Sw(sw::kBadCla);
    case 0x4A:
      if (a.cla == 0x00) return ResetCard(a);
      return a.cla == 0x80 ? ImportSessionKey(a) : Sw(sw::kBadCla);
    case 0x20:
      return a.cla == 0x00 ? Verify(a) : Sw(sw::kBadCla);
    case 0x5E:
      if (a.cla == 0x80) return ChangePin(a);
      return a.cla == 0x84 ? ReloadPin(a) : Sw(sw::kBadCla);
    case 0xC6:
      return a.cla == 0x84 ? RsaWriteKey(a) : Sw(sw::kBadCla);
    case 0xC2:
      return a.cla == 0x80 || a.cla == 0x84 ? Sm2WriteKey(a) : Sw(sw::kBadCla);
    case 0xC0:
      // GET RESPONSE with nothing pending (a T=1 line has none).
      return Sw(sw::kConditions);
    default:
      break;
  }
  static const std::set<uint8_t> kProprietary{0xD8, 0xFA, 0xC4, 0x40, 0x42, 0x46, 0x48,
                                              0x4C, 0x4E, 0xC9, 0xC8, 0xCC, 0xCD};
  // Tested before the class, so an unknown INS answers kBadIns whatever its CLA. A new command of
  // class 80 needs an entry in the set as well as a case below.
  if (!kProprietary.count(a.ins)) return Sw(sw::kBadIns);
  if (a.cla != 0x80) return Sw(sw::kBadCla);
  switch (a.ins) {
    case 0xD8:
      return ExportSessionKey(a);
    case 0xFA:
      return SessionKeyCipher(a);
    case 0xC4:
      return Hash(a);
    case 0x40:
    case 0x42:
      return GenerateKeyPair(a);
    case 0x46:
    case 0x48:
      return RsaCalc(a);
    case 0x4C:
    case 0x4E:
      return Sm2Calc(a);
    case 0xC9:
      return ExportPublicKey(a);
    case 0xC8:
      return VerifyCertData(a);
    case 0xCC:
      return SealWrite(a);
    case 0xCD:
      return SealOperation(a);
    default:
      return Sw(sw::kBadIns);
  }
}

uint8_t SealCardEngine::SecurityState() const {
  uint8_t s = verified_ ? carrier_access::kPin : 0;
  if (authenticated_.count(3)) s |= carrier_access::kKey3;
  if (authenticated_.count(4)) s |= carrier_access::kKey4;
  return s;
}

bool SealCardEngine::Allowed(uint8_t rule) const {
  // One matching bit is enough: a rule of kPin | kKey4 is met by the PIN alone or by key 4 alone.
  return rule == carrier_access::kFree || (rule & SecurityState());
}

CarrierFile* SealCardEngine::CurrentFile(uint16_t* error) {
  if (!selected_ || df_ != Df::kSeal) {
    *error = sw::kNoCurrentEf;
    return nullptr;
  }
  // operator[] would create a missing entry, but Select stores only ids found in image_.files and
  // no handler removes one.
  return &image_.files[*selected_];
}

Bytes SealCardEngine::Select(const Apdu& a) {
  if (a.p2 != 0x00 && a.p2 != 0x0C) return Sw(sw::kBadP1P2);
  if (a.p1 == 0x04) {
    if (!detail::SameBytes(a.data, kSealAid)) return SelectBank(a);
    bankSelected_ = false;
    // Selecting the application again resets its security state.
    ClearSecurity();
    df_ = Df::kSeal;
    selected_.reset();
    Bytes fci{0x6F, 0x05, 0xA5, 0x03, 0x97, 0x01, image_.ability};
    return a.p2 == 0x0C ? Sw(kSwOk) : Answer(fci);
  }
  if (a.p1 != 0x00 && a.p1 != 0x02) return Sw(sw::kBadP1P2);
  if (a.data.size() != 2) return Sw(sw::kWrongLength);
  uint16_t fid = Fid(a.data);
  if (fid == kMf || fid == kSealDf) {
    ClearSecurity();
    df_ = fid == kMf ? Df::kMf : Df::kSeal;
    selected_.reset();
    return Sw(kSwOk);
  }
  // Files can be selected only below the seal DF, so after 3F00 the host must choose 3F01 or the
  // AID first. A failed select leaves the earlier file selected.
  if (df_ != Df::kSeal || !image_.files.count(fid)) return Sw(sw::kFileNotFound);
  selected_ = fid;
  return Sw(kSwOk);
}

void SealCardEngine::SetBank(std::optional<BankApplication> bank) {
  auto lock = Lock();
  image_.bank = std::move(bank);
  // ReadRecord dereferences image_.bank on the strength of bankSelected_, so the flag must fall
  // whenever the bank is replaced or removed.
  bankSelected_ = false;
  pseFaultSpent_ = false;
}

Bytes SealCardEngine::SelectBank(const Apdu& a) {
  if (!image_.bank) return Sw(sw::kFileNotFound);
  const BankApplication& b = *image_.bank;
  static const Bytes kAidPrefix{0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01};
  for (int directory : {1, 2}) {
    const std::string name = std::to_string(directory) + "PAY.SYS.DDF01";
    if (!detail::SameBytes(a.data, Bytes(name.begin(), name.end()))) continue;
    if (directory != b.directory) return Sw(sw::kFileNotFound);
    // Answers the first select of the right directory with a wrong length, once; the repeat
    // succeeds. Only SetBank arms it again, a card reset does not.
    if (b.pseWrongLengthFirst && !pseFaultSpent_) {
      pseFaultSpent_ = true;
      return Sw(sw::kWrongLength);
    }
    return Sw(kSwOk);
  }
  if (a.data.size() != kAidPrefix.size() + 1 ||
      !std::equal(kAidPrefix.begin(), kAidPrefix.end(), a.data.begin()))
    return Sw(sw::kFileNotFound);
  const uint8_t kind = a.data.back();
  if (kind != b.kind || (kind != 0x01 && kind != 0x02 && kind != 0x03 && kind != 0x06))
    return Sw(sw::kFileNotFound);
  bankSelected_ = true;
  selected_.reset();
  return Sw(kSwOk);
}

Bytes SealCardEngine::ReadRecord(const Apdu& a) {
  if (a.p1 != 0x01 || a.p2 != 0x0C) return Sw(sw::kBadP1P2);
  if (a.hasLc || !a.le) return Sw(sw::kWrongLength);
  const Bytes& record = image_.bank->record;
  if (record.empty()) return Sw(sw::kFileNotFound);
  // Le has to match exactly. With a 46-byte record another Le gets 6C2E, which tells the host to
  // ask again with 2E.
  if (*a.le != record.size()) return Sw(static_cast<uint16_t>(0x6C00 | (record.size() & 0xFF)));
  return Answer(record);
}

Bytes SealCardEngine::ReadBinary(const Apdu& a) {
  if (a.hasLc || !a.le) return Sw(sw::kWrongLength);
  uint16_t error = 0;
  CarrierFile* file = CurrentFile(&error);
  if (!file) return Sw(error);
  if (!Allowed(file->read)) return Sw(sw::kSecurityStatus);
  size_t offset = static_cast<size_t>((a.ins & 0x0F) << 16 | a.p1 << 8 | a.p2);
  if (offset >= file->content.size()) return Sw(sw::kWrongOffset);
  size_t rest = file->content.size() - offset;
  size_t n = *a.le;
  // A 300-byte file read at offset 290 has 10 bytes left: Le 00 returns those 10, while Le 20 (32
  // bytes) answers 6C0A.
  if (n == 256) {
    n = std::min<size_t>(rest, 256);  // Le 00: whatever is there
  } else if (n > rest) {
    return Sw(static_cast<uint16_t>(0x6C00 | rest));
  }
  auto from = file->content.begin() + static_cast<std::ptrdiff_t>(offset);
  return Answer(Bytes(from, from + static_cast<std::ptrdiff_t>(n)));
}

// Checks a command that ends in a 4-byte MAC. The working key is the challenge encrypted under
// reloadKey, so it changes with the challenge. Returns 0 on success and leaves the key to the
// caller, who wipes it after use; on a bad MAC it is wiped here and body stays unset.
uint16_t SealCardEngine::OpenProtected(const Apdu& a, Bytes* body, Bytes* key) {
  // Taken out ahead of the checks, so the challenge is spent even if the command fails, and a
  // repeat needs a new one.
  Bytes challenge = std::move(challenge_);
  challenge_.clear();
  if (challenge.size() != sm4::kBlock) return sw::kNoChallenge;
  if (!a.hasLc || a.data.size() < 4) return sw::kWrongLength;
  *key = sm4::EcbEncrypt(image_.reloadKey, challenge);
  // The length byte under the MAC counts the MAC too: a 16-byte body gives 14 hex, not 10.
  Bytes message{a.cla, a.ins, a.p1, a.p2, static_cast<uint8_t>(a.data.size())};
  message.insert(message.end(), a.data.begin(), a.data.end() - 4);
  if (!detail::SameBytes(detail::FoldedMac(*key, challenge, message),
                         Bytes(a.data.end() - 4, a.data.end()))) {
    Wipe(*key);
    return sw::kBadMac;
  }
  *body = Bytes(a.data.begin(), a.data.end() - 4);
  return 0;
}

// Class 04 carries ciphertext: once decrypted, five data bytes look like 05, the data, 80 and nine
// zeros. Passing the MAC does not replace the file's write rule, which is tested afterwards for
// both classes.
Bytes SealCardEngine::UpdateBinary(const Apdu& a) {
  if (!a.hasLc) return Sw(sw::kWrongLength);
  Bytes data = a.data;
  if (a.cla == 0x04) {
    Bytes body, key;
    if (uint16_t e = OpenProtected(a, &body, &key)) return Sw(e);
    if (body.empty() || body.size() % sm4::kBlock) {
      Wipe(key);
      return Sw(sw::kWrongLength);
    }
    Bytes plain = sm4::EcbDecrypt(key, body);
    Wipe(key);
    auto unpadded = Unpad80(plain);
    auto inner = unpadded ? LengthPrefixed(*unpadded) : std::nullopt;
    if (!inner) return Sw(sw::kWrongData);
    data = *inner;
  }
  uint16_t error = 0;
  CarrierFile* file = CurrentFile(&error);
  if (!file) return Sw(error);
  if (!Allowed(file->write)) return Sw(sw::kSecurityStatus);
  size_t offset = static_cast<size_t>(a.p1 << 8 | a.p2);
  if (uint16_t e = detail::WriteFile(file->content, offset, data)) return Sw(e);
  return Sw(kSwOk);
}

Bytes SealCardEngine::ClearAppFile(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x00) return Sw(sw::kBadP1P2);
  if (a.data.size() != 2) return Sw(sw::kWrongLength);
  uint16_t fid = Fid(a.data);
  auto it = image_.files.find(fid);
  if (it == image_.files.end()) return Sw(sw::kFileNotFound);
  if (!Allowed(it->second.write)) return Sw(sw::kSecurityStatus);
  std::fill(it->second.content.begin(), it->second.content.end(), 0x00);
  // Keeps SealOperation from reporting the length of a picture that is gone.
  if (fid == kFileSealPicture) image_.pictureLength = 0;
  return Sw(kSwOk);
}

Bytes SealCardEngine::GetChallenge(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return Sw(sw::kBadP1P2);
  // 4 and 8 are accepted, yet ExternalAuth and OpenProtected insist on a full SM4 block; after a
  // shorter request they answer kNoChallenge.
  if (a.hasLc || !a.le || (*a.le != 4 && *a.le != 8 && *a.le != 16)) return Sw(sw::kWrongLength);
  Wipe(challenge_);
  challenge_ = sm4::Random(*a.le);
  return Answer(challenge_);
}

Bytes SealCardEngine::ExternalAuth(const Apdu& a) {
  if (a.p1 != 0x00) return Sw(sw::kBadP1P2);
  auto key = image_.authKeys.find(a.p2);
  if (key == image_.authKeys.end()) return Sw(sw::kDataNotFound);
  int& tries = authTries_[a.p2];
  if (tries <= 0) return Sw(sw::kBlocked);
  if (a.data.size() != sm4::kBlock || a.le) return Sw(sw::kWrongLength);
  // From here the challenge is spent, whatever the outcome. A missing one costs no try; only a
  // wrong cryptogram does.
  Bytes challenge = std::move(challenge_);
  challenge_.clear();
  if (challenge.size() != sm4::kBlock) return Sw(sw::kNoChallenge);
  if (!detail::SameBytes(a.data, sm4::EcbEncrypt(key->second, challenge))) {
    // A failure also cancels an earlier success with this key. With a limit of 3 and no success in
    // between, the third wrong answer returns kBlocked, and later attempts stop at the check
    // above.
    authenticated_.erase(a.p2);
    --tries;
    if (tries == 0) return Sw(sw::kBlocked);
    return Sw(image_.authFailureIs6300 ? uint16_t{0x6300} : sw::TriesLeft(tries));
  }
  tries = image_.authTries;
  authenticated_.insert(a.p2);
  return Sw(kSwOk);
}

Bytes SealCardEngine::InternalAuth(const Apdu& a) {
  if (a.p1 != 0x00) return Sw(sw::kBadP1P2);
  auto key = image_.authKeys.find(a.p2);
  if (key == image_.authKeys.end()) return Sw(sw::kDataNotFound);
  if (a.data.size() != sm4::kBlock) return Sw(sw::kWrongLength);
  // Only a host that authenticated itself with the key gets its session key.
  if (!authenticated_.count(a.p2)) return Sw(sw::kSecurityStatus);
  return detail::FixedAnswer(a, sm4::EcbEncrypt(key->second, a.data));
}

Bytes SealCardEngine::ResetCard(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x00) return Sw(sw::kBadP1P2);
  if (a.hasLc) return Sw(sw::kWrongLength);
  DropVolatileState();
  return Sw(kSwOk);
}

Bytes SealCardEngine::PinQuery() const {
  if (pinTries_ <= 0) return Sw(sw::kBlocked);
  return Sw(verified_ ? kSwOk : sw::TriesLeft(pinTries_));
}

// Verify and ChangePin both come through here and share one counter. With three tries, wrong PINs
// answer 63C2, 63C1 and 63C0, and the next call answers kBlocked even for the right PIN. A success
// refills the counter.
uint16_t SealCardEngine::CheckPin(const Bytes& bcd) {
  if (pinTries_ <= 0) return sw::kBlocked;
  if (!detail::SameBytes(bcd, pinBcd_)) {
    verified_ = false;
    --pinTries_;
    return sw::TriesLeft(pinTries_);  // 63 C0 on the try that blocks
  }
  pinTries_ = image_.pinTries;
  verified_ = true;
  return kSwOk;
}

Bytes SealCardEngine::Verify(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x00) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return PinQuery();  // 00 20 00 00 [00]
  if (a.data.size() < kMinPinBytes || a.data.size() > kMaxPinBytes) return Sw(sw::kWrongLength);
  return Sw(CheckPin(a.data));
}

Bytes SealCardEngine::ChangePin(const Apdu& a) {
  if (a.p1 != 0x01 || a.p2 != 0x00) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return PinQuery();
  // The first FF splits old from new, as in 12 34 FF 56 78. Decimal PINs cannot contain FF, since
  // even a filled last byte begins with a digit.
  auto sep = std::find(a.data.begin(), a.data.end(), uint8_t{0xFF});
  if (sep == a.data.end()) return Sw(sw::kWrongLength);
  Bytes oldPin(a.data.begin(), sep), newPin(sep + 1, a.data.end());
  if (oldPin.size() < kMinPinBytes || oldPin.size() > kMaxPinBytes || newPin.size() < kMinPinBytes ||
      newPin.size() > kMaxPinBytes) {
    return Sw(sw::kWrongLength);
  }
  // A wrong old PIN costs a try as in Verify. A right one leaves the card verified, and that lasts
  // through the change.
  uint16_t status = CheckPin(oldPin);
  if (status != kSwOk) return Sw(status);
  Wipe(pinBcd_);
  pinBcd_ = newPin;
  Wipe(oldPin);
  Wipe(newPin);
  return Sw(kSwOk);
}

// Sets a new PIN without the old one and refills the tries, which lifts a block; the MAC made from
// reloadKey is what authorises it. P2 00 carries the PIN block in plain, P2 02 encrypted under the
// working key. The new PIN must then be presented through Verify.
Bytes SealCardEngine::ReloadPin(const Apdu& a) {
  if (a.p1 != 0x00 || (a.p2 != 0x00 && a.p2 != 0x02)) return Sw(sw::kBadP1P2);
  Bytes body, key;
  if (uint16_t e = OpenProtected(a, &body, &key)) return Sw(e);
  Bytes block = body;
  if (a.p2 == 0x02) {
    if (body.empty() || body.size() % sm4::kBlock) {
      Wipe(key);
      return Sw(sw::kWrongLength);
    }
    auto plain = Unpad80(sm4::EcbDecrypt(key, body));
    block = plain ? *plain : Bytes{};
  }
  Wipe(key);
  auto pin = LengthPrefixed(block);
  Wipe(block);
  if (!pin || pin->size() < kMinPinBytes || pin->size() > kMaxPinBytes) return Sw(sw::kWrongData);
  Wipe(pinBcd_);
  pinBcd_ = *pin;
  Wipe(*pin);
  pinTries_ = image_.pinTries;
  verified_ = false;
  return Sw(kSwOk);
}

}  // namespace testbed
