// Security-module operations.
#include <openssl/crypto.h>

#include <cstring>

#include "driver.h"

namespace decard {
namespace {

// Largest piece that one cipher command carries. The loops in PsamCipher run while more than this
// remains, so the last piece holds 1 to 240 bytes and is never empty: 480 bytes go out as 240 and
// 240. It is a multiple of 16, so cuts fall on 16-byte boundaries.
constexpr size_t kCipherPiece = 240;
// Largest input that still shares one command with the IV: 224 + 16 = 240, the size of a full
// cipher piece.
constexpr size_t kSingleMacLimit = 224;
constexpr size_t kIvLen = 16;
constexpr size_t kMaxMacLen = 4;  // callers size the output for a 4-byte MAC

}  // namespace

rc::Code Driver::PsamGetSerial(const uint8_t* samID, uint8_t* serial32) {
  trace_.Header("PsamGetSerial");
  int32_t dev = FindById(samID);
  if (serial32 == nullptr) return PELL_E_BAD_MODE;
  // The 0x20 put below asks for the same 32 bytes that FixedAnswer is given, so the two must
  // change together.
  Command cmd(0xBF, 0xC8, 0x01, 0x00);
  cmd.Put(0x20);
  Answer ans;
  if (rc::Code r = Send(Target::kPsam, dev, cmd, ans)) return r;
  return FixedAnswer(ans, 32, serial32);
}

rc::Code Driver::PsamReadSerialFile(const uint8_t* samID, uint8_t* serial8) {
  trace_.Header("PsamReadSerialFile");
  int32_t dev = FindById(samID);
  if (serial8 == nullptr) return PELL_E_BAD_MODE;
  return ReadSerial(Target::kPsam, dev, serial8);
}

rc::Code Driver::PsamInternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata16,
                                  uint8_t* authResult16) {
  trace_.Header("PsamInternalAuth");
  int32_t dev = FindById(samID);
  if (authdata16 == nullptr || authResult16 == nullptr) return PELL_E_BAD_MODE;
  Command cmd(0x00, 0x88, 0x00, keyIndex);
  cmd.sensitive = true;
  cmd.Put(0x10);
  cmd.Put(authdata16, 16);
  Answer ans;
  if (rc::Code r = Send(Target::kPsam, dev, cmd, ans)) return r;
  return FixedAnswer(ans, 16, authResult16);
}

rc::Code Driver::PsamExternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata,
                                  uint8_t authdatalen) {
  trace_.Header("PsamExternalAuth");
  int32_t dev = FindById(samID);
  // Null data is accepted together with length 0; the command then ends after a length byte of 0.
  if (authdatalen > Command::kMaxData || (authdata == nullptr && authdatalen > 0)) return PELL_E_BAD_MODE;
  Command cmd(0x00, 0x82, 0x00, keyIndex);
  cmd.sensitive = true;
  cmd.Put(authdatalen);
  cmd.Put(authdata, authdatalen);
  Answer ans;
  return Send(Target::kPsam, dev, cmd, ans);
}

// Selects the file, then reads from it in one command whose shape depends on mode. An unknown mode
// is turned down after the selection, so even that failed call can change the module's current
// file.
rc::Code Driver::PsamFileRead(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset,
                              uint8_t len, MacFn mac, uint8_t* pucContent, uint16_t* pusOutLen) {
  trace_.Header("PsamFileRead");
  int32_t dev = FindById(samID);
  if (pucContent == nullptr || pusOutLen == nullptr) return PELL_E_BAD_MODE;
  if (rc::Code r = SelectFile(Target::kPsam, dev, fileId)) return r;
  const uint8_t offHi = static_cast<uint8_t>(offset >> 8);
  const uint8_t offLo = static_cast<uint8_t>(offset);
  // Bit 0x04 of the class byte marks secure messaging and is set for each mode but plain. The
  // offset goes high byte first: 0x0123 becomes P1 01, P2 23.
  Command cmd(mode == PELL_MODE_PLAIN ? 0x00 : 0x04, 0xB0, offHi, offLo);
  switch (mode) {
    case PELL_MODE_PLAIN:
      cmd.Put(len);
      break;
    case PELL_MODE_SECURE_NO_MAC: {
      uint8_t challenge[16];
      // The challenge bytes are not used in the command, but a failure to get them ends the call
      // before the read is sent.
      if (rc::Code r = Challenge(Target::kPsam, dev, challenge)) return r;
      cmd.Put(len);
      break;
    }
    case PELL_MODE_MAC:
    case PELL_MODE_PLAIN_WITH_MAC:
      // The MAC covers 04 B0 P1 P2 04; Le follows it.
      cmd.Put(0x04);
      if (rc::Code r = SecureWithMac(Target::kPsam, dev, mac, cmd)) return r;
      cmd.Put(len);
      break;
    default:
      return PELL_E_BAD_MODE;
  }
  Answer ans;
  if (rc::Code r = Send(Target::kPsam, dev, cmd, ans)) return r;
  auto data = ans.Data();
  // A short answer is accepted and its true size reported. A longer one is refused before the
  // copy, so pucContent needs no more than len bytes. On failure neither output is written.
  if (data.size() > len) return PELL_E_BAD_ANSWER;
  if (!data.empty()) std::memcpy(pucContent, data.data(), data.size());
  *pusOutLen = static_cast<uint16_t>(data.size());
  return rc::kOk;
}

