/*
 * Builds the APDUs for one family of smart card and reads its answers: file selection, PINs,
 * binary files, session keys, and RSA and SM2 keys. A method checks its arguments, encodes its
 * input as raw bytes or tagged items, cuts it into chunks where one command may not hold it, and
 * hands the command to Send, which uses the format set up in the constructor. Commands that carry
 * a MAC fetch a challenge from the card just before, because the caller's MAC callback computes
 * over it. Files and keys are named by 16-bit file ids or small indexes, and secrets are wiped
 * from command buffers by a scope guard.
 */
#include "card_zun.h"

#include <openssl/crypto.h>

#include <cstring>

#include "cardaccess/card_codes.h"
#include "cardaccess/pin.h"
#include "cardaccess/tlv.h"
#include "reader_zun.h"

namespace quorzun {

namespace code = cardaccess::code;
using cardaccess::ChunkCursor;
using cardaccess::ChunkPosition;

namespace {

// GetChallenge accepts at most this length, so the challenge buffers below can have a fixed size.
constexpr uint32_t kMaxChallenge = 16;
constexpr uint32_t kMaxCryptogram = 255;
// Lc is a single byte here, so the body of a command, with its MAC if there is one, must not
// exceed this.
constexpr uint32_t kMaxLc = 255;
constexpr cardaccess::PinProfile kZunPins{true};

uint8_t Hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v); }

// Wipes a command's data (PIN blocks, cryptograms) when it goes.
struct Wiped {
  // Held by reference, so bytes put into the command after the guard is made are wiped too.
  // Declare the guard after its command, so that it runs while the command still exists.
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

// The length query in ReadBinary is the one place that bypasses this and gives SendCardCommand its
// own transmit rules.
rc::Code CCardZun::Send(const CardCommand& c, Bytes* response, uint32_t* statusWord) {
  return cardaccess::SendCardCommand(format_, c, kZunTransmitRules, response, statusWord);
}

// Tries the file id first, then the application name, and as a last resort selects 3F00 and tries
// the name again. The result of selecting 3F00 is ignored on purpose: the last SelectName decides
// what the caller sees.
rc::Code CCardZun::SelectIdentityApp(bool skipFileId) {
  if (!skipFileId && SelectFile(0x4000) == rc::kOk) return rc::kOk;
  if (SelectName(kIdentityAid) == rc::kOk) return rc::kOk;
  SelectFile(0x3F00);
  return SelectName(kIdentityAid);
}

rc::Code CCardZun::GetResponse(uint32_t* statusWord, uint8_t* response, uint32_t* responseLength) {
  return cardaccess::GetResponse(reader_, statusWord, response, responseLength);
}

// Kind 0 selects by file id, sent high byte first, so 0x3F00 becomes the bytes 3F 00. Kind 1
// selects by name with P1 set to 04, and then fileId is not looked at.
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

namespace {

// The MAC covers the header, Lc (body + 4) and the body.
rc::Code AppendMac(CardCommand& c, const uint8_t* challenge, uint32_t challengeLength, ZunCommandMacFn fn) {
  // Four bytes are kept for the MAC, so the body may hold at most 251. Callers that cut data into
  // chunks must choose a size below that.
  if (c.data.size() + 4 > kMaxLc) return rc::kBadLength;
  // The length byte already counts the MAC that is not there yet, so that it equals the Lc finally
  // sent: a body of 16 bytes is MACed with 0x14.
  Bytes command = {c.cla, c.ins, c.p1, c.p2, static_cast<uint8_t>(c.data.size() + 4)};
  command.insert(command.end(), c.data.begin(), c.data.end());
  uint8_t mac[4] = {};
  const int ok = fn(challenge, challengeLength, command.data(), static_cast<uint32_t>(command.size()), mac);
  OPENSSL_cleanse(command.data(), command.size());
  // The callbacks report failure with 0, the reverse of the rc codes. The command's data is left
  // unchanged then.
  if (ok == 0) return rc::kSoftAlgorithm;
  c.data.insert(c.data.end(), mac, mac + 4);
  return rc::kOk;
}

}  // namespace

// Takes the command by value, so the guard wipes this method's own copy. A failure in the
// challenge or the MAC returns before the command is sent.
rc::Code CCardZun::SendWithMac(CardCommand c, uint32_t challengeLength, ZunCommandMacFn mac) {
  Wiped wipe{c};
  if (mac == nullptr) return rc::kInvalidParam;
  uint8_t challenge[kMaxChallenge] = {};
  // This also checks challengeLength, which keeps it within the 16-byte buffer.
  rc::Code r = GetChallenge(challengeLength, challenge);
  if (r == rc::kOk) r = AppendMac(c, challenge, challengeLength, mac);
  return r != rc::kOk ? r : Send(c);
}

// One challenge serves both callbacks: build makes the body from it, then mac covers that body
// with the same challenge.
rc::Code CCardZun::ProtectedCommand(uint32_t /*flag*/, ZunCryptogramFn build, uint32_t challengeLength,
                                    ZunCommandMacFn mac) {
  if (build == nullptr || mac == nullptr || challengeLength == 0) return rc::kInvalidParam;
  uint8_t challenge[kMaxChallenge] = {};
  rc::Code r = GetChallenge(challengeLength, challenge);
  if (r != rc::kOk) return r;
  static constexpr uint32_t kMaxBuilt = 26;
  uint8_t built[kMaxCryptogram] = {};
  // The callback is told it has 26 bytes although the buffer is larger, and a longer result is
  // refused. With the MAC the body is therefore at most 30 bytes.
  uint32_t builtLength = kMaxBuilt;
  if (build(challenge, challengeLength, built, &builtLength) == 0 || builtLength > kMaxBuilt) {
    OPENSSL_cleanse(built, sizeof built);
    return rc::kSoftAlgorithm;
  }
  CardCommand c{0x84, 0xD4, 0x00, 0x00};
  Wiped wipe{c};
  c.data.assign(built, built + builtLength);
  // The command has its own copy by now, which the guard above takes care of.
  OPENSSL_cleanse(built, sizeof built);
  r = AppendMac(c, challenge, challengeLength, mac);
  return r != rc::kOk ? r : Send(c);
}

// Writes piece by piece, and a failure stops at once. The pieces sent before it stay written, so
// an error does not mean that the file is unchanged.
rc::Code CCardZun::UpdateBinary(uint32_t offset, const uint8_t* data, uint32_t length,
                                const ZunProtection* protection) {
  if (offset > 0xFFFF) return code::kBadOffset;
  if (data == nullptr) return rc::kInvalidParam;
  if (length == 0) return rc::kBadLength;
  // The sum is taken in 64 bits so that a huge length cannot wrap around. Offset 0xFFFF with
  // length 1 passes, with length 2 it is refused.
  if (uint64_t{offset} + length > 0x10000) return code::kBadOffset;
  // The mac callback decides whether the protected form is used; wrap is optional within that
  // form.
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
      // Fetched anew for each piece, and used for both the wrapping and the MAC of that piece.
      rc::Code r = GetChallenge(protection->challengeLength, challenge);
      if (r != rc::kOk) return r;
      if (protection->wrap != nullptr) {
        // The wrapped plaintext starts with the true length of the piece, so the length can be
        // recovered after padding. The piece must therefore stay under 256 bytes.
        Bytes plain(1 + n);
        plain[0] = static_cast<uint8_t>(n);
        std::memcpy(plain.data() + 1, piece, n);
        // Leaves 16 bytes of room for the callback to pad. A reported length above the buffer is
        // refused before it is used to copy.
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
      // Done after wrapping, so the MAC covers the bytes that are really sent.
      r = AppendMac(c, challenge, protection->challengeLength, protection->mac);
      if (r != rc::kOk) return r;
    }
    rc::Code r = Send(c);
    if (r != rc::kOk) return r;
    cursor.Advance();
  }
  return rc::kOk;
}

