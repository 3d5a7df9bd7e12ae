#include "testbed/psam_engine.h"

#include "card_helpers.h"
#include "testbed/session_key.h"
#include "testbed/sm4.h"

namespace testbed {
namespace {

constexpr uint8_t kKeyType8 = 0x1F;  // an 8-byte key; any other type is 16 bytes
constexpr size_t kMaxCreatedFile = 8192;

bool IsMacP1(uint8_t p1) { return p1 == 0x05 || p1 == 0x07 || p1 == 0x03 || p1 == 0x01; }
bool IsCryptP1(uint8_t p1) { return p1 == 0x00 || p1 == 0x02 || p1 == 0x80 || p1 == 0x82; }

Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

Bytes LastBlock(const Bytes& b) { return Bytes(b.end() - sm4::kBlock, b.end()); }

}  // namespace

PsamEngine::PsamEngine(PsamImage image) : CardEngineBase(image.atr), image_(std::move(image)) {
  for (const auto& [index, key] : image_.authKeys) triesLeft_[index] = image_.authTries;
}

PsamEngine::~PsamEngine() {
  auto lock = Lock();
  DropVolatileState();
  for (auto& [ref, key] : image_.masters) Wipe(key);
  for (auto& [index, key] : image_.authKeys) Wipe(key);
  Wipe(image_.lineKey);
}

void PsamEngine::DropVolatileState() {
  selected_.reset();
  challenge_.reset();
  for (auto& [ref, rc] : pendingRc_) Wipe(rc);
  pendingRc_.clear();
  for (auto& e : sessionKeys_) Wipe(e.key);
  sessionKeys_.clear();
  if (currentKey_) Wipe(*currentKey_);
  currentKey_.reset();
  macChain_.reset();
  if (pcscRun_) Wipe(pcscRun_->key);
  pcscRun_.reset();
  externalAuth_.clear();
}

Bytes PsamEngine::Process(const Apdu& a) {
  // A challenge serves the command right after it, and only that one.
  std::optional<Bytes> challenge = std::move(challenge_);
  challenge_.reset();
  if (!(a.cla == 0x80 && a.ins == 0xFA)) macChain_.reset();
  if (image_.pcsc) {
    if (auto answer = PcscCommand(a)) return *answer;
  }

  switch (a.ins) {
    case 0x84:
      return a.cla == 0x00 ? GetChallenge(a) : Sw(sw::kBadCla);
    case 0xA4:
      return a.cla == 0x00 ? Select(a) : Sw(sw::kBadCla);
    case 0xB0:
      return a.cla == 0x00 || a.cla == 0x04 ? ReadBinary(a, challenge) : Sw(sw::kBadCla);
    case 0xD6:
      return a.cla == 0x00 || a.cla == 0x04 ? UpdateBinary(a, challenge) : Sw(sw::kBadCla);
    case 0xC8:
      return a.cla == 0xBF ? Serial(a) : Sw(sw::kBadCla);
    case 0x88:
      return a.cla == 0x00 ? InternalAuth(a) : Sw(sw::kBadCla);
    case 0x82:
      return a.cla == 0x00 ? ExternalAuth(a, challenge) : Sw(sw::kBadCla);
    case 0x2A:
      return a.cla == 0x80 ? Token1(a) : Sw(sw::kBadCla);
    case 0x3A:
      return a.cla == 0x80 ? SessionKeyCommand(a) : Sw(sw::kBadCla);
    case 0x1A:
      return a.cla == 0x80 ? CipherInit(a) : Sw(sw::kBadCla);
    case 0xFA:
      return a.cla == 0x80 ? Cipher(a) : Sw(sw::kBadCla);
    case 0xD4:
      return a.cla == 0x80 || a.cla == 0x84 ? KeyWrite(a, challenge) : Sw(sw::kBadCla);
    case 0xE0:
      return a.cla == 0x80 ? CreateFile(a) : Sw(sw::kBadCla);
    case 0xE5:
      return a.cla == 0x80 ? MakeSerialWritable(a) : Sw(sw::kBadCla);
    default:
      return Sw(sw::kBadIns);
  }
}

Bytes PsamEngine::GetChallenge(const Apdu& a) { return detail::IssueChallenge(a, &challenge_); }

Bytes PsamEngine::Select(const Apdu& a) { return detail::SelectFile(a, image_.files, &selected_); }

std::optional<uint16_t> PsamEngine::TargetFile(const Apdu& a, size_t* offset, uint16_t* error) const {
  if (a.p1 & 0x80) {  // short file identifier
    uint16_t fid = a.p1 & 0x1F;
    if (!image_.files.count(fid)) {
      *error = sw::kFileNotFound;
      return std::nullopt;
    }
    *offset = a.p2;
    return fid;
  }
  if (!selected_) {
    *error = sw::kNoCurrentEf;
    return std::nullopt;
  }
  *offset = static_cast<size_t>((a.p1 & 0x7F) << 8 | a.p2);
  return selected_;
}

Bytes PsamEngine::ReadBinary(const Apdu& a, const std::optional<Bytes>& challenge) {
  if (uint16_t e = detail::CheckReadForm(image_.lineKey, challenge, a)) return Sw(e);
  size_t offset = 0;
  uint16_t error = 0;
  auto fid = TargetFile(a, &offset, &error);
  if (!fid) return Sw(error);
  if (a.p1 & 0x80) selected_ = fid;
  Bytes data;
  uint16_t status = detail::ReadFile(image_.files[*fid], offset,
                                     detail::ReadLength(a, image_.files[*fid].size(), offset), &data);
  return status == sw::kWrongOffset ? Sw(status) : Answer(data, status);
}

Bytes PsamEngine::UpdateBinary(const Apdu& a, const std::optional<Bytes>& challenge) {
  Bytes data;
  if (uint16_t e = detail::UpdateData(image_.lineKey, challenge, a, &data)) return Sw(e);
  size_t offset = 0;
  uint16_t error = 0;
  auto fid = TargetFile(a, &offset, &error);
  if (!fid) return Sw(error);
  if (a.p1 & 0x80) selected_ = fid;
  if (*fid == kFileSerial && !serialWritable_) return Sw(sw::kSecurityStatus);
  if (uint16_t e = detail::WriteFile(image_.files[*fid], offset, data)) return Sw(e);
  return Sw(kSwOk);
}

Bytes PsamEngine::Serial(const Apdu& a) {
  if (a.p1 != 0x01 || a.p2 != 0x00) return Sw(sw::kBadP1P2);
  if (a.hasLc) return Sw(sw::kWrongLength);
  return detail::FixedAnswer(a, image_.serial);
}

Bytes PsamEngine::InternalAuth(const Apdu& a) {
  if (a.p1 != 0x00) return Sw(sw::kBadP1P2);
  if (a.data.size() != sm4::kBlock) return Sw(sw::kWrongLength);
  auto key = image_.authKeys.find(a.p2);
  if (key == image_.authKeys.end()) return Sw(sw::kKeyNotFound);
  return detail::FixedAnswer(a, sm4::EcbEncrypt(key->second, a.data));
}

Bytes PsamEngine::ExternalAuth(const Apdu& a, const std::optional<Bytes>& challenge) {
  if (a.p1 != 0x00) return Sw(sw::kBadP1P2);
  auto key = image_.authKeys.find(a.p2);
  if (key == image_.authKeys.end()) return Sw(sw::kKeyNotFound);
  uint16_t status = detail::CheckCryptogram(key->second, challenge, a, &triesLeft_[a.p2], image_.authTries);
  if (status == kSwOk) externalAuth_.insert(a.p2);
  return Sw(status);
}

Bytes PsamEngine::Token1(const Apdu& a) {
  if (a.hasLc) return Sw(sw::kWrongLength);
  KeyRef ref{a.p1, a.p2};
  auto master = image_.masters.find(ref);
  if (master == image_.masters.end()) return Sw(sw::kDataNotFound);
  if (a.le && *a.le < sm4::kBlock) return Sw(static_cast<uint16_t>(0x6C00 | sm4::kBlock));
  auto t = sessionkey::MakeToken1(master->second);
  auto& slot = pendingRc_[ref];
  Wipe(slot);
  slot = std::move(t.rc);
  return Answer(t.token1);
}

const PsamEngine::SessionKeyEntry* PsamEngine::FindSessionKey(KeyRef ref) const {
  for (const auto& e : sessionKeys_) {
    if (e.ref == ref) return &e;
  }
  return nullptr;
}

Bytes PsamEngine::SessionKeyCommand(const Apdu& a) {
  KeyRef ref{a.p1, a.p2};
  if (!a.hasLc) {  // the probe: 80 3A KU KID 01
    const SessionKeyEntry* e = FindSessionKey(ref);
    if (!e) return Answer({0x00});
    if (currentKey_) Wipe(*currentKey_);
    currentKey_ = e->key;
    return Answer({e->index});
  }
  if (a.data.size() != 2 * sm4::kBlock) return Sw(sw::kWrongLength);
  auto master = image_.masters.find(ref);
  if (master == image_.masters.end()) return Sw(sw::kDataNotFound);
  auto pending = pendingRc_.find(ref);
  if (pending == pendingRc_.end()) return Sw(sw::kConditions);
  Bytes rc = std::move(pending->second);
  pendingRc_.erase(pending);  // one token2 per token1, whatever its fate
  auto sk = sessionkey::AcceptToken2(master->second, rc, a.data);
  Wipe(rc);
  if (!sk) return Sw(sw::kRcMismatch);

  SessionKeyEntry* slot = nullptr;
  for (auto& e : sessionKeys_) {
    if (e.ref == ref) slot = &e;
  }
  if (!slot) {
    uint8_t index = 0;
    for (uint8_t candidate = 1; candidate <= image_.sessionKeySlots && index == 0; ++candidate) {
      bool used = false;
      for (const auto& e : sessionKeys_) used = used || e.index == candidate;
      if (!used) index = candidate;
    }
    if (index == 0) {
      Wipe(*sk);
      return Sw(sw::kNoSpace);
    }
    sessionKeys_.push_back(SessionKeyEntry{index, ref, {}});
    slot = &sessionKeys_.back();
  }
  Wipe(slot->key);
  slot->key = *sk;
  if (currentKey_) Wipe(*currentKey_);
  currentKey_ = std::move(*sk);
  return Answer({slot->index});
}

Bytes PsamEngine::CipherInit(const Apdu& a) {
  auto master = image_.masters.find(KeyRef{a.p1, a.p2});
  if (master == image_.masters.end()) return Sw(sw::kDataNotFound);
  // 80 1A KU KID 00 (no diversification) arrives shaped as a case-2 command.
  if (a.data.size() % 8 != 0 || (a.hasLc && a.le)) return Sw(sw::kWrongLength);
  if (currentKey_) Wipe(*currentKey_);
  currentKey_ = sm4::Diversify(master->second, a.data);
  return Sw(kSwOk);
}

Bytes PsamEngine::Cipher(const Apdu& a) {
  if (a.p2 != 0x00 || (!IsCryptP1(a.p1) && !IsMacP1(a.p1))) {
    macChain_.reset();
    return Sw(sw::kBadP1P2);
  }
  if (!currentKey_) return Sw(sw::kConditions);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  const Bytes& key = *currentKey_;
  if (IsCryptP1(a.p1)) {
    macChain_.reset();
    if (a.data.size() % sm4::kBlock != 0) return Sw(sw::kWrongLength);
    return Answer((a.p1 & 0x80) ? sm4::EcbDecrypt(key, a.data) : sm4::EcbEncrypt(key, a.data));
  }
  switch (a.p1) {
    case 0x05:
    case 0x07: {  // the first or only chunk starts with the IV
      macChain_.reset();
      if (a.data.size() < sm4::kBlock) return Sw(sw::kWrongLength);
      Bytes iv = Slice(a.data, 0, sm4::kBlock);
      Bytes rest = Slice(a.data, sm4::kBlock, a.data.size() - sm4::kBlock);
      if (a.p1 == 0x05) {
        Bytes mac = sm4::CbcMac(key, iv, rest);
        mac.resize(4);
        return Answer(mac);
      }
      if (rest.size() % sm4::kBlock != 0) return Sw(sw::kWrongLength);
      macChain_ = rest.empty() ? iv : LastBlock(sm4::CbcEncrypt(key, iv, rest));
      return Sw(kSwOk);
    }
    case 0x03: {
      if (!macChain_) return Sw(sw::kConditions);
      if (a.data.size() % sm4::kBlock != 0) {
        macChain_.reset();
        return Sw(sw::kWrongLength);
      }
      macChain_ = LastBlock(sm4::CbcEncrypt(key, *macChain_, a.data));
      return Sw(kSwOk);
    }
    default: {  // 01: the last chunk
      if (!macChain_) return Sw(sw::kConditions);
      Bytes mac = sm4::CbcMac(key, *macChain_, a.data);
      macChain_.reset();
      mac.resize(4);
      return Answer(mac);
    }
  }
}

std::optional<Bytes> PsamEngine::PcscCommand(const Apdu& a) {
  static const Bytes kSealAid{0xA0, 0x00, 0x00, 0x04, 0x4B, 0x57, 0x4D, 0x50};
  if (a.cla == 0x00 && a.ins == 0xA4 && a.p1 == 0x04) {
    return Sw(detail::SameBytes(a.data, kSealAid) ? kSwOk : sw::kFileNotFound);
  }
  if (a.cla == 0x00 && a.ins == 0x4A) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return Sw(sw::kBadP1P2);
    DropVolatileState();
    return Sw(kSwOk);
  }
  if (a.cla == 0x80 && a.ins == 0xFA) return PcscCipher(a);
  if (a.cla == 0x80 && a.ins == 0xD8) {
    if (a.p1 != 0x00 || a.hasLc) return Sw(a.hasLc ? sw::kWrongLength : sw::kBadP1P2);
    auto key = image_.authKeys.find(a.p2);
    if (key == image_.authKeys.end()) return Sw(sw::kDataNotFound);
    return detail::FixedAnswer(a, key->second);
  }
  return std::nullopt;
}

