// Seal-chip operations.
#include <openssl/crypto.h>

#include <cstring>

#include "driver.h"

namespace decard {
namespace {

// Leaves room for the MAC: a secured write carries 192 + 4 = 196 data bytes, and a secured read
// answers 192 + 4 + 2 = 198, both within the 256-byte limits.
constexpr size_t kChunk = 192;
// A multiple of 16, so pieces after the 16-byte first one keep to 16-byte boundaries in the data.
constexpr size_t kCipherPiece = 240;
constexpr size_t kFirstPiece = 16;
constexpr size_t kMacLen = 4;
constexpr uint32_t kOffsetSpace = 0x10000;

// Rounds to the nearest whole number: 1 of 3 gives 33, 2 of 3 gives 67. `chunks` must not be 0,
// which holds because the callers are inside the chunk loop.
int Percentage(size_t done, size_t chunks) {
  return static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(chunks) + 0.5);
}

}  // namespace

// `name` only sets the trace header, so CardReadSerialFile can share this code under its own name.
// An unknown handle gives device 0, which the first exchange reports as PELL_E_NO_READER.
rc::Code Driver::CardGetSerial(uint32_t cardHandle, uint8_t* serial8, const char* name) {
  trace_.Header(name);
  int32_t dev = FindByHandle(cardHandle);
  if (serial8 == nullptr) return PELL_E_BAD_MODE;
  return ReadSerial(Target::kChip, dev, serial8);
}

rc::Code Driver::CardReadSerialFile(uint32_t cardHandle, uint8_t* serial8) {
  return CardGetSerial(cardHandle, serial8, "CardReadSerialFile");
}

// Proves to the chip that the PSAM holds the right key. The PSAM prepares its key from the chip's
// serial, enciphers a challenge drawn from the chip, and the result goes back to the chip in 00
// 82. Both targets sit on the same reader device, and the first failure ends the sequence.
rc::Code Driver::ChipAuth(const char* name, uint32_t cardHandle, uint8_t direction, uint8_t cardKey,
                          uint8_t keyUsage, uint8_t keyId) {
  trace_.Header(name);
  int32_t dev = FindByHandle(cardHandle);
  uint8_t serial[8] = {};
  if (rc::Code r = ReadSerial(Target::kChip, dev, serial)) return r;

  // The PSAM's key for this chip is diversified by its serial.
  Command init(0x80, 0x1A, keyUsage, keyId);
  init.sensitive = true;
  init.Put(0x08);
  init.Put(serial, sizeof serial);
  Answer initAns;
  if (rc::Code r = Send(Target::kPsam, dev, init, initAns)) return r;

  uint8_t challenge[16] = {};
  // Drawn after the PSAM key is ready, so that the chip's next command after its challenge is the
  // authentication that answers it.
  if (rc::Code r = Challenge(Target::kChip, dev, challenge)) return r;

  Command cipher(0x80, 0xFA, 0x00, 0x00);
  cipher.sensitive = true;
  cipher.Put(0x10);
  cipher.Put(challenge, sizeof challenge);
  Answer cryptogram;
  rc::Code r = Send(Target::kPsam, dev, cipher, cryptogram);
  // Exactly 16 bytes are copied from this answer below, so a shorter one must stop here.
  if (r == rc::kOk && cryptogram.Data().size() != 16) r = PELL_E_BAD_ANSWER;
  if (r != rc::kOk) return r;

  Command auth(0x00, 0x82, direction, cardKey);
  auth.sensitive = true;
  auth.Put(0x10);
  auth.Put(cryptogram.Data().data(), 16);
  Answer ans;
  return Send(Target::kChip, dev, auth, ans);
}

rc::Code Driver::CardReadAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return ChipAuth("CardReadAuth", cardHandle, 0x00, cardKey, keyUsage, keyId);
}

rc::Code Driver::CardWriteAuth(uint32_t cardHandle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return ChipAuth("CardWriteAuth", cardHandle, 0x01, cardKey, keyUsage, keyId);
}