// With a null buffer this asks for the length and stores it in *length. Otherwise *length is the
// exact number of bytes to read, and buffer must have room for all of them.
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
    // The low byte of 6Cxx is the length the card offers, so 6C20 yields 32. This comes before the
    // check of r because the length is useful even when r reports an error.
    if ((sw >> 8) == 0x6C) {
      *length = sw & 0xFF;
      return rc::kOk;
    }
    // A card that answers straight away has shown the length by the size of its answer.
    if (r == rc::kOk) *length = static_cast<uint32_t>(answer.size());
    return r;
  }
  if (*length == 0 || *length > 0xFFFF) return rc::kBadLength;
  ChunkCursor cursor(*length, chunk::kReadBinary);
  while (!cursor.Done()) {
    const uint32_t at = offset + cursor.Offset();
    // Checked per chunk, so a read that runs past the last address fails only when it gets there,
    // with the earlier chunks already in the buffer.
    if (at > 0xFFFF) return code::kBadOffset;
    CardCommand c{0x00, 0xB0, Hi(at), Lo(at)};
    c.le = static_cast<int32_t>(cursor.CurrentLength());
    Bytes answer;
    rc::Code r = Send(c, &answer);
    if (r != rc::kOk) return r;
    // A short answer is an error and not the end of the file, since *length is not updated to tell
    // the caller how much arrived.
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
  // These lengths are the bound that callers with a kMaxChallenge buffer rely on. Allowing a
  // longer one means enlarging those buffers.
  if (length != 4 && length != 8 && length != 16) return rc::kBadLength;
  if (out == nullptr) return rc::kInvalidParam;
  CardCommand c{0x00, 0x84, 0x00, 0x00};
  c.le = static_cast<int32_t>(length);
  Bytes answer;
  rc::Code r = Send(c, &answer);
  if (r != rc::kOk) return r;
  // A challenge of the wrong size must not be used, as the callbacks are told the requested
  // length.
  if (answer.size() != length) return rc::kInvalidData;
  std::memcpy(out, answer.data(), length);
  return rc::kOk;
}