rc::Code Driver::PsamFileWrite(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset,
                               uint16_t len, MacFn mac, const uint8_t* data) {
  trace_.Header("PsamFileWrite");
  int32_t dev = FindById(samID);
  const bool withMac = mode == PELL_MODE_MAC || mode == PELL_MODE_PLAIN_WITH_MAC;
  // The MAC takes 4 of the command's data bytes, so a write with one can carry 4 bytes less.
  // Longer data is refused, not split; the caller must send it in parts with its own offsets.
  if (len > Command::kMaxData - (withMac ? 4 : 0) || (data == nullptr && len > 0)) return PELL_E_BAD_MODE;
  if (rc::Code r = SelectFile(Target::kPsam, dev, fileId)) return r;
  // This range test relies on consecutive mode values, with plain lowest and plain-with-MAC
  // highest. PsamFileRead lists its modes one by one, so a new mode touches both.
  if (mode < PELL_MODE_PLAIN || mode > PELL_MODE_PLAIN_WITH_MAC) return PELL_E_BAD_MODE;
  Command cmd(mode == PELL_MODE_PLAIN ? 0x00 : 0x04, 0xD6, static_cast<uint8_t>(offset >> 8),
              static_cast<uint8_t>(offset));
  // The length byte counts the MAC before it exists: 16 data bytes with a MAC give 0x14. It must
  // be final before SecureWithMac gets the command.
  cmd.Put(static_cast<uint8_t>(len + (withMac ? 4 : 0)));
  cmd.Put(data, len);
  if (withMac) {
    if (rc::Code r = SecureWithMac(Target::kPsam, dev, mac, cmd)) return r;
  } else if (mode == PELL_MODE_SECURE_NO_MAC) {
    uint8_t challenge[16];
    if (rc::Code r = Challenge(Target::kPsam, dev, challenge)) return r;
  }
  Answer ans;
  return Send(Target::kPsam, dev, cmd, ans);
}

// Common path of PsamKeyInstall and PsamKeyModify, which differ in p1 (0 and 1) and in the layout
// of block. Three headers are prepared for KeyWrite; the one with class 0x84 carries keyIndex in
// P2, the other two keyId. block is a view of the caller's buffer, so the caller must keep it
// alive until this returns and wipe it afterwards.
rc::Code Driver::PsamKey(const uint8_t* samID, int32_t mode, uint8_t p1, uint8_t keyIndex, uint8_t keyId,
                         std::span<const uint8_t> block, const uint8_t* prepared, uint8_t preparedLen,
                         MacFn mac) {
  int32_t dev = FindById(samID);
  KeyForms forms{{0x80, 0xD4, p1, keyId},
                 {0x80, 0xD4, p1, keyId},
                 {0x84, 0xD4, p1, keyIndex},
                 block,
                 prepared,
                 preparedLen,
                 mac};
  if (rc::Code r = CheckKeyForms(mode, forms)) return r;
  return KeyWrite(Target::kPsam, dev, mode, forms);
}

rc::Code Driver::PsamKeyInstall(const uint8_t* samID, int32_t mode, const PsamKeyInstallRecord* rec) {
  trace_.Header("PsamKeyInstall");
  if (rec == nullptr) return PELL_E_BAD_MODE;
  // Type, id, six attribute bytes, then 16 key bytes or 8 for type 1F.
  uint8_t block[2 + 6 + 16];
  block[0] = rec->keyType;
  block[1] = rec->keyId;
  std::memcpy(block + 2, rec->attr, 6);
  std::memcpy(block + 8, rec->key, 16);
  // All 16 key bytes were copied, but for an 8-byte key the span stops after 8 of them: 8 + 8 =
  // 16, otherwise 8 + 16 = 24.
  const size_t blockLen = rec->keyType == PELL_KEYTYPE_8BYTE ? 16 : 24;
  rc::Code r =
      PsamKey(samID, mode, 0x00, rec->keyIndex, rec->keyId, std::span<const uint8_t>(block, blockLen),
              rec->prepared, rec->preparedLen, rec->mMacMethod);
  // The result is held in r so that the key copy is wiped on success and failure alike. Unlike a
  // plain memset, OPENSSL_cleanse is not dropped by the optimiser.
  OPENSSL_cleanse(block, sizeof block);
  return r;
}