Bytes PsamEngine::PcscCipher(const Apdu& a) {
  constexpr size_t kDiversifier = 8;
  if (a.p1 > 0x03) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  bool first = a.p1 == 0x00 || a.p1 == 0x01, last = a.p1 == 0x00 || a.p1 == 0x03;
  Bytes data = a.data;
  if (first) {
    if (pcscRun_) Wipe(pcscRun_->key);
    pcscRun_.reset();
    if ((a.p2 & 0x1E) || ((a.p2 & 0x80) && !(a.p2 & 0x01))) return Sw(sw::kBadP1P2);
    if (!currentKey_) return Sw(sw::kConditions);
    size_t head = ((a.p2 & 0x20) ? kDiversifier : 0) + ((a.p2 & 0x01) ? sm4::kBlock : 0);
    if (data.size() < head) return Sw(sw::kWrongLength);
    PcscRun run;
    run.p2 = a.p2;
    run.key = (a.p2 & 0x20) ? sm4::Diversify(*currentKey_, Slice(data, 0, kDiversifier)) : *currentKey_;
    if (a.p2 & 0x01) run.chain = Slice(data, head - sm4::kBlock, sm4::kBlock);
    data = Slice(data, head, data.size() - head);
    pcscRun_ = std::move(run);
  } else if (!pcscRun_) {
    return Sw(sw::kConditions);
  }
  PcscRun& run = *pcscRun_;
  bool mac = (run.p2 & 0x80) != 0, decrypt = !mac && (run.p2 & 0x40);
  auto finish = [&](Bytes answer) {
    if (last) {
      Wipe(run.key);
      pcscRun_.reset();
    }
    return answer;
  };
  if (mac && last) {
    return finish(Answer(detail::FoldedMac(run.key, run.chain, data)));
  }
  if (data.size() % sm4::kBlock != 0) {
    Wipe(run.key);
    pcscRun_.reset();
    return Sw(sw::kWrongLength);
  }
  if (mac) {
    if (!data.empty()) run.chain = LastBlock(sm4::CbcEncrypt(run.key, run.chain, data));
    return Sw(kSwOk);
  }
  if (run.chain.empty()) {
    return finish(Answer(decrypt ? sm4::EcbDecrypt(run.key, data) : sm4::EcbEncrypt(run.key, data)));
  }
  Bytes out = decrypt ? sm4::CbcDecrypt(run.key, run.chain, data) : sm4::CbcEncrypt(run.key, run.chain, data);
  if (!data.empty()) run.chain = LastBlock(decrypt ? data : out);
  return finish(Answer(out));
}

