/*
 * Answers APDUs for a simulated chip card whose files, authentication keys and SM4 cipher keys sit
 * in one image. Process first takes the pending challenge and ends an unrelated cipher run, then
 * switches on the instruction byte and hands the challenge to the handlers that need it. Reads and
 * writes work on the file chosen by an earlier Select and, where that file asks for it, need an
 * earlier ExternalAuth for the same direction. Selection, authentication flags, challenge and
 * cipher run are volatile; keys, files, try counters and the command records are not. The handlers
 * take no lock, while the accessors at the end do.
 */
#include "testbed/seal_chip_engine.h"

#include "card_helpers.h"
#include "testbed/sm4.h"

namespace testbed {
namespace {

// 24 is 1 + 1 + 6 + 16 and 18 is 2 + 16, so in both layouts the key is the last 16 bytes, which is
// what KeyWrite copies.
constexpr size_t kKeyInstallLen = 24;  // type, id, 6 attribute bytes, key
constexpr size_t kKeyModifyLen = 18;   // 2 attribute bytes, key

// The caller must make sure that from is at most b.size(); equality gives an empty result.
Bytes Tail(const Bytes& b, size_t from) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
}

}  // namespace

// The base reads image.atr before the image is moved from, since bases are built first. triesLeft_
// reads image_, so image_ has to stay declared ahead of it.
SealChipEngine::SealChipEngine(ChipImage image)
    : CardEngineBase(image.atr), image_(std::move(image)), triesLeft_{image_.authTries, image_.authTries} {}

SealChipEngine::~SealChipEngine() {
  auto lock = Lock();
  // Wipes the key copy held by a running cipher; the loop below only reaches the keys in the
  // image.
  DropVolatileState();
  Wipe(image_.readKey);
  Wipe(image_.writeKey);
  Wipe(image_.lineKey);
  for (auto& [id, key] : image_.cipherKeys) Wipe(key);
}

// Forgets what a session has built up. triesLeft_ is left alone, so losing the session does not
// give back used authentication tries.
void SealChipEngine::DropVolatileState() {
  selected_.reset();
  challenge_.reset();
  auth_[0] = auth_[1] = false;
  // Wiping comes first because reset() only destroys the bytes and need not clear them.
  if (cipher_) Wipe(cipher_->key);
  cipher_.reset();
}

Bytes SealChipEngine::Process(const Apdu& a) {
  // A challenge serves just the command right after the one that issued it, whatever that is: 84,
  // A4, 82 leaves ExternalAuth without one. The reset is needed because a moved-from optional
  // still counts as holding a value.
  std::optional<Bytes> challenge = std::move(challenge_);
  challenge_.reset();
  // A cipher run lasts only through consecutive 80 FA commands. Even a command refused below for
  // its class or instruction ends it.
  if (!(a.cla == 0x80 && a.ins == 0xFA) && cipher_) {
    Wipe(cipher_->key);
    cipher_.reset();
  }

  switch (a.ins) {
    case 0xA4:
      return a.cla == 0x00 ? Select(a) : Sw(sw::kBadCla);
    case 0xB0:
      return a.cla == 0x00 || a.cla == 0x04 ? ReadBinary(a, challenge) : Sw(sw::kBadCla);
    case 0xD6:
      return a.cla == 0x00 || a.cla == 0x04 ? UpdateBinary(a, challenge) : Sw(sw::kBadCla);
    case 0x84:
      return a.cla == 0x00 ? GetChallenge(a) : Sw(sw::kBadCla);
    case 0x82:
      return a.cla == 0x00 ? ExternalAuth(a, challenge) : Sw(sw::kBadCla);
    case 0x88:
      return a.cla == 0x00 ? InternalAuth(a) : Sw(sw::kBadCla);
    case 0xD4:
      return a.cla == 0x80 || a.cla == 0x84 ? KeyWrite(a, challenge) : Sw(sw::kBadCla);
    case 0xFA:
      return a.cla == 0x80 ? Cipher(a) : Sw(sw::kBadCla);
    case 0xCA:
      return a.cla == 0xFF ? GetData(a) : Sw(sw::kBadCla);
    case 0xF6:
      return a.cla == 0x00 ? Proprietary(a) : Sw(sw::kBadCla);
    default:
      return Sw(sw::kBadIns);
  }
}