// Fetches a challenge, lets the callback turn it into a cryptogram and sends that to the card. On
// a card refusal the status word is turned into a PIN-style result, with triesLeft set only where
// the card's status gives a count.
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
  // The callback gets the capacity in cryptogramLength and must replace it with the size it used;
  // 0 is refused, so an empty cryptogram is not sent.
  if (fn(challenge, challengeLength, cryptogram, &cryptogramLength) == 0 || cryptogramLength == 0 ||
      cryptogramLength > kMaxCryptogram)
    return rc::kSoftAlgorithm;
  CardCommand c{0x00, 0x82, 0x00, 0x00};
  Wiped wipe{c};
  c.data.assign(cryptogram, cryptogram + cryptogramLength);
  OPENSSL_cleanse(cryptogram, sizeof cryptogram);
  r = Send(c);
  // Results that do not carry a card status have no status word to decode, so they go back as they
  // are.
  if (rc::Family(r) != rc::Family(rc::kFamilyCardStatus)) return r;
  const uint16_t sw = rc::Detail(r);
  // The low four bits of 63Cx are the tries left: 63C2 gives 2.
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

// Sends a PIN command, and if the card rejects P1/P2 with 6A86, sends it once more with P2 set to
// 81. Other errors are not retried. The status word belongs to the last command sent.
rc::Code CCardZun::SendPinCommand(CardCommand c, uint32_t* statusWord) {
  Wiped wipe{c};
  rc::Code r = Send(c, nullptr, statusWord);
  if (r == rc::CardStatus(0x6A86)) {
    c.p2 = 0x81;
    r = Send(c, nullptr, statusWord);
  }
  return r;
}

// With bit 0 of flags set, a different command without a PIN goes out and pin is not read. Both
// forms share the retry and the status mapping.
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