Bytes PsamEngine::KeyWrite(const Apdu& a, const std::optional<Bytes>& challenge) {
  if (a.p1 != 0x00 && a.p1 != 0x01) return Sw(sw::kBadP1P2);
  if (!a.hasLc || a.le) return Sw(sw::kWrongLength);
  bool modify = a.p1 == 0x01;
  KeyCommand record{a.cla, a.p1, a.p2, a.data, false};

  if (a.cla == 0x84) return detail::RecordPreparedKey(image_.lineKey, challenge, a, &keyCommands_);

  // Plain block: type, id, attributes (6 to install, 1 to modify), key.
  size_t attrLen = modify ? 1 : 6;
  size_t len = a.data.size();
  size_t plain16 = 2 + attrLen + 16;
  size_t plain8 = 2 + attrLen + 8;
  if (len == plain16 + 4 || len == plain8 + 4) {
    if (uint16_t e = detail::CheckCommandMac(image_.lineKey, challenge, a, &record.data)) return Sw(e);
    record.withMac = true;
  } else if (len != plain16 && len != plain8) {
    return Sw(sw::kWrongLength);
  }
  const Bytes& block = record.data;
  bool shortKey = block[0] == kKeyType8;
  // An 8-byte key comes alone (Decard) or in the 16-byte field of every
  // other type (Deka); a 16-byte key always fills its field.
  if (block.size() != plain16 && !(shortKey && block.size() == plain8)) return Sw(sw::kWrongLength);
  KeyRef ref{block[0], block[1]};
  if (modify && !image_.masters.count(ref) && !shortKey) return Sw(sw::kDataNotFound);
  if (!shortKey) {  // 8-byte keys are only recorded: nothing here uses them
    Bytes& slot = image_.masters[ref];
    Wipe(slot);
    slot = Bytes(block.end() - 16, block.end());
  }
  keyCommands_.push_back(std::move(record));
  return Sw(kSwOk);
}