rc::Code Driver::CardFileRead(const char* name, uint32_t cardHandle, int32_t mode, uint16_t fileId,
                              uint16_t offset, uint16_t len, MacFn mac, uint8_t* pucContent,
                              uint16_t* pusOutLen, ProgressFn progress, bool reportProgress) {
  if (pusOutLen == nullptr || (pucContent == nullptr && len > 0)) return PELL_E_BAD_MODE;
  // A range past the 16-bit offsets would wrap to the start of the file.
  if (static_cast<uint32_t>(offset) + len > kOffsetSpace) return PELL_E_BAD_MODE;
  // Rounds up: 400 bytes take 3 chunks of 192, 192 and 16. A length of 0 takes none and sends
  // nothing.
  const size_t chunks = (len + kChunk - 1) / kChunk;
  size_t received = 0;
  for (size_t k = 0; k < chunks; ++k) {
    const size_t n = k + 1 < chunks ? kChunk : len - k * kChunk;
    trace_.Header(name);
    int32_t dev = FindByHandle(cardHandle);
    // The file is selected afresh for each chunk, since the read command itself carries only an
    // offset.
    if (rc::Code r = SelectFile(Target::kChip, dev, fileId)) return r;
    // Counts from what actually arrived, so a chunk answered short is continued without a gap.
    // With offset 0x0100 and 192 bytes received, the next read is at 0x01C0: P1 01, P2 C0.
    const uint16_t at = static_cast<uint16_t>(offset + received);
    const bool withMac = mode == PELL_MODE_MAC || mode == PELL_MODE_PLAIN_WITH_MAC;
    if (mode != PELL_MODE_PLAIN && !withMac) return PELL_E_BAD_MODE;
    Command cmd(withMac ? 0x04 : 0x00, 0xB0, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at));
    if (withMac) {
      // Lc is 4 because the MAC is the only data a read sends.
      cmd.Put(0x04);
      if (rc::Code r = SecureWithMac(Target::kChip, dev, mac, cmd)) return r;
    }
    // Le goes in last, after the MAC, so the MAC covers the header and Lc but not Le.
    cmd.Put(static_cast<uint8_t>(n));
    Answer ans;
    if (rc::Code r = Send(Target::kChip, dev, cmd, ans)) return r;
    auto data = ans.Data();
    // A secured read answers the data followed by the chip's 4-byte MAC.
    if (withMac) {
      // Checked before the subtraction, which would wrap on an answer shorter than the MAC.
      if (data.size() < kMacLen) return PELL_E_BAD_ANSWER;
      data = data.first(data.size() - kMacLen);
    }
    // A longer answer could run past the caller's buffer, which is sized for `len`. A shorter one
    // is accepted, so *pusOutLen may end below `len`; it is set only when all chunks succeed.
    if (data.size() > n) return PELL_E_BAD_ANSWER;
    if (!data.empty()) std::memcpy(pucContent + received, data.data(), data.size());
    received += data.size();
    if (reportProgress) {
      int pct = Percentage(k + 1, chunks);
      trace_.Line("ProcedPercentage = %d \r\n", pct);
      if (progress != nullptr) progress(static_cast<uint32_t>(received), pct);
    }
  }
  *pusOutLen = static_cast<uint16_t>(received);
  return rc::kOk;
}

