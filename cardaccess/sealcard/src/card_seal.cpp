#include "card_seal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cardaccess/tlv.h"
#include "core/out_buffer.h"
#include "quor_codes.h"

namespace quorseal {

using cardaccess::ApduCommand;
using cardaccess::ChunkCursor;
using cardaccess::ChunkPosition;
using cardaccess::TlvItem;
using cardaccess::TlvList;

namespace {

constexpr int32_t kLe256 = 256;  // sent as Le 00
constexpr uint32_t kFciBytes = 200;
constexpr uint32_t kChallengeBuffer = 254;
constexpr uint32_t kMaxLc = 255;

const std::array<std::vector<uint8_t>, 5>& NoSelectionAtrs() {
  static const std::array<std::vector<uint8_t>, 5> atrs = {{
      {0x3B, 0x7E, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60, 0x86, 0x43, 0x20, 0x16, 0x03, 0x18, 0x16,
       0x13, 0x44},
      {0x3B, 0x7E, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60, 0x86, 0x43, 0x20, 0x16, 0x03, 0x18, 0x16,
       0x13, 0x14},
      {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60,
       0x86, 0x43, 0x20, 0x16, 0x06, 0x14, 0x10, 0x59, 0x41, 0x00},
      {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60,
       0x86, 0x43, 0x20, 0x16, 0x06, 0x14, 0x10, 0x59, 0x22, 0x00},
      {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x00, 0x81, 0x50, 0x32, 0x60,
       0x86, 0x43, 0x20, 0x16, 0x06, 0x14, 0x10, 0x59, 0x59, 0x00},
  }};
  return atrs;
}

// The card whose application sits in DF 3F01 under the MF.
constexpr uint8_t kMfPathAtr[23] = {0x3B, 0x9F, 0x95, 0x80, 0x3F, 0xC2, 0xA0, 0x80, 0x31, 0xE0, 0x73, 0xFE,
                                    0x21, 0x1B, 0x67, 0x51, 0xC4, 0xBF, 0xD2, 0x39, 0x8F, 0x8E, 0x96};

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

uint8_t Hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v); }

void Report(QuorProgressFn progress, void* userData, uint64_t done, uint64_t total) {
  if (progress == nullptr) return;
  progress(total == 0 ? 0 : static_cast<int>(done * 100 / total), userData, 0);
}

}  // namespace

// One item in the shortest BER length form.
rc::Code AppendItem(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  TlvItem item;
  rc::Code r = TlvItem::Make(tag, value, &item);
  if (r != rc::kOk) return r;
  uint32_t n = 0;
  cardaccess::EncodeTlvItem(&item, nullptr, &n);
  const size_t at = out.size();
  out.resize(at + n);
  return cardaccess::EncodeTlvItem(&item, out.data() + at, &n);
}

// One item with the three-octet length form 82 hi lo, whatever the length.
rc::Code AppendItem82(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  if (value.size() > 0xFFFF) return rc::kBadLength;
  out.push_back(tag);
  out.push_back(0x82);
  out.push_back(Hi(static_cast<uint32_t>(value.size())));
  out.push_back(Lo(static_cast<uint32_t>(value.size())));
  out.insert(out.end(), value.begin(), value.end());
  return rc::kOk;
}

// A file-id item: tag 02 hi lo.
void AppendFid(Bytes& out, uint8_t tag, uint32_t fid) {
  const uint8_t v[2] = {Hi(fid), Lo(fid)};
  AppendItem(out, tag, v);
}

namespace {

// The value of an answer that must be exactly one item with `tag`.
rc::Code SingleItem(const Bytes& answer, uint8_t tag, Bytes* value) {
  TlvList list;
  if (cardaccess::ParseTlvList(list, answer.data(), static_cast<uint32_t>(answer.size())) != rc::kOk ||
      list.Count() != 1 || (tag != 0 && list.items[0].tag != tag))
    return rc::kInvalidData;
  *value = list.items[0].value;
  return rc::kOk;
}

// An RSA public key answer: C3 modulus and C9 exponent, given out as
// modulus then exponent; `expected` (when not 0) is their total length.
rc::Code RsaPublicAnswer(const Bytes& answer, size_t expected, Bytes* key) {
  TlvList list;
  if (cardaccess::ParseTlvList(list, answer.data(), static_cast<uint32_t>(answer.size())) != rc::kOk)
    return rc::kInvalidData;
  const TlvItem* n = list.Find(0xC3);
  const TlvItem* e = list.Find(0xC9);
  if (n == nullptr || e == nullptr) return rc::kInvalidData;
  if (expected != 0 && n->value.size() + e->value.size() != expected) return rc::kInvalidData;
  key->assign(n->value.begin(), n->value.end());
  key->insert(key->end(), e->value.begin(), e->value.end());
  return rc::kOk;
}

// RSA sizes: P1/P2 code and modulus bytes.
bool RsaSize(uint32_t bits, uint8_t* code, uint32_t* bytes) {
  switch (bits) {
    case 1024:
      *code = 0;
      break;
    case 1280:
      *code = 1;
      break;
    case 2048:
      *code = 2;
      break;
    default:
      return false;
  }
  *bytes = bits / 8;
  return true;
}

uint8_t PositionCode(ChunkPosition p) { return static_cast<uint8_t>(p); }
bool EndsData(ChunkPosition p) { return p == ChunkPosition::kOnly || p == ChunkPosition::kLast; }

}  // namespace

bool ValidKeyUsage(uint32_t usage) {
  if (usage > 0xFF) return false;
  const uint32_t low = usage & 0x1F;
  return low == 6 || low == 7 || low == 8 || (low >= 24 && low <= 27);
}

rc::Code EncodePinBcd(const char* pin, bool digitsOnly, Bytes* bcd) {
  if (pin == nullptr || bcd == nullptr) return rc::kInvalidParam;
  const size_t n = strnlen(pin, 17);
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  if (digitsOnly) {
    for (size_t i = 0; i < n; ++i)
      if (pin[i] < '0' || pin[i] > '9') return rc::kInvalidParam;
  }
  if (n < 4 || n > 16) return code::kPinLength;
  bcd->assign((n + 1) / 2, 0xFF);
  for (size_t i = 0; i < n; ++i) {
    const int v = nibble(pin[i]);
    if (v < 0) {
      OPENSSL_cleanse(bcd->data(), bcd->size());
      bcd->clear();
      return rc::kSoftAlgorithm;
    }
    uint8_t& b = (*bcd)[i / 2];
    b = (i % 2 == 0) ? static_cast<uint8_t>((v << 4) | 0x0F) : static_cast<uint8_t>((b & 0xF0) | v);
  }
  return rc::kOk;
}

