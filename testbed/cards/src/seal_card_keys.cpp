// The seal carrier's key, digest and seal commands.
#include <algorithm>
#include <utility>
#include <vector>

#include "card_helpers.h"
#include "carrier_crypto.h"
#include "id_card_crypto.h"
#include "testbed/seal_card_engine.h"
#include "testbed/sm4.h"

namespace testbed {
namespace {

constexpr size_t kMaxChain = 0x11000;     // the longest chained data a card takes
constexpr size_t kMaxSealData = 0x20000;  // SEAL WRITE data before the close
// Lies outside the slots 0 to 4, so it cannot clash with an imported key.
constexpr uint8_t kFixedKeyIndex = 6;
constexpr size_t kSessionKeySlots = 5;

using Tlv = std::vector<std::pair<uint8_t, Bytes>>;

// One-byte tags, lengths short or 81 / 82; nullopt on anything else.
std::optional<Tlv> ParseTlv(const Bytes& b) {
  Tlv out;
  size_t at = 0;
  while (at < b.size()) {
    if (at + 2 > b.size()) return std::nullopt;
    uint8_t tag = b[at++];
    size_t len = b[at++];
    if (len == 0x81 || len == 0x82) {
      // 82 01 00 means two length bytes and gives 256; 81 90 means one and gives 144.
      size_t n = len - 0x80;
      if (at + n > b.size()) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | b[at++];
    } else if (len > 0x80) {
      return std::nullopt;
    }
    // Rejects a truncated value. Empty input never gets this far and yields an empty list, not
    // nullopt.
    if (len > b.size() - at) return std::nullopt;
    auto from = b.begin() + static_cast<std::ptrdiff_t>(at);
    out.emplace_back(tag, Bytes(from, from + static_cast<std::ptrdiff_t>(len)));
    at += len;
  }
  return out;
}

// The first of several equal tags wins. The pointer reaches into tlv, so it is valid only as long
// as that list lives unchanged.
const Bytes* Find(const Tlv& tlv, uint8_t tag) {
  for (const auto& [t, v] : tlv) {
    if (t == tag) return &v;
  }
  return nullptr;
}

std::optional<uint16_t> FidIn(const Tlv& tlv, uint8_t tag) {
  const Bytes* v = Find(tlv, tag);
  if (!v || v->size() != 2) return std::nullopt;
  return static_cast<uint16_t>((*v)[0] << 8 | (*v)[1]);
}

Bytes TlvItem(uint8_t tag, const Bytes& v) { return idcrypto::Tlv(tag, v); }

Bytes Fid2(uint16_t fid) { return Bytes{static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}; }

// Modulus bytes of the size codes: 00 1024, 01 1280, 02 2048 (generation and
// calculation).
size_t ModulusOfCode(uint8_t code) { return code == 0 ? 128 : code == 1 ? 160 : code == 2 ? 256 : 0; }

// The RSA-write size bits: 00 1024, 01 1280, 03 2048.
size_t ModulusOfWriteBits(uint8_t bits) { return bits == 0 ? 128 : bits == 1 ? 160 : bits == 3 ? 256 : 0; }

// Modulus bytes of an RSA public-key file (n || e).
size_t ModulusOfPublic(const Bytes& file) { return file.size() > 4 ? file.size() - 4 : 0; }

Bytes Answered(std::optional<Bytes> data, uint16_t failure) { return data ? Answer(*data) : Sw(failure); }

}  // namespace

// Each INS has its own buffer, and an entry in chains_ is the mark that a chain has begun. As
// operator[] creates one, a handler has to ask chains_.count about a continuation before it calls
// this. The reference dies when the entry is erased.
Bytes& SealCardEngine::Chain(uint8_t ins, bool first) {
  Bytes& chain = chains_[ins];
  if (first) Wipe(chain);
  return chain;
}

// Ignores the file's access rules: callers that compute with a private key test verified_
// themselves. The pointer leads into image_, it is not a copy.
const Bytes* SealCardEngine::KeyFile(uint16_t fid) const {
  auto it = image_.files.find(fid);
  return it == image_.files.end() ? nullptr : &it->second.content;
}

// A key part sent under session key `index` (ECB, no padding).
std::optional<Bytes> SealCardEngine::Unwrap(uint8_t index, const Bytes& value) const {
  auto it = sessionKeys_.find(index);
  if (it == sessionKeys_.end()) return std::nullopt;
  auto run = carrier::SessionCipher::Start(it->second.code, it->second.key, {}, true);
  return run ? run->Update(value) : std::nullopt;
}

Bytes SealCardEngine::ImportSessionKey(const Apdu& a) {
  if (a.p1 == 0xFF) {  // delete
    if (a.hasLc) return Sw(sw::kWrongLength);
    // P2 counts from one here: 01 deletes slot 0, the index that the import answered as 00.
    auto it = sessionKeys_.find(static_cast<uint8_t>(a.p2 - 1));
    if (a.p2 == 0 || it == sessionKeys_.end()) return Sw(sw::kDataNotFound);
    Wipe(it->second.key);
    sessionKeys_.erase(it);
    return Sw(kSwOk);
  }
  // P1 holds the key code and the chain position (00 single, 08 first, 10 middle, 20 last), P2 the
  // wrapping: 00 none, 80 RSA 1024, E0 RSA 2048, A0 SM2. P1 0A is thus the first block for code 2.
  uint8_t code = a.p1 & 0x07, pos = a.p1 & 0x38, wrap = a.p2 & 0xE0;
  size_t keyBytes = carrier::SessionKeyBytes(code);
  if (keyBytes == 0 || (pos != 0 && pos != 0x08 && pos != 0x10 && pos != 0x20) || !(a.p2 & 0x10) ||
      (wrap != 0 && wrap != 0x80 && wrap != 0xE0 && wrap != 0xA0)) {
    return Sw(sw::kBadP1P2);
  }
  if (!a.hasLc) return Sw(sw::kWrongLength);
  bool first = pos == 0 || pos == 0x08;
  if (!first && !chains_.count(a.ins)) return Sw(sw::kConditions);
  Bytes& chain = Chain(a.ins, first);
  if (chain.size() + a.data.size() > kMaxChain) return Sw(sw::kNoSpace);
  chain.insert(chain.end(), a.data.begin(), a.data.end());
  if (pos == 0x08 || pos == 0x10) return Sw(kSwOk);

  // The chain ends here whatever follows, so after a later error the host has to send it again
  // from the first block.
  Bytes data = std::move(chain);
  chains_.erase(a.ins);
  auto tlv = ParseTlv(data);
  Wipe(data);
  const Bytes* value = tlv ? Find(*tlv, 0xC1) : nullptr;
  if (!value) return Sw(sw::kWrongData);
  std::optional<Bytes> key = *value;
  if (wrap != 0) {
    auto fid = FidIn(*tlv, 0xC2);
    const Bytes* priv = fid ? KeyFile(*fid) : nullptr;
    if (!priv) return Sw(sw::kFileNotFound);
    // Opening the wrapping uses a private key file, hence the PIN. A missing file is reported
    // before a missing PIN.
    if (!verified_) return Sw(sw::kSecurityStatus);
    key = wrap == 0xA0 ? carrier::Sm2Decrypt(*priv, *value)
                       : carrier::RsaUnwrap(*priv, wrap == 0x80 ? 128 : 256, *value);
  }
  if (!key || key->size() != keyBytes) return Sw(sw::kWrongData);
  // The lowest free slot is taken: with 0, 1 and 3 in use, the key goes to 2. With all five taken
  // it is wiped and refused.
  for (uint8_t index = 0; index < kSessionKeySlots; ++index) {
    if (!sessionKeys_.count(index)) {
      sessionKeys_[index] = SessionKey{code, std::move(*key)};
      return Answer(Bytes{index});
    }
  }
  Wipe(*key);
  return Sw(sw::kNoSpace);
}

Bytes SealCardEngine::ExportSessionKey(const Apdu& a) {
  // Code 0 is the security module's application-key export.
  if (a.p1 == 0x00) return Sw(sw::kBadP1P2);
  uint8_t index = a.p2 & 0x0F, wrap = a.p2 & 0xE0;
  auto it = sessionKeys_.find(index);
  // P2 82 means slot 2 wrapped with RSA 1024, A1 slot 1 with SM2. P1 has to repeat the code the
  // key was imported with; a mismatch answers like an empty slot.
  if (it == sessionKeys_.end() || it->second.code != a.p1) return Sw(sw::kDataNotFound);
  if (wrap == 0) {
    if (a.hasLc) return Sw(sw::kWrongLength);
    return detail::FixedAnswer(a, TlvItem(0xC1, it->second.key));
  }
  auto tlv = ParseTlv(a.data);
  auto fid = tlv ? FidIn(*tlv, 0xC0) : std::nullopt;
  if (!fid) return Sw(sw::kWrongData);
  const Bytes* pub = KeyFile(*fid);
  if (!pub) return Sw(sw::kFileNotFound);
  std::optional<Bytes> wrapped;
  if (wrap == 0xA0) {
    wrapped = carrier::Sm2Encrypt(*pub, it->second.key);
  } else if (wrap == 0x80 || wrap == 0xE0) {
    wrapped = carrier::RsaWrap(*pub, wrap == 0x80 ? 128 : 256, it->second.key);
  } else {
    return Sw(sw::kBadP1P2);
  }
  if (!wrapped) return Sw(sw::kDataNotFound);
  return Answer(TlvItem(0xC1, *wrapped));
}

Bytes SealCardEngine::SessionKeyCipher(const Apdu& a) {
  if (a.p1 > 0x03) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  Bytes input = a.data;
  if (a.p1 == 0x00 || a.p1 == 0x01) {
    cipher_.reset();
    if (a.data.size() < 4) return Sw(sw::kWrongLength);
    // The data begins with four bytes, of which only the last, the key index, is read. An IV
    // follows if P2 bit 0 is set, so with a 16-byte block the input starts at byte 20.
    uint8_t index = a.data[3];
    SessionKey fixed{2, image_.fixedKey};
    const SessionKey* key = &fixed;
    if (index != kFixedKeyIndex) {
      auto it = sessionKeys_.find(index);
      if (it == sessionKeys_.end()) return Sw(sw::kDataNotFound);
      key = &it->second;
    }
    size_t block = carrier::SessionBlockBytes(key->code);
    size_t ivBytes = (a.p2 & 0x01) ? block : 0;
    if (a.data.size() < 4 + ivBytes) return Sw(sw::kWrongLength);
    Bytes iv(a.data.begin() + 4, a.data.begin() + 4 + static_cast<std::ptrdiff_t>(ivBytes));
    input.assign(a.data.begin() + 4 + static_cast<std::ptrdiff_t>(ivBytes), a.data.end());
    cipher_ = carrier::SessionCipher::Start(key->code, key->key, iv, (a.p2 & 0x80) != 0);
    Wipe(fixed.key);
    if (!cipher_) return Sw(sw::kWrongData);
  } else if (!cipher_) {
    return Sw(sw::kConditions);
  }
  auto out = cipher_->Update(input);
  // P1 00 is a complete operation, 01 starts one, 02 continues and 03 ends it. An error ends it as
  // well, so a following 02 or 03 answers kConditions.
  if (a.p1 == 0x00 || a.p1 == 0x03 || !out) cipher_.reset();
  return Answered(out, sw::kWrongLength);
}

Bytes SealCardEngine::Hash(const Apdu& a) {
  if (a.p2 < 1 || a.p2 > 3) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  auto tlv = ParseTlv(a.data);
  if (!tlv) return Sw(sw::kWrongData);
  // Unlike KeyFile this applies the file's read rule, so no digest is given of a file the host may
  // not read.
  auto fileContent = [&](std::optional<uint16_t> fid, uint16_t* error) -> const Bytes* {
    auto it = fid ? image_.files.find(*fid) : image_.files.end();
    if (it == image_.files.end()) {
      *error = fid ? sw::kFileNotFound : sw::kWrongData;
      return nullptr;
    }
    if (!Allowed(it->second.read)) {
      *error = sw::kSecurityStatus;
      return nullptr;
    }
    return &it->second.content;
  };
  uint16_t error = 0;
  // Has to come before the position is masked out, where 41 would fall outside 00 to 03.
  if (a.p1 == 0x41) {  // a whole file
    const Bytes* file = fileContent(FidIn(*tlv, 0xC0), &error);
    return file ? Answered(carrier::Digest(a.p2, *file), sw::kBadP1P2) : Sw(error);
  }
  uint8_t pos = a.p1 & 0x7F;
  bool withFile = (a.p1 & 0x80) != 0;
  if (pos > 0x03) return Sw(sw::kBadP1P2);
  const Bytes* part = Find(*tlv, 0xC1);
  if (!part) return Sw(sw::kWrongData);
  // Here 00 is the first block, 01 a single one, 02 a middle one and 03 the last, whereas 00 means
  // a single block in ImportSessionKey. The algorithm has to stay the same along the chain.
  bool first = pos == 0x00 || pos == 0x01;
  if (!first && (!chains_.count(a.ins) || hashAlg_ != a.p2)) return Sw(sw::kConditions);
  Bytes& chain = Chain(a.ins, first);
  hashAlg_ = a.p2;
  if (chain.size() + part->size() > kMaxChain) return Sw(sw::kNoSpace);
  chain.insert(chain.end(), part->begin(), part->end());
  if (pos == 0x00 || pos == 0x02) return Sw(kSwOk);
  Bytes data = std::move(chain);
  chains_.erase(a.ins);
  if (withFile) {
    const Bytes* file = fileContent(FidIn(*tlv, 0xC0), &error);
    if (!file) return Sw(error);
    data.insert(data.begin(), file->begin(), file->end());  // file content, then the data
  }
  return Answered(carrier::Digest(a.p2, data), sw::kBadP1P2);
}

Bytes SealCardEngine::GenerateKeyPair(const Apdu& a) {
  bool rsa = a.ins == 0x42;
  size_t modulus = rsa ? ModulusOfCode(a.p1) : 0;
  if (rsa ? (modulus == 0 || a.p2 != 0x00) : (a.p1 != 0x00 || a.p2 > 0x01)) return Sw(sw::kBadP1P2);
  auto tlv = ParseTlv(a.data);
  auto pubFid = tlv ? FidIn(*tlv, 0xC0) : std::nullopt;
  auto privFid = tlv ? FidIn(*tlv, 0xC2) : std::nullopt;
  // A public id of 0 asks for the public key in the answer. A private id of 0 is refused, so the
  // private half has to go to a file.
  if (!pubFid || !privFid || *privFid == 0) return Sw(sw::kWrongData);
  // Both files are looked up before anything is generated, so an unknown id leaves the old keys in
  // place.
  if (!image_.files.count(*privFid) || (*pubFid != 0 && !image_.files.count(*pubFid))) {
    return Sw(sw::kFileNotFound);
  }
  Bytes pub, answer;
  if (rsa) {
    carrier::RsaPair pair = carrier::RsaGenerate(static_cast<int>(modulus * 8));
    Wipe(image_.files[*privFid].content);
    image_.files[*privFid].content = std::move(pair.privateFile);
    pub = pair.publicFile;
    answer = Concat(
        {TlvItem(0xC3, Bytes(pub.begin(), pub.end() - 4)), TlvItem(0xC9, Bytes(pub.end() - 4, pub.end()))});
  } else {
    carrier::Sm2Pair pair = carrier::Sm2Generate();
    Wipe(image_.files[*privFid].content);
    image_.files[*privFid].content = std::move(pair.privateD);
    pub = pair.publicXy;
    answer = TlvItem(0xCA, pub);
  }
  if (*pubFid == 0) return Answer(answer);
  image_.files[*pubFid].content = pub;
  return Sw(kSwOk);
}

Bytes SealCardEngine::RsaCalc(const Apdu& a) {
  bool priv = a.ins == 0x48;
  size_t modulus = ModulusOfCode(a.p2);
  if (a.p1 < 0xC0 || a.p1 > 0xC3 || modulus == 0) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  // C0 is a single block, C1 the first, C2 a middle one, C3 the last. The chunks are joined before
  // parsing, so a cut may fall inside a TLV item.
  bool first = a.p1 == 0xC0 || a.p1 == 0xC1;
  if (!first && !chains_.count(a.ins)) return Sw(sw::kConditions);
  Bytes& chain = Chain(a.ins, first);
  if (chain.size() + a.data.size() > kMaxChain) return Sw(sw::kNoSpace);
  chain.insert(chain.end(), a.data.begin(), a.data.end());
  if (a.p1 == 0xC1 || a.p1 == 0xC2) return Sw(kSwOk);
  Bytes data = std::move(chain);
  chains_.erase(a.ins);
  auto tlv = ParseTlv(data);
  auto fid = tlv ? FidIn(*tlv, priv ? 0xC2 : 0xC0) : std::nullopt;
  const Bytes* block = tlv ? Find(*tlv, 0xC1) : nullptr;
  if (!fid || !block) return Sw(sw::kWrongData);
  if (block->size() != modulus) return Sw(sw::kWrongLength);
  const Bytes* key = KeyFile(*fid);
  if (!key) return Sw(sw::kFileNotFound);
  if (priv && !verified_) return Sw(sw::kSecurityStatus);
  auto out = priv ? carrier::RsaPrivate(*key, modulus, *block) : carrier::RsaPublic(*key, modulus, *block);
  return Answered(out, sw::kDataNotFound);
}

Bytes SealCardEngine::Sm2Calc(const Apdu& a) {
  // INS and P2 choose one of four operations: 4C 00 verifies, 4C 01 encrypts, 4E 00 signs, 4E 01
  // decrypts. The private ones take the key file from tag C2 and need the PIN, the public ones
  // take it from C0.
  bool priv = a.ins == 0x4E;
  if (a.p1 != 0x00 || a.p2 > 0x01) return Sw(sw::kBadP1P2);
  auto tlv = ParseTlv(a.data);
  auto fid = tlv ? FidIn(*tlv, priv ? 0xC2 : 0xC0) : std::nullopt;
  const Bytes* in = tlv ? Find(*tlv, 0xC1) : nullptr;
  if (!fid || !in) return Sw(sw::kWrongData);
  const Bytes* key = KeyFile(*fid);
  if (!key) return Sw(sw::kFileNotFound);
  if (priv && !verified_) return Sw(sw::kSecurityStatus);
  if (!priv && a.p2 == 0x00) {  // verify e || r || s
    if (in->size() != 96) return Sw(sw::kWrongLength);
    Bytes e(in->begin(), in->begin() + 32), rs(in->begin() + 32, in->end());
    return Sw(carrier::Sm2Verify(*key, e, rs) ? kSwOk : sw::kWrongData);
  }
  if (priv && a.p2 == 0x00) {  // sign e
    if (in->size() != 32) return Sw(sw::kWrongLength);
    return Answered(carrier::Sm2Sign(*key, *in), sw::kDataNotFound);
  }
  return Answered(priv ? carrier::Sm2Decrypt(*key, *in) : carrier::Sm2Encrypt(*key, *in), sw::kWrongData);
}

Bytes SealCardEngine::RsaWriteKey(const Apdu& a) {
  // P1 packs four fields: bit 7 says the value is wrapped, bits 5 and 6 give the position (00
  // single, 20 first, 40 middle, 60 last), bits 2 to 4 the session key index and bits 0 and 1 the
  // size. 87 is a single block for RSA 2048, wrapped under session key 1.
  uint8_t pos = a.p1 & 0x60;
  size_t modulus = ModulusOfWriteBits(a.p1 & 0x03);
  if (a.p2 != 0x01 || modulus == 0) return Sw(sw::kBadP1P2);
  Bytes body, key;
  // Each block carries its own MAC, so the host needs a new challenge for each. The working key is
  // dropped at once, as the body is not encrypted under it.
  if (uint16_t e = OpenProtected(a, &body, &key)) return Sw(e);
  Wipe(key);
  if (!Allowed(carrier_access::kKey4)) return Sw(sw::kSecurityStatus);
  bool first = pos == 0x00 || pos == 0x20;
  if (!first && !chains_.count(a.ins)) return Sw(sw::kConditions);
  Bytes& chain = Chain(a.ins, first);
  if (chain.size() + body.size() > kMaxChain) return Sw(sw::kNoSpace);
  chain.insert(chain.end(), body.begin(), body.end());
  if (pos == 0x20 || pos == 0x40) return Sw(kSwOk);
  Bytes data = std::move(chain);
  chains_.erase(a.ins);
  auto tlv = ParseTlv(data);
  Wipe(data);
  if (!tlv || tlv->size() != 2) return Sw(sw::kWrongData);
  uint8_t fidTag = (*tlv)[0].first, part = (*tlv)[1].first;
  auto fid = FidIn(*tlv, fidTag);
  std::optional<Bytes> value = (*tlv)[1].second;
  if (a.p1 & 0x80) value = Unwrap(static_cast<uint8_t>((a.p1 >> 2) & 0x07), *value);
  bool publicPart = part == 0xC3 || part == 0xC9;
  // C3 and C9, modulus and exponent, belong to a public file named by C0; C4 to C8 are the five
  // private parts, for a file named by C2.
  if (!fid || !value || (publicPart ? fidTag != 0xC0 : fidTag != 0xC2) || part < 0xC3 || part > 0xC9) {
    return Sw(sw::kWrongData);
  }
  size_t half = modulus / 2;
  // The private parts lie in tag order, half a modulus each. For RSA 1024, C6 goes to (C6 - C4) *
  // 64 = 128 in a file of 5 * 64 = 320 bytes; C9 goes to 128 in a public file of 132.
  size_t offset = part == 0xC3 ? 0 : part == 0xC9 ? modulus : (part - 0xC4) * half;
  size_t length = part == 0xC3 ? modulus : part == 0xC9 ? 4 : half;
  if (value->size() != length) return Sw(sw::kWrongLength);
  auto file = image_.files.find(*fid);
  if (file == image_.files.end()) return Sw(sw::kFileNotFound);
  Bytes& content = file->second.content;
  // Resizing to the size a file already has keeps what earlier parts wrote, so the parts can come
  // in any order.
  content.resize(publicPart ? modulus + 4 : 5 * half, 0x00);
  std::copy(value->begin(), value->end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
  Wipe(*value);
  return Sw(kSwOk);
}

Bytes SealCardEngine::Sm2WriteKey(const Apdu& a) {
  if (!(a.p1 & 0x40) || (a.p1 & 0x3E) || a.p2 > 0x01) return Sw(sw::kBadP1P2);
  // A wrapped write names no session key the carrier could use.
  if (a.p1 & 0x80) return Sw(sw::kBadP1P2);
  Bytes data = a.data;
  // Class 80 brings the data in plain; 84 adds a MAC, which is checked and cut off. Key 4 must be
  // authenticated in both cases.
  if (a.cla == 0x84) {
    Bytes key;
    if (uint16_t e = OpenProtected(a, &data, &key)) return Sw(e);
    Wipe(key);
  }
  if (!Allowed(carrier_access::kKey4)) return Sw(sw::kSecurityStatus);
  bool priv = a.p2 == 0x01;
  auto tlv = ParseTlv(data);
  Wipe(data);
  auto fid = tlv ? FidIn(*tlv, priv ? 0xC2 : 0xC0) : std::nullopt;
  const Bytes* value = tlv ? Find(*tlv, priv ? 0xCB : 0xCA) : nullptr;
  if (!fid || !value) return Sw(sw::kWrongData);
  if (value->size() != (priv ? 32u : 64u)) return Sw(sw::kWrongLength);
  auto file = image_.files.find(*fid);
  if (file == image_.files.end()) return Sw(sw::kFileNotFound);
  Wipe(file->second.content);
  file->second.content = *value;
  return Sw(kSwOk);
}

Bytes SealCardEngine::ExportPublicKey(const Apdu& a) {
  bool sm2 = (a.p1 & 0x80) != 0;
  uint8_t mode = a.p1 & 0x7F;
  if ((mode != 0x60 && mode != 0x40) || (a.p2 & 0x7E)) return Sw(sw::kBadP1P2);
  // The export takes two steps. Without P2 bit 7 the host names a file and gets a check value;
  // with it, and without data, the host fetches the key from the file remembered in exportedKey_.
  // The second step may be repeated.
  if (!(a.p2 & 0x80)) {
    auto tlv = ParseTlv(a.data);
    auto fid = tlv ? FidIn(*tlv, 0xC0) : std::nullopt;
    if (!fid) return Sw(sw::kWrongData);
    const Bytes* key = KeyFile(*fid);
    if (!key) return Sw(sw::kFileNotFound);
    if (sm2 ? key->size() != 64 : ModulusOfPublic(*key) == 0) return Sw(sw::kDataNotFound);
    exportedKey_ = *fid;
    // The value the personalisation server checks: a MAC of the key under key
    // 4 with the last challenge as IV (zeros without one).
    Bytes iv = challenge_.size() == sm4::kBlock ? challenge_ : Bytes(sm4::kBlock, 0x00);
    // challenge_ is only read, so it is still there for a following ExternalAuth.
    return Answer(TlvItem(0xC1, detail::FoldedMac(image_.authKeys.at(4), iv, *key)));
  }
  if (a.hasLc) return Sw(sw::kWrongLength);
  if (!exportedKey_) return Sw(sw::kConditions);
  const Bytes* key = KeyFile(*exportedKey_);
  if (!key) return Sw(sw::kFileNotFound);
  if (sm2) return key->size() == 64 ? Answer(TlvItem(0xCA, *key)) : Sw(sw::kDataNotFound);
  size_t n = ModulusOfPublic(*key);
  if (n == 0) return Sw(sw::kDataNotFound);
  return Answer(Concat({TlvItem(0xC3, Bytes(key->begin(), key->begin() + static_cast<std::ptrdiff_t>(n))),
                        TlvItem(0xC9, Bytes(key->end() - 4, key->end()))}));
}

Bytes SealCardEngine::VerifyCertData(const Apdu& a) {
  if ((a.p1 & 0x7E) || (a.p2 & 0x3E)) return Sw(sw::kBadP1P2);
  if (!a.hasLc) return Sw(sw::kWrongLength);
  if (!(a.p1 & 0x80)) {
    auto tlv = ParseTlv(a.data);
    const Bytes* cf = tlv ? Find(*tlv, 0xCF) : nullptr;
    // CF is six bytes, of which the first two name the file that will receive the certificate. The
    // files under CC, CD and CE only have to exist; their content is not read.
    if (!cf || cf->size() != 6 || !FidIn(*tlv, 0xCC) || !FidIn(*tlv, 0xCD) || !FidIn(*tlv, 0xCE)) {
      return Sw(sw::kWrongData);
    }
    for (uint8_t tag : {0xCC, 0xCD, 0xCE}) {
      if (!image_.files.count(*FidIn(*tlv, tag))) return Sw(sw::kFileNotFound);
    }
    uint16_t cert = static_cast<uint16_t>((*cf)[0] << 8 | (*cf)[1]);
    if (!image_.files.count(cert)) return Sw(sw::kFileNotFound);
    certTarget_ = cert;
    chains_.erase(a.ins);
    return Sw(kSwOk);
  }
  if (!certTarget_) return Sw(sw::kConditions);
  // P2 40 marks a middle chunk, 80 the last; a single chunk may carry either
  // nothing or 80.
  bool middle = (a.p2 & 0x40) != 0, last = (a.p2 & 0x80) != 0;
  if (middle && !chains_.count(a.ins)) return Sw(sw::kConditions);
  // A chunk starts afresh if it is unmarked, or marked 80 with no chain open. So 00, 40, 80 builds
  // one chain, and a lone 80 makes its own.
  Bytes& chain = Chain(a.ins, !middle && !(last && chains_.count(a.ins)));
  if (chain.size() + a.data.size() > kMaxChain) return Sw(sw::kNoSpace);
  chain.insert(chain.end(), a.data.begin(), a.data.end());
  // Parsed after each chunk: a TLV still cut short fails to parse and is answered with kSwOk until
  // the last chunk. Once it is complete it is stored, with or without the 80 mark.
  auto tlv = ParseTlv(chain);
  const Bytes* cert = tlv && tlv->size() == 1 ? Find(*tlv, 0xC1) : nullptr;
  if (!cert) return Sw((a.p2 & 0x80) ? sw::kWrongData : kSwOk);  // more chunks to come
  CarrierFile& file = image_.files[*certTarget_];
  if (!Allowed(file.write)) return Sw(sw::kSecurityStatus);
  if (cert->size() > file.content.size()) return Sw(sw::kNoSpace);
  // The file keeps its size, and the bytes after a shorter certificate become zero, which removes
  // the tail of an older one.
  std::fill(file.content.begin(), file.content.end(), 0x00);
  std::copy(cert->begin(), cert->end(), file.content.begin());
  chains_.erase(a.ins);
  certTarget_.reset();
  return Sw(kSwOk);
}

Bytes SealCardEngine::SealWrite(const Apdu& a) {
  if (!Allowed(carrier_access::kKey4)) return Sw(sw::kSecurityStatus);
  size_t offset = static_cast<size_t>(a.p1 << 8 | a.p2);
  if (!a.hasLc) {  // the close: SM3 of everything written, kept as the picture
    if (offset != 0) return Sw(sw::kBadP1P2);
    if (!sealWriting_) return Sw(sw::kConditions);
    // The digest covers all the data, while the picture is cut to the size of its file.
    // pictureLength records what was kept, for SealOperation to report.
    Bytes digest = carrier::Sm3(sealData_);
    CarrierFile& picture = image_.files[kFileSealPicture];
    std::fill(picture.content.begin(), picture.content.end(), 0x00);
    size_t kept = std::min(sealData_.size(), picture.content.size());
    std::copy_n(sealData_.begin(), kept, picture.content.begin());
    image_.pictureLength = static_cast<uint16_t>(std::min<size_t>(kept, 0xFFFF));
    sealData_.clear();
    sealWriting_ = false;
    return detail::FixedAnswer(a, digest);
  }
  // Offsets are 16 bits: a write longer than 64 KiB wraps; offset 0 on a
  // running write that is not at a 64 KiB step starts again.
  if (offset == 0 && sealData_.size() % 0x10000 != 0) sealData_.clear();
  if (!sealWriting_) sealData_.clear();
  // Writes have to join up without gaps. After 0x10200 bytes the expected offset is 0x0200; after
  // exactly 0x10000 it is 0 again, and the data goes on.
  if (offset != (sealData_.size() & 0xFFFF)) return Sw(sw::kWrongOffset);
  if (sealData_.size() + a.data.size() > kMaxSealData) return Sw(sw::kNoSpace);
  sealData_.insert(sealData_.end(), a.data.begin(), a.data.end());
  sealWriting_ = true;
  return Sw(kSwOk);
}

Bytes SealCardEngine::SealOperation(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 > 0x02) return Sw(sw::kBadP1P2);
  auto tlv = ParseTlv(a.data);
  if (!tlv) return Sw(sw::kWrongData);
  const Bytes* name = Find(*tlv, 0xC7);
  if (name && name->size() > 64) return Sw(sw::kWrongLength);
  std::optional<uint16_t> priv;
  // P2 01 signs and returns; 02 skips the key and PIN and answers about the picture only. P2 00
  // has to pass the key, data and PIN checks and then answers like 02.
  if (a.p2 != 0x02) {
    priv = FidIn(*tlv, 0xC0);
    const Bytes* data = Find(*tlv, 0xC3);
    if (!priv || !data || data->empty()) return Sw(sw::kWrongData);
    if (!KeyFile(*priv)) return Sw(sw::kFileNotFound);
    if (!verified_) return Sw(sw::kSecurityStatus);
    if (a.p2 == 0x01) {
      // 32 bytes are taken to be a digest already and signed as they are; other lengths are hashed
      // with SM3 first.
      Bytes e = data->size() == 32 ? *data : carrier::Sm3(*data);
      auto signature = carrier::Sm2Sign(*KeyFile(*priv), e);
      return signature ? Answer(TlvItem(0xC1, *signature)) : Sw(sw::kDataNotFound);
    }
  }
  // The picture (the watermark is drawn into it in place): its file and length.
  auto fid = FidIn(*tlv, 0xC1);
  if (!fid) return Sw(sw::kWrongData);
  auto file = image_.files.find(*fid);
  if (file == image_.files.end()) return Sw(sw::kFileNotFound);
  // The seal picture reports the length kept at the last close, not the size of its file; other
  // files report their size, capped at FFFF to fit two bytes.
  uint16_t length = *fid == kFileSealPicture
                        ? image_.pictureLength
                        : static_cast<uint16_t>(std::min<size_t>(file->second.content.size(), 0xFFFF));
  return Answer(Concat({TlvItem(0xCA, Fid2(*fid)), TlvItem(0xCB, Fid2(length))}));
}

}  // namespace testbed
