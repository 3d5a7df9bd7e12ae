#include "card_zun.h"

#include <openssl/crypto.h>

#include <cstring>

#include "cardaccess/card_codes.h"
#include "cardaccess/pin.h"
#include "reader_zun.h"

namespace quorzun {

namespace code = cardaccess::code;
using cardaccess::ChunkCursor;

namespace {

constexpr uint32_t kMaxChallenge = 16;
constexpr uint32_t kMaxCryptogram = 255;
constexpr uint32_t kMaxLc = 255;
constexpr cardaccess::PinProfile kZunPins{true};

uint8_t Hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v); }

// Wipes a command's data (PIN blocks, cryptograms) when it goes.
struct Wiped {
  CardCommand& c;
  ~Wiped() {
    if (!c.data.empty()) OPENSSL_cleanse(c.data.data(), c.data.size());
  }
};

}  // namespace

CCardZun::CCardZun(cardaccess::CReader& reader) : reader_(reader) {
  format_.responseCapacity = kResponseCapacity;
  format_.headerOffset = 0;
  format_.lengthWidth = 1;
  format_.reader = &reader_;
}

rc::Code CCardZun::Send(const CardCommand& c, Bytes* response, uint32_t* statusWord) {
  return cardaccess::SendCardCommand(format_, c, kZunTransmitRules, response, statusWord);
}

rc::Code CCardZun::SelectIdentityApp(bool skipFileId) {
  if (!skipFileId && SelectFile(0x4000) == rc::kOk) return rc::kOk;
  if (SelectName(kIdentityAid) == rc::kOk) return rc::kOk;
  SelectFile(0x3F00);
  return SelectName(kIdentityAid);
}

rc::Code CCardZun::GetResponse(uint32_t* statusWord, uint8_t* response, uint32_t* responseLength) {
  return cardaccess::GetResponse(reader_, statusWord, response, responseLength);
}

rc::Code CCardZun::Select(uint32_t kind, const uint8_t* name, uint32_t nameLength, uint32_t fileId) {
  CardCommand c{0x00, 0xA4, 0x00, 0x00};
  if (kind == 0) {
    if (fileId > 0xFFFF) return code::kBadFileId;
    c.data = {Hi(fileId), Lo(fileId)};
  } else if (kind == 1) {
    if (name == nullptr) return rc::kInvalidParam;
    if (nameLength == 0 || nameLength > kMaxLc) return rc::kBadLength;
    c.p1 = 0x04;
    c.data.assign(name, name + nameLength);
  } else {
    return rc::kTypeError;
  }
  return Send(c);
}

rc::Code CCardZun::UpdateBinary(uint32_t offset, const uint8_t* data, uint32_t length,
                                const ZunProtection* protection) {
  if (offset > 0xFFFF) return code::kBadOffset;
  if (data == nullptr) return rc::kInvalidParam;
  if (length == 0) return rc::kBadLength;
  if (uint64_t{offset} + length > 0x10000) return code::kBadOffset;
  const bool secured = protection != nullptr && protection->mac != nullptr;
  ChunkCursor cursor(length, secured ? chunk::kUpdateBinaryProtected : chunk::kUpdateBinary);
  while (!cursor.Done()) {
    const uint32_t at = offset + cursor.Offset();
    const uint8_t* piece = data + cursor.Offset();
    const uint32_t n = cursor.CurrentLength();
    CardCommand c{0x00, 0xD6, Hi(at), Lo(at)};
    Wiped wipe{c};
    if (!secured) {
      c.data.assign(piece, piece + n);
    } else {
      c.cla = 0x04;
      uint8_t challenge[kMaxChallenge] = {};
      rc::Code r = GetChallenge(protection->challengeLength, challenge);
      if (r != rc::kOk) return r;
      if (protection->wrap != nullptr) {
        Bytes plain(1 + n);
        plain[0] = static_cast<uint8_t>(n);
        std::memcpy(plain.data() + 1, piece, n);
        Bytes wrapped(plain.size() + 16);
        uint32_t wrappedLength = static_cast<uint32_t>(wrapped.size());
        const int ok = protection->wrap(challenge, protection->challengeLength, plain.data(),
                                        static_cast<uint32_t>(plain.size()), wrapped.data(), &wrappedLength);
        OPENSSL_cleanse(plain.data(), plain.size());
        if (ok == 0 || wrappedLength > wrapped.size()) return rc::kSoftAlgorithm;
        c.data.assign(wrapped.begin(), wrapped.begin() + wrappedLength);
      } else {
        c.data.assign(piece, piece + n);
      }
      if (c.data.size() + 4 > kMaxLc) return rc::kBadLength;
      // The MAC covers the header, Lc and the body.
      Bytes command = {c.cla, c.ins, c.p1, c.p2, static_cast<uint8_t>(c.data.size() + 4)};
      command.insert(command.end(), c.data.begin(), c.data.end());
      uint8_t mac[4] = {};
      if (protection->mac(challenge, protection->challengeLength, command.data(),
                          static_cast<uint32_t>(command.size()), mac) == 0)
        return rc::kSoftAlgorithm;
      c.data.insert(c.data.end(), mac, mac + 4);
    }
    rc::Code r = Send(c);
    if (r != rc::kOk) return r;
    cursor.Advance();
  }
  return rc::kOk;
}

