// The seal-chip functions; the authentication also uses the PSAM.
#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "driver_api.h"
#include "export_codes.h"
#include "frame.h"
#include "key_commands.h"
#include "wipe.h"

namespace deka::api {

namespace {

// Turns calls on the seal chip into command bytes, sends them and maps the status words to result
// codes. Each exported function checks its arguments first and reports bad ones through
// ParamError, so nothing is sent for them. WithReader then finds the reader for the handle and
// runs the body with a Session, where ToChip or ToPsam returns the status word and Data() holds
// the answer. File access selects the file once and then works in chunks from the end of the range
// to its start. Authentication passes challenges between chip and PSAM, so that the keys stay
// inside them.
constexpr const char* kFileLabel = "FILE OPERATION";
constexpr const char* kUserRandomFailed = "UserGetRandom failed!";

// Data bytes per secured read; the chip adds a 4-byte MAC, so a full answer is 239 + 4 = 243
// bytes.
constexpr uint32_t kMacReadChunk = 239;
constexpr uint32_t kPlainReadChunk = 256;
// With the MAC a full secured write carries 240 + 4 = 244 bytes, which still fits the one-byte
// length.
constexpr uint32_t kMacWriteChunk = 240;
// The largest value of a one-byte Lc, as no MAC takes up room here.
constexpr uint32_t kPlainWriteChunk = 255;
// 15 cipher blocks of 16 bytes, so that the cuts between commands fall on block borders.
constexpr uint32_t kCipherPiece = 240;
// End of file reached before the requested length. Plain reads accept it as success; secured reads
// do not.
constexpr uint16_t kSwShortRead = 0x6282;
constexpr uint16_t kSwSecureState = 0x6982;

// Selects by file id, high byte first: 0x0009 is sent as 00 09. The reads and writes that follow
// name just an offset, so they depend on this selection. Any status word but 9000 counts as a
// missing file.
rc::Code SelectChipFile(Session& s, uint16_t fileId) {
  const uint8_t select[] = {0x00, 0xA4, 0x02, 0x00, 0x02, Hi(fileId), Lo(fileId)};
  if (s.ToChip(select) != kSwOk)
    return s.Fail(code::kFileNotExist, "PELL_RES_CODE_FILE_NOT_EXIST!", kFileLabel);
  return rc::kOk;
}

// Chunks run from the end, so what is done is the part from position to len. With len 600 and
// position 344 that is 256 bytes, and 25600 / 600 gives 42 percent; position 0 gives 100. len must
// not be 0 because of the division, and the callers return earlier in that case.
void Report(ProgressFn progress, uint32_t len, uint32_t position) {
  if (progress == nullptr) return;
  const uint32_t done = len - position;
  progress(done, static_cast<int32_t>(uint64_t{done} * 100 / len));
}

// The PSAM encrypts (P1 00) or decrypts (P1 80) one block with the key
// (keyUsage, keyId) diversified by the chip serial.
rc::Code PsamBlock(Session& s, uint8_t keyUsage, uint8_t keyId, const std::array<uint8_t, 8>& serial,
                   uint8_t p1, std::span<const uint8_t, 16> in, std::array<uint8_t, 16>& out) {
  CommandBuffer cmd;
  // Prepares the diversified key in the PSAM; the cipher command after it relies on that key, so
  // the two belong together in this order.
  uint16_t sw = s.ToPsam(cmd.Set({0x80, 0x1A, keyUsage, keyId, 0x08}, serial));
  if (sw != kSwOk) return s.Map(SwLabel::PsamCipher, sw);
  sw = s.ToPsam(cmd.Set({0x80, 0xFA, p1, 0x00, 0x10}, in).Add(0x10));
  if (sw != kSwOk) return s.Map(SwLabel::PsamCipher, sw);
  auto data = s.Data();
  // Checked before the copy, because out has room for exactly 16 bytes.
  if (data.size() != 16) return s.Fail(code::kOther, "result data length is not correct!");
  std::copy(data.begin(), data.end(), out.begin());
  return rc::kOk;
}

// Proves both sides in two rounds. The PSAM encrypts a chip challenge and the chip checks it; then
// the chip answers a PSAM challenge and the PSAM decrypts the answer for comparison here. Both
// rounds use the same diversified key, and the first failure ends the process.
rc::Code MutualAuth(Session& s, bool read, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  const AuthDirection dir = read ? AuthDirection::kRead : AuthDirection::kWrite;
  const uint8_t p1 = read ? 0x00 : 0x01;
  // Key number 0 stands for key 1; other numbers go to the chip as they are.
  const uint8_t k = cardKey == 0 ? 1 : cardKey;
  std::array<uint8_t, 8> serial{};
  Manager().GetCachedSerial(s.reader(), 2, serial);

  auto chipChallenge = Challenge(s, kProtocolUser);
  if (!chipChallenge) return s.Fail(code::kGetRandomFailed, read ? kUserRandomFailed : "get random failed");
  std::array<uint8_t, 16> crypt{};
  // P1 00 encrypts. The chip can decrypt the result with its own key and compare it with the
  // challenge it gave out.
  if (rc::Code r = PsamBlock(s, keyUsage, keyId, serial, 0x00, *chipChallenge, crypt); r != rc::kOk) return r;
  CommandBuffer cmd;
  uint16_t sw = s.ToChip(cmd.Set({0x00, 0x82, p1, k, 0x10}, crypt));
  if (sw != kSwOk) return s.Map(SwLabel::Auth, sw, dir);

  // The roles are now swapped: the PSAM supplies the random value and the chip has to show that it
  // knows the key.
  auto psamChallenge = Challenge(s, kProtocolPsam);
  if (!psamChallenge) return s.Fail(code::kGetRandomFailed, "PsamGetRandom failed!");
  sw = s.ToChip(cmd.Set({0x00, 0x88, p1, k, 0x10}, *psamChallenge).Add(0x10));
  if (sw != kSwOk) return s.Map(SwLabel::Auth, sw, dir);
  auto answer = s.Data();
  if (answer.size() != 16) return s.Fail(code::kOther, "result data length is not correct!");
  std::array<uint8_t, 16> chipAnswer{}, plain{};
  // The answer is copied out before PsamBlock, which makes further exchanges on the same session.
  std::copy(answer.begin(), answer.end(), chipAnswer.begin());
  if (rc::Code r = PsamBlock(s, keyUsage, keyId, serial, 0x80, chipAnswer, plain); r != rc::kOk) return r;
  // Compares in constant time, so the duration does not tell how many bytes matched. Equality
  // means the chip used the same key as the PSAM.
  if (CRYPTO_memcmp(plain.data(), psamChallenge->data(), plain.size()) != 0)
    return s.Fail(read ? code::kReadAuthFailed : code::kWriteAuthFailed,
                  "card auth result is not the same as the result of psam!");
  return rc::kOk;
}

}  // namespace

uint32_t CardReset(uint32_t handle) {
  return WithReader("CardReset", handle, [](Session& s) {
    // The protocol is switched to the user card first, so that the reset is meant for the chip and
    // not the PSAM.
    Manager().setProtocol(s.reader(), kProtocolUser);
    Manager().resetReader(s.reader());
    return rc::kOk;
  });
}

uint32_t CardGetSerial(uint32_t handle, uint8_t* serial8) {
  static const char* kFn = "CardGetSerial";
  if (serial8 == nullptr) return ParamError(kFn, "PARAMETER: serial is NULL!");
  return WithReader(kFn, handle, [&](Session& s) {
    const uint8_t cmd[] = {0x00, 0xF6, 0x02, 0x00, 0x08};
    if (s.ToChip(cmd) != kSwOk)
      return s.Fail(code::kFileNotExist, "PELL_RES_CODE_FILE_NOT_EXIST!", kFileLabel);
    auto data = s.Data();
    // Zeros first, so that a short answer leaves a defined tail: 6 bytes received end in two
    // zeros. A longer answer is cut at 8. The caller's buffer stays untouched if the command
    // fails.
    std::fill(serial8, serial8 + 8, 0);
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 8), serial8);
    return rc::kOk;
  });
}