rc::Code Driver::PsamKeyModify(const uint8_t* samID, int32_t mode, const PsamKeyModifyRecord* rec) {
  trace_.Header("PsamKeyModify");
  if (rec == nullptr) return PELL_E_BAD_MODE;
  uint8_t block[3 + 16];
  block[0] = rec->keyType;
  block[1] = rec->keyId;
  block[2] = rec->attr;
  std::memcpy(block + 3, rec->key, 16);
  // One attribute byte here against six at installation, hence 3 + 8 = 11 or 3 + 16 = 19.
  const size_t blockLen = rec->keyType == PELL_KEYTYPE_8BYTE ? 11 : 19;
  rc::Code r =
      PsamKey(samID, mode, 0x01, rec->keyIndex, rec->keyId, std::span<const uint8_t>(block, blockLen),
              rec->prepared, rec->preparedLen, rec->mMacMethod);
  OPENSSL_cleanse(block, sizeof block);
  return r;
}

// Optionally sets up the key on the module, then feeds the input through CipherPiece in order. On
// long input req->in moves forward, and so does req->out when encrypting or decrypting, while
// req->len stays as it was: after 500 bytes encrypted both pointers stand 480 further on. A caller
// that reuses the request must set them again.
rc::Code Driver::PsamCipher(const uint8_t* samID, PsamCipherRequest* req) {
  trace_.Header("PsamCipher");
  int32_t dev = FindById(samID);
  // Nothing goes out for a request that would send an empty command or
  // write through a null pointer.
  if (req == nullptr || req->in == nullptr || req->out == nullptr || req->len == 0) return PELL_E_BAD_MODE;
  if (req->initDone == 0 && (req->divLen > Command::kMaxData || (req->div == nullptr && req->divLen > 0)))
    return PELL_E_BAD_MODE;
  if (req->mOpType == PELL_PSAM_MAC && req->iv16 == nullptr) return PELL_E_BAD_MODE;

  // A non-zero initDone skips this command and continues with the state the module already holds.
  // The flag is not set here; that is left to the caller.
  if (req->initDone == 0) {
    Command init(0x80, 0x1A, req->p1, req->p2);
    init.sensitive = true;
    init.Put(static_cast<uint8_t>(req->divLen & 0xFF));
    init.Put(req->div, req->divLen);
    Answer ans;
    if (rc::Code r = Send(Target::kPsam, dev, init, ans)) return r;
  }

  const Target psam = Target::kPsam;
  const std::span<const uint8_t> none;
  size_t left = req->len;
  switch (req->mOpType) {
    case PELL_PSAM_ENCRYPT:
    case PELL_PSAM_DECRYPT: {
      const uint8_t decrypt = req->mOpType == PELL_PSAM_DECRYPT ? 0x80 : 0x00;
      for (; left > kCipherPiece; left -= kCipherPiece) {
        // Bit 0x02 says that more pieces follow and bit 0x80 selects decryption: decrypting 500
        // bytes sends P1 82, 82 and 80 with 240, 240 and 20 bytes.
        const uint8_t p1 = static_cast<uint8_t>(0x02 | decrypt);
        if (rc::Code r =
                CipherPiece(psam, dev, p1, 0x00, none, req->in, kCipherPiece, req->out, kCipherPiece))
          return r;
        req->in += kCipherPiece;
        req->out += kCipherPiece;
      }
      return CipherPiece(psam, dev, decrypt, 0x00, none, req->in, left, req->out, left);
    }
    case PELL_PSAM_MAC: {
      const std::span<const uint8_t> iv(req->iv16, kIvLen);
      // In the MAC commands bit 0x01 is common, 0x04 goes with an IV and 0x02 with more to come.
      // Up to 224 bytes fit in one 05; 500 bytes need 07 with the IV alone, 03 twice with 240
      // each, then 01 with 20.
      if (left <= kSingleMacLimit)
        return CipherPiece(psam, dev, 0x05, 0x00, iv, req->in, left, req->out, kMaxMacLen);
      if (rc::Code r = CipherPiece(psam, dev, 0x07, 0x00, iv, nullptr, 0, nullptr, 0)) return r;
      for (; left > kCipherPiece; left -= kCipherPiece) {
        if (rc::Code r = CipherPiece(psam, dev, 0x03, 0x00, none, req->in, kCipherPiece, nullptr, 0))
          return r;
        req->in += kCipherPiece;
      }
      return CipherPiece(psam, dev, 0x01, 0x00, none, req->in, left, req->out, kMaxMacLen);
    }
    default:
      return PELL_E_BAD_MODE;
  }
}