rc::Code CCardZun::ReadBinary(uint32_t offset, uint8_t* buffer, uint32_t* length) {
  if (offset > 0xFFFF) return code::kBadOffset;
  if (length == nullptr) return rc::kInvalidParam;
  if (buffer == nullptr) {
    // The length query needs the card's 6Cxx itself, not its resend.
    CardCommand c{0x00, 0xB0, Hi(offset), Lo(offset)};
    c.le = cardaccess::kLeMax;
    Bytes answer;
    uint32_t sw = 0;
    rc::Code r = cardaccess::SendCardCommand(format_, c, {0, false, false}, &answer, &sw);
    if ((sw >> 8) == 0x6C) {
      *length = sw & 0xFF;
      return rc::kOk;
    }
    if (r == rc::kOk) *length = static_cast<uint32_t>(answer.size());
    return r;
  }
  if (*length == 0 || *length > 0xFFFF) return rc::kBadLength;
  ChunkCursor cursor(*length, chunk::kReadBinary);
  while (!cursor.Done()) {
    const uint32_t at = offset + cursor.Offset();
    if (at > 0xFFFF) return code::kBadOffset;
    CardCommand c{0x00, 0xB0, Hi(at), Lo(at)};
    c.le = static_cast<int32_t>(cursor.CurrentLength());
    Bytes answer;
    rc::Code r = Send(c, &answer);
    if (r != rc::kOk) return r;
    if (answer.size() != cursor.CurrentLength()) {
      OPENSSL_cleanse(answer.data(), answer.size());
      return rc::kInvalidData;
    }
    std::memcpy(buffer + cursor.Offset(), answer.data(), answer.size());
    OPENSSL_cleanse(answer.data(), answer.size());
    cursor.Advance();
  }
  return rc::kOk;
}

rc::Code CCardZun::GetChallenge(uint32_t length, uint8_t* out) {
  if (length != 4 && length != 8 && length != 16) return rc::kBadLength;
  if (out == nullptr) return rc::kInvalidParam;
  CardCommand c{0x00, 0x84, 0x00, 0x00};
  c.le = static_cast<int32_t>(length);
  Bytes answer;
  rc::Code r = Send(c, &answer);
  if (r != rc::kOk) return r;
  if (answer.size() != length) return rc::kInvalidData;
  std::memcpy(out, answer.data(), length);
  return rc::kOk;
}