Bytes SealChipEngine::Select(const Apdu& a) { return detail::SelectFile(a, image_.files, &selected_); }

Bytes SealChipEngine::ReadBinary(const Apdu& a, const std::optional<Bytes>& challenge) {
  // The order of the checks decides which status is reported when several things are wrong: form,
  // selection, access, then range.
  if (uint16_t e = detail::CheckReadForm(image_.lineKey, challenge, a)) return Sw(e);
  if (!selected_) return Sw(sw::kNoCurrentEf);
  const ChipFile& file = image_.files[*selected_];
  if (file.readNeedsAuth && !auth_[0]) return Sw(sw::kSecurityStatus);
  // P1 is the high byte of the offset, so 01 02 means 258.
  size_t offset = static_cast<size_t>(a.p1 << 8 | a.p2);
  Bytes data;
  uint16_t status =
      detail::ReadFile(file.content, offset, detail::ReadLength(a, file.content.size(), offset), &data);
  // Only a wrong offset is answered bare; other statuses of ReadFile go out together with the data
  // that was read.
  if (status == sw::kWrongOffset) return Sw(status);
  // The MAC covers the data and the challenge. Dereferencing the challenge relies on CheckReadForm
  // having refused a class 04 read without one.
  if (a.cla == 0x04) {
    Bytes mac = sm4::LineMac(image_.lineKey, *challenge, data);
    data.insert(data.end(), mac.begin(), mac.end());
  }
  return Answer(data, status);
}

Bytes SealChipEngine::UpdateBinary(const Apdu& a, const std::optional<Bytes>& challenge) {
  Bytes data;
  // Checks the form and extracts the bytes to write. The file is touched only after this, the
  // selection and the access flag have passed.
  if (uint16_t e = detail::UpdateData(image_.lineKey, challenge, a, &data)) return Sw(e);
  if (!selected_) return Sw(sw::kNoCurrentEf);
  ChipFile& file = image_.files[*selected_];
  if (file.writeNeedsAuth && !auth_[1]) return Sw(sw::kSecurityStatus);
  if (uint16_t e = detail::WriteFile(file.content, static_cast<size_t>(a.p1 << 8 | a.p2), data)) return Sw(e);
  return Sw(kSwOk);
}

Bytes SealChipEngine::GetChallenge(const Apdu& a) { return detail::IssueChallenge(a, &challenge_); }

// Picks the key by P1, 0 for reading and 1 for writing, and returns a pointer into image_. On
// null, *error holds the status to send; on success it is left unwritten.
const Bytes* SealChipEngine::DirectionKey(const Apdu& a, uint16_t* error) const {
  if (a.p1 > 0x01) {
    *error = sw::kBadP1P2;
    return nullptr;
  }
  // One driver numbers the chip's key 0, the other 1.
  if (a.p2 > 0x01) {
    *error = sw::kDataNotFound;
    return nullptr;
  }
  return a.p1 == 0x00 ? &image_.readKey : &image_.writeKey;
}

Bytes SealChipEngine::ExternalAuth(const Apdu& a, const std::optional<Bytes>& challenge) {
  uint16_t error = 0;
  const Bytes* key = DirectionKey(a, &error);
  if (!key) return Sw(error);
  // P1 is a valid index for triesLeft_ and auth_ only because DirectionKey has refused values
  // above 1.
  uint16_t status = detail::CheckCryptogram(*key, challenge, a, &triesLeft_[a.p1], image_.authTries);
  if (status == kSwOk) auth_[a.p1] = true;
  return Sw(status);
}

// Encrypts exactly one 16-byte block under the chosen key; it neither uses a challenge nor changes
// the authentication flags.
Bytes SealChipEngine::InternalAuth(const Apdu& a) {
  uint16_t error = 0;
  const Bytes* key = DirectionKey(a, &error);
  if (!key) return Sw(error);
  if (a.data.size() != sm4::kBlock) return Sw(sw::kWrongLength);
  return detail::FixedAnswer(a, sm4::EcbEncrypt(*key, a.data));
}