// Bit 0 of flags again picks the command without PIN data, told apart from the one in VerifyPin by
// P2 being 01.
rc::Code CCardZun::ChangePin(const char* oldPin, const char* newPin, uint32_t* triesLeft, uint32_t flags) {
  CardCommand c{0x80, 0x5E, 0x01, 0x00};
  if (flags & 1) {
    c = CardCommand{0xF0, 0xF2, 0x00, 0x01};
    c.lc = 0;
  } else {
    Bytes oldBlock;
    Bytes newBlock;
    rc::Code r = cardaccess::EncodePinBlock(oldPin, false, &oldBlock);
    // Both PINs are encoded before anything is sent, so a malformed new PIN fails without reaching
    // the card.
    if (r == rc::kOk) r = cardaccess::EncodePinBlock(newPin, false, &newBlock);
    if (r == rc::kOk) {
      c.data = oldBlock;
      // A single FF separates the old block from the new one.
      c.data.push_back(0xFF);
      c.data.insert(c.data.end(), newBlock.begin(), newBlock.end());
    }
    // Wiped before the error return below, so a failed encoding leaves no PIN block behind either.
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
  // The shared hash code gets Send as a callback, so its commands use this card's format and
  // transmit rules.
  return cardaccess::SendHash([this](const CardCommand& c, Bytes* out) { return Send(c, out); }, kind,
                              algorithm, data, length, fileId, digest);
}

namespace {

// The RSA sizes: P1/P2 code and the C1 length octets of a block.
bool RsaSize(uint32_t bits, uint8_t* sizeCode) {
  // A size outside these three is refused and *sizeCode stays unset, so callers must check the
  // result first.
  switch (bits) {
    case 1024:
      *sizeCode = 0;
      return true;
    case 1280:
      *sizeCode = 1;
      return true;
    case 2048:
      *sizeCode = 2;
      return true;
    default:
      return false;
  }
}

// The value of an answer that must be exactly one item with `tag`.
rc::Code SingleItem(const Bytes& answer, uint8_t tag, Bytes* value) {
  cardaccess::TlvList list;
  // The count is tested before items[0] is touched, which keeps an empty list from being indexed.
  if (cardaccess::ParseTlvList(list, answer.data(), static_cast<uint32_t>(answer.size())) != rc::kOk ||
      list.Count() != 1 || list.items[0].tag != tag)
    return rc::kInvalidData;
  *value = list.items[0].value;
  return rc::kOk;
}

// One item with the length octets 82 hi lo.
void AppendItem82(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  // The length has two octets, so a value must not exceed 0xFFFF bytes, which callers check. A
  // 96-byte value gets the octets 82 00 60.
  out.push_back(tag);
  out.push_back(0x82);
  out.push_back(Hi(static_cast<uint32_t>(value.size())));
  out.push_back(Lo(static_cast<uint32_t>(value.size())));
  out.insert(out.end(), value.begin(), value.end());
}

uint8_t WrapBits(uint32_t mode) {
  // Indexed without a check, so callers must refuse modes above 2 first.
  static constexpr uint8_t kBits[3] = {0x80, 0xE0, 0xA0};
  return kBits[mode];
}

// Marks the chunk that completes the input, where Le is added to ask for the result.
bool Ends(ChunkPosition p) { return p == ChunkPosition::kOnly || p == ChunkPosition::kLast; }

}  // namespace

// Reads a session key out of the card, either in plain or wrapped under the key in file wrapFid.
// Both come back as the value of a single C1 item.
rc::Code CCardZun::ExportSessionKey(uint32_t keyIndex, bool wrapped, uint8_t cardCode, uint32_t wrapFid,
                                    uint32_t wrapMode, Bytes* key) {
  if (keyIndex > 4) return code::kBadKeyIndex;
  if (cardCode < 1 || cardCode > 7 || cardCode == 3) return rc::kAlgorithm;
  if (key == nullptr) return rc::kInvalidParam;
  CardCommand c{0x80, 0xD8, cardCode, static_cast<uint8_t>(keyIndex)};
  if (wrapped) {
    if (wrapMode > 2) return rc::kTypeError;
    if (wrapFid > 0xFFFF) return code::kBadFileId;
    // The index is at most 4 and uses only the low bits, so it does not collide with the mode:
    // index 2 with mode 1 gives E2.
    c.p2 |= WrapBits(wrapMode);
    cardaccess::AppendFid(c.data, 0xC0, wrapFid);
    c.le = cardaccess::kLeMax;
  } else {
    // Two bytes of tag and length plus the plain key: 8 bytes for code 4, 24 for code 6 and 16 for
    // the rest, the sizes that ImportSessionKey demands.
    c.le = cardCode == 4 ? 0x0A : cardCode == 6 ? 0x1A : 0x12;
  }
  Bytes answer;
  rc::Code r = Send(c, &answer);
  if (r == rc::kOk) r = SingleItem(answer, 0xC1, key);
  // The answer may hold the plain key, so it is wiped on failure as well.
  OPENSSL_cleanse(answer.data(), answer.size());
  return r;
}

// Operation 0 leaves the slot to the card, 1 names one through *keyIndex, and 2 sends just a slot
// number without a key. For 0 and 1, *keyIndex is overwritten on success with the index the card
// returns.
rc::Code CCardZun::ImportSessionKey(uint32_t operation, bool wrapped, uint8_t cardCode, bool flag,
                                    uint32_t wrapFid, uint32_t wrapMode, std::span<const uint8_t> key,
                                    uint32_t* keyIndex) {
  if (operation > 2) return rc::kTypeError;
  if (keyIndex == nullptr) return rc::kInvalidParam;
  if (operation != 0 && *keyIndex > 4) return code::kBadKeyIndex;
  if (operation == 2) {
    CardCommand c{0x80, 0x4A, 0xFF, static_cast<uint8_t>(*keyIndex + 1)};
    return Send(c);
  }
  if (cardCode < 1 || cardCode > 7 || cardCode == 3) return rc::kAlgorithm;
  Bytes encoding;
  // Wipes the encoded key on each return below, including the early ones.
  struct Wipe {
    Bytes& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{encoding};
  uint8_t p2 = flag ? 0x10 : 0x00;
  if (!wrapped) {
    const size_t expected = cardCode == 4 ? 8 : cardCode == 6 ? 24 : 16;
    if (key.size() != expected) return rc::kBadLength;
    rc::Code r = cardaccess::AppendItem(encoding, 0xC1, key);
    if (r != rc::kOk) return r;
  } else {
    if (wrapMode > 2) return rc::kTypeError;
    if (wrapFid > 0xFFFF) return code::kBadFileId;
    if (key.empty() || key.size() > 0xFFFF) return rc::kBadLength;
    // Mode 0 takes a 128-byte wrapped key and mode 1 one of 256 bytes; mode 2 has no fixed size.
    if ((wrapMode == 0 && key.size() != 128) || (wrapMode == 1 && key.size() != 256)) return rc::kBadLength;
    p2 |= WrapBits(wrapMode);
    cardaccess::AppendFid(encoding, 0xC2, wrapFid);
    if (wrapMode == 0) {
      // Writes the 128-byte length in the form 81 80, whereas the other modes use the 82 form.
      encoding.insert(encoding.end(), {0xC1, 0x81, 0x80});
      encoding.insert(encoding.end(), key.begin(), key.end());
    } else {
      AppendItem82(encoding, 0xC1, key);
    }
  }
  // Slots are numbered from 1 in P2, so that 0 can mean that none was named. Index 2 with flag set
  // gives 0x10 + 3 = 0x13.
  if (operation == 1) p2 = static_cast<uint8_t>(p2 + *keyIndex + 1);
  static constexpr uint8_t kPosition[4] = {0x00, 0x08, 0x10, 0x20};
  ChunkCursor cursor(static_cast<uint32_t>(encoding.size()), 249);
  // Lives outside the loop because the first byte of the answer becomes the returned index. An
  // empty answer gives 0.
  Bytes answer;
  while (!cursor.Done()) {
    // The card code is at most 7 and the position values are multiples of 8, so adding them keeps
    // both readable in P1.
    CardCommand c{0x80, 0x4A,
                  static_cast<uint8_t>(cardCode + kPosition[static_cast<uint32_t>(cursor.Position())]), p2};
    Wiped wipeCommand{c};
    c.data.assign(encoding.begin() + cursor.Offset(),
                  encoding.begin() + cursor.Offset() + cursor.CurrentLength());
    c.le = cardaccess::kLeMax;
    rc::Code r = Send(c, &answer);
    if (r != rc::kOk) return r;
    cursor.Advance();
  }
  *keyIndex = answer.empty() ? 0 : answer[0];
  return rc::kOk;
}

// Runs the data through a session key in chunks and joins the answers. The output must be exactly
// as long as the input, so padding is the caller's business. On an error, out may hold the part
// finished so far.
rc::Code CCardZun::SessionKeyCipher(bool decrypt, uint32_t keyIndex, bool useIv, std::span<const uint8_t> iv,
                                    std::span<const uint8_t> in, Bytes* out) {
  if (keyIndex > 4) return code::kBadKeyIndex;
  if (in.empty() || in.size() > 0xFFFFFF) return rc::kBadLength;
  if (useIv && iv.empty()) return rc::kBadLength;
  if (out == nullptr) return rc::kInvalidParam;
  out->clear();
  // 208 is a multiple of both 8 and 16, so chunks end on cipher block boundaries, and the first
  // one has room for its prefix: 4 + 16 + 208 = 228 with a 16-byte IV.
  ChunkCursor cursor(static_cast<uint32_t>(in.size()), 208);
  while (!cursor.Done()) {
    const ChunkPosition pos = cursor.Position();
    CardCommand c{0x80, 0xFA, static_cast<uint8_t>(pos), 0x00};
    Wiped wipe{c};
    // The first command alone carries the direction, the key index and the IV; later ones have P2
    // at 0 and data only. Decrypting with an IV gives P2 C1.
    if (pos == ChunkPosition::kOnly || pos == ChunkPosition::kFirst) {
      c.p2 = static_cast<uint8_t>((decrypt ? 0xC0 : 0x40) | (useIv ? 0x01 : 0x00));
      c.data = {0x00, 0x00, 0x00, static_cast<uint8_t>(keyIndex)};
      if (useIv) c.data.insert(c.data.end(), iv.begin(), iv.end());
    }
    c.data.insert(c.data.end(), in.begin() + cursor.Offset(),
                  in.begin() + cursor.Offset() + cursor.CurrentLength());
    // The IV has no limit of its own, so this is where one too long is caught: beside a full chunk
    // it may have at most 43 bytes.
    if (c.data.size() > kMaxLc) return rc::kBadLength;
    if (Ends(pos)) c.le = cardaccess::kLeMax;
    Bytes answer;
    rc::Code r = Send(c, &answer);
    if (r != rc::kOk) return r;
    out->insert(out->end(), answer.begin(), answer.end());
    OPENSSL_cleanse(answer.data(), answer.size());
    // Stops as soon as the card returns too much, so the output cannot keep growing.
    if (out->size() > in.size()) return rc::kInvalidData;
    cursor.Advance();
  }
  return out->size() == in.size() ? rc::kOk : rc::kInvalidData;
}

// C3 modulus and C9 exponent, given out as modulus then exponent; `expected`
// (when not 0) is their total length.
static rc::Code RsaPublicAnswer(const Bytes& answer, size_t expected, Bytes* key) {
  cardaccess::TlvList list;
  if (cardaccess::ParseTlvList(list, answer.data(), static_cast<uint32_t>(answer.size())) != rc::kOk)
    return rc::kInvalidData;
  // Looked up by tag, so the card may send the two in either order.
  const cardaccess::TlvItem* n = list.Find(0xC3);
  const cardaccess::TlvItem* e = list.Find(0xC9);
  if (n == nullptr || e == nullptr || (expected != 0 && n->value.size() + e->value.size() != expected))
    return rc::kInvalidData;
  key->assign(n->value.begin(), n->value.end());
  key->insert(key->end(), e->value.begin(), e->value.end());
  return rc::kOk;
}

rc::Code CCardZun::RsaGenerateKeyPair(uint32_t bits, uint32_t publicFid, uint32_t privateFid,
                                      Bytes* publicKey) {
  uint8_t size = 0;
  if (!RsaSize(bits, &size)) return rc::kBadLength;
  if (publicFid > 0xFFFF || privateFid > 0xFFFF) return code::kBadFileId;
  CardCommand c{0x80, 0x42, size, 0x00};
  cardaccess::AppendFid(c.data, 0xC0, publicFid);
  cardaccess::AppendFid(c.data, 0xC2, privateFid);
  // With a non-zero publicFid the card is not asked for the public key and publicKey is not
  // touched. A zero id means the key comes back in the answer, which is why publicKey is checked
  // only after this.
  if (publicFid != 0) return Send(c);
  if (publicKey == nullptr) return rc::kInvalidParam;
  c.le = cardaccess::kLeMax;
  Bytes answer;
  rc::Code r = Send(c, &answer);
  // The modulus plus a 4-byte exponent: 1024 bits must give 128 + 4 = 132 bytes.
  return r != rc::kOk ? r : RsaPublicAnswer(answer, bits / 8 + 4, publicKey);
}

// The common body of the public and private operations, which differ in instruction, file tag and
// chunk size. The block must already be padded to the full modulus size.
rc::Code CCardZun::RsaCalc(uint8_t ins, uint8_t fidTag, uint32_t chunkBytes, uint32_t bits, uint32_t fid,
                           std::span<const uint8_t> block, Bytes* out) {
  uint8_t size = 0;
  if (!RsaSize(bits, &size)) return rc::kBadLength;
  if (fid > 0xFFFF) return code::kBadFileId;
  if (block.size() != bits / 8) return rc::kBadLength;
  if (out == nullptr) return rc::kInvalidParam;
  Bytes encoding;
  cardaccess::AppendFid(encoding, fidTag, fid);
  rc::Code r = cardaccess::AppendItem(encoding, 0xC1, block);
  if (r != rc::kOk) return r;
  ChunkCursor cursor(static_cast<uint32_t>(encoding.size()), chunkBytes);
  Bytes answer;
  while (!cursor.Done()) {
    const ChunkPosition pos = cursor.Position();
    CardCommand c{0x80, ins, static_cast<uint8_t>(0x40 | static_cast<uint8_t>(pos)), size};
    c.data.assign(encoding.begin() + cursor.Offset(),
                  encoding.begin() + cursor.Offset() + cursor.CurrentLength());
    if (Ends(pos)) c.le = cardaccess::kLeMax;
    // The same answer is passed for each chunk, and what it holds after the last one is taken as
    // the result.
    r = Send(c, &answer);
    // Leaves the loop instead of returning, so that the encoded block is still wiped.
    if (r != rc::kOk) break;
    cursor.Advance();
  }
  OPENSSL_cleanse(encoding.data(), encoding.size());
  if (r != rc::kOk) return r;
  if (answer.size() != bits / 8) return rc::kInvalidData;
  *out = std::move(answer);
  return rc::kOk;
}

rc::Code CCardZun::RsaPublicKeyCalc(uint32_t bits, uint32_t fid, std::span<const uint8_t> block, Bytes* out) {
  // C0 tags a public key file and C2 a private one, the same as in key generation.
  return RsaCalc(0x46, 0xC0, 249, bits, fid, block, out);
}

rc::Code CCardZun::RsaPrivateKeyCalc(uint32_t bits, uint32_t fid, std::span<const uint8_t> block,
                                     Bytes* out) {
  return RsaCalc(0x48, 0xC2, 250, bits, fid, block, out);
}

// The private file id comes before the public one here, the opposite of RsaGenerateKeyPair. As
// there, a zero publicFid has the public key returned.
rc::Code CCardZun::Sm2GenerateKeyPair(uint32_t curve, uint32_t privateFid, uint32_t publicFid,
                                      Bytes* publicKey) {
  if (curve > 1) return rc::kTypeError;
  if (publicFid > 0xFFFF || privateFid > 0xFFFF) return code::kBadFileId;
  CardCommand c{0x80, 0x40, 0x00, static_cast<uint8_t>(curve)};
  cardaccess::AppendFid(c.data, 0xC0, publicFid);
  cardaccess::AppendFid(c.data, 0xC2, privateFid);
  if (publicFid != 0) return Send(c);
  if (publicKey == nullptr) return rc::kInvalidParam;
  c.le = cardaccess::kLeMax;
  Bytes answer;
  rc::Code r = Send(c, &answer);
  if (r == rc::kOk) r = SingleItem(answer, 0xCA, publicKey);
  // An SM2 public key is two 32-byte coordinates.
  if (r == rc::kOk && publicKey->size() != 64) r = rc::kInvalidData;
  return r;
}

// Sends everything in one command without chunking, so the input is limited by what is left of Lc
// after the two item headers and the file id.
rc::Code CCardZun::Sm2Calc(uint8_t ins, uint8_t fidTag, uint32_t op, uint32_t fid,
                           std::span<const uint8_t> in, bool answerExpected, Bytes* out) {
  if (op > 1) return rc::kTypeError;
  if (fid > 0xFFFF) return code::kBadFileId;
  if (in.size() > 0xFFFF) return rc::kBadLength;
  if (answerExpected && out == nullptr) return rc::kInvalidParam;
  CardCommand c{0x80, ins, 0x00, static_cast<uint8_t>(op)};
  Wiped wipe{c};
  cardaccess::AppendFid(c.data, fidTag, fid);
  // Uses the two-octet length even for short input: 32 bytes are sent as C1 82 00 20.
  AppendItem82(c.data, 0xC1, in);
  // The same Lc limit as every other command of the card.
  if (c.data.size() > kMaxLc) return rc::kBadLength;
  if (!answerExpected) return Send(c);
  c.le = cardaccess::kLeMax;
  return Send(c, out);
}

// Operation 0 takes exactly 96 bytes and its outcome is just the status, so out may be null.
// Operation 1 returns data and needs out.
rc::Code CCardZun::Sm2PublicKeyCalc(uint32_t op, uint32_t fid, std::span<const uint8_t> in, Bytes* out) {
  if (op == 0 && in.size() != 96) return rc::kBadLength;
  if (op == 1 && in.empty()) return rc::kBadLength;
  return Sm2Calc(0x4C, 0xC0, op, fid, in, op == 1, out);
}

// Both operations return data here, so out is required for either.
rc::Code CCardZun::Sm2PrivateKeyCalc(uint32_t op, uint32_t fid, std::span<const uint8_t> in, Bytes* out) {
  if (op == 0 && in.size() != 32) return rc::kBadLength;
  if (op == 1 && in.empty()) return rc::kBadLength;
  return Sm2Calc(0x4E, 0xC2, op, fid, in, true, out);
}

// Writes one component of an RSA key per call, so a whole key takes several calls with different
// parts. Parts 0 and 1 are the modulus and exponent of the public file; 2 to 6 go to the private
// file. A negative wrapIndex means no wrapping key.
rc::Code CCardZun::RsaWriteKey(uint32_t bits, int wrapIndex, uint32_t part, uint32_t fid, uint32_t mode,
                               std::span<const uint8_t> data, uint32_t challengeLength, ZunCommandMacFn mac) {
  uint8_t size = 0;
  if (!RsaSize(bits, &size)) return rc::kBadLength;
  if (part > 6) return rc::kBadLength;
  if (fid > 0xFFFF) return code::kBadFileId;
  if (wrapIndex > 4) return code::kBadKeyIndex;
  if (mode > 0xFF) return rc::kTypeError;
  if (mac == nullptr) return rc::kInvalidParam;
  static constexpr uint8_t kTags[7] = {0xC3, 0xC9, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  // For 2048 bits the modulus is 256 bytes, the exponent 4 and each private part 128.
  const size_t expected = part == 0 ? bits / 8 : part == 1 ? 4 : bits / 16;
  if (data.size() != expected) return rc::kBadLength;
  Bytes encoding;
  cardaccess::AppendFid(encoding, part < 2 ? 0xC0 : 0xC2, fid);
  rc::Code r = cardaccess::AppendItem(encoding, kTags[part], data);
  if (r != rc::kOk) return r;
  // 1024 bits carry no size bits; 1280 1, 2048 3.
  const uint8_t sizeBits = size == 0 ? 0x00 : size == 1 ? 0x01 : 0x03;
  // Index 2 gives 0x88. The values run from 0x80 to 0x90 in steps of 4, clear of the size bits and
  // the position bits that share P1.
  const uint8_t wrapBits = wrapIndex < 0 ? 0x00 : static_cast<uint8_t>(0x80 + 4 * wrapIndex);
  static constexpr uint8_t kPosition[4] = {0x00, 0x20, 0x40, 0x60};
  // With the 4-byte MAC a full chunk makes a body of 250 bytes, within the limit AppendMac checks.
  ChunkCursor cursor(static_cast<uint32_t>(encoding.size()), 246);
  while (!cursor.Done() && r == rc::kOk) {
    CardCommand c{
        0x84, 0xC6,
        static_cast<uint8_t>(kPosition[static_cast<uint32_t>(cursor.Position())] | sizeBits | wrapBits),
        static_cast<uint8_t>(mode)};
    c.data.assign(encoding.begin() + cursor.Offset(),
                  encoding.begin() + cursor.Offset() + cursor.CurrentLength());
    // Each chunk gets its own challenge and MAC. After a failure the loop condition ends the loop,
    // so the Advance below does no harm.
    r = SendWithMac(std::move(c), challengeLength, mac);
    cursor.Advance();
  }
  OPENSSL_cleanse(encoding.data(), encoding.size());
  return r;
}

// Part 0 writes the public key and part 1 the private key, all in one command. Input that leaves
// no room for the MAC is refused by AppendMac.
rc::Code CCardZun::Sm2WriteKey(int wrapIndex, uint32_t part, uint32_t curve, uint32_t fid, uint32_t mode,
                               std::span<const uint8_t> key, uint32_t challengeLength, ZunCommandMacFn mac) {
  if (part > 1 || curve > 1 || mode > 1) return rc::kTypeError;
  if (fid > 0xFFFF) return code::kBadFileId;
  if (wrapIndex > 4) return code::kBadKeyIndex;
  if (mac == nullptr) return rc::kInvalidParam;
  // Only plain keys have a known size, 64 bytes public or 32 private; a wrapped one just must not
  // be empty.
  if (key.empty() || (wrapIndex < 0 && key.size() != (part == 0 ? 64u : 32u))) return rc::kBadLength;
  uint8_t p1 = static_cast<uint8_t>((mode == 1 ? 0x40 : 0x00) | curve);
  if (wrapIndex >= 0) p1 = static_cast<uint8_t>(p1 | 0x80 | (wrapIndex < 2 ? 0x01 : 0x00));
  CardCommand c{0x84, 0xC2, p1, static_cast<uint8_t>(part)};
  cardaccess::AppendFid(c.data, part == 0 ? 0xC0 : 0xC2, fid);
  rc::Code r = cardaccess::AppendItem(c.data, part == 0 ? 0xCA : 0xCB, key);
  return r != rc::kOk ? r : SendWithMac(std::move(c), challengeLength, mac);
}

// Both steps of a public key export take P1 and P2 from here, so give them the same arguments. The
// outputs are set only on success.
rc::Code CCardZun::ExportHeader(uint32_t kind, uint32_t algorithm, uint32_t mode, uint32_t wrapFlag,
                                uint8_t* p1, uint8_t* p2) {
  if (kind > 2 || mode > 2 || wrapFlag > 1) return rc::kTypeError;
  if (algorithm > 1) return rc::kAlgorithm;
  // Algorithm 1 with kind 1 and mode 2 gives P1 0x80 | 0x22 = A2. Kind 2 leaves the mode out of P1
  // and puts wrapFlag in P2; the other kinds ignore wrapFlag.
  const uint8_t byKind = kind == 0   ? static_cast<uint8_t>(mode)
                         : kind == 1 ? static_cast<uint8_t>(0x20 + mode)
                                     : 0x40;
  *p1 = static_cast<uint8_t>((algorithm == 1 ? 0x80 : 0x00) | byKind);
  *p2 = kind == 2 ? static_cast<uint8_t>(wrapFlag) : (mode < 2 ? 0x01 : 0x00);
  return rc::kOk;
}

// The first of two steps: it names the key file and the wrapping file and returns the wrapped
// value from item C1. ExportPublicKeySecond then fetches the public key itself.
rc::Code CCardZun::ExportPublicKeyFirst(uint32_t kind, uint32_t publicFid, uint32_t algorithm,
                                        uint32_t wrapFid, uint32_t mode, uint32_t wrapFlag, Bytes* wrapped) {
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  rc::Code r = ExportHeader(kind, algorithm, mode, wrapFlag, &p1, &p2);
  if (r != rc::kOk) return r;
  if (publicFid > 0xFFFF || wrapFid > 0xFFFF) return code::kBadFileId;
  if (wrapped == nullptr) return rc::kInvalidParam;
  CardCommand c{0x80, 0xC9, p1, p2};
  cardaccess::AppendFid(c.data, 0xC0, publicFid);
  cardaccess::AppendFid(c.data, 0xC2, wrapFid);
  c.le = cardaccess::kLeMax;
  Bytes answer;
  r = Send(c, &answer);
  // One resend of the same command after a failure; the second result is final.
  if (r != rc::kOk) r = Send(c, &answer);
  return r != rc::kOk ? r : SingleItem(answer, 0xC1, wrapped);
}

// Sends no file ids, so it depends on ExportPublicKeyFirst having named them to the card
// beforehand.
rc::Code CCardZun::ExportPublicKeySecond(uint32_t kind, uint32_t algorithm, uint32_t mode, uint32_t wrapFlag,
                                         Bytes* key) {
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  rc::Code r = ExportHeader(kind, algorithm, mode, wrapFlag, &p1, &p2);
  if (r != rc::kOk) return r;
  if (key == nullptr) return rc::kInvalidParam;
  // The top bit of P2 tells this step from the first one, whose P2 is 00 or 01.
  CardCommand c{0x80, 0xC9, p1, static_cast<uint8_t>(0x80 | p2)};
  c.le = algorithm == 1 ? 0x42 : cardaccess::kLeMax;
  Bytes answer;
  r = Send(c, &answer);
  if (r != rc::kOk) {
    // For algorithm 0 the second try asks for a fixed length instead of the maximum. Algorithm 1
    // repeats the command unchanged.
    if (algorithm == 0) c.le = 0x89;
    r = Send(c, &answer);
  }
  if (r != rc::kOk) return r;
  if (algorithm == 1) {
    cardaccess::TlvList list;
    if (cardaccess::ParseTlvList(list, answer.data(), static_cast<uint32_t>(answer.size())) != rc::kOk ||
        list.Count() != 1)
      return rc::kInvalidData;
    *key = list.items[0].value;
    return rc::kOk;
  }
  // The key size is not known here, so 0 turns off the length check.
  return RsaPublicAnswer(answer, 0, key);
}

// Collects the three file ids and three values as tagged items and leaves the sending of them and
// the data to the shared code. The items go out in the order fidC, fidA, fidB, not in that of the
// parameters.
rc::Code CCardZun::VerifyCertData(uint32_t fidA, uint32_t fidB, uint32_t fidC, uint32_t algorithm,
                                  const uint16_t values[3], uint32_t type, std::span<const uint8_t> data) {
  if (algorithm > 1 || type > 1) return rc::kTypeError;
  if (fidA > 0xFFFF || fidB > 0xFFFF || fidC > 0xFFFF) return code::kBadFileId;
  Bytes items;
  cardaccess::AppendFid(items, 0xCC, fidC);
  cardaccess::AppendFid(items, 0xCD, fidA);
  cardaccess::AppendFid(items, 0xCE, fidB);
  // Each value goes high byte first, so 0x0102 is sent as 01 02. The array must have three
  // entries.
  const uint8_t three[6] = {Hi(values[0]), Lo(values[0]), Hi(values[1]),
                            Lo(values[1]), Hi(values[2]), Lo(values[2])};
  rc::Code r = cardaccess::AppendItem(items, 0xCF, three);
  if (r != rc::kOk) return r;
  // The type is inverted on the way: type 0 is passed on as 01 and type 1 as 00.
  return cardaccess::SendVerifyCertData([this](const CardCommand& c, Bytes* out) { return Send(c, out); },
                                        static_cast<uint8_t>(algorithm), type == 0 ? 0x01 : 0x00, items,
                                        data);
}

}  // namespace quorzun