rc::Code CCardZun::ExternalAuthenticate(uint32_t keyId, uint32_t challengeLength, ZunCryptogramFn fn,
                                        uint32_t* triesLeft) {
  if (keyId > 0xFF) return code::kBadKeyIndex;
  if (challengeLength == 0) return rc::kBadLength;
  if (fn == nullptr) return rc::kInvalidParam;
  uint8_t challenge[kMaxChallenge] = {};
  rc::Code r = GetChallenge(challengeLength, challenge);
  if (r != rc::kOk) return r;
  uint8_t cryptogram[kMaxCryptogram] = {};
  uint32_t cryptogramLength = kMaxCryptogram;
  if (fn(challenge, challengeLength, cryptogram, &cryptogramLength) == 0 || cryptogramLength == 0 ||
      cryptogramLength > kMaxCryptogram)
    return rc::kSoftAlgorithm;
  CardCommand c{0x00, 0x82, 0x00, 0x00};
  Wiped wipe{c};
  c.data.assign(cryptogram, cryptogram + cryptogramLength);
  OPENSSL_cleanse(cryptogram, sizeof cryptogram);
  r = Send(c);
  if (rc::Family(r) != rc::Family(rc::kFamilyCardStatus)) return r;
  const uint16_t sw = rc::Detail(r);
  if ((sw & 0xFFF0) == 0x63C0) {
    if (triesLeft != nullptr) *triesLeft = sw & 0x0F;
    return code::kPinWrong;
  }
  if (sw == 0x6983) {
    if (triesLeft != nullptr) *triesLeft = 0;
    return code::kPinBlocked;
  }
  return r;
}

rc::Code CCardZun::SendPinCommand(CardCommand c, uint32_t* statusWord) {
  Wiped wipe{c};
  rc::Code r = Send(c, nullptr, statusWord);
  if (r == rc::CardStatus(0x6A86)) {
    c.p2 = 0x81;
    r = Send(c, nullptr, statusWord);
  }
  return r;
}

rc::Code CCardZun::VerifyPin(const char* pin, uint32_t* triesLeft, uint32_t flags) {
  CardCommand c{0x00, 0x20, 0x00, 0x00};
  if (flags & 1) {
    c = CardCommand{0xF0, 0xF2, 0x00, 0x00};
    c.lc = 0;
  } else {
    rc::Code r = cardaccess::EncodePinBlock(pin, true, &c.data);
    if (r != rc::kOk) return r;
  }
  uint32_t sw = 0;
  rc::Code r = SendPinCommand(std::move(c), &sw);
  return cardaccess::MapPinStatus(r, cardaccess::PinCommand::kVerify, triesLeft, kZunPins);
}

rc::Code CCardZun::ChangePin(const char* oldPin, const char* newPin, uint32_t* triesLeft, uint32_t flags) {
  CardCommand c{0x80, 0x5E, 0x01, 0x00};
  if (flags & 1) {
    c = CardCommand{0xF0, 0xF2, 0x00, 0x01};
    c.lc = 0;
  } else {
    Bytes oldBlock;
    Bytes newBlock;
    rc::Code r = cardaccess::EncodePinBlock(oldPin, false, &oldBlock);
    if (r == rc::kOk) r = cardaccess::EncodePinBlock(newPin, false, &newBlock);
    if (r == rc::kOk) {
      c.data = oldBlock;
      c.data.push_back(0xFF);
      c.data.insert(c.data.end(), newBlock.begin(), newBlock.end());
    }
    OPENSSL_cleanse(oldBlock.data(), oldBlock.size());
    OPENSSL_cleanse(newBlock.data(), newBlock.size());
    if (r != rc::kOk) return r;
  }
  uint32_t sw = 0;
  rc::Code r = SendPinCommand(std::move(c), &sw);
  return cardaccess::MapPinStatus(r, cardaccess::PinCommand::kChange, triesLeft, kZunPins);
}

rc::Code CCardZun::Hash(uint32_t kind, uint32_t algorithm, const uint8_t* data, uint32_t length,
                        uint32_t fileId, Bytes* digest) {
  return cardaccess::SendHash([this](const CardCommand& c, Bytes* out) { return Send(c, out); }, kind,
                              algorithm, data, length, fileId, digest);
}

}  // namespace quorzun