uint32_t CardReadSerialFile(uint32_t handle, uint8_t* serial8) {
  static const char* kFn = "CardReadSerialFile";
  if (serial8 == nullptr) return ParamError(kFn, "PARAMETER: serial is NULL!");
  return WithReader(kFn, handle, [&](Session& s) {
    // Takes the serial from the reader's cache, the same source the authentication uses to
    // diversify its key.
    Manager().GetCachedSerial(s.reader(), 2, std::span<uint8_t, 8>(serial8, 8));
    return rc::kOk;
  });
}

uint32_t CardReadAuth(uint32_t handle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return WithReader("CardReadAuth", handle,
                    [&](Session& s) { return MutualAuth(s, true, cardKey, keyUsage, keyId); });
}

uint32_t CardWriteAuth(uint32_t handle, uint8_t cardKey, uint8_t keyUsage, uint8_t keyId) {
  return WithReader("CardWriteAuth", handle,
                    [&](Session& s) { return MutualAuth(s, false, cardKey, keyUsage, keyId); });
}

namespace {

// Body of both read functions. *pusOutLen is written on success alone, but chunks are copied as
// they arrive, so a failure halfway leaves the later part of pucContent filled and the length
// unset.
rc::Code FileRead(const char* kFn, uint32_t handle, int32_t mode, uint16_t fileId, uint16_t offset,
                  uint16_t len, MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen,
                  ProgressFn progress) {
  if (pucContent == nullptr) return ParamError(kFn, "PARAMETER: pucContent is NULL!");
  if (pusOutLen == nullptr) return ParamError(kFn, "PARAMETER: pusOutLen is NULL!");
  // MAC mode can't work without the callback; any other mode value is treated as plain.
  if (mode == PELL_MODE_MAC && mMacMethod == nullptr) return ParamError(kFn, kNoMacFn);
  if (!RangeFits(offset, len)) return ParamError(kFn, kPastFileEnd);
  return WithReader(kFn, handle, [&](Session& s) {
    // Nothing to read: no command (a zero Le would ask for 256 bytes).
    if (len == 0) {
      *pusOutLen = 0;
      return rc::kOk;
    }
    if (rc::Code r = SelectChipFile(s, fileId); r != rc::kOk) return r;
    const bool secured = mode == PELL_MODE_MAC;
    uint32_t received = 0;
    bool first = true;
    for (const Chunk& c : ChunksFromEnd(len, secured ? kMacReadChunk : kPlainReadChunk)) {
      // The offset counts in the file, c.position in the caller's buffer. With offset 0x0100 and
      // position 0x20 the command carries 01 20, and the data goes to pucContent + 0x20.
      const uint32_t at = offset + c.position;
      const uint8_t le = static_cast<uint8_t>(c.length);  // 256 goes as 00
      uint16_t sw;
      if (secured) {
        // A new challenge for each chunk, because it enters the MAC of that one command.
        auto challenge = Challenge(s, kProtocolUser);
        if (!challenge) return s.Fail(code::kGetRandomFailed, kUserRandomFailed, kFileLabel);
        CommandBuffer cmd;
        cmd.Set({0x04, 0xB0, Hi(at), Lo(at), 0x04});
        // The MAC is formed over the command as built so far, so header and Lc must be set before
        // and Le added after. A non-zero result of the callback is returned to the caller as the
        // code.
        if (int32_t r = AppendMac(mMacMethod, *challenge, cmd); r != 0) return static_cast<rc::Code>(r);
        sw = s.ToChip(cmd.Add(le));
      } else {
        const uint8_t cmd[] = {0x00, 0xB0, Hi(at), Lo(at), le};
        sw = s.ToChip(cmd);
      }
      const bool shortRead = !secured && sw == kSwShortRead;
      if (sw != kSwOk && !shortRead) return s.Map(SwLabel::UserFileOp, sw);
      auto data = s.Data();
      // The answer lands in the caller's buffer only as far as asked. A
      // secured answer carries the chip's MAC behind the data; only the
      // chunk at the end of the range may end short (the end of the file).
      size_t n = data.size();
      if (secured) {
        // Le asked for the data alone, so a request of 239 must bring 243 bytes. The MAC is
        // dropped here and not copied.
        if (n != c.length + kMacLength) return s.Fail(code::kOther, "result data length is not correct!");
        n = c.length;
      } else if (n > c.length || (n < c.length && !(shortRead && first))) {
        return s.Fail(code::kOther, "result data length is not correct!");
      }
      std::copy_n(data.begin(), n, pucContent + c.position);
      // Counts real bytes: asking for 100 in one chunk and getting 60 with 6282 makes *pusOutLen
      // 60 and the call a success.
      received += static_cast<uint32_t>(n);
      // From now on a short answer is an error, since it would leave a gap before data already
      // stored.
      first = false;
      Report(progress, len, c.position);
    }
    *pusOutLen = static_cast<uint16_t>(received);
    return rc::kOk;
  });
}

// Body of both write functions. Writing goes from the end, so a failure partway leaves the later
// part of the range new and the earlier part as it was. A null data pointer is refused even for a
// length of 0.
rc::Code FileWrite(const char* kFn, uint32_t handle, int32_t mode, uint16_t fileId, uint16_t offset,
                   uint16_t len, MacFn mMacMethod, const uint8_t* data, ProgressFn progress) {
  if (mode == PELL_MODE_MAC && mMacMethod == nullptr) return ParamError(kFn, kNoMacFn);
  if (data == nullptr) return ParamError(kFn, "PARAMETER: pucContent is NULL!");
  if (!RangeFits(offset, len)) return ParamError(kFn, kPastFileEnd);
  return WithReader(kFn, handle, [&](Session& s) {
    if (len == 0) return rc::kOk;
    if (rc::Code r = SelectChipFile(s, fileId); r != rc::kOk) return r;
    const bool secured = mode == PELL_MODE_MAC;
    for (const Chunk& c : ChunksFromEnd(len, secured ? kMacWriteChunk : kPlainWriteChunk)) {
      const uint32_t at = offset + c.position;
      std::span<const uint8_t> piece(data + c.position, c.length);
      CommandBuffer cmd;
      if (secured) {
        auto challenge = Challenge(s, kProtocolUser);
        if (!challenge) return s.Fail(code::kGetRandomFailed, kUserRandomFailed, kFileLabel);
        // Lc counts the MAC before it is appended, since the MAC is formed over this header: 240
        // data bytes give F4.
        cmd.Set({0x04, 0xD6, Hi(at), Lo(at), static_cast<uint8_t>(c.length + kMacLength)}, piece);
        if (int32_t r = AppendMac(mMacMethod, *challenge, cmd); r != 0) return static_cast<rc::Code>(r);
      } else {
        cmd.Set({0x00, 0xD6, Hi(at), Lo(at), static_cast<uint8_t>(c.length)}, piece);
      }
      uint16_t sw = s.ToChip(cmd);
      if (sw != kSwOk) return s.Map(SwLabel::UserFileOp, sw);
      Report(progress, len, c.position);
    }
    return rc::kOk;
  });
}

}  // namespace