rc::Code Driver::PsamGenerateToken1(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint8_t* token1) {
  trace_.Header("PsamGenerateToken1");
  int32_t dev = FindById(samID);
  if (token1 == nullptr) return PELL_E_BAD_MODE;
  Command cmd(0x80, 0x2A, keyUsage, keyId);
  cmd.sensitive = true;
  cmd.Put(0x10);
  Answer ans;
  if (rc::Code r = Send(Target::kPsam, dev, cmd, ans)) return r;
  return FixedAnswer(ans, 16, token1);
}

// Shares its instruction byte with PsamGetSKIndex; here 32 bytes of token2 go along, there just a
// length byte.
rc::Code Driver::PsamGenerateSK(const uint8_t* samID, const uint8_t* token2, uint8_t keyUsage, uint8_t keyId,
                                uint32_t* skIndex) {
  trace_.Header("PsamGenerateSK");
  int32_t dev = FindById(samID);
  if (token2 == nullptr || skIndex == nullptr) return PELL_E_BAD_MODE;
  Command cmd(0x80, 0x3A, keyUsage, keyId);
  cmd.sensitive = true;
  cmd.Put(0x20);
  cmd.Put(token2, 32);
  Answer ans;
  if (rc::Code r = Send(Target::kPsam, dev, cmd, ans)) return r;
  // A one-byte local takes the answer because *skIndex is 32 bits wide and a single byte would not
  // set all of it.
  uint8_t index = 0;
  if (rc::Code r = FixedAnswer(ans, 1, &index)) return r;
  // Index 0 names no key.
  if (index == 0) return PELL_E_NO_SESSION_KEY;
  *skIndex = index;
  return rc::kOk;
}

rc::Code Driver::PsamGetSKIndex(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint32_t* skIndex) {
  trace_.Header("PsamGetSKIndex");
  int32_t dev = FindById(samID);
  if (skIndex == nullptr) return PELL_E_BAD_MODE;
  Command cmd(0x80, 0x3A, keyUsage, keyId);
  cmd.Put(0x01);
  Answer ans;
  if (rc::Code r = Send(Target::kPsam, dev, cmd, ans)) return r;
  uint8_t index = 0;
  if (rc::Code r = FixedAnswer(ans, 1, &index)) return r;
  *skIndex = index;
  // Index 0 is stored as well as reported as an error, whereas PsamGenerateSK leaves *skIndex
  // untouched in that case.
  return index == 0 ? PELL_E_NO_SESSION_KEY : rc::kOk;
}

rc::Code Driver::PsamGetRandom(const uint8_t* samID, uint8_t length, uint8_t* random) {
  trace_.Header("PsamGetRandom");
  int32_t dev = FindById(samID);
  if (random == nullptr) return PELL_E_BAD_MODE;
  return GetChallenge(Target::kPsam, dev, length, random);
}

rc::Code Driver::PsamCreateFile(const uint8_t* samID, uint8_t p2, uint8_t length, const uint8_t* fileData) {
  trace_.Header("PsamCreateFile");
  int32_t dev = FindById(samID);
  if (length > Command::kMaxData || (fileData == nullptr && length > 0)) return PELL_E_BAD_MODE;
  Command cmd(0x80, 0xE0, 0x00, p2);
  cmd.Put(length);
  cmd.Put(fileData, length);
  Answer ans;
  return Send(Target::kPsam, dev, cmd, ans);
}

rc::Code Driver::PsamSerialWritable(const uint8_t* samID) {
  trace_.Header("PsamSerialWritable");
  int32_t dev = FindById(samID);
  Command cmd(0x80, 0xE5, 0x00, 0x00);
  cmd.Put(0x00);
  Answer ans;
  return Send(Target::kPsam, dev, cmd, ans);
}

// Sends nothing and ignores samID, so success here says nothing about the module.
rc::Code Driver::PsamEndPerso(const uint8_t* /*samID*/) {
  trace_.Header("PsamEndPerso");
  return rc::kOk;
}

}  // namespace decard