rc::Code MapPinStatus(rc::Code result, PinCommand command, uint32_t* triesLeft) {
  if (rc::Family(result) != rc::Family(rc::kFamilyCardStatus)) return result;
  const uint16_t sw = rc::Detail(result);
  auto tries = [&](uint32_t n) {
    if (triesLeft != nullptr) *triesLeft = n;
  };
  if ((sw & 0xFFF0) == 0x63C0) {
    const uint32_t x = sw & 0x0F;
    tries(x);
    if (x == 0 && command == PinCommand::kVerify) return code::kPinBlocked;
    return code::kPinWrong;
  }
  switch (sw) {
    case 0x6983:
      tries(0);
      return code::kPinBlocked;
    case 0x6D00:
    case 0x8005:
      return code::kPinCancelled;
    case 0x8025:
      return code::kPinTimeout;
    case 0x8026:
      return code::kPinLength;
    default:
      return result;
  }
}

bool IsNoSelectionAtr(std::span<const uint8_t> atr) {
  for (const auto& stored : NoSelectionAtrs())
    if (Equal(atr, stored)) return true;
  return false;
}

CCard::CCard(cardaccess::CReader& reader) : reader_(reader) {
  format_.responseCapacity = kResponseCapacity;
  format_.headerOffset = 0;
  format_.lengthWidth = 1;
  format_.reader = &reader_;
}

CCard::~CCard() = default;

rc::Code CCardSeal::TransmitCommand(ApduCommand& command) {
  return cardaccess::TransmitCommand(command, kSealTransmitRules);
}

void CCardSeal::Frame(const CardCommand& c, ApduCommand& a) const {
  a.format = &format_;
  a.cla = c.cla;
  a.ins = c.ins;
  a.p1 = c.p1;
  a.p2 = c.p2;
  a.le = c.le;
}

rc::Code CCardSeal::Send(const CardCommand& c, Bytes* response, uint32_t* statusWord) {
  ApduCommand a;
  Frame(c, a);
  if (!c.data.empty()) a.SetData(c.data.data(), static_cast<uint32_t>(c.data.size()));
  a.lc = c.lc >= 0 ? c.lc : (c.data.empty() ? -1 : static_cast<int32_t>(c.data.size()));
  rc::Code r = TransmitCommand(a);
  if (statusWord != nullptr) *statusWord = a.statusWord;
  if (response != nullptr) {
    if (r == rc::kOk)
      response->assign(a.response.GetData(), a.response.GetData() + a.responseLength);
    else
      response->clear();
  }
  return r;
}