Bytes SealChipEngine::KeyWrite(const Apdu& a, const std::optional<Bytes>& challenge) {
  // The low seven bits of P1 choose install (0) or modify (1); the top bit goes with a command
  // that may carry a MAC.
  bool modify = (a.p1 & 0x7F) == 0x01;
  if ((a.p1 & 0x7F) > 0x01) return Sw(sw::kBadP1P2);
  if (!a.hasLc || a.le) return Sw(sw::kWrongLength);
  KeyCommand record{a.cla, a.p1, a.p2, a.data, false};

  // This path records the command but is not given the cipher key table, so the table stays as it
  // was.
  if (a.cla == 0x84) return detail::RecordPreparedKey(image_.lineKey, challenge, a, &keyCommands_);

  size_t plain = modify ? kKeyModifyLen : kKeyInstallLen;
  // With four MAC bytes an install is 28 bytes long and a modify 22. The key is later cut from the
  // end of record.data, so the MAC must not remain there.
  if ((a.p1 & 0x80) && a.data.size() == plain + 4) {
    if (uint16_t e = detail::CheckCommandMac(image_.lineKey, challenge, a, &record.data)) return Sw(e);
    record.withMac = true;
  } else if (a.data.size() != plain) {
    return Sw(sw::kWrongLength);
  }
  // Install: the key id is the block's second byte; modify names it in P2.
  uint8_t keyId = modify ? a.p2 : record.data[1];
  // Has to precede the operator[] below, which would create an empty slot for an unknown id.
  if (modify && !image_.cipherKeys.count(keyId)) return Sw(sw::kDataNotFound);
  Bytes& slot = image_.cipherKeys[keyId];
  // The old key is wiped first, since the assignment may free its buffer uncleared.
  Wipe(slot);
  slot = Bytes(record.data.end() - 16, record.data.end());
  // Recorded last: the move empties record.data, from which the key was just copied.
  keyCommands_.push_back(std::move(record));
  return Sw(kSwOk);
}

// Needs a running cipher and whole blocks, both ensured by Cipher. In CBC the last ciphertext
// block becomes the next chaining value, so 48 bytes sent as 16 and 32 give the same result as one
// command.
Bytes SealChipEngine::RunCipher(const Bytes& input) {
  CipherRun& run = *cipher_;
  if (!run.cbc) return run.decrypt ? sm4::EcbDecrypt(run.key, input) : sm4::EcbEncrypt(run.key, input);
  // Without this, end() - 16 below would point before the start of an empty buffer; the chain
  // stays unchanged.
  if (input.empty()) return {};
  Bytes out =
      run.decrypt ? sm4::CbcDecrypt(run.key, run.chain, input) : sm4::CbcEncrypt(run.key, run.chain, input);
  const Bytes& cipherText = run.decrypt ? input : out;
  run.chain.assign(cipherText.end() - sm4::kBlock, cipherText.end());
  return out;
}

// P1 00 does everything in one command, 01 starts a run, 02 continues it and 03 ends it.
Bytes SealChipEngine::Cipher(const Apdu& a) {
  if (a.p1 > 0x03) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  Bytes input;
  if (a.p1 == 0x00 || a.p1 == 0x01) {
    if (cipher_) Wipe(cipher_->key);
    cipher_.reset();
    // Bit 7 selects decryption and bit 0 CBC: 40 is ECB encryption, C1 is CBC decryption. Bit 1 is
    // not checked.
    if ((a.p2 & 0x7C) != 0x40) return Sw(sw::kBadP1P2);
    CipherRun run;
    run.p2 = a.p2;
    run.decrypt = (a.p2 & 0x80) != 0;
    run.cbc = (a.p2 & 0x01) != 0;
    // A four-byte key id comes first, followed in CBC by the 16-byte initial chain: 36 data bytes
    // leave one block of input.
    size_t prefix = run.cbc ? 4 + sm4::kBlock : 4;
    if (a.data.size() < prefix) return Sw(sw::kWrongLength);
    // The table is keyed by one byte, so an id above 255 cannot exist.
    if (a.data[0] != 0 || a.data[1] != 0 || a.data[2] != 0) return Sw(sw::kDataNotFound);
    auto key = image_.cipherKeys.find(a.data[3]);
    if (key == image_.cipherKeys.end()) return Sw(sw::kDataNotFound);
    run.key = key->second;
    if (run.cbc) run.chain.assign(a.data.begin() + 4, a.data.begin() + 4 + sm4::kBlock);
    input = Tail(a.data, prefix);
    // run.key is already a copy, so it is wiped before leaving. cipher_ is set only after this
    // check, so a refused start leaves no run behind. Empty input passes.
    if (input.size() % sm4::kBlock != 0) {
      Wipe(run.key);
      return Sw(sw::kWrongLength);
    }
    cipher_ = std::move(run);
  } else {
    if (!cipher_) return Sw(sw::kConditions);
    // A later part may leave P2 at 00 or repeat the starting value; a refusal here keeps the run
    // alive.
    if (a.p2 != 0x00 && a.p2 != cipher_->p2) return Sw(sw::kBadP1P2);
    input = a.data;
    if (input.size() % sm4::kBlock != 0) return Sw(sw::kWrongLength);
  }
  Bytes out = RunCipher(input);
  if (a.p1 == 0x00 || a.p1 == 0x03) {
    Wipe(cipher_->key);
    cipher_.reset();
  }
  return Answer(out);
}