// Differs from CardFileReadEx in the name passed on for messages and in having no progress
// callback.
uint32_t CardFileRead(uint32_t handle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                      MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen) {
  return FileRead("CardFileRead", handle, mode, fileId, offset, len, mMacMethod, pucContent, pusOutLen,
                  nullptr);
}

uint32_t CardFileReadEx(uint32_t handle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                        MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen, ProgressFn progress) {
  return FileRead("CardFileReadEx", handle, mode, fileId, offset, len, mMacMethod, pucContent, pusOutLen,
                  progress);
}

// Passes no progress callback, so Report returns at once.
uint32_t CardFileWrite(uint32_t handle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                       MacFn mMacMethod, const uint8_t* data) {
  return FileWrite("CardFileWrite", handle, mode, fileId, offset, len, mMacMethod, data, nullptr);
}

uint32_t CardFileWriteEx(uint32_t handle, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                         MacFn mMacMethod, const uint8_t* data, ProgressFn progress) {
  return FileWrite("CardFileWriteEx", handle, mode, fileId, offset, len, mMacMethod, data, progress);
}

uint32_t CardKeyInstall(uint32_t handle, int32_t mode, const CardKeyInstallRecord* rec) {
  static const char* kFn = "CardKeyInstall";
  // Checked before the body dereferences rec.
  if (const char* problem = KeyRecordProblem(rec, mode)) return ParamError(kFn, problem);
  return WithReader(kFn, handle, [&](Session& s) {
    if (mode == PELL_MODE_MAC) return PreparedKeyCommand(s, kChipKeys, 0x80, 0x00, *rec);
    // The caller's record is const and the block needs a change, so it is made in a local copy.
    // WipeOnExit clears that copy on every way out, as it holds key data.
    std::array<uint8_t, 24> block{};
    WipeOnExit wipe(block);
    std::copy(std::begin(rec->block), std::end(rec->block), block.begin());
    // Copies the low half of the byte into the high half: 05 becomes 55. Bits already in the high
    // half stay, so 12 becomes 32.
    block[6] = static_cast<uint8_t>(block[6] << 4 | block[6]);
    return PlainKeyCommand(s, kChipKeys, 0x00, 0x00, block);
  });
}