rc::Code CCardSeal::SendProtected(CardCommand c, std::span<const uint8_t> data, const Protection& p,
                                  uint32_t encryptCapacity, rc::Code encryptFailure, Bytes* response,
                                  uint32_t* statusWord) {
  if (p.mac == nullptr) return rc::kInvalidParam;
  uint8_t challenge[kChallengeBuffer] = {};
  rc::Code r = GetChallenge(p.challengeLength, challenge);
  if (r != rc::kOk) return r;
  Bytes body;
  // The body may be a key part: wiped on every way out.
  struct WipeOnExit {
    Bytes& bytes;
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipeBody{body};
  body.reserve(kMaxLc + 4);  // no reallocation leaves a copy behind
  if (p.encrypt != nullptr) {
    if (data.size() > 0xFF) return rc::kBadLength;
    Bytes plain;
    plain.push_back(static_cast<uint8_t>(data.size()));
    plain.insert(plain.end(), data.begin(), data.end());
    std::vector<uint8_t> out(kMaxLc);
    // The callback is never told of more room than the buffer has.
    uint32_t outLength = std::min(encryptCapacity, kMaxLc);
    const uint32_t cr =
        p.encrypt(challenge, p.challengeLength, plain.data(), static_cast<uint32_t>(plain.size()), out.data(),
                  &outLength, p.userData, p.flags);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (cr == 0 && outLength <= out.size()) body.assign(out.begin(), out.begin() + outLength);
    OPENSSL_cleanse(out.data(), out.size());
    if (cr != 0) return encryptFailure != rc::kOk ? encryptFailure : cr;
    if (outLength > kMaxLc) return rc::kInvalidData;
  } else {
    body.assign(data.begin(), data.end());
  }
  if (body.size() + 4 > kMaxLc) return rc::kBadLength;

  ApduCommand a;
  Frame(c, a);
  a.SetData(body.data(), static_cast<uint32_t>(body.size()));
  a.lc = static_cast<int32_t>(body.size() + 4);
  r = cardaccess::BuildApdu(a);
  if (r != rc::kOk) return r;
  // Header, Lc and body only: the MAC never covers an Le.
  const uint32_t macInput = 5 + static_cast<uint32_t>(body.size());
  uint8_t mac[4] = {};
  const uint32_t mr = p.mac(challenge, p.challengeLength, a.encoded.GetData() + format_.headerOffset,
                            macInput, mac, p.userData, p.flags);
  if (mr != 0) return mr;
  body.insert(body.end(), mac, mac + 4);
  a.SetData(body.data(), static_cast<uint32_t>(body.size()));
  OPENSSL_cleanse(body.data(), body.size());
  r = TransmitCommand(a);
  if (statusWord != nullptr) *statusWord = a.statusWord;
  if (response != nullptr && r == rc::kOk)
    response->assign(a.response.GetData(), a.response.GetData() + a.responseLength);
  return r;
}

rc::Code CCardSeal::SelectName(std::span<const uint8_t> name) {
  uint8_t fci[kFciBytes];
  uint32_t length = sizeof fci;
  return Select(1, name.data(), static_cast<uint32_t>(name.size()), 0, fci, &length, false);
}

rc::Code CCardSeal::SelectId(uint32_t fileId) { return SelectFile(fileId, false); }

rc::Code CCardSeal::SelectFile(uint32_t fileId, bool underCurrentDf) {
  uint8_t fci[kFciBytes];
  uint32_t length = sizeof fci;
  return Select(0, nullptr, 0, fileId, fci, &length, underCurrentDf);
}

rc::Code CCardSeal::SelectSealApp(std::span<const uint8_t> atr, bool skipFileSelect) {
  if (IsNoSelectionAtr(atr)) return rc::kOk;
  if (!skipFileSelect && SelectId(0x4000) == rc::kOk) return rc::kOk;
  if (Equal(atr, kMfPathAtr)) {
    rc::Code r = SelectName(kSealAid);
    if (r != rc::kOk) return r;
    r = SelectId(0x3F00);
    if (r != rc::kOk) return r;
    return SelectId(0x3F01);
  }
  if (SelectName(kSealAid) == rc::kOk) return rc::kOk;
  SelectId(0x3F00);
  return SelectName(kSealAid);
}

rc::Code CCardSeal::GetResponse(uint32_t* statusWord, uint8_t* response, uint32_t* responseLength) {
  return cardaccess::GetResponse(reader_, statusWord, response, responseLength);
}

rc::Code CCardSeal::Select(uint32_t byName, const uint8_t* name, uint32_t nameLength, uint32_t fileId,
                           uint8_t* out, uint32_t* outLength, bool underCurrentDf) {
  if (byName > 1) return rc::kTypeError;
  CardCommand c{0x00, 0xA4, 0x00, 0x00};
  if (byName == 1) {
    if (nameLength < 1 || nameLength > 255) return rc::kBadLength;
    if (name == nullptr) return rc::kInvalidParam;
    c.p1 = 0x04;
    c.data.assign(name, name + nameLength);
  } else {
    if (fileId > 0xFFFF) return code::kBadFileId;
    c.p1 = underCurrentDf ? 0x02 : 0x00;
    c.data = {Hi(fileId), Lo(fileId)};
  }
  if (outLength == nullptr) return rc::kInvalidParam;
  Bytes fci;
  rc::Code r = Send(c, &fci);
  if (r != rc::kOk) return r;
  return outbuf::Put(fci.data(), fci.size(), out, outLength);
}

rc::Code CCardSeal::UpdateBinary(uint32_t offset, const uint8_t* data, uint32_t length,
                                 const Protection* protection, QuorProgressFn progress, void* userData) {
  if (offset > 0xFFFF || uint64_t{offset} + length > kWriteLimit) return code::kBadOffset;
  if (data == nullptr) return rc::kInvalidParam;
  const bool secured = protection != nullptr && protection->mac != nullptr;
  if (secured && protection->encrypt == nullptr) return rc::kInvalidParam;
  Report(progress, userData, 0, length);
  ChunkCursor cursor(length, secured ? chunk::kUpdateBinaryProtected : chunk::kUpdateBinary);
  while (!cursor.Done()) {
    const uint32_t position = offset + cursor.Offset();
    CardCommand c{static_cast<uint8_t>(secured ? 0x04 : 0x00), 0xD6, Hi(position), Lo(position)};
    std::span<const uint8_t> piece(data + cursor.Offset(), cursor.CurrentLength());
    rc::Code r;
    if (secured) {
      r = SendProtected(c, piece, *protection, length + 16, rc::kOk);
    } else {
      c.data.assign(piece.begin(), piece.end());
      r = Send(c);
    }
    if (r != rc::kOk) return r;
    cursor.Advance();
    Report(progress, userData, cursor.Offset(), length);
  }
  return rc::kOk;
}

rc::Code CCardSeal::ReadBinary(uint32_t offset, uint8_t* buffer, uint32_t length, QuorProgressFn progress,
                               void* userData) {
  if (length == 0 && buffer == nullptr) return rc::kOk;
  const uint64_t last = uint64_t{offset} + (length == 0 ? 0 : length - 1);
  if (buffer == nullptr) {
    if (offset > kMaxReadPosition) return code::kBadOffset;
    Report(progress, userData, 0, 1);
    Bytes ignored;
    rc::Code r = Send({0x00, static_cast<uint8_t>(0xB0 | (offset >> 16)), Hi(offset), Lo(offset), {}, kLe256},
                      &ignored);
    OPENSSL_cleanse(ignored.data(), ignored.size());
    if (r != rc::kOk) return r;
    Report(progress, userData, 1, 1);
    return rc::kOk;
  }
  if (last > kMaxReadPosition) return code::kBadOffset;
  Report(progress, userData, 0, length);
  uint32_t done = 0;
  while (done < length) {
    const uint32_t position = offset + done;
    const uint32_t want = std::min(chunk::kReadBinary, length - done);
    Bytes answer;
    rc::Code r = Send({0x00,
                       static_cast<uint8_t>(0xB0 | (position >> 16)),
                       Hi(position),
                       Lo(position),
                       {},
                       static_cast<int32_t>(want)},
                      &answer);
    if (r != rc::kOk) return r;
    // Counting what came, not what was asked for: a short answer leaves no
    // stale bytes behind a success.
    const bool exact = answer.size() == want;
    if (exact) std::memcpy(buffer + done, answer.data(), want);
    OPENSSL_cleanse(answer.data(), answer.size());
    if (!exact) return rc::kInvalidData;
    done += want;
    Report(progress, userData, done, length);
  }
  return rc::kOk;
}

rc::Code CCardSeal::GetChallenge(uint32_t length, uint8_t* out) {
  if (length != 4 && length != 8 && length != 16) return rc::kBadLength;
  if (out == nullptr) return rc::kInvalidParam;
  Bytes answer;
  rc::Code r = Send({0x00, 0x84, 0x00, 0x00, {}, static_cast<int32_t>(length)}, &answer);
  if (r != rc::kOk) return r;
  if (answer.size() != length) return rc::kInvalidData;
  std::memcpy(out, answer.data(), length);
  return rc::kOk;
}

rc::Code CCardSeal::ExternalAuthenticate(uint32_t keyId, uint32_t challengeLength, QuorCryptogramFn fn,
                                         uint32_t* triesLeft, void* userData, uint32_t flags) {
  if (keyId > 0xFF) return rc::kInvalidParam;
  if (challengeLength == 0) return rc::kBadLength;
  if (fn == nullptr || triesLeft == nullptr) return rc::kInvalidParam;
  uint8_t challenge[16] = {};
  rc::Code r = GetChallenge(challengeLength, challenge);
  if (r != rc::kOk) return r;
  uint8_t cryptogram[255] = {};
  uint32_t length = sizeof cryptogram;
  const uint32_t cr = fn(challenge, challengeLength, cryptogram, &length, userData, flags);
  if (cr != 0) return cr;
  if (length > sizeof cryptogram) return rc::kInvalidData;
  r = Send({0x00, 0x82, 0x00, static_cast<uint8_t>(keyId), Bytes(cryptogram, cryptogram + length)});
  OPENSSL_cleanse(cryptogram, sizeof cryptogram);
  if (rc::Family(r) == rc::Family(rc::kFamilyCardStatus)) {
    const uint16_t sw = rc::Detail(r);
    if ((sw & 0xFFF0) == 0x63C0) {
      *triesLeft = sw & 0x0F;
      return code::kPinWrong;
    }
    if (sw == 0x6983) {
      *triesLeft = 0;
      return code::kPinBlocked;
    }
  }
  return r;
}

rc::Code CCardSeal::InternalAuthenticate(uint32_t keyId, const uint8_t* data, uint32_t length,
                                         uint8_t* out16) {
  if (data == nullptr || out16 == nullptr) return rc::kInvalidParam;
  if (length != 16) return rc::kBadLength;
  if (keyId > 0xFF) return rc::kInvalidParam;
  Bytes answer;
  rc::Code r = Send({0x00, 0x88, 0x00, static_cast<uint8_t>(keyId), Bytes(data, data + 16), 16}, &answer);
  if (r != rc::kOk) return r;
  const bool ok = answer.size() == 16;
  if (ok) std::memcpy(out16, answer.data(), 16);
  OPENSSL_cleanse(answer.data(), answer.size());
  return ok ? rc::kOk : rc::kInvalidData;
}

rc::Code CCardSeal::ReloadPin(const char* pin, const Protection& p, uint32_t* triesLeft) {
  if (pin == nullptr || p.mac == nullptr || triesLeft == nullptr) return rc::kInvalidParam;
  if (p.challengeLength == 0) return rc::kBadLength;
  Bytes bcd;
  rc::Code r = EncodePinBcd(pin, false, &bcd);
  if (r != rc::kOk) return r;
  Bytes plain;
  plain.push_back(static_cast<uint8_t>(bcd.size()));
  plain.insert(plain.end(), bcd.begin(), bcd.end());
  const bool encrypted = p.encrypt != nullptr;
  // The encrypting path makes [length][BCD] itself.
  r = SendProtected({0x84, 0x5E, 0x00, static_cast<uint8_t>(encrypted ? 0x02 : 0x00)},
                    encrypted ? std::span<const uint8_t>(bcd) : std::span<const uint8_t>(plain), p, 255,
                    rc::kSoftAlgorithm);
  OPENSSL_cleanse(bcd.data(), bcd.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  return MapPinStatus(r, PinCommand::kReload, triesLeft);
}

rc::Code CCardSeal::ExportSessionKey(uint8_t cardCode, uint32_t keyIndex, uint8_t wrapBits,
                                     uint32_t publicKeyFid, uint32_t keyBytes, Bytes* key) {
  if (key == nullptr || keyIndex > 4) return rc::kInvalidParam;
  if (publicKeyFid > 0xFFFF) return code::kBadFileId;
  CardCommand c{0x80, 0xD8, cardCode, static_cast<uint8_t>(wrapBits | (keyIndex & 0x0F))};
  if (publicKeyFid != 0) {
    AppendFid(c.data, 0xC0, publicKeyFid);
    c.le = kLe256;
  } else {
    c.le = static_cast<int32_t>(keyBytes + 2);
  }
  Bytes answer;
  rc::Code r = Send(c, &answer);
  if (r == rc::kOk) r = SingleItem(answer, 0xC1, key);
  OPENSSL_cleanse(answer.data(), answer.size());
  return r;
}

rc::Code CCardSeal::ImportSessionKey(uint8_t cardCode, uint8_t wrapBits, std::span<const uint8_t> encoding,
                                     uint32_t* keyIndex) {
  if (keyIndex == nullptr) return rc::kInvalidParam;
  if (encoding.empty()) return rc::kBadLength;
  ChunkCursor cursor(static_cast<uint32_t>(encoding.size()), chunk::kImportSessionKey);
  Bytes last;
  while (!cursor.Done()) {
    static constexpr uint8_t kPositionBits[] = {0x00, 0x08, 0x10, 0x20};
    CardCommand c{0x80, 0x4A, static_cast<uint8_t>(cardCode | kPositionBits[PositionCode(cursor.Position())]),
                  static_cast<uint8_t>(wrapBits | 0x10)};
    c.data.assign(encoding.begin() + cursor.Offset(),
                  encoding.begin() + cursor.Offset() + cursor.CurrentLength());
    c.le = kLe256;
    rc::Code r = Send(c, &last);
    OPENSSL_cleanse(c.data.data(), c.data.size());
    if (r != rc::kOk) return r;
    cursor.Advance();
  }
  *keyIndex = last.empty() ? 0 : last[0];
  return rc::kOk;
}

rc::Code CCardSeal::DeleteSessionKey(uint32_t keyIndex) {
  if (keyIndex > 0xFE) return rc::kInvalidParam;
  return Send({0x80, 0x4A, 0xFF, static_cast<uint8_t>(keyIndex + 1), {}, kLe256});
}

rc::Code CCardSeal::SessionKeyCipher(bool decrypt, uint32_t keyIndex, uint32_t useIv, const uint8_t* iv,
                                     uint32_t ivLength, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                     uint32_t* outLength) {
  if (useIv > 1) return rc::kBadMode;
  if (useIv == 1 && iv == nullptr) return rc::kInvalidParam;
  if (useIv == 1 && ivLength == 0) return rc::kBadLength;
  if (in == nullptr || outLength == nullptr) return rc::kInvalidParam;
  if (keyIndex > 0xFF) return rc::kBadKey;
  bool write = false;
  rc::Code r = outbuf::Reserve(inLength, out, outLength, &write);
  if (r != rc::kOk || !write) return r;
  ChunkCursor cursor(inLength, chunk::kSessionKeyCipher);
  uint32_t total = 0;
  while (!cursor.Done()) {
    const ChunkPosition pos = cursor.Position();
    const bool first = pos == ChunkPosition::kOnly || pos == ChunkPosition::kFirst;
    CardCommand c{0x80, 0xFA, PositionCode(pos), 0x00};
    if (first) {
      c.p2 = static_cast<uint8_t>((decrypt ? 0x80 : 0) | (keyIndex != 6 ? 0x40 : 0) | (useIv ? 0x01 : 0));
      c.data = {0x00, 0x00, 0x00, static_cast<uint8_t>(keyIndex)};
      if (useIv) c.data.insert(c.data.end(), iv, iv + ivLength);
    }
    c.data.insert(c.data.end(), in + cursor.Offset(), in + cursor.Offset() + cursor.CurrentLength());
    if (EndsData(pos)) c.le = kLe256;
    Bytes answer;
    r = Send(c, &answer);
    OPENSSL_cleanse(c.data.data(), c.data.size());
    const bool fits = r == rc::kOk && uint64_t{cursor.Offset()} + answer.size() <= inLength;
    if (fits && !answer.empty()) std::memcpy(out + cursor.Offset(), answer.data(), answer.size());
    total += static_cast<uint32_t>(answer.size());
    OPENSSL_cleanse(answer.data(), answer.size());
    if (r != rc::kOk) return r;
    if (!fits) return rc::kInvalidData;
    cursor.Advance();
  }
  return total == inLength ? rc::kOk : rc::kInvalidData;
}

rc::Code CCardSeal::Hash(uint32_t mode, uint32_t algorithm, const uint8_t* data, uint32_t length,
                         uint32_t fileId, Bytes* digest) {
  if (mode > 2) return rc::kTypeError;
  if (algorithm < 1 || algorithm > 3) return rc::kAlgorithm;
  if (mode != 1 && data == nullptr) return rc::kInvalidParam;
  if (mode != 1 && length == 0) return rc::kBadLength;
  if (mode != 0 && fileId > 0xFFFF) return code::kBadFileId;
  if (digest == nullptr) return rc::kInvalidParam;
  const uint8_t alg = static_cast<uint8_t>(algorithm);
  if (mode == 1) {
    CardCommand c{0x80, 0xC4, 0x41, alg};
    AppendFid(c.data, 0xC0, fileId);
    c.le = kLe256;
    return Send(c, digest);
  }
  static constexpr uint8_t kPositionCodes[] = {0x01, 0x00, 0x02, 0x03};
  ChunkCursor cursor(length, chunk::kHash);
  while (!cursor.Done()) {
    const ChunkPosition pos = cursor.Position();
    const bool withFile = mode == 2 && EndsData(pos);
    CardCommand c{0x80, 0xC4, static_cast<uint8_t>(kPositionCodes[PositionCode(pos)] | (withFile ? 0x80 : 0)),
                  alg};
    if (withFile) AppendFid(c.data, 0xC0, fileId);
    rc::Code r = AppendItem(c.data, 0xC1, {data + cursor.Offset(), cursor.CurrentLength()});
    if (r != rc::kOk) return r;
    c.le = kLe256;
    r = Send(c, digest);
    if (r != rc::kOk) return r;
    cursor.Advance();
  }
  return rc::kOk;
}

// Slots 12 and 16: the two file-id items; without a public-key file the
// card answers the public key.
static rc::Code SendKeyGeneration(CCardSeal& card, CardCommand c, uint32_t publicFid, uint32_t privateFid,
                                  Bytes* publicKey, Bytes* answer) {
  if (publicFid > 0xFFFF || privateFid > 0xFFFF) return code::kBadFileId;
  AppendFid(c.data, 0xC0, publicFid);
  AppendFid(c.data, 0xC2, privateFid);
  if (publicFid != 0) return card.Send(c);
  if (publicKey == nullptr) return rc::kInvalidParam;
  c.le = kLe256;
  return card.Send(c, answer);
}

rc::Code CCardSeal::RsaGenerateKeyPair(uint32_t bits, uint32_t publicFid, uint32_t privateFid,
                                       Bytes* publicKey) {
  uint8_t size = 0;
  uint32_t bytes = 0;
  if (!RsaSize(bits, &size, &bytes)) return rc::kBadLength;
  Bytes answer;
  rc::Code r = SendKeyGeneration(*this, {0x80, 0x42, size, 0x00}, publicFid, privateFid, publicKey, &answer);
  if (r != rc::kOk || publicFid != 0) return r;
  return RsaPublicAnswer(answer, bytes + 4, publicKey);
}

namespace {

// Slots 13 and 14 differ only in instruction, key tag and chunk size.
struct RsaCalcShape {
  uint8_t ins;
  uint8_t keyTag;
  uint32_t chunkMax;
};

}  // namespace

static rc::Code RsaCalc(CCardSeal& card, const RsaCalcShape& shape, uint32_t fid, uint32_t bits,
                        std::span<const uint8_t> block, Bytes* out) {
  uint8_t size = 0;
  uint32_t bytes = 0;
  if (out == nullptr) return rc::kInvalidParam;
  if (fid > 0xFFFF) return code::kBadFileId;
  if (!RsaSize(bits, &size, &bytes) || block.size() != bytes) return rc::kBadLength;
  Bytes encoding;
  AppendFid(encoding, shape.keyTag, fid);
  rc::Code r = AppendItem(encoding, 0xC1, block);
  if (r != rc::kOk) return r;
  ChunkCursor cursor(static_cast<uint32_t>(encoding.size()), shape.chunkMax);
  while (!cursor.Done()) {
    const ChunkPosition pos = cursor.Position();
    CardCommand c{0x80, shape.ins, static_cast<uint8_t>(0xC0 | PositionCode(pos)), size};
    c.data.assign(encoding.begin() + cursor.Offset(),
                  encoding.begin() + cursor.Offset() + cursor.CurrentLength());
    if (EndsData(pos)) c.le = kLe256;
    r = card.Send(c, out);
    OPENSSL_cleanse(c.data.data(), c.data.size());
    if (r != rc::kOk) break;
    cursor.Advance();
  }
  OPENSSL_cleanse(encoding.data(), encoding.size());
  if (r != rc::kOk) return r;
  return out->size() == bytes ? rc::kOk : rc::kInvalidData;
}

rc::Code CCardSeal::RsaPublicKeyCalc(uint32_t publicFid, uint32_t bits, std::span<const uint8_t> block,
                                     Bytes* out) {
  return RsaCalc(*this, {0x46, 0xC0, chunk::kRsaPublic}, publicFid, bits, block, out);
}

rc::Code CCardSeal::RsaPrivateKeyCalc(uint32_t privateFid, uint32_t bits, std::span<const uint8_t> block,
                                      Bytes* out) {
  return RsaCalc(*this, {0x48, 0xC2, chunk::kRsaPrivate}, privateFid, bits, block, out);
}

rc::Code CCardSeal::RsaWriteKey(uint32_t fid, uint32_t bits, uint32_t part, std::span<const uint8_t> data,
                                int wrapIndex, const Protection& protection) {
  uint8_t size = 0;
  uint32_t bytes = 0;
  if (part < 1 || part > 7 || !RsaSize(bits, &size, &bytes)) return rc::kBadLength;
  const size_t expected = part == 1 ? bytes : part == 2 ? 4 : bytes / 2;
  if (data.size() != expected) return rc::kBadLength;
  if (wrapIndex > 4) return code::kBadKeyIndex;
  if (fid > 0xFFFF) return code::kBadFileId;
  if (protection.mac == nullptr) return rc::kInvalidParam;
  static constexpr uint8_t kPartTags[] = {0, 0xC3, 0xC9, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  Bytes encoding;
  AppendFid(encoding, part <= 2 ? 0xC0 : 0xC2, fid);
  rc::Code r = AppendItem(encoding, kPartTags[part], data);
  if (r != rc::kOk) return r;
  static constexpr uint8_t kPositionBits[] = {0x00, 0x20, 0x40, 0x60};
  static constexpr uint8_t kSizeBits[] = {0x00, 0x01, 0x03};
  Protection plainBody = protection;
  plainBody.encrypt = nullptr;  // the card reads the part under the wrapping key itself
  ChunkCursor cursor(static_cast<uint32_t>(encoding.size()), chunk::kRsaWrite);
  while (!cursor.Done()) {
    const uint8_t wrap = wrapIndex >= 0 ? static_cast<uint8_t>(0x80 | (wrapIndex << 2)) : 0;
    CardCommand c{
        0x84, 0xC6,
        static_cast<uint8_t>(wrap | kPositionBits[PositionCode(cursor.Position())] | kSizeBits[size]), 0x01};
    r = SendProtected(c, {encoding.data() + cursor.Offset(), cursor.CurrentLength()}, plainBody, 0, rc::kOk);
    if (r != rc::kOk) break;
    cursor.Advance();
  }
  OPENSSL_cleanse(encoding.data(), encoding.size());
  return r;
}

rc::Code CCardSeal::Sm2GenerateKeyPair(uint32_t kind, uint32_t publicFid, uint32_t privateFid,
                                       Bytes* publicKey) {
  if (kind > 1) return rc::kTypeError;
  Bytes answer;
  rc::Code r = SendKeyGeneration(*this, {0x80, 0x40, 0x00, static_cast<uint8_t>(kind)}, publicFid, privateFid,
                                 publicKey, &answer);
  if (r != rc::kOk || publicFid != 0) return r;
  r = SingleItem(answer, 0xCA, publicKey);
  if (r == rc::kOk && publicKey->size() != 64) r = rc::kInvalidData;
  return r;
}

// Slots 17 and 18: the key item, then C1 with the three-octet length form;
// op 0 takes a fixed input length (verify e || r || s, sign e).
static rc::Code Sm2Calc(CCardSeal& card, uint8_t ins, uint8_t keyTag, size_t op0Length, bool op0Answers,
                        uint32_t op, uint32_t fid, std::span<const uint8_t> in, Bytes* out) {
  if (op > 1) return rc::kTypeError;
  if (in.empty() || in.size() > 0xFFFF || (op == 0 && in.size() != op0Length)) return rc::kBadLength;
  if (fid > 0xFFFF) return code::kBadFileId;
  CardCommand c{0x80, ins, 0x00, static_cast<uint8_t>(op)};
  AppendFid(c.data, keyTag, fid);
  AppendItem82(c.data, 0xC1, in);
  if (op == 1 || op0Answers) c.le = kLe256;
  rc::Code r = card.Send(c, out);
  OPENSSL_cleanse(c.data.data(), c.data.size());
  return r;
}

rc::Code CCardSeal::Sm2PublicKeyCalc(uint32_t op, uint32_t publicFid, std::span<const uint8_t> in,
                                     Bytes* out) {
  return Sm2Calc(*this, 0x4C, 0xC0, 96, false, op, publicFid, in, out);
}

rc::Code CCardSeal::Sm2PrivateKeyCalc(uint32_t op, uint32_t privateFid, std::span<const uint8_t> in,
                                      Bytes* out) {
  return Sm2Calc(*this, 0x4E, 0xC2, 32, true, op, privateFid, in, out);
}

rc::Code CCardSeal::Sm2WriteKey(uint32_t kind, bool privateKey, uint32_t fid, std::span<const uint8_t> key,
                                int wrapIndex, const Protection* protection) {
  if (kind > 1) return rc::kTypeError;
  if (key.empty() || (wrapIndex < 0 && key.size() != (privateKey ? 32u : 64u))) return rc::kBadLength;
  if (wrapIndex > 4) return code::kBadKeyIndex;
  if (fid > 0xFFFF) return code::kBadFileId;
  const bool secured = protection != nullptr && protection->mac != nullptr;
  uint8_t p1 = static_cast<uint8_t>(0x40 | kind);
  if (wrapIndex >= 0) p1 |= static_cast<uint8_t>(0x80 | (wrapIndex <= 1 ? 0x01 : 0x00));
  CardCommand c{static_cast<uint8_t>(secured ? 0x84 : 0x80), 0xC2, p1,
                static_cast<uint8_t>(privateKey ? 1 : 0)};
  Bytes encoding;
  AppendFid(encoding, privateKey ? 0xC2 : 0xC0, fid);
  rc::Code r = AppendItem(encoding, privateKey ? 0xCB : 0xCA, key);
  if (r == rc::kOk) {
    if (secured) {
      Protection plainBody = *protection;
      plainBody.encrypt = nullptr;
      r = SendProtected(c, encoding, plainBody, 0, rc::kOk);
    } else {
      c.data = encoding;
      r = Send(c);
      OPENSSL_cleanse(c.data.data(), c.data.size());
    }
  }
  OPENSSL_cleanse(encoding.data(), encoding.size());
  return r;
}

rc::Code CCardSeal::ExportPublicKeyFirst(bool sm2, uint32_t mode, bool flagBit, uint32_t publicFid,
                                         Bytes* first) {
  if (first == nullptr || mode > 1) return rc::kInvalidParam;
  if (publicFid > 0xFFFF) return code::kBadFileId;
  CardCommand c{0x80, 0xC9, static_cast<uint8_t>((sm2 ? 0x80 : 0) | (mode == 0 ? 0x60 : 0x40)),
                static_cast<uint8_t>(flagBit ? 1 : 0)};
  AppendFid(c.data, 0xC0, publicFid);
  c.le = kLe256;
  Bytes answer;
  rc::Code r = Send(c, &answer);
  return r != rc::kOk ? r : SingleItem(answer, 0xC1, first);
}

rc::Code CCardSeal::ExportPublicKeySecond(bool sm2, uint32_t mode, bool flagBit, Bytes* key) {
  if (key == nullptr || mode > 1) return rc::kInvalidParam;
  CardCommand c{0x80, 0xC9, static_cast<uint8_t>((sm2 ? 0x80 : 0) | (mode == 0 ? 0x60 : 0x40)),
                static_cast<uint8_t>(0x80 | (flagBit ? 1 : 0))};
  c.le = kLe256;
  Bytes answer;
  rc::Code r = Send(c, &answer);
  if (r != rc::kOk) return r;
  return sm2 ? SingleItem(answer, 0, key) : RsaPublicAnswer(answer, 0, key);
}

rc::Code CCardSeal::VerifyCertData(bool sm2, uint32_t type, std::span<const uint8_t> fileIdItems,
                                   std::span<const uint8_t> data) {
  if (type != 1 && type != 3) return rc::kAlgorithm;
  if (data.empty() || data.size() > 0xFFFF || fileIdItems.empty()) return rc::kBadLength;
  const uint8_t base = type == 1 ? 0x01 : 0x00;
  Bytes certificate;
  AppendItem82(certificate, 0xC1, data);
  const std::span<const uint8_t> phases[2] = {fileIdItems, certificate};
  for (int phase = 0; phase < 2; ++phase) {
    const uint8_t p1 = static_cast<uint8_t>((sm2 ? 0x01 : 0x00) | (phase == 1 ? 0x80 : 0x00));
    ChunkCursor cursor(static_cast<uint32_t>(phases[phase].size()), chunk::kVerifyCert);
    while (!cursor.Done()) {
      const ChunkPosition pos = cursor.Position();
      const uint8_t p2 = static_cast<uint8_t>(base | (pos == ChunkPosition::kMiddle ? 0x40
                                                      : pos == ChunkPosition::kLast ? 0x80
                                                                                    : 0x00));
      CardCommand c{0x80, 0xC8, p1, p2};
      c.data.assign(phases[phase].begin() + cursor.Offset(),
                    phases[phase].begin() + cursor.Offset() + cursor.CurrentLength());
      rc::Code r = Send(c);
      if (r != rc::kOk) return r;
      cursor.Advance();
    }
  }
  return rc::kOk;
}

rc::Code CCardSeal::Unsupported22() { return rc::kNotSupported; }
rc::Code CCardSeal::Unsupported23() { return rc::kNotSupported; }

rc::Code CCardSeal::SealWrite(std::span<const uint8_t> data, Bytes* confirmation) {
  if (confirmation == nullptr) return rc::kInvalidParam;
  if (data.empty()) return rc::kBadLength;
  // Offsets travel in 16 bits: a longer write would wrap onto the start.
  if (data.size() > kWriteLimit) return code::kBadOffset;
  ChunkCursor cursor(static_cast<uint32_t>(data.size()), chunk::kSealWrite);
  while (!cursor.Done()) {
    CardCommand c{0x80, 0xCC, Hi(cursor.Offset()), Lo(cursor.Offset())};
    c.data.assign(data.begin() + cursor.Offset(), data.begin() + cursor.Offset() + cursor.CurrentLength());
    rc::Code r = Send(c);
    OPENSSL_cleanse(c.data.data(), c.data.size());
    if (r != rc::kOk) return r;
    cursor.Advance();
  }
  CardCommand close{0x80, 0xCC, 0x00, 0x00};
  close.lc = 0;
  rc::Code r = Send(close, confirmation);
  if (r != rc::kOk) return r;
  return confirmation->size() == 32 ? rc::kOk : rc::kInvalidData;
}

rc::Code CCardSeal::SealOperation(uint32_t op, std::span<const uint8_t> items, Bytes* answer) {
  if (op > 2) return rc::kTypeError;
  if (items.empty()) return rc::kBadLength;
  return Send({0x80, 0xCD, 0x00, static_cast<uint8_t>(op), Bytes(items.begin(), items.end())}, answer);
}

rc::Code CCardSeal::VerifyPin(const char* pin, uint32_t* triesLeft) {
  if (triesLeft == nullptr) return rc::kInvalidParam;
  CardCommand c{0x00, 0x20, 0x00, 0x00};
  if (pin == nullptr) {
    c.lc = 0;
  } else {
    rc::Code r = EncodePinBcd(pin, true, &c.data);
    if (r != rc::kOk) return r;
  }
  rc::Code r = Send(c);
  OPENSSL_cleanse(c.data.data(), c.data.size());
  return MapPinStatus(r, PinCommand::kVerify, triesLeft);
}

rc::Code CCardSeal::ChangePin(const char* oldPin, const char* newPin, bool query, uint32_t* triesLeft) {
  if (triesLeft == nullptr) return rc::kInvalidParam;
  CardCommand c{0x80, 0x5E, 0x01, 0x00};
  if (query) {
    c.lc = 0;
  } else {
    if (oldPin == nullptr || newPin == nullptr) return rc::kInvalidParam;
    if (std::strcmp(oldPin, newPin) == 0) return code::kPinSame;
    Bytes oldBcd, newBcd;
    rc::Code r = EncodePinBcd(oldPin, false, &oldBcd);
    if (r == rc::kOk) r = EncodePinBcd(newPin, false, &newBcd);
    if (r == rc::kOk) {
      c.data = oldBcd;
      c.data.push_back(0xFF);
      c.data.insert(c.data.end(), newBcd.begin(), newBcd.end());
    }
    OPENSSL_cleanse(oldBcd.data(), oldBcd.size());
    OPENSSL_cleanse(newBcd.data(), newBcd.size());
    if (r != rc::kOk) return r;
  }
  rc::Code r = Send(c);
  OPENSSL_cleanse(c.data.data(), c.data.size());
  return MapPinStatus(r, PinCommand::kChange, triesLeft);
}

rc::Code CCardSeal::DeliveryKey(uint32_t keyUsage, uint32_t keyId, const uint8_t* diversifier,
                                uint32_t diversifierLength) {
  if (keyUsage > 0xFF) return rc::kBadKey;
  if (keyId > 0xFF) return code::kBadFileId;
  if (diversifier == nullptr) return rc::kOk;
  if (diversifierLength == 0 || diversifierLength > 56 || diversifierLength % 8 != 0) return rc::kBadLength;
  return Send({0x80, 0x1A, static_cast<uint8_t>(keyUsage), static_cast<uint8_t>(keyId),
               Bytes(diversifier, diversifier + diversifierLength)});
}

rc::Code CCardSeal::CipherData(CipherKind kind, const uint8_t* diversifier, uint32_t diversifierLength,
                               const uint8_t* iv, uint32_t ivLength, uint32_t useIv, const uint8_t* in,
                               uint32_t inLength, uint8_t* out, uint32_t* outLength) {
  const bool mac = kind == CipherKind::kMac;
  if (useIv > 1) return rc::kBadMode;
  const bool withIv = mac || useIv == 1;
  if (withIv && iv == nullptr) return rc::kInvalidParam;
  if (withIv && ivLength != 16) return rc::kBadLength;
  if (in == nullptr || outLength == nullptr) return rc::kInvalidParam;
  if (inLength == 0 || inLength % 16 != 0) return rc::kBadLength;
  if (diversifier != nullptr && diversifierLength == 0) return rc::kBadLength;
  bool write = false;
  rc::Code r = outbuf::Reserve(mac ? 4u : inLength, out, outLength, &write);
  if (r != rc::kOk || !write) return r;
  const uint8_t p2 = static_cast<uint8_t>((kind != CipherKind::kEncrypt ? 0x40 : 0) | (mac ? 0x80 : 0) |
                                          (diversifier != nullptr ? 0x20 : 0) | (withIv ? 0x01 : 0));
  ChunkCursor cursor(inLength, chunk::kCipherData);
  uint32_t total = 0;
  Bytes answer;
  while (!cursor.Done()) {
    const ChunkPosition pos = cursor.Position();
    CardCommand c{0x80, 0xFA, PositionCode(pos), p2};
    if (pos == ChunkPosition::kOnly || pos == ChunkPosition::kFirst) {
      if (diversifier != nullptr) c.data.assign(diversifier, diversifier + diversifierLength);
      if (withIv) c.data.insert(c.data.end(), iv, iv + 16);
    }
    c.data.insert(c.data.end(), in + cursor.Offset(), in + cursor.Offset() + cursor.CurrentLength());
    OPENSSL_cleanse(answer.data(), answer.size());
    r = Send(c, &answer);
    OPENSSL_cleanse(c.data.data(), c.data.size());
    if (r != rc::kOk) return r;
    if (!mac) {
      if (uint64_t{cursor.Offset()} + answer.size() > inLength) return rc::kInvalidData;
      if (!answer.empty()) std::memcpy(out + cursor.Offset(), answer.data(), answer.size());
      total += static_cast<uint32_t>(answer.size());
    }
    cursor.Advance();
  }
  if (mac) {
    if (answer.size() != 4) return rc::kInvalidData;
    std::memcpy(out, answer.data(), 4);
    *outLength = 4;
    return rc::kOk;
  }
  OPENSSL_cleanse(answer.data(), answer.size());
  *outLength = total;
  return rc::kOk;
}

rc::Code CCardSeal::GenerateToken1(uint32_t keyUsage, uint32_t keyId, uint8_t* out16) {
  if (!ValidKeyUsage(keyUsage)) return rc::kBadKey;
  if (keyId > 0xFF) return code::kBadFileId;
  if (out16 == nullptr) return rc::kInvalidParam;
  Bytes answer;
  rc::Code r =
      Send({0x80, 0x2A, static_cast<uint8_t>(keyUsage), static_cast<uint8_t>(keyId), {}, 16}, &answer);
  if (r != rc::kOk) return r;
  if (answer.size() != 16) return rc::kInvalidData;
  std::memcpy(out16, answer.data(), 16);
  return rc::kOk;
}

rc::Code CCardSeal::GenerateSk(uint32_t keyUsage, uint32_t keyId, const uint8_t* token2, uint32_t length) {
  if (!ValidKeyUsage(keyUsage)) return rc::kBadKey;
  if (keyId > 0xFF) return code::kBadFileId;
  CardCommand c{0x80, 0x3A, static_cast<uint8_t>(keyUsage), static_cast<uint8_t>(keyId)};
  if (token2 != nullptr) {
    if (length != 32) return rc::kBadLength;
    c.data.assign(token2, token2 + 32);
  } else {
    c.le = 1;
  }
  Bytes answer;
  rc::Code r = Send(c, &answer);
  if (r != rc::kOk) return r;
  return !answer.empty() && answer[0] != 0 ? rc::kOk : rc::kFileNotFound;
}

rc::Code CCardSeal::ResetCard() {
  CardCommand c{0x00, 0x4A, 0x00, 0x00};
  c.lc = 0;
  return Send(c);
}

rc::Code CCardSeal::ExportAppAuthKey(uint32_t keyIndex, uint8_t* out, uint32_t* outLength) {
  if (keyIndex > 14) return code::kBadKeyIndex;
  if (outLength == nullptr) return rc::kInvalidParam;
  Bytes answer;
  rc::Code r = Send({0x80, 0xD8, 0x00, static_cast<uint8_t>(keyIndex), {}, 16}, &answer);
  if (r == rc::kOk)
    r = answer.size() > 16 ? rc::kInvalidData : outbuf::Put(answer.data(), answer.size(), out, outLength);
  OPENSSL_cleanse(answer.data(), answer.size());
  return r;
}

rc::Code CCardSeal::ClearAppFile(uint32_t fileId) {
  if (fileId > 0xFFFF) return code::kBadFileId;
  return Send({0x00, 0xB5, 0x00, 0x00, {Hi(fileId), Lo(fileId)}});
}

}  // namespace quorseal