// Writes chunk by chunk with no rollback: when a later chunk fails, the earlier ones are already
// in the file. Progress is reported only after the chip has accepted a chunk.
rc::Code Driver::CardFileWrite(const char* name, uint32_t cardHandle, int32_t mode, uint16_t fileId,
                               uint16_t offset, uint16_t len, MacFn mac, const uint8_t* data,
                               ProgressFn progress, bool reportProgress) {
  if (data == nullptr && len > 0) return PELL_E_BAD_MODE;
  if (static_cast<uint32_t>(offset) + len > kOffsetSpace) return PELL_E_BAD_MODE;
  const size_t chunks = (len + kChunk - 1) / kChunk;
  for (size_t k = 0; k < chunks; ++k) {
    const size_t n = k + 1 < chunks ? kChunk : len - k * kChunk;
    trace_.Header(name);
    int32_t dev = FindByHandle(cardHandle);
    if (rc::Code r = SelectFile(Target::kChip, dev, fileId)) return r;
    // The range test relies on the four modes being numbered 0 to 3 without gaps.
    if (mode < PELL_MODE_PLAIN || mode > PELL_MODE_PLAIN_WITH_MAC) return PELL_E_BAD_MODE;
    const bool withMac = mode == PELL_MODE_MAC || mode == PELL_MODE_PLAIN_WITH_MAC;
    const uint16_t at = static_cast<uint16_t>(offset + k * kChunk);
    Command cmd(mode == PELL_MODE_PLAIN ? 0x00 : 0x04, 0xD6, static_cast<uint8_t>(at >> 8),
                static_cast<uint8_t>(at));
    // Must count the MAC before SecureWithMac runs, as the MAC covers Lc: a full chunk gives 0xC4
    // with a MAC and 0xC0 without.
    cmd.Put(static_cast<uint8_t>(n + (withMac ? kMacLen : 0)));
    cmd.Put(data + k * kChunk, n);
    if (withMac) {
      if (rc::Code r = SecureWithMac(Target::kChip, dev, mac, cmd)) return r;
    } else if (mode == PELL_MODE_SECURE_NO_MAC) {
      uint8_t challenge[16];
      if (rc::Code r = Challenge(Target::kChip, dev, challenge)) return r;
    }
    Answer ans;
    if (rc::Code r = Send(Target::kChip, dev, cmd, ans)) return r;
    if (reportProgress) {
      int pct = Percentage(k + 1, chunks);
      trace_.Line("ProcedPercentage = %d \r\n", pct);
      if (progress != nullptr) progress(static_cast<uint32_t>(k * kChunk + n), pct);
    }
  }
  return rc::kOk;
}

rc::Code Driver::CardKeyInstall(uint32_t cardHandle, int32_t mode, const CardKeyInstallRecord* rec) {
  trace_.Header("CardKeyInstall");
  int32_t dev = FindByHandle(cardHandle);
  if (rec == nullptr) return PELL_E_BAD_MODE;
  // Header order follows KeyForms: plain, plain with MAC, prepared. Bit 0x80 of P1 marks the last
  // two, and CLA 84 the prepared one. The block is only pointed to, so `rec` must stay valid until
  // KeyWrite returns.
  KeyForms forms{{0x80, 0xD4, 0x00, 0x00},
                 {0x80, 0xD4, 0x80, 0x00},
                 {0x84, 0xD4, 0x80, 0x00},
                 std::span<const uint8_t>(rec->block, sizeof rec->block),
                 rec->prepared,
                 rec->preparedLen,
                 rec->mMacMethod};
  // Runs before any exchange, so a bad mode or length never reaches the chip.
  if (rc::Code r = CheckKeyForms(mode, forms)) return r;
  return KeyWrite(Target::kChip, dev, mode, forms);
}

rc::Code Driver::CardKeyModify(uint32_t cardHandle, int32_t mode, const CardKeyModifyRecord* rec) {
  trace_.Header("CardKeyModify");
  int32_t dev = FindByHandle(cardHandle);
  if (rec == nullptr) return PELL_E_BAD_MODE;
  // Differs from an install in the low bit of P1 and in P2, which names the key to change.
  KeyForms forms{{0x80, 0xD4, 0x01, rec->keyIndex},
                 {0x80, 0xD4, 0x81, rec->keyIndex},
                 {0x84, 0xD4, 0x81, rec->keyIndex},
                 std::span<const uint8_t>(rec->data, sizeof rec->data),
                 rec->prepared,
                 rec->preparedLen,
                 rec->mMacMethod};
  if (rc::Code r = CheckKeyForms(mode, forms)) return r;
  return KeyWrite(Target::kChip, dev, mode, forms);
}