Bytes PsamEngine::CreateFile(const Apdu& a) {
  if (a.p1 != 0x00) return Sw(sw::kBadP1P2);
  if (!a.hasLc && a.p2 == 0x80) {  // end of personalisation
    serialWritable_ = false;
    return Sw(kSwOk);
  }
  if (a.data.size() < 4 || a.le) return Sw(sw::kWrongLength);
  uint16_t fid = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
  size_t size = static_cast<size_t>(a.data[2] << 8 | a.data[3]);
  if (image_.files.count(fid) || size == 0 || size > kMaxCreatedFile) return Sw(sw::kNoSpace);
  image_.files[fid] = Bytes(size, 0x00);
  return Sw(kSwOk);
}

Bytes PsamEngine::MakeSerialWritable(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x00) return Sw(sw::kBadP1P2);
  if (a.hasLc) return Sw(sw::kWrongLength);
  serialWritable_ = true;
  return Sw(kSwOk);
}

Bytes PsamEngine::File(uint16_t fid) const {
  auto lock = Lock();
  auto it = image_.files.find(fid);
  return it == image_.files.end() ? Bytes{} : it->second;
}

void PsamEngine::SetFile(uint16_t fid, Bytes content) {
  auto lock = Lock();
  image_.files[fid] = std::move(content);
}