uint32_t CardKeyModify(uint32_t handle, int32_t mode, const CardKeyModifyRecord* rec) {
  static const char* kFn = "CardKeyModify";
  if (const char* problem = KeyRecordProblem(rec, mode)) return ParamError(kFn, problem);
  return WithReader(kFn, handle, [&](Session& s) {
    // The prepared form uses 0x81 where the plain one uses 0x01, as installing uses 0x80 and 0x00.
    // Here the key index goes along and the data is sent unchanged.
    if (mode == PELL_MODE_MAC) return PreparedKeyCommand(s, kChipKeys, 0x81, rec->keyIndex, *rec);
    return PlainKeyCommand(s, kChipKeys, 0x01, rec->keyIndex, rec->data);
  });
}

uint32_t CardGetRandom(uint32_t handle, uint8_t length, uint8_t* random) {
  static const char* kFn = "CardGetRandom";
  if ((length != 4 && length != 8 && length != 16) || random == nullptr)
    return ParamError(kFn, "Parameter error");
  return WithReader(kFn, handle, [&](Session& s) {
    const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, length};
    if (s.ToChip(cmd) != kSwOk) return s.Fail(code::kGetRandomFailed, "get random failed");
    auto data = s.Data();
    // The length must match exactly, so random is either filled completely or left alone.
    if (data.size() != length) return s.Fail(code::kOther, "get random result length error");
    std::copy(data.begin(), data.end(), random);
    return rc::kOk;
  });
}