Bytes SealChipEngine::GetData(const Apdu& a) {
  if (a.p2 != 0x00 || a.p1 > 0x01) return Sw(sw::kBadP1P2);
  if (a.hasLc) return Sw(sw::kWrongLength);
  const Bytes& value = a.p1 == 0x00 ? image_.uid : image_.historicalBytes;
  // An Le of 256 accepts any length. Otherwise a mismatch names the right one: Le 8 for a 4-byte
  // value gives 6C04.
  if (a.le && *a.le != 256 && *a.le != value.size()) {
    return Sw(static_cast<uint16_t>(0x6C00 | (value.size() & 0xFF)));
  }
  return Answer(value);
}

Bytes SealChipEngine::Proprietary(const Apdu& a) {
  if (a.p1 == 0x02 && a.p2 == 0x00) {  // the chip serial
    if (a.hasLc) return Sw(sw::kWrongLength);
    return detail::FixedAnswer(a, image_.Serial());
  }
  // These commands have no effect beyond the record of their P2, which PrivateCommands returns.
  if (a.p1 == 0x00 && a.p2 <= 0x02 && !a.hasLc) {
    privateCommands_.push_back(a.p2);
    return Sw(kSwOk);
  }
  return Sw(sw::kBadP1P2);
}

// An unknown file and an empty one both come back as empty bytes.
Bytes SealChipEngine::File(uint16_t fid) const {
  auto lock = Lock();
  auto it = image_.files.find(fid);
  return it == image_.files.end() ? Bytes{} : it->second.content;
}

// Bypasses the access flags of the file, and creates the file if the id is new.
void SealChipEngine::SetFile(uint16_t fid, Bytes content) {
  auto lock = Lock();
  image_.files[fid].content = std::move(content);
}

Bytes SealChipEngine::Uid() const {
  auto lock = Lock();
  return image_.uid;
}

Bytes SealChipEngine::HistoricalBytes() const {
  auto lock = Lock();
  return image_.historicalBytes;
}

Bytes SealChipEngine::Ats() const {
  auto lock = Lock();
  // The first byte counts itself and the four after it: 8 historical bytes give 13.
  Bytes ats{static_cast<uint8_t>(5 + image_.historicalBytes.size()), 0x78, 0x80, 0x70, 0x02};
  ats.insert(ats.end(), image_.historicalBytes.begin(), image_.historicalBytes.end());
  return ats;
}

Bytes SealChipEngine::Serial() const {
  auto lock = Lock();
  return image_.Serial();
}

// The enum value is the same index that P1 supplies in ExternalAuth: 0 read, 1 write.
bool SealChipEngine::Authenticated(Direction d) const {
  auto lock = Lock();
  return auth_[static_cast<int>(d)];
}

int SealChipEngine::TriesLeft(Direction d) const {
  auto lock = Lock();
  return triesLeft_[static_cast<int>(d)];
}

std::optional<Bytes> SealChipEngine::CipherKey(uint8_t keyId) const {
  auto lock = Lock();
  auto it = image_.cipherKeys.find(keyId);
  if (it == image_.cipherKeys.end()) return std::nullopt;
  return it->second;
}

// Returns a copy made under the lock, so the caller can go through it while commands keep
// arriving.
std::vector<KeyCommand> SealChipEngine::KeyCommands() const {
  auto lock = Lock();
  return keyCommands_;
}

std::vector<uint8_t> SealChipEngine::PrivateCommands() const {
  auto lock = Lock();
  return privateCommands_;
}

}  // namespace testbed