std::optional<Bytes> PsamEngine::MasterKey(KeyRef ref) const {
  auto lock = Lock();
  auto it = image_.masters.find(ref);
  if (it == image_.masters.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> PsamEngine::SessionKey(KeyRef ref) const {
  auto lock = Lock();
  const SessionKeyEntry* e = FindSessionKey(ref);
  if (!e) return std::nullopt;
  return e->key;
}

std::optional<uint8_t> PsamEngine::SessionKeyIndex(KeyRef ref) const {
  auto lock = Lock();
  const SessionKeyEntry* e = FindSessionKey(ref);
  if (!e) return std::nullopt;
  return e->index;
}

bool PsamEngine::SerialFileWritable() const {
  auto lock = Lock();
  return serialWritable_;
}

bool PsamEngine::ExternallyAuthenticated(uint8_t keyIndex) const {
  auto lock = Lock();
  return externalAuth_.count(keyIndex) != 0;
}

int PsamEngine::AuthTriesLeft(uint8_t keyIndex) const {
  auto lock = Lock();
  auto it = triesLeft_.find(keyIndex);
  return it == triesLeft_.end() ? 0 : it->second;
}

std::vector<KeyCommand> PsamEngine::KeyCommands() const {
  auto lock = Lock();
  return keyCommands_;
}

}  // namespace testbed
