/*
 * Plays a smart card in software, answering command APDUs from an image of files, keys, a PIN and
 * a bank record. Process picks a State method by class and instruction byte, and these methods
 * share one State: image, keys and try counters last, while selection, access rights, challenge,
 * chains and session keys go in DropVolatileState. Order counts: a challenge must directly precede
 * the command that uses it, a select comes before a read or update, and a first chunk before its
 * followers. Collect gathers long inputs until they can be parsed as tagged items. A second, much
 * smaller engine refuses all commands with one status word.
 */
#include "testbed/id_card_engine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "card_helpers.h"
#include "id_card_crypto.h"
#include "testbed/sm4.h"

namespace testbed {
namespace {

namespace ic = idcrypto;

constexpr uint16_t kSwBadData = 0x6A80;
constexpr uint16_t kSwPinPadWaiting = 0x8060;
constexpr uint16_t kSwAuthFailed = 0x6300;
constexpr uint16_t kFidMf = 0x3F00;
// Import names a slot as 1 to 5, with 0 for the first free one; export and the cipher command name
// the same slots as 0 to 4.
constexpr size_t kSessionSlots = 5;

const Bytes kIdentityAid{0xA0, 0x00, 0x00, 0x00, 0x03, 'Z', 'U', 'N'};
const Bytes kDebitAidPrefix{0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01};

// Big-endian file id, so 3F 00 gives 0x3F00. A value of any other length gives 0, which PutKeyPair
// takes as "no file".
uint16_t Fid(const Bytes& v) { return v.size() == 2 ? static_cast<uint16_t>(v[0] << 8 | v[1]) : 0; }

using idcrypto::Tlv;

// One-byte tags, BER lengths; nullopt for anything malformed.
std::optional<std::map<uint8_t, Bytes>> ParseTlvs(const Bytes& d, std::vector<uint8_t>* order = nullptr) {
  // A tag that occurs twice keeps its last value here, but is listed twice in order. The map sorts
  // by tag, so a caller that cares about the sequence on the wire has to ask for order.
  std::map<uint8_t, Bytes> items;
  size_t p = 0;
  while (p < d.size()) {
    if (d.size() - p < 2) return std::nullopt;
    uint8_t tag = d[p++];
    size_t len = d[p++];
    // The low bits give the count of length bytes: C1 82 01 00 has n = 2 and len = 256, while C1
    // 81 80 has n = 1 and len = 128.
    if (len == 0x81 || len == 0x82) {
      size_t n = len & 0x03;
      if (d.size() - p < n) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | d[p++];
    } else if (len > 0x80) {
      return std::nullopt;
    }
    // Comparing with what is left, rather than testing p + len, cannot overflow. A value cut short
    // makes the whole parse fail, which VerifyCert uses to tell that more chunks are to come.
    if (d.size() - p < len) return std::nullopt;
    items[tag].assign(d.begin() + static_cast<std::ptrdiff_t>(p),
                      d.begin() + static_cast<std::ptrdiff_t>(p + len));
    if (order) order->push_back(tag);
    p += len;
  }
  return items;
}

// The pointer goes into the map, so it is valid only as long as the parsed items live.
const Bytes* Item(const std::map<uint8_t, Bytes>& items, uint8_t tag) {
  auto it = items.find(tag);
  return it == items.end() ? nullptr : &it->second;
}

// The PIN digits of a block (two per byte, an F nibble after an odd count);
// empty for a malformed block.
std::string PinOfBlock(const Bytes& block) {
  // Bytes 12 34 5F give "12345": the F is taken only as the low nibble of the last byte. 12 F4 is
  // malformed, as is any nibble from A to E.
  std::string pin;
  for (size_t i = 0; i < block.size(); ++i) {
    for (int shift : {4, 0}) {
      uint8_t n = static_cast<uint8_t>((block[i] >> shift) & 0x0F);
      if (n <= 9) {
        pin.push_back(static_cast<char>('0' + n));
      } else if (n == 0x0F && shift == 0 && i + 1 == block.size()) {
        break;
      } else {
        return {};
      }
    }
  }
  // Fewer than 4 or more than 16 digits also count as malformed. Verify hands the empty string on
  // to CheckPin, where it costs a try like a wrong PIN.
  return pin.size() >= 4 && pin.size() <= 16 ? pin : std::string();
}

// An 8-byte challenge gets 8 zero bytes after it. A challenge longer than 16 bytes is cut to its
// first 16, so ExternalAuth checks the length itself.
Bytes Pad16(const Bytes& challenge) {
  Bytes iv = challenge;
  iv.resize(sm4::kBlock, 0x00);
  return iv;
}

// Secured commands: data ends in the first 4 bytes of the SM4 CBC-MAC over
// header, Lc (counting the MAC) and the data, IV = the challenge zero-padded.
uint16_t CheckMac(const Bytes& lineKey, const std::optional<Bytes>& challenge, const Apdu& a, Bytes* data) {
  // Returns 0 on success and otherwise the status word to answer; data is written only on success.
  // A caller can therefore pass a buffer that must stay untouched by a command with a wrong MAC.
  if (!challenge) return sw::kNoChallenge;
  if (a.data.size() < 4) return sw::kBadMac;
  // The length byte is that of the data as sent. With 16 bytes of payload and 4 of MAC it is 0x14,
  // although only the 16 payload bytes follow it in the MAC input.
  Bytes message{a.cla, a.ins, a.p1, a.p2, static_cast<uint8_t>(a.data.size())};
  message.insert(message.end(), a.data.begin(), a.data.end() - 4);
  Bytes mac = sm4::CbcMac(lineKey, Pad16(*challenge), message);
  mac.resize(4);
  if (!detail::SameBytes(mac, Bytes(a.data.end() - 4, a.data.end()))) return sw::kBadMac;
  *data = Bytes(a.data.begin(), a.data.end() - 4);
  return 0;
}

// Answer data that a shorter, non-zero Le cannot take gets 6C with its size.
Bytes Reply(const Apdu& a, const Bytes& data) {
  // For 34 bytes of data and Le 16 the answer is 6C22. The size has to fit in the low byte of the
  // status word, so data over 255 bytes is sent whole whatever Le says.
  if (a.le && *a.le < data.size() && data.size() <= 255) {
    return Sw(static_cast<uint16_t>(0x6C00 | data.size()));
  }
  return Answer(data);
}

// Key bytes by code: 8 for code 4, 24 for code 6 and 16 for the others. ValidCode has to run
// first, since an unknown code would also come out as 16.
size_t SessionKeyLength(uint8_t code) { return code == 4 ? 8 : code == 6 ? 24 : 16; }
// Must agree with the cipher that CipherFor picks, because it decides how many input bytes are cut
// off as the IV.
size_t SessionBlock(uint8_t code) { return code == 4 || code == 5 || code == 6 ? 8 : 16; }
bool ValidCode(uint8_t code) {
  return code == 1 || code == 2 || code == 4 || code == 5 || code == 6 || code == 7;
}

// SM4 for codes 1, 2 and 7; DES, two-key and three-key 3DES (all as
// DES-EDE3, so the default provider serves them) for codes 4, 5 and 6.
const EVP_CIPHER* CipherFor(uint8_t code, bool cbc, Bytes* key) {
  // Expects key to have SessionKeyLength(code) bytes and may lengthen it in place to the 24 bytes
  // that EDE3 reads. An 8-byte K becomes K K K, where the first two steps cancel out and single
  // DES is left; a 16-byte K1 K2 becomes K1 K2 K1.
  switch (code) {
    case 4:
      *key = Concat({*key, *key, *key});
      return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case 5:
      *key = Concat({*key, Bytes(key->begin(), key->begin() + 8)});
      return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case 6:
      return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    default:
      return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
  }
}

// Lets unique_ptr release the context on each path that drops it, such as a failed chunk, a
// finished chain or a reset.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Chunk positions of the chained commands.
enum class Pos { kOnly, kFirst, kMiddle, kLast, kBad };
bool Starts(Pos p) { return p == Pos::kOnly || p == Pos::kFirst; }
bool Ends(Pos p) { return p == Pos::kOnly || p == Pos::kLast; }

}  // namespace

// What the card knows. The members up to protectedCommands survive DropVolatileState; those after
// it are cleared there, so a new volatile member needs a line in that method too.
struct IdCardEngine::State {
  struct KeySlot {
    ic::Key key;
    // Decides whether private-key commands may use the slot. The key itself does not tell, since
    // PutKeyPair stores the full pair under the public id as well.
    bool privateFile = false;
  };
  struct SessionKeySlot {
    uint8_t code = 0;
    Bytes key;
  };
  // One chain is shared by session key import, hashing, raw RSA, RSA key writing and certificate
  // storage, so starting one of them drops an unfinished chain of another. Commands that do not
  // chain leave it alone.
  struct Chain {
    uint8_t ins = 0;
    // Session key code, hash algorithm, RSA size or certificate phase. A chunk with another value
    // cannot join the chain.
    uint8_t tag = 0;  // what the chain is for, per command
    Bytes data;
  };
  struct PinPad {
    bool change = false;
    int polls = 0;
  };