uint32_t CardPrivate(uint32_t handle, int32_t cmdType) {
  static const char* kFn = "CardPrivate";
  // Limits the type to 0 to 2, which also makes the cast to one byte lossless.
  if (cmdType < 0 || cmdType > 2) return ParamError(kFn, "Parameter cmdtype error");
  return WithReader(kFn, handle, [&](Session& s) {
    const uint8_t cmd[] = {0x00, 0xF6, 0x00, static_cast<uint8_t>(cmdType)};
    const uint16_t sw = s.ToChip(cmd);
    if (sw == kSwOk) return rc::kOk;
    if (sw == kSwSecureState) return s.Fail(code::kSecureState, "secure state error!");
    // Other status words give the general code without a message.
    return code::kOther;
  });
}

// Encrypts or decrypts in one command or a chain: P1 01 opens it, 02 continues and 03 ends it.
// Output goes to req->out piece by piece, so a failure midway leaves the first pos bytes written.
uint32_t CardCipher(uint32_t handle, CardCipherRequest* req) {
  static const char* kFn = "CardCipher";
  if (req == nullptr) return ParamError(kFn, kNoParam);
  const uint8_t op = req->mOpType;
  if (op != PELL_CARD_ENCRYPT && op != PELL_CARD_DECRYPT && op != PELL_CARD_ENCRYPT_IV &&
      op != PELL_CARD_DECRYPT_IV)
    return ParamError(kFn, "PARAMETER: pstParam.mOpType is Wrong!");
  const bool withIv = op == PELL_CARD_ENCRYPT_IV || op == PELL_CARD_DECRYPT_IV;
  // A null input is accepted for length 0; then one command goes out with the prefix alone.
  if ((req->in == nullptr && req->len != 0) || req->out == nullptr || (withIv && req->iv16 == nullptr))
    return ParamError(kFn, kNoParam);
  return WithReader(kFn, handle, [&](Session& s) {
    // Bits are added to a base value: variant 0 with decryption and an IV gives 42 | 80 | 01 = C3,
    // another variant with plain encryption stays 40.
    uint8_t p2 = req->variant == 0 ? 0x42 : 0x40;
    if (op == PELL_CARD_DECRYPT || op == PELL_CARD_DECRYPT_IV) p2 |= 0x80;
    if (withIv) p2 |= 0x01;
    std::vector<uint8_t> first = {0x00, 0x00, 0x00, req->keyId};
    if (withIv) first.insert(first.end(), req->iv16, req->iv16 + 16);
    // The first command carries the prefix and as much input as fills 240
    // bytes; an input that fits with the prefix into one command (up to 244
    // bytes) goes alone, so no command ever carries a byte beyond the input.
    const uint32_t firstInput = kCipherPiece - (withIv ? 16 : 0);
    const bool single = req->len <= firstInput;
    CommandBuffer cmd;
    uint32_t pos = 0;
    // Sends n input bytes from pos and stores the answer at the same position of the output. pos
    // moves on after success alone, and the loop below relies on that.
    auto send = [&](uint8_t p1, uint8_t cmdP2, std::span<const uint8_t> prefix, uint32_t n) -> rc::Code {
      cmd.Set({0x80, 0xFA, p1, cmdP2, static_cast<uint8_t>(prefix.size() + n)}, prefix)
          .Add({req->in + pos, n})
          .Add(0x00);
      uint16_t sw = s.ToChip(cmd);
      if (sw != kSwOk) return s.Map(SwLabel::UserCipher, sw);
      auto data = s.Data();
      // Each answer must be as long as its input, so no padding is added or removed here.
      if (data.size() != n) return s.Fail(code::kOther, "result data length is not correct!");
      std::copy(data.begin(), data.end(), req->out + pos);
      pos += n;
      return rc::kOk;
    };
    if (single) return send(0x01, p2, first, req->len);
    if (rc::Code r = send(0x01, p2, first, firstInput); r != rc::kOk) return r;
    // Strictly less, so that 1 to 240 bytes remain for the closing command. With 720 bytes and no
    // IV, 240 go first, 240 here and 240 last; with <= the last command would be empty.
    while (pos + kCipherPiece < req->len)
      if (rc::Code r = send(0x02, 0x00, {}, kCipherPiece); r != rc::kOk) return r;
    return send(0x03, 0x00, {}, req->len - pos);
  });
}

}  // namespace deka::api