rc::Code Driver::CardGetRandom(uint32_t cardHandle, uint8_t length, uint8_t* random) {
  trace_.Header("CardGetRandom");
  int32_t dev = FindByHandle(cardHandle);
  if (random == nullptr) return PELL_E_BAD_MODE;
  // The caller's buffer must hold `length` bytes; an answer of another length is refused and
  // nothing is copied.
  return GetChallenge(Target::kChip, dev, length, random);
}

rc::Code Driver::CardPrivate(uint32_t /*cardHandle*/, int32_t /*cmdType*/) {
  trace_.Header("CardPrivate");
  return rc::kOk;
}

// Sends short input as one command and longer input as a chain, with P1 00 for a single command,
// 01 for the first piece, 02 for middle ones and 03 for the last. Each answer must be as long as
// its input, so `out` needs req->len bytes.
rc::Code Driver::CardCipher(uint32_t cardHandle, CardCipherRequest* req) {
  trace_.Header("CardCipher");
  int32_t dev = FindByHandle(cardHandle);
  if (req == nullptr) return PELL_E_BAD_MODE;
  uint8_t p2 = 0;
  switch (req->mOpType) {
    case PELL_CARD_ENCRYPT:
      p2 = 0x40;
      break;
    case PELL_CARD_DECRYPT:
      p2 = 0xC0;
      break;
    case PELL_CARD_ENCRYPT_IV:
      p2 = 0x41;
      break;
    case PELL_CARD_DECRYPT_IV:
      p2 = 0xC1;
      break;
    default:
      return PELL_E_BAD_MODE;
  }
  // Bit 0 of P2 is set just in the two codes with an initial value, 0x41 and 0xC1.
  const bool withIv = (p2 & 0x01) != 0;
  if (req->in == nullptr || req->out == nullptr || req->len == 0 || (withIv && req->iv16 == nullptr))
    return PELL_E_BAD_MODE;

  uint8_t prefix[4 + 16] = {0x00, 0x00, 0x00, req->keyId};
  size_t prefixLen = 4;
  if (withIv) {
    std::memcpy(prefix + 4, req->iv16, 16);
    prefixLen += 16;
  }
  const Target chip = Target::kChip;
  const std::span<const uint8_t> head(prefix, prefixLen);
  size_t left = req->len;
  rc::Code r = rc::kOk;
  // One command while it fits; with an initial value that ends at 231 bytes.
  if (left <= kCipherPiece && prefixLen + left <= Command::kMaxData) {
    r = CipherPiece(chip, dev, 0x00, p2, head, req->in, left, req->out, left);
    OPENSSL_cleanse(prefix, sizeof prefix);
    return r;
  }
  // Only the first piece carries the key id and initial value. For example, 512 bytes go out as
  // 16, 240, 240 and 16; 240 bytes with an initial value miss the single command (20 + 240 > 251)
  // and go as 16 and 224.
  r = CipherPiece(chip, dev, 0x01, p2, head, req->in, kFirstPiece, req->out, kFirstPiece);
  OPENSSL_cleanse(prefix, sizeof prefix);
  if (r != rc::kOk) return r;
  // These move the pointers in the caller's own request, which the single-command path leaves
  // alone, so a caller must set them again before reusing it.
  req->in += kFirstPiece;
  req->out += kFirstPiece;
  // Stops at 240 or less, not at 0, so that the closing P1 03 piece has at least one byte to
  // carry.
  for (left -= kFirstPiece; left > kCipherPiece; left -= kCipherPiece) {
    if ((r = CipherPiece(chip, dev, 0x02, p2, {}, req->in, kCipherPiece, req->out, kCipherPiece))) return r;
    req->in += kCipherPiece;
    req->out += kCipherPiece;
  }
  return CipherPiece(chip, dev, 0x03, p2, {}, req->in, left, req->out, left);
}

}  // namespace decard