  IdCardImage image;
  std::map<uint16_t, KeySlot> keys;
  std::map<uint16_t, std::map<uint8_t, Bytes>> rsaParts;  // key parts written so far, by file id
  int pinTries = 0;
  int authTries = 0;
  std::vector<KeyCommand> protectedCommands;

  // Volatile.
  std::optional<uint16_t> selected;
  bool bankSelected = false;
  bool verified = false;
  bool authenticated = false;
  // Filled by GetChallenge and emptied at the start of the next Process call, which hands the
  // value to the method that needs it.
  std::optional<Bytes> challenge;
  std::optional<SessionKeySlot> sessionKeys[kSessionSlots];
  std::optional<Chain> chain;
  // Holds the running block chaining between SessionCipherCmd calls, and so takes the place of a
  // Chain there. It has its own key schedule, so deleting the session key does not stop a chain
  // under way.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher;
  // Key named by the first ExportPublicKey step, for the second step to send.
  std::optional<uint16_t> exportFid;
  // File named by the first VerifyCert phase, for the second phase to fill.
  std::optional<uint16_t> certFid;
  std::optional<PinPad> pinPad;

  // Either the PIN or external authentication is enough; the two are not told apart after this.
  bool Allowed() const { return verified || authenticated; }
  // Null for an unknown file id as well as for a slot without a key, so callers need one check
  // only.
  const KeySlot* KeyAt(uint16_t fid) const {
    auto it = keys.find(fid);
    return it == keys.end() || !it->second.key ? nullptr : &it->second;
  }
  void PutKeyPair(uint16_t pub, uint16_t priv, const ic::Key& k);
  void WritePublicFile(uint16_t fid, const ic::Key& k);

  Bytes SelectAid(const Apdu& a);
  Bytes SelectFid(const Apdu& a);
  Bytes ReadBinary(const Apdu& a);
  Bytes UpdateBinary(const Apdu& a, const std::optional<Bytes>& ch);
  Bytes ReadRecord(const Apdu& a);
  Bytes GetChallenge(const Apdu& a);
  Bytes ExternalAuth(const Apdu& a, const std::optional<Bytes>& ch);
  uint16_t CheckPin(const std::string& pin);
  uint16_t TriesAnswer() const;
  Bytes Verify(const Apdu& a);
  Bytes ChangePin(const Apdu& a);
  Bytes PinPadCommand(const Apdu& a);
  Bytes Protected(const Apdu& a, const std::optional<Bytes>& ch);
  Bytes ImportSessionKey(const Apdu& a);
  Bytes ExportSessionKey(const Apdu& a);
  Bytes SessionCipherCmd(const Apdu& a);
  Bytes HashCmd(const Apdu& a);
  Bytes RsaGenerate(const Apdu& a);
  Bytes RsaOperation(const Apdu& a);
  Bytes RsaWrite(const Apdu& a, const std::optional<Bytes>& ch);
  Bytes Sm2Generate(const Apdu& a);
  Bytes Sm2Public(const Apdu& a);
  Bytes Sm2Private(const Apdu& a);
  Bytes Sm2Write(const Apdu& a, const std::optional<Bytes>& ch);
  Bytes ExportPublicKey(const Apdu& a);
  Bytes VerifyCert(const Apdu& a);
  // Appends a chunk to the command's chain: false (with *sw) when the chunk
  // does not continue one.
  bool Collect(const Apdu& a, Pos pos, uint8_t tag, const Bytes& chunk, uint16_t* sw);
};

// Id 0 leaves that half out. If both ids are equal and not 0, the second assignment wins and the
// slot ends up private.
void IdCardEngine::State::PutKeyPair(uint16_t pub, uint16_t priv, const ic::Key& k) {
  if (pub != 0) {
    keys[pub] = KeySlot{k, false};
    WritePublicFile(pub, k);
  }
  if (priv != 0) keys[priv] = KeySlot{k, true};
}

// A public-key file shows the key: SM2 as 2 bytes of length then X‖Y, RSA
// as 2 bytes of modulus length, the modulus and the 4-byte exponent.
void IdCardEngine::State::WritePublicFile(uint16_t fid, const ic::Key& k) {
  auto it = image.files.find(fid);
  // A key can live under an id that has no readable file. Such an id can still be selected, but
  // ReadBinary and UpdateBinary refuse it.
  if (it == image.files.end()) return;
  Bytes body = ic::IsSm2(k) ? ic::Sm2PublicXY(k) : ic::RsaModulus(k);
  // The length covers the body without the exponent. A 1024-bit RSA key gives 00 80, 128 bytes of
  // modulus and 4 of exponent, 134 bytes in all; an SM2 key gives 00 40 and 64 bytes.
  Bytes content{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  content.insert(content.end(), body.begin(), body.end());
  if (!ic::IsSm2(k)) {
    Bytes e = ic::RsaExponent4(k);
    content.insert(content.end(), e.begin(), e.end());
  }
  // The file grows when needed but never shrinks, so bytes behind a shorter new key keep their old
  // content and the size seen by readers stays the same.
  if (it->second.size() < content.size()) it->second.resize(content.size());
  std::copy(content.begin(), content.end(), it->second.begin());
}

// Callers take chain->data themselves once Ends(pos) holds, and reset the chain afterwards. On a
// bad position the open chain stays; on a mismatch it is dropped, so the sender has to begin again
// with a first chunk.
bool IdCardEngine::State::Collect(const Apdu& a, Pos pos, uint8_t tag, const Bytes& chunk, uint16_t* sw) {
  if (pos == Pos::kBad) {
    *sw = sw::kBadP1P2;
    return false;
  }
  // A first or only chunk replaces whatever chain was open, finished or not.
  if (Starts(pos)) {
    chain = Chain{a.ins, tag, {}};
  } else if (!chain || chain->ins != a.ins || chain->tag != tag) {
    chain.reset();
    *sw = sw::kConditions;
    return false;
  }
  chain->data.insert(chain->data.end(), chunk.begin(), chunk.end());
  return true;
}

Bytes IdCardEngine::State::SelectAid(const Apdu& a) {
  const IdBankApp& bank = image.bank;
  // Session keys, an open chain and the try counters are not touched by this selection.
  if (a.data == kIdentityAid) {
    // A fresh selection of the application ends its security state.
    verified = authenticated = bankSelected = false;
    selected.reset();
    return Sw(kSwOk);
  }
  std::string name(a.data.begin(), a.data.end());
  if (name == "1PAY.SYS.DDF01" || name == "2PAY.SYS.DDF01") {
    // The directory can be selected only if the image has one. Doing so changes neither the
    // selected file nor bankSelected.
    if (!bank.directories.count(name)) return Sw(sw::kFileNotFound);
    if (image.switches.pseWantsLe && !a.le) return Sw(sw::kWrongLength);
    return Sw(kSwOk);
  }
  // The 7-byte prefix plus one application byte make 8, and testing the size first keeps both
  // std::equal and data[7] within the data. An application of 0 in the image means that there is
  // no bank application.
  if (a.data.size() == 8 && std::equal(kDebitAidPrefix.begin(), kDebitAidPrefix.end(), a.data.begin()) &&
      bank.application != 0 && a.data[7] == bank.application) {
    bankSelected = true;
    return Sw(kSwOk);
  }
  return Sw(sw::kFileNotFound);
}

Bytes IdCardEngine::State::SelectFid(const Apdu& a) {
  if ((a.p1 != 0x00 && a.p1 != 0x02) || (a.p2 != 0x00 && a.p2 != 0x0C)) return Sw(sw::kBadP1P2);
  if (a.data.size() != 2) return Sw(sw::kWrongLength);
  uint16_t fid = Fid(a.data);
  // missingFiles wins over everything else, so a test can hide a file or key that the image does
  // hold.
  bool exists = (fid == kFidMf || image.files.count(fid) || keys.count(fid)) &&
                image.switches.missingFiles.count(fid) == 0;
  if (!exists) {
    // A failed select leaves nothing selected, so a read after it fails instead of hitting the
    // previous file.
    selected.reset();
    return Sw(sw::kFileNotFound);
  }
  selected = fid;
  return Sw(kSwOk);
}

Bytes IdCardEngine::State::ReadBinary(const Apdu& a) {
  if (a.hasLc || !a.le) return Sw(sw::kWrongLength);
  if (!selected || *selected == kFidMf) return Sw(sw::kNoCurrentEf);
  auto it = image.files.find(*selected);
  if (it == image.files.end()) return Sw(sw::kSecurityStatus);  // a key file
  // A countdown: with deniedAbilityReads at 2, the first two reads of this file are refused and
  // the third goes through.
  if (*selected == kIdFileAbility && image.switches.deniedAbilityReads > 0) {
    --image.switches.deniedAbilityReads;
    return Sw(sw::kSecurityStatus);
  }
  // P1 and P2 form one 16-bit offset, so 01 10 means byte 272.
  size_t offset = static_cast<size_t>(a.p1 << 8 | a.p2);
  const Bytes& file = it->second;
  if (offset >= file.size()) return Sw(sw::kWrongOffset);
  size_t left = file.size() - offset;
  uint32_t le = *a.le;
  // Also a countdown, forcing the reader to repeat its command with another Le. A size of 256
  // appears as 00 in the low byte: Le 256 with 300 bytes left answers 6C00.
  if (image.switches.wrongLeReads > 0) {
    --image.switches.wrongLeReads;
    return Sw(static_cast<uint16_t>(0x6C00 | (std::min<size_t>(le, left) & 0xFF)));
  }
  // Asking for more than is there gives no short answer but the right size: 100 bytes left and Le
  // 256 answer 6C64.
  if (le > left) return Sw(static_cast<uint16_t>(0x6C00 | left));  // left < 256 here
  Bytes data;
  detail::ReadFile(file, offset, le, &data);
  return Answer(data);
}

Bytes IdCardEngine::State::UpdateBinary(const Apdu& a, const std::optional<Bytes>& ch) {
  if (!a.hasLc || a.le) return Sw(sw::kWrongLength);
  if (!selected || *selected == kFidMf) return Sw(sw::kNoCurrentEf);
  auto it = image.files.find(*selected);
  if (it == image.files.end()) return Sw(sw::kSecurityStatus);
  Bytes data = a.data;
  // In this class the MAC takes the place of the access right, so neither PIN nor external
  // authentication is needed. The MAC covers the encrypted body and is checked before anything is
  // decrypted.
  if (a.cla == 0x04) {
    Bytes body;
    if (uint16_t e = CheckMac(image.lineKey, ch, a, &body)) return Sw(e);
    if (body.empty() || body.size() % sm4::kBlock) return Sw(sw::kWrongLength);
    Bytes plain = sm4::EcbDecrypt(image.lineKey, body);
    // The first plain byte counts the data bytes after it, and the rest of the last block is
    // ignored. Ten bytes travel as 0A, the data and 5 filler bytes, one block of 16. A count equal
    // to the plain size or above it would run past the end.
    if (plain[0] == 0 || plain[0] >= plain.size()) return Sw(kSwBadData);
    data.assign(plain.begin() + 1, plain.begin() + 1 + plain[0]);
  } else if (!Allowed()) {
    return Sw(sw::kSecurityStatus);
  }
  // WriteFile returns 0 when the data was written and otherwise the status word to answer.
  if (uint16_t e = detail::WriteFile(it->second, static_cast<size_t>(a.p1 << 8 | a.p2), data)) return Sw(e);
  return Sw(kSwOk);
}

Bytes IdCardEngine::State::ReadRecord(const Apdu& a) {
  if (a.p1 != 0x01 || a.p2 != 0x0C) return Sw(sw::kBadP1P2);
  if (a.hasLc || !a.le) return Sw(sw::kWrongLength);
  // Needs a successful selection of the bank application first; an empty record is treated as if
  // there were none.
  if (!bankSelected || image.bank.record.empty()) return Sw(sw::kFileNotFound);
  const Bytes& record = image.bank.record;
  if (image.switches.wrongLeReads > 0) {
    --image.switches.wrongLeReads;
    return Sw(static_cast<uint16_t>(0x6C00 | (record.size() & 0xFF)));
  }
  // Le 256 serves as "whatever there is". Another Le has to match the record exactly, and a
  // smaller one gets no partial record.
  if (*a.le != 256 && *a.le != record.size())
    return Sw(static_cast<uint16_t>(0x6C00 | (record.size() & 0xFF)));
  return Answer(record);
}

Bytes IdCardEngine::State::GetChallenge(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return Sw(sw::kBadP1P2);
  if (a.hasLc || !a.le) return Sw(sw::kWrongLength);
  // The caller chooses the length through Le. Only challenges of up to 16 bytes can pass
  // ExternalAuth.
  Bytes r = sm4::Random(*a.le);
  challenge = r;
  return Answer(r);
}

// The answer expected is the padded challenge encrypted with authKey in one ECB block. A missing
// challenge or a wrong length is turned away before the comparison and so costs no try.
Bytes IdCardEngine::State::ExternalAuth(const Apdu& a, const std::optional<Bytes>& ch) {
  if (a.p1 != 0 || a.p2 != 0) return Sw(sw::kBadP1P2);
  if (authTries <= 0) return Sw(sw::kBlocked);
  if (!ch) return Sw(sw::kNoChallenge);
  if (a.data.size() != sm4::kBlock) return Sw(sw::kWrongLength);
  if (ch->size() > sm4::kBlock || !detail::SameBytes(a.data, sm4::EcbEncrypt(image.authKey, Pad16(*ch)))) {
    --authTries;
    if (image.switches.authFailure6300) return Sw(kSwAuthFailed);
    // Differs from CheckPin: the failure that spends the last try already answers "blocked". With
    // 1 try left, authTries drops to 0 and kBlocked goes out.
    return Sw(authTries == 0 ? sw::kBlocked : sw::TriesLeft(authTries));
  }
  authTries = image.authTries;
  authenticated = true;
  return Sw(kSwOk);
}

// The attempt that spends the last try answers 63C0; after it, 6983.
uint16_t IdCardEngine::State::CheckPin(const std::string& pin) {
  // Tested before the comparison, so a blocked PIN stays blocked even when the right one is
  // entered.
  if (pinTries <= 0) return sw::kBlocked;
  if (!pin.empty() && pin == image.pin) {
    // Success restores the full count, so only failures in a row lead to blocking.
    pinTries = image.pinTries;
    verified = true;
    return kSwOk;
  }
  --pinTries;
  return sw::TriesLeft(pinTries);
}

uint16_t IdCardEngine::State::TriesAnswer() const {
  if (pinTries <= 0) return sw::kBlocked;
  return verified ? kSwOk : sw::TriesLeft(pinTries);
}

Bytes IdCardEngine::State::Verify(const Apdu& a) {
  if (a.p1 != 0 || (a.p2 != 0x00 && a.p2 != 0x81)) return Sw(sw::kBadP1P2);
  if (a.p2 == 0x00 && image.switches.verifyWantsP281) return Sw(sw::kBadP1P2);
  // Without data the command only asks for the state and spends no try.
  if (!a.hasLc) return Sw(TriesAnswer());
  return Sw(CheckPin(PinOfBlock(a.data)));
}

Bytes IdCardEngine::State::ChangePin(const Apdu& a) {
  if (a.p1 != 0x01 || (a.p2 != 0x00 && a.p2 != 0x81)) return Sw(sw::kBadP1P2);
  if (a.p2 == 0x00 && image.switches.verifyWantsP281) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(TriesAnswer());
  // FF cannot occur inside a valid PIN block, because a high nibble of F is malformed, so the
  // first FF is the separator. 12 34 5F FF 65 43 21 changes "12345" to "654321".
  auto sep = std::find(a.data.begin(), a.data.end(), 0xFF);
  if (sep == a.data.end()) return Sw(kSwBadData);
  std::string newPin = PinOfBlock(Bytes(sep + 1, a.data.end()));
  // The new PIN is checked before the old one, so a malformed new PIN costs no try and leaves the
  // old one in force.
  if (newPin.empty()) return Sw(kSwBadData);
  // A correct old PIN also sets verified and refills the tries, as in Verify.
  uint16_t result = CheckPin(PinOfBlock(Bytes(a.data.begin(), sep)));
  if (result == kSwOk) image.pin = newPin;
  return Sw(result);
}

// A PIN-pad reader's commands, played by the card: F0 F2 00 00 (verify) or
// 00 01 (change to pinPadEntry) start, F0 F2 10 00 00 polls.
Bytes IdCardEngine::State::PinPadCommand(const Apdu& a) {
  if (a.ins != 0xF2) return Sw(sw::kBadIns);
  if (a.p1 == 0x00 && (a.p2 == 0x00 || a.p2 == 0x01)) {
    pinPad = PinPad{a.p2 == 0x01, image.pinPadPolls};
    return Sw(kSwOk);
  }
  if (a.p1 != 0x10 || a.p2 != 0x00) return Sw(sw::kBadP1P2);
  if (!pinPad) return Sw(sw::kConditions);
  // With pinPadPolls at 2, two polls answer 8060 and the third one delivers the result.
  if (pinPad->polls > 0) {
    --pinPad->polls;
    return Sw(kSwPinPadWaiting);
  }
  bool change = pinPad->change;
  // The entry is over once its result is given; a further poll without a new start gets
  // kConditions.
  pinPad.reset();
  // A preset outcome stands in for the whole entry: the PIN is not compared and no try is spent.
  if (image.pinPadOutcome != 0) return Sw(image.pinPadOutcome);
  if (change) {
    // The user types the right old PIN, then pinPadEntry as the new one.
    uint16_t result = CheckPin(image.pin);
    if (result == kSwOk) image.pin = image.pinPadEntry;
    return Sw(result);
  }
  // The preset entry is treated as typed digits, so a wrong one costs a try and a blocked PIN
  // answers as blocked.
  return Sw(CheckPin(image.pinPadEntry));
}

Bytes IdCardEngine::State::Protected(const Apdu& a, const std::optional<Bytes>& ch) {
  if (a.p1 != 0 || a.p2 != 0) return Sw(sw::kBadP1P2);
  KeyCommand record{a.cla, a.p1, a.p2, {}, true};
  // Only the payload without its MAC is kept. The command is recorded for ProtectedCommands and
  // changes no key.
  if (uint16_t e = CheckMac(image.lineKey, ch, a, &record.data)) return Sw(e);
  if (record.data.empty() || record.data.size() > 26) return Sw(sw::kWrongLength);
  protectedCommands.push_back(std::move(record));
  return Sw(kSwOk);
}

// 80 4A: P1 = code + 08/10/20 (first/middle/last), FF to delete; P2 = 80, E0
// or A0 when wrapped (mode 0, 1, 2) + 10 for the flag + the slot + 1.
Bytes IdCardEngine::State::ImportSessionKey(const Apdu& a) {
  // Has to come before the split into bits: FF would otherwise yield the valid code 7 with a bad
  // chunk position.
  if (a.p1 == 0xFF) {
    uint8_t slot = static_cast<uint8_t>(a.p2 - 1);
    if (a.p2 == 0 || slot >= kSessionSlots) return Sw(sw::kBadP1P2);
    if (!sessionKeys[slot]) return Sw(sw::kDataNotFound);
    Wipe(sessionKeys[slot]->key);
    sessionKeys[slot].reset();
    return Sw(kSwOk);
  }
  // P1 0x09 is code 1, first chunk; 0x21 is code 1, last chunk. Code is also the chain tag, so all
  // chunks must carry the same one.
  uint8_t code = a.p1 & 0x07;
  uint8_t bits = a.p1 & 0x38;
  Pos pos = bits == 0      ? Pos::kOnly
            : bits == 0x08 ? Pos::kFirst
            : bits == 0x10 ? Pos::kMiddle
            : bits == 0x20 ? Pos::kLast
                           : Pos::kBad;
  bool wrapped = a.p2 & 0x80;
  uint8_t modeBits = a.p2 & 0x60;
  if (!ValidCode(code) || (!wrapped && modeBits) || (wrapped && modeBits == 0x40)) return Sw(sw::kBadP1P2);
  // P2 0x80 gives mode 0, 0xE0 mode 1 and 0xA0 mode 2. Mode 2 unwraps with SM2, the other two with
  // RSA.
  int mode = modeBits == 0x60 ? 1 : modeBits == 0x20 ? 2 : 0;
  uint8_t target = a.p2 & 0x0F;
  if (target > kSessionSlots) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  uint16_t e = 0;
  if (!Collect(a, pos, code, a.data, &e)) return Sw(e);
  if (!Ends(pos)) return Sw(kSwOk);
  // The chain is emptied before the data is parsed, so a failure further down leaves no chain
  // behind. Target slot and wrapping come from the P2 of this last chunk.
  Bytes data = std::move(chain->data);
  chain.reset();
  auto items = ParseTlvs(data);
  const Bytes* value = items ? Item(*items, 0xC1) : nullptr;
  if (!value) return Sw(kSwBadData);
  Bytes key = *value;
  if (wrapped) {
    const Bytes* fid = Item(*items, 0xC2);
    const KeySlot* k = fid ? KeyAt(Fid(*fid)) : nullptr;
    // Unwrapping needs the private half, so a slot stored under a public id is refused here.
    if (!k || !k->privateFile) return Sw(sw::kKeyNotFound);
    auto plain = mode == 2 ? ic::Sm2Decrypt(k->key, key) : ic::RsaPkcs1Decrypt(k->key, key);
    if (!plain) return Sw(kSwBadData);
    key = std::move(*plain);
  }
  // Checked after unwrapping, so it is the plain key that has to fit the code.
  if (key.size() != SessionKeyLength(code)) return Sw(sw::kWrongLength);
  size_t slot = 0;
  // A named slot is overwritten even if in use, while the search takes only a free one. P2 0x83
  // means wrapped and target 3, so the key goes to slot 2 and the answer data is 02.
  if (target != 0) {
    slot = target - 1u;
  } else {
    while (slot < kSessionSlots && sessionKeys[slot]) ++slot;
    if (slot == kSessionSlots) return Sw(sw::kNoSpace);
  }
  sessionKeys[slot] = SessionKeySlot{code, std::move(key)};
  return Answer(Bytes{static_cast<uint8_t>(slot)});
}

// 80 D8 code P2: P2 = slot, + 80/E0/A0 when wrapped under the key named by C0.
Bytes IdCardEngine::State::ExportSessionKey(const Apdu& a) {
  // The slot counts from 0 here, unlike on import: P2 0xA2 is slot 2 wrapped with SM2. Values 5 to
  // 7 fit in the mask but name no slot.
  uint8_t slot = a.p2 & 0x07;
  bool wrapped = a.p2 & 0x80;
  uint8_t modeBits = a.p2 & 0x60;
  if (slot >= kSessionSlots || (a.p2 & 0x18) || (!wrapped && modeBits) || (wrapped && modeBits == 0x40)) {
    return Sw(sw::kBadP1P2);
  }
  if (!sessionKeys[slot]) return Sw(sw::kDataNotFound);
  // P1 has to repeat the code the key was imported with.
  if (sessionKeys[slot]->code != a.p1) return Sw(kSwBadData);
  Bytes key = sessionKeys[slot]->key;
  if (wrapped) {
    auto items = ParseTlvs(a.data);
    const Bytes* fid = items ? Item(*items, 0xC0) : nullptr;
    const KeySlot* k = fid ? KeyAt(Fid(*fid)) : nullptr;
    // Wrapping uses the public operation, so a slot of either kind will do.
    if (!k) return Sw(sw::kKeyNotFound);
    auto out = modeBits == 0x20 ? ic::Sm2Encrypt(k->key, key) : ic::RsaPkcs1Encrypt(k->key, key);
    if (!out) return Sw(kSwBadData);
    key = std::move(*out);
  } else if (a.hasLc) {
    return Sw(sw::kWrongLength);
  }
  return Reply(a, Tlv(0xC1, key));
}

// 80 FA pos P2: the first chunk is 00 00 00 slot [IV] input, P2 40 (encrypt)
// or C0 (decrypt), + 01 with an IV. The chain runs across the chunks.
Bytes IdCardEngine::State::SessionCipherCmd(const Apdu& a) {
  if (a.p1 > 3) return Sw(sw::kBadP1P2);
  Pos pos = static_cast<Pos>(a.p1);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  Bytes input = a.data;
  if (Starts(pos)) {
    // A new start gives up any cipher still running, even if its own parameters then turn out to
    // be wrong.
    cipher.reset();
    if ((a.p2 & 0x7E) != 0x40) return Sw(sw::kBadP1P2);
    if (input.size() < 4 || input[0] || input[1] || input[2] || input[3] >= kSessionSlots)
      return Sw(kSwBadData);
    const auto& sk = sessionKeys[input[3]];
    if (!sk) return Sw(sw::kDataNotFound);
    // The IV also selects the mode: CBC with one, ECB without. For an SM4 key, 00 00 00 02, 16
    // bytes of IV and 32 of data under P2 41 encrypt two blocks with slot 2.
    bool withIv = a.p2 & 0x01;
    size_t block = SessionBlock(sk->code);
    if (input.size() < 4 + (withIv ? block : 0)) return Sw(sw::kWrongLength);
    Bytes iv =
        withIv ? Bytes(input.begin() + 4, input.begin() + 4 + static_cast<std::ptrdiff_t>(block)) : Bytes{};
    input.erase(input.begin(), input.begin() + 4 + static_cast<std::ptrdiff_t>(iv.size()));
    Bytes key = sk->key;
    const EVP_CIPHER* c = CipherFor(sk->code, withIv, &key);
    cipher.reset(EVP_CIPHER_CTX_new());
    bool ok = cipher && EVP_CipherInit_ex(cipher.get(), c, nullptr, key.data(), withIv ? iv.data() : nullptr,
                                          (a.p2 & 0x80) ? 0 : 1) == 1;
    // Clears the local copy of the key, whether or not the context took it.
    Wipe(key);
    if (!ok) {
      cipher.reset();
      return Sw(sw::kInternal);
    }
    // With padding off, each call gives back as many bytes as it took, and no final call is
    // needed. With it on, decryption would hold back the last block of a chunk.
    EVP_CIPHER_CTX_set_padding(cipher.get(), 0);
  } else if (!cipher) {
    return Sw(sw::kConditions);
  }
  // Later chunks reach this point without their P2 being read: key, direction and mode are fixed
  // by the first chunk. Each chunk has to be whole blocks; one that is not ends the chain.
  int block = EVP_CIPHER_CTX_get_block_size(cipher.get());
  if (input.size() % static_cast<size_t>(block)) {
    cipher.reset();
    return Sw(sw::kWrongLength);
  }
  // OpenSSL may write up to one block more than the input in an update, so the buffer leaves room
  // for that and is cut to len afterwards.
  Bytes out(input.size() + static_cast<size_t>(block));
  int len = 0;
  if (EVP_CipherUpdate(cipher.get(), out.data(), &len, input.data(), static_cast<int>(input.size())) != 1) {
    cipher.reset();
    return Sw(sw::kInternal);
  }
  out.resize(static_cast<size_t>(len));
  if (Ends(pos)) cipher.reset();
  return Answer(out);
}

// 80 C4 P1 alg: P1 41 digests a whole file (C0); P1 01/00/02/03 chain C1
// chunks, with 80 and C0 on the only or last chunk hashing file ‖ data.
Bytes IdCardEngine::State::HashCmd(const Apdu& a) {
  const EVP_MD* md = ic::Digest(a.p2);
  if (!md) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  auto items = ParseTlvs(a.data);
  if (!items) return Sw(kSwBadData);
  auto fileOf = [&](const Bytes* fid) -> const Bytes* {
    if (!fid) return nullptr;
    auto it = image.files.find(Fid(*fid));
    return it == image.files.end() ? nullptr : &it->second;
  };
  // Stands alone and leaves a chain in progress untouched.
  if (a.p1 == 0x41) {
    const Bytes* file = fileOf(Item(*items, 0xC0));
    if (!file) return Sw(sw::kFileNotFound);
    return Answer(ic::Hash(md, *file));
  }
  bool withFile = a.p1 & 0x80;
  uint8_t p = a.p1 & 0x7F;
  Pos pos = p == 0x01   ? Pos::kOnly
            : p == 0x00 ? Pos::kFirst
            : p == 0x02 ? Pos::kMiddle
            : p == 0x03 ? Pos::kLast
                        : Pos::kBad;
  // The file can be named only when the digest is about to be made, since no chunk before that
  // remembers it.
  if (withFile && !Ends(pos)) return Sw(sw::kBadP1P2);
  const Bytes* chunk = Item(*items, 0xC1);
  if (!chunk) return Sw(kSwBadData);
  uint16_t e = 0;
  // Each chunk is a complete C1 item and only its value is collected. In the other chained
  // commands the items themselves may be split between chunks.
  if (!Collect(a, pos, a.p2, *chunk, &e)) return Sw(e);
  if (!Ends(pos)) return Sw(kSwOk);
  Bytes message;
  if (withFile) {
    const Bytes* file = fileOf(Item(*items, 0xC0));
    if (!file) {
      chain.reset();
      return Sw(sw::kFileNotFound);
    }
    message = *file;
  }
  // The file content comes first, so a hash with file equals the plain hash of file and data
  // joined.
  message.insert(message.end(), chain->data.begin(), chain->data.end());
  chain.reset();
  return Answer(ic::Hash(md, message));
}

Bytes IdCardEngine::State::RsaGenerate(const Apdu& a) {
  static const unsigned kBits[] = {1024, 1280, 2048};
  if (a.p1 > 2 || a.p2 != 0) return Sw(sw::kBadP1P2);
  if (!Allowed()) return Sw(sw::kSecurityStatus);
  auto items = ParseTlvs(a.data);
  const Bytes* pub = items ? Item(*items, 0xC0) : nullptr;
  const Bytes* priv = items ? Item(*items, 0xC2) : nullptr;
  if (!pub || !priv || pub->size() != 2 || priv->size() != 2) return Sw(kSwBadData);
  ic::Key k = ic::GenerateRsa(kBits[a.p1]);
  if (!k) return Sw(sw::kInternal);
  PutKeyPair(Fid(*pub), Fid(*priv), k);
  // With C0 set to 00 00 the public half is not stored but returned, as modulus and exponent;
  // otherwise the caller reads it from its file.
  if (Fid(*pub) != 0) return Sw(kSwOk);
  return Answer(Concat({Tlv(0xC3, ic::RsaModulus(k)), Tlv(0xC9, ic::RsaExponent4(k))}));
}

// 80 46 (C0, public key) / 80 48 (C2, private key): P1 40 only, 41 first,
// 42 middle, 43 last; P2 0/1/2 for 1024/1280/2048 bits; C1 the block.
Bytes IdCardEngine::State::RsaOperation(const Apdu& a) {
  static const size_t kBytes[] = {128, 160, 256};
  bool usePrivate = a.ins == 0x48;
  if (a.p1 < 0x40 || a.p1 > 0x43 || a.p2 > 2) return Sw(sw::kBadP1P2);
  Pos pos = static_cast<Pos>(a.p1 - 0x40);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  if (usePrivate && !Allowed()) return Sw(sw::kSecurityStatus);
  uint16_t e = 0;
  // A 2048-bit call needs the chain: C1 82 01 00 with 256 bytes plus 4 bytes for the key id make
  // 264, more than a one-byte length can cover.
  if (!Collect(a, pos, a.p2, a.data, &e)) return Sw(e);
  if (!Ends(pos)) return Sw(kSwOk);
  Bytes data = std::move(chain->data);
  chain.reset();
  auto items = ParseTlvs(data);
  const Bytes* fid = items ? Item(*items, usePrivate ? 0xC2 : 0xC0) : nullptr;
  const Bytes* block = items ? Item(*items, 0xC1) : nullptr;
  if (!fid || !block) return Sw(kSwBadData);
  const KeySlot* k = KeyAt(Fid(*fid));
  if (!k || ic::IsSm2(k->key) || (usePrivate && !k->privateFile)) return Sw(sw::kKeyNotFound);
  // The operation is raw, without padding, so the block has to be as long as the modulus, and both
  // have to match the size in P2.
  if (block->size() != kBytes[a.p2] || ic::RsaModulus(k->key).size() != kBytes[a.p2])
    return Sw(sw::kWrongLength);
  auto out = ic::RsaRaw(k->key, *block, usePrivate);
  if (!out) return Sw(kSwBadData);
  return Answer(*out);
}

// 84 C6 P1 mode, each chunk ‖ MAC: P1 = 20/40/60 (first/middle/last) + 1
// (1280) or 3 (2048) + 80 when wrapped. The data is C0 (public) or C2
// (private) with the file id, then one part: C3 modulus, C9 exponent, C4-C8
// p, q, dP, dQ, qInv. A file's key is made once its parts are all there.
Bytes IdCardEngine::State::RsaWrite(const Apdu& a, const std::optional<Bytes>& ch) {
  if (a.p1 & 0x80) return Sw(sw::kBadP1P2);  // wrapped parts are not taken
  Bytes chunk;
  // Each chunk carries a MAC and each MAC uses up a challenge, so a fresh challenge is fetched
  // between chunks. This works because GetChallenge leaves the chain alone.
  if (uint16_t e = CheckMac(image.lineKey, ch, a, &chunk)) return Sw(e);
  uint8_t bits = a.p1 & 0x60;
  Pos pos = bits == 0 ? Pos::kOnly : bits == 0x20 ? Pos::kFirst : bits == 0x40 ? Pos::kMiddle : Pos::kLast;
  uint16_t e = 0;
  if (!Collect(a, pos, a.p1 & 0x03, chunk, &e)) return Sw(e);
  if (!Ends(pos)) return Sw(kSwOk);
  Bytes data = std::move(chain->data);
  chain.reset();
  std::vector<uint8_t> order;
  auto items = ParseTlvs(data, &order);
  // Exactly two items, the file id first. The map alone could not show their sequence, nor that a
  // tag was sent twice.
  if (!items || order.size() != 2 || (order[0] != 0xC0 && order[0] != 0xC2)) return Sw(kSwBadData);
  uint8_t part = order[1];
  bool publicPart = part == 0xC3 || part == 0xC9;
  // A public file takes only C3 and C9, a private one only C4 to C8; a mix such as C0 with C4 is
  // refused.
  if ((order[0] == 0xC0) != publicPart || (!publicPart && (part < 0xC4 || part > 0xC8)))
    return Sw(kSwBadData);
  uint16_t fid = Fid(items->at(order[0]));
  // Parts arrive in separate commands and are kept by file id, also after the key was made.
  // Sending one public part again therefore rebuilds the key at once with the other part from
  // before.
  auto& parts = rsaParts[fid];
  parts[part] = items->at(part);
  ic::Key k;
  if (publicPart && parts.count(0xC3) && parts.count(0xC9)) {
    k = ic::RsaPublicFromParts(parts[0xC3], parts[0xC9]);
    if (k) {
      keys[fid] = KeySlot{k, false};
      WritePublicFile(fid, k);
    }
  } else if (!publicPart && parts.size() == 5) {
    // The public exponent comes from the public key of the same modulus.
    Bytes exponent{0x00, 0x01, 0x00, 0x01};
    for (const auto& [other, slot] : keys) {
      if (!slot.privateFile && slot.key && !ic::IsSm2(slot.key)) exponent = ic::RsaExponent4(slot.key);
    }
    k = ic::RsaPrivateFromParts(exponent, parts[0xC4], parts[0xC5], parts[0xC6], parts[0xC7], parts[0xC8]);
    if (k) keys[fid] = KeySlot{k, true};
  }
  return Sw(kSwOk);
}

Bytes IdCardEngine::State::Sm2Generate(const Apdu& a) {
  if (a.p1 != 0 || a.p2 > 1) return Sw(sw::kBadP1P2);
  if (!Allowed()) return Sw(sw::kSecurityStatus);
  auto items = ParseTlvs(a.data);
  const Bytes* pub = items ? Item(*items, 0xC0) : nullptr;
  const Bytes* priv = items ? Item(*items, 0xC2) : nullptr;
  if (!pub || !priv || pub->size() != 2 || priv->size() != 2) return Sw(kSwBadData);
  ic::Key k = ic::GenerateSm2();
  if (!k) return Sw(sw::kInternal);
  PutKeyPair(Fid(*pub), Fid(*priv), k);
  // As in RsaGenerate, a public id of 00 00 makes the card return X‖Y instead of storing it.
  if (Fid(*pub) != 0) return Sw(kSwOk);
  return Answer(Tlv(0xCA, ic::Sm2PublicXY(k)));
}

// 80 4C 00 op: C0 key file, C1 input; op 0 verifies e‖r‖s, op 1 encrypts.
Bytes IdCardEngine::State::Sm2Public(const Apdu& a) {
  if (a.p1 != 0 || a.p2 > 1) return Sw(sw::kBadP1P2);
  auto items = ParseTlvs(a.data);
  const Bytes* fid = items ? Item(*items, 0xC0) : nullptr;
  const Bytes* in = items ? Item(*items, 0xC1) : nullptr;
  if (!fid || !in) return Sw(kSwBadData);
  const KeySlot* k = KeyAt(Fid(*fid));
  if (!k || !ic::IsSm2(k->key)) return Sw(sw::kKeyNotFound);
  if (a.p2 == 0) {
    // 32 bytes of e, then 64 of r‖s. A signature that does not match is reported with the same
    // status as malformed data.
    if (in->size() != 96) return Sw(sw::kWrongLength);
    bool good =
        ic::Sm2Verify(k->key, Bytes(in->begin(), in->begin() + 32), Bytes(in->begin() + 32, in->end()));
    return Sw(good ? kSwOk : kSwBadData);
  }
  auto out = ic::Sm2Encrypt(k->key, *in);
  return out ? Answer(*out) : Sw(kSwBadData);
}

// 80 4E 00 op: C2 key file, C1 input; op 0 signs 32 bytes (r‖s), op 1 decrypts.
Bytes IdCardEngine::State::Sm2Private(const Apdu& a) {
  if (a.p1 != 0 || a.p2 > 1) return Sw(sw::kBadP1P2);
  if (!Allowed()) return Sw(sw::kSecurityStatus);
  auto items = ParseTlvs(a.data);
  const Bytes* fid = items ? Item(*items, 0xC2) : nullptr;
  const Bytes* in = items ? Item(*items, 0xC1) : nullptr;
  if (!fid || !in) return Sw(kSwBadData);
  const KeySlot* k = KeyAt(Fid(*fid));
  if (!k || !k->privateFile || !ic::IsSm2(k->key)) return Sw(sw::kKeyNotFound);
  // Signing takes a finished 32-byte digest; nothing is hashed here. Input to be decrypted has no
  // fixed length.
  if (a.p2 == 0 && in->size() != 32) return Sw(sw::kWrongLength);
  auto out = a.p2 == 0 ? ic::Sm2Sign(k->key, *in) : ic::Sm2Decrypt(k->key, *in);
  return out ? Answer(*out) : Sw(kSwBadData);
}

// 80|84 C2 P1 part: P1 = 80 (+1) when wrapped, + 40 (mode 1) + the curve;
// part 0: C0 file CA X‖Y, part 1: C2 file CB d. CLA 84 carries a MAC.
Bytes IdCardEngine::State::Sm2Write(const Apdu& a, const std::optional<Bytes>& ch) {
  // Bit 80 asks for a wrapped key and is refused. Bits 40 and 01 are let through and change
  // nothing.
  if ((a.p1 & 0x80) || (a.p1 & 0x3E) || a.p2 > 1) return Sw(sw::kBadP1P2);
  Bytes data = a.data;
  if (a.cla == 0x84) {
    // CheckMac replaces data with the payload without its MAC, so the items below parse alike in
    // both classes.
    if (uint16_t e = CheckMac(image.lineKey, ch, a, &data)) return Sw(e);
  } else if (!Allowed()) {
    return Sw(sw::kSecurityStatus);
  }
  auto items = ParseTlvs(data);
  bool isPublic = a.p2 == 0;
  const Bytes* fid = items ? Item(*items, isPublic ? 0xC0 : 0xC2) : nullptr;
  const Bytes* value = items ? Item(*items, isPublic ? 0xCA : 0xCB) : nullptr;
  if (!fid || !value || fid->size() != 2) return Sw(kSwBadData);
  if (value->size() != (isPublic ? 64u : 32u)) return Sw(sw::kWrongLength);
  ic::Key k = isPublic ? ic::Sm2FromPublic(*value) : ic::Sm2FromPrivate(*value);
  if (!k) return Sw(kSwBadData);
  keys[Fid(*fid)] = KeySlot{k, !isPublic};
  // Keeps the readable file in step with the new key; a private key has no readable form to
  // update.
  if (isPublic) WritePublicFile(Fid(*fid), k);
  return Sw(kSwOk);
}

// 80 C9 P1 P2: without P2 bit 80, C0 names the key (C2 the wrapping key) and
// the answer is C1 with SM3 of the key (X‖Y, or modulus ‖ exponent); with
// it, the key: CA X‖Y, or C3 modulus C9 exponent.
Bytes IdCardEngine::State::ExportPublicKey(const Apdu& a) {
  if (!(a.p2 & 0x80)) {
    auto items = ParseTlvs(a.data);
    const Bytes* fid = items ? Item(*items, 0xC0) : nullptr;
    if (!fid) return Sw(kSwBadData);
    const KeySlot* k = KeyAt(Fid(*fid));
    if (!k) return Sw(sw::kKeyNotFound);
    // Kept after the second step as well. A sender told 6C with the right size can repeat that
    // step without naming the key again.
    exportFid = Fid(*fid);
    Bytes key = ic::IsSm2(k->key) ? ic::Sm2PublicXY(k->key)
                                  : Concat({ic::RsaModulus(k->key), ic::RsaExponent4(k->key)});
    return Answer(Tlv(0xC1, ic::Hash(EVP_sm3(), key)));
  }
  if (a.hasLc) return Sw(sw::kWrongLength);
  // The key is looked up afresh, so if it was replaced between the steps, the new one is sent.
  const KeySlot* k = exportFid ? KeyAt(*exportFid) : nullptr;
  if (!k) return Sw(sw::kConditions);
  if (ic::IsSm2(k->key)) return Reply(a, Tlv(0xCA, ic::Sm2PublicXY(k->key)));
  return Reply(a, Concat({Tlv(0xC3, ic::RsaModulus(k->key)), Tlv(0xC9, ic::RsaExponent4(k->key))}));
}

// 80 C8 alg P2: the file ids CC CD CE CF, then (P1 + 80) C1 with the
// certificate, chunked with 40 (middle) and 80 (last) in P2. The certificate
// goes into the certificate file CF names first.
Bytes IdCardEngine::State::VerifyCert(const Apdu& a) {
  if ((a.p1 & 0x7E) || (a.p2 & 0x3E)) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  bool second = a.p1 & 0x80;
  uint8_t phase = second ? 2 : 1;
  // A chunk without a chain of its phase starts one, whatever its P2 says.
  bool continues = (a.p2 & 0xC0) != 0 && chain && chain->ins == a.ins && chain->tag == phase;
  Pos pos = !continues ? Pos::kFirst : (a.p2 & 0x80) ? Pos::kLast : Pos::kMiddle;
  uint16_t e = 0;
  // The whole chain is parsed again after each chunk. A cut-off item makes the parse fail, which
  // here means "wait for more" unless the chunk is marked as last. A 600-byte certificate takes
  // 604 bytes with its header, so chunks of 255, 255 and 94 bytes complete it.
  if (!Collect(a, pos, phase, a.data, &e)) return Sw(e);
  auto items = ParseTlvs(chain->data);
  if (!second) {
    const Bytes* cf = items ? Item(*items, 0xCF) : nullptr;
    // CF is sent last of the four ids, so its presence shows that the list is complete.
    if (!cf) return pos == Pos::kLast ? Sw(kSwBadData) : Sw(kSwOk);
    chain.reset();
    if (cf->size() != 6 || !Item(*items, 0xCC) || !Item(*items, 0xCD) || !Item(*items, 0xCE))
      return Sw(kSwBadData);
    // The first two of the six bytes name the certificate file; the other four are not used.
    certFid = Fid(Bytes(cf->begin(), cf->begin() + 2));
    return Sw(kSwOk);
  }
  const Bytes* cert = items ? Item(*items, 0xC1) : nullptr;
  if (!cert) return pos == Pos::kLast ? Sw(kSwBadData) : Sw(kSwOk);
  chain.reset();
  if (!certFid) return Sw(sw::kConditions);
  auto it = image.files.find(*certFid);
  if (it == image.files.end()) return Sw(sw::kFileNotFound);
  // The certificate is stored as it came, without being parsed. A longer file keeps its size and
  // its old bytes behind the new content.
  if (it->second.size() < cert->size()) it->second.resize(cert->size());
  std::copy(cert->begin(), cert->end(), it->second.begin());
  certFid.reset();
  return Sw(kSwOk);
}

// The base class reads the ATR and the body reads the try limits before the image is moved away.
// Keys come last because PutKeyPair writes public keys into the files of the moved image. A key
// that cannot be decoded is left out.
IdCardEngine::IdCardEngine(IdCardImage image) : CardEngineBase(image.atr), s_(std::make_unique<State>()) {
  s_->pinTries = image.pinTries;
  s_->authTries = image.authTries;
  s_->image = std::move(image);
  for (const IdKeyPair& k : s_->image.keys) {
    if (ic::Key key = ic::FromPkcs8(k.der)) s_->PutKeyPair(k.publicFid, k.privateFid, key);
  }
}

// Defined here because unique_ptr needs the complete State to destroy it.
IdCardEngine::~IdCardEngine() = default;

Bytes IdCardEngine::Process(const Apdu& a) {
  State& s = *s_;
  // A challenge serves the next command only.
  std::optional<Bytes> ch = std::move(s.challenge);
  // A moved-from optional still counts as filled, so without this reset a used challenge would
  // seem present to later commands. It is gone even if the command did not need it or fails.
  s.challenge.reset();
  if (a.cla == 0xF0) return s.PinPadCommand(a);
  if (a.cla == 0x00 || a.cla == 0x04) {
    switch (a.ins) {
      case 0xA4:
        // Leaves the switch for the bad-class answer below, as selection has no secured form.
        if (a.cla == 0x04) break;
        if (a.p1 == 0x04) {
          if (a.p2 != 0x00) return Sw(sw::kBadP1P2);
          return a.data.empty() ? Sw(sw::kWrongLength) : s.SelectAid(a);
        }
        return s.SelectFid(a);
      case 0xB0:
        return a.cla == 0x00 ? s.ReadBinary(a) : Sw(sw::kBadCla);
      case 0xD6:
        return s.UpdateBinary(a, ch);
      case 0xB2:
        return a.cla == 0x00 ? s.ReadRecord(a) : Sw(sw::kBadCla);
      case 0x84:
        return s.GetChallenge(a);
      case 0x82:
        return s.ExternalAuth(a, ch);
      case 0x20:
        return s.Verify(a);
      case 0x4A:
        // Gives up both access rights but keeps the selected file, session keys and try counters.
        s.verified = s.authenticated = false;
        return Sw(kSwOk);
      default:
        return Sw(sw::kBadIns);
    }
    return Sw(sw::kBadCla);
  }
  if (a.cla == 0x80) {
    switch (a.ins) {
      case 0x5E:
        return s.ChangePin(a);
      case 0x4A:
        return s.ImportSessionKey(a);
      case 0xD8:
        return s.ExportSessionKey(a);
      case 0xFA:
        return s.SessionCipherCmd(a);
      case 0xC4:
        return s.HashCmd(a);
      case 0x42:
        return s.RsaGenerate(a);
      case 0x46:
      case 0x48:
        return s.RsaOperation(a);
      case 0x40:
        return s.Sm2Generate(a);
      case 0x4C:
        return s.Sm2Public(a);
      case 0x4E:
        return s.Sm2Private(a);
      case 0xC2:
        return s.Sm2Write(a, ch);
      case 0xC9:
        return s.ExportPublicKey(a);
      case 0xC8:
        return s.VerifyCert(a);
      default:
        return Sw(sw::kBadIns);
    }
  }
  if (a.cla == 0x84) {
    switch (a.ins) {
      case 0xD4:
        return s.Protected(a, ch);
      case 0xC6:
        return s.RsaWrite(a, ch);
      case 0xC2:
        // The same method serves class 80, where it asks for an access right instead of a MAC.
        return s.Sm2Write(a, ch);
      default:
        return Sw(sw::kBadIns);
    }
  }
  return Sw(sw::kBadCla);
}

// Brings the card back to its state before any selection or login. Files, a changed PIN, stored
// keys, collected RSA parts and used-up tries stay.
void IdCardEngine::DropVolatileState() {
  State& s = *s_;
  s.selected.reset();
  s.bankSelected = s.verified = s.authenticated = false;
  s.challenge.reset();
  for (auto& k : s.sessionKeys) {
    // Clears the key bytes before the slot lets go of them.
    if (k) Wipe(k->key);
    k.reset();
  }
  s.chain.reset();
  s.cipher.reset();
  s.exportFid.reset();
  s.certFid.reset();
  s.pinPad.reset();
}

// Returns a copy made under the lock. A missing file and an empty one look the same to the caller.
Bytes IdCardEngine::File(uint16_t fid) const {
  auto lock = Lock();
  auto it = s_->image.files.find(fid);
  return it == s_->image.files.end() ? Bytes{} : it->second;
}

// Creates or replaces the content only; a key stored under the same id is not changed by it.
void IdCardEngine::SetFile(uint16_t fid, Bytes content) {
  auto lock = Lock();
  s_->image.files[fid] = std::move(content);
}

std::string IdCardEngine::Pin() const {
  auto lock = Lock();
  return s_->image.pin;
}

int IdCardEngine::PinTriesLeft() const {
  auto lock = Lock();
  return s_->pinTries;
}

bool IdCardEngine::PinVerified() const {
  auto lock = Lock();
  return s_->verified;
}

int IdCardEngine::AuthTriesLeft() const {
  auto lock = Lock();
  return s_->authTries;
}

// Works for a private file id as well and then gives the public half of that key.
Bytes IdCardEngine::PublicKeyDer(uint16_t fid) const {
  auto lock = Lock();
  const State::KeySlot* k = s_->KeyAt(fid);
  return k ? ic::ToSubjectPublicKeyInfo(k->key) : Bytes{};
}

Bytes IdCardEngine::PrivateKeyDer(uint16_t fid) const {
  auto lock = Lock();
  const State::KeySlot* k = s_->KeyAt(fid);
  // The flag is tested because the public slot of a generated pair holds the private half too.
  return k && k->privateFile ? ic::ToPkcs8(k->key) : Bytes{};
}

std::optional<Bytes> IdCardEngine::SessionKey(uint8_t index) const {
  auto lock = Lock();
  // Index counts from 0, the same number that the import command answers.
  if (index >= kSessionSlots || !s_->sessionKeys[index]) return std::nullopt;
  return s_->sessionKeys[index]->key;
}

std::vector<KeyCommand> IdCardEngine::ProtectedCommands() const {
  auto lock = Lock();
  return s_->protectedCommands;
}

void IdCardEngine::SetSwitches(IdCardSwitches switches) {
  auto lock = Lock();
  // Replaces all switches at once, including what is left of the countdowns for refused and
  // wrong-length reads.
  s_->image.switches = switches;
}

IdCardSwitches IdCardEngine::Switches() const {
  auto lock = Lock();
  // The countdowns show what is left, so a caller can tell how many of the planned failures have
  // been used.
  return s_->image.switches;
}

// A card of another kind: it keeps no state and gives the same refusal to whatever is sent.
ForeignCardEngine::ForeignCardEngine(Bytes atr, uint16_t refusal)
    : CardEngineBase(std::move(atr)), refusal_(refusal) {}

// The low digit of 08 announces eight historical bytes, matching the eight characters of the text,
// and its high digit 0 says that no interface bytes come between.
Bytes ForeignCardEngine::DefaultAtr() { return Bytes{0x3B, 0x08, 'T', 'B', ' ', 'O', 'T', 'H', 'E', 'R'}; }

Bytes ForeignCardEngine::Process(const Apdu&) { return Sw(refusal_); }

}  // namespace testbed
