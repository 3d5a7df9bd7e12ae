// The security-module functions: every command goes to the PSAM.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "driver_api.h"
#include "export_codes.h"
#include "frame.h"
#include "key_commands.h"
#include "wipe.h"

namespace deka::api {

namespace {

constexpr const char* kNoSamId = "PARAMETER: samID is NULL!";
constexpr const char* kFileLabel = "FILE OPERATION";
constexpr const char* kFileNotExist = "PELL_RES_CODE_FILE_NOT_EXIST!";
constexpr const char* kPsamRandomFailed = "PsamGetRandom failed!";

// With the 4 MAC bytes added, a full piece gives an Lc of 244, which still fits its single byte.
constexpr uint32_t kPsamFileChunk = 240;
// A plain write carries no MAC, so a piece may fill Lc up to its limit of 255.
constexpr uint32_t kPsamPlainWriteChunk = 255;
constexpr uint32_t kCipherChunk = 240;
constexpr uint32_t kMacPiece = 224;

// These are the modes that need the caller's MAC function and a challenge for every piece.
// PELL_MODE_SECURE_NO_MAC is left out on purpose of the checks: it changes the class byte but adds
// no MAC.
bool MacMode(int32_t mode) { return mode == PELL_MODE_MAC || mode == PELL_MODE_PLAIN_WITH_MAC; }

// Must run before the first read or write, since those commands carry an offset but no file id.
// Whatever status word the PSAM refuses with, the result is the same kFileNotExist.
rc::Code SelectPsamFile(Session& s, uint16_t fileId) {
  const uint8_t select[] = {0x00, 0xA4, 0x02, 0x00, 0x02, Hi(fileId), Lo(fileId)};
  if (s.ToPsam(select) != kSwOk) return s.Fail(code::kFileNotExist, kFileNotExist, kFileLabel);
  return rc::kOk;
}

}  // namespace

uint32_t PsamReset(const uint8_t* samID) {
  if (samID == nullptr) return ParamError("PsamReset", kNoSamId);
  return WithReader("PsamReset", ReaderOf(samID), [](Session& s) {
    // The protocol is set before the reset so that the reset runs with the PSAM selected. Neither
    // call's result is looked at here; a SmartCardException from them is turned into a result code
    // by WithReader.
    Manager().setProtocol(s.reader(), kProtocolPsam);
    Manager().resetReader(s.reader());
    return rc::kOk;
  });
}

uint32_t PsamGetSerial(const uint8_t* samID, uint8_t* serial32) {
  static const char* kFn = "PsamGetSerial";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (serial32 == nullptr) return ParamError(kFn, "PARAMETER: serial is NULL!");
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    const uint8_t cmd[] = {0xBF, 0xC8, 0x01, 0x00, 0x20};
    if (s.ToPsam(cmd) != kSwOk) return s.Fail(code::kFileNotExist, "PsamGetSerial failed");
    auto data = s.Data();
    // Clearing comes after the status check, so a refused command leaves the caller's buffer
    // alone. An answer of 20 bytes ends up as those 20 and 12 zeros, and a longer one is cut at
    // 32.
    std::fill(serial32, serial32 + 32, 0);
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 32), serial32);
    return rc::kOk;
  });
}

uint32_t PsamReadSerialFile(const uint8_t* samID, uint8_t* serial8) {
  static const char* kFn = "PsamReadSerialFile";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (serial8 == nullptr) return ParamError(kFn, "PARAMETER: serial is NULL!");
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    // No command is built here: the manager fills the caller's 8 bytes from its cached serial, and
    // there is no status word to map.
    Manager().GetCachedSerial(s.reader(), 1, std::span<uint8_t, 8>(serial8, 8));
    return rc::kOk;
  });
}

uint32_t PsamInternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata16,
                          uint8_t* authResult16) {
  static const char* kFn = "PsamInternalAuth";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (authdata16 == nullptr) return ParamError(kFn, "PARAMETER: authdata is NULL!");
  if (authResult16 == nullptr) return ParamError(kFn, "PARAMETER: authResult is NULL!");
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    CommandBuffer cmd;
    // The trailing 0x10 is Le, asking for 16 bytes back. The whole command is 5 + 16 + 1 = 22
    // bytes.
    uint16_t sw = s.ToPsam(cmd.Set({0x00, 0x88, 0x00, keyIndex, 0x10}, {authdata16, 16}).Add(0x10));
    if (sw != kSwOk) return s.Map(SwLabel::Auth, sw, AuthDirection::kRead);
    auto data = s.Data();
    // The caller's buffer has room for exactly 16 bytes, so a longer answer must not be copied,
    // and a shorter one would leave part of the result unset.
    if (data.size() != 16) return s.Fail(code::kOther, "Result length error!");
    std::copy(data.begin(), data.end(), authResult16);
    return rc::kOk;
  });
}

uint32_t PsamExternalAuth(const uint8_t* samID, uint8_t keyIndex, const uint8_t* authdata,
                          uint8_t authdatalen) {
  static const char* kFn = "PsamExternalAuth";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (authdata == nullptr) return ParamError(kFn, "PARAMETER: authdata is NULL!");
  // The command below has 16 fixed both as its Lc and as the number of bytes it reads, so no other
  // length can be let through.
  if (authdatalen != 16) return ParamError(kFn, "PARAMETER: authdatalen is not 0x10!");
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    CommandBuffer cmd;
    uint16_t sw = s.ToPsam(cmd.Set({0x00, 0x82, 0x00, keyIndex, 0x10}, {authdata, 16}));
    // The Auth label is shared with PsamInternalAuth; the direction tells the mapper which of the
    // two was refused.
    return sw == kSwOk ? rc::kOk : s.Map(SwLabel::Auth, sw, AuthDirection::kWrite);
  });
}

uint32_t PsamFileRead(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset, uint8_t len,
                      MacFn mMacMethod, uint8_t* pucContent, uint16_t* pusOutLen) {
  static const char* kFn = "PsamFileRead";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (pucContent == nullptr) return ParamError(kFn, "PARAMETER: pucContent is NULL!");
  if (pusOutLen == nullptr) return ParamError(kFn, "PARAMETER: pusOutLen is NULL!");
  if (MacMode(mode) && mMacMethod == nullptr) return ParamError(kFn, kNoMacFn);
  if (!RangeFits(offset, len)) return ParamError(kFn, kPastFileEnd);
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    // An empty read returns before the file is selected, so it succeeds whether or not the file
    // exists.
    if (len == 0) {
      *pusOutLen = 0;
      return rc::kOk;
    }
    if (rc::Code r = SelectPsamFile(s, fileId); r != rc::kOk) return r;
    for (const Chunk& c : ChunksFromEnd(len, kPsamFileChunk)) {
      // Reading 250 bytes from offset 0x0100 takes two passes: position 240 with length 10 at
      // 0x01F0, so P1 is 01 and P2 is F0, then position 0 with length 240 at 0x0100. RangeFits has
      // made sure that the sum stays within these two bytes.
      const uint32_t at = offset + c.position;
      const uint8_t le = static_cast<uint8_t>(c.length);
      uint16_t sw;
      if (MacMode(mode)) {
        // Each piece gets its own challenge, fetched just before the command whose MAC depends on
        // it. The caller's MAC function then runs with the reader's lock still held.
        auto challenge = Challenge(s, kProtocolPsam);
        if (!challenge) return s.Fail(code::kGetRandomFailed, kPsamRandomFailed, kFileLabel);
        CommandBuffer cmd;
        // Lc is 4 because the MAC is the only data. Le is added after AppendMac, so the MAC covers
        // these five header bytes and not the length asked for.
        cmd.Set({0x04, 0xB0, Hi(at), Lo(at), 0x04});
        if (int32_t r = AppendMac(mMacMethod, *challenge, cmd); r != 0) return static_cast<rc::Code>(r);
        sw = s.ToPsam(cmd.Add(le));
      } else {
        const uint8_t cla = mode == PELL_MODE_SECURE_NO_MAC ? 0x04 : 0x00;
        const uint8_t cmd[] = {cla, 0xB0, Hi(at), Lo(at), le};
        sw = s.ToPsam(cmd);
      }
      if (sw != kSwOk) return s.Map(SwLabel::PsamFileOp, sw);
      // The answer fills the caller's buffer only as far as asked.
      auto data = s.Data();
      if (data.size() != c.length) return s.Fail(code::kOther, "result data length is not correct!");
      std::copy(data.begin(), data.end(), pucContent + c.position);
    }
    *pusOutLen = len;
    return rc::kOk;
  });
}

uint32_t PsamFileWrite(const uint8_t* samID, int32_t mode, uint16_t fileId, uint16_t offset, uint16_t len,
                       MacFn mMacMethod, const uint8_t* data) {
  static const char* kFn = "PsamFileWrite";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (MacMode(mode) && mMacMethod == nullptr) return ParamError(kFn, kNoMacFn);
  if (data == nullptr) return ParamError(kFn, "PARAMETER: pucContent is NULL!");
  if (!RangeFits(offset, len)) return ParamError(kFn, kPastFileEnd);
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    if (len == 0) return rc::kOk;
    if (rc::Code r = SelectPsamFile(s, fileId); r != rc::kOk) return r;
    const bool secured = MacMode(mode) || mode == PELL_MODE_SECURE_NO_MAC;
    // Both secured forms use the smaller piece, even the one without a MAC. Plain, 600 bytes go
    // out as 90, 255 and 255; secured, as 120, 240 and 240.
    for (const Chunk& c : ChunksFromEnd(len, secured ? kPsamFileChunk : kPsamPlainWriteChunk)) {
      const uint32_t at = offset + c.position;
      std::span<const uint8_t> piece(data + c.position, c.length);
      CommandBuffer cmd;
      if (MacMode(mode)) {
        auto challenge = Challenge(s, kProtocolPsam);
        if (!challenge) return s.Fail(code::kGetRandomFailed, kPsamRandomFailed, kFileLabel);
        // Lc already includes the MAC that AppendMac adds next, so a full piece of 240 gives 244
        // and the MAC is computed over the final header and the data.
        cmd.Set({0x04, 0xD6, Hi(at), Lo(at), static_cast<uint8_t>(c.length + kMacLength)}, piece);
        if (int32_t r = AppendMac(mMacMethod, *challenge, cmd); r != 0) return static_cast<rc::Code>(r);
      } else {
        const uint8_t cla = mode == PELL_MODE_SECURE_NO_MAC ? 0x04 : 0x00;
        cmd.Set({cla, 0xD6, Hi(at), Lo(at), static_cast<uint8_t>(c.length)}, piece);
      }
      uint16_t sw = s.ToPsam(cmd);
      if (sw != kSwOk) return s.Map(SwLabel::PsamFileOp, sw);
    }
    return rc::kOk;
  });
}

uint32_t PsamKeyInstall(const uint8_t* samID, int32_t mode, const PsamKeyInstallRecord* rec) {
  static const char* kFn = "PsamKeyInstall";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  // The check covers the prepared data and the MAC function only in MAC mode; in other modes a
  // non-null record is enough, because the block is built from its single fields.
  if (const char* problem = KeyRecordProblem(rec, mode)) return ParamError(kFn, problem);
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    if (mode == PELL_MODE_MAC) return PreparedKeyCommand(s, kPsamKeys, 0x00, rec->keyIndex, *rec);
    // The last two attribute bytes go in as attr[5] and then attr[4]. This is the order the PSAM
    // receives, so sorting them would change the command. The eight bytes here leave 16 of the 24
    // for the key.
    std::array<uint8_t, 24> block = {rec->keyType, rec->keyId,   rec->attr[0], rec->attr[1],
                                     rec->attr[2], rec->attr[3], rec->attr[5], rec->attr[4]};
    // The guard is set up before the key is copied in, so it is in place on every way out,
    // including an exception thrown while sending.
    WipeOnExit wipe(block);
    std::copy(std::begin(rec->key), std::end(rec->key), block.begin() + 8);
    return PlainKeyCommand(s, kPsamKeys, 0x00, rec->keyIndex, block);
  });
}

uint32_t PsamKeyModify(const uint8_t* samID, int32_t mode, const PsamKeyModifyRecord* rec) {
  static const char* kFn = "PsamKeyModify";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (const char* problem = KeyRecordProblem(rec, mode)) return ParamError(kFn, problem);
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    // P1 is 0x01 here and 0x00 in PsamKeyInstall; apart from the block's layout, that is what
    // tells the two commands apart.
    if (mode == PELL_MODE_MAC) return PreparedKeyCommand(s, kPsamKeys, 0x01, rec->keyIndex, *rec);
    // This block has a single attribute byte, so the key starts at position 3 and 3 + 16 makes 19.
    std::array<uint8_t, 19> block = {rec->keyType, rec->keyId, rec->attr};
    WipeOnExit wipe(block);
    std::copy(std::begin(rec->key), std::end(rec->key), block.begin() + 3);
    return PlainKeyCommand(s, kPsamKeys, 0x01, rec->keyIndex, block);
  });
}

namespace {

// Encryption or decryption in 240-byte pieces; each answer must be as long
// as its piece, so the output never takes more than `len` bytes.
rc::Code CipherRun(Session& s, const PsamCipherRequest& req) {
  // PsamCipher has already turned away unknown operation types and sends the MAC type to MacRun,
  // so anything other than decrypt means encrypt here.
  const bool decrypt = req.mOpType == PELL_PSAM_DECRYPT;
  CommandBuffer cmd;
  // With len 0 the loop does not run: no command is sent, out stays as it was and the result is
  // success.
  for (uint32_t pos = 0; pos < req.len; pos += kCipherChunk) {
    const uint32_t n = std::min<uint32_t>(kCipherChunk, req.len - pos);
    const bool last = pos + n == req.len;
    // Bit 0x02 stays set while more pieces follow. For 500 bytes the pieces are 240, 240 and 20,
    // with P1 02, 02, 00 when encrypting and 82, 82, 80 when decrypting.
    const uint8_t p1 = static_cast<uint8_t>((decrypt ? 0x80 : 0x00) | (last ? 0x00 : 0x02));
    uint16_t sw = s.ToPsam(cmd.Set({0x80, 0xFA, p1, 0x00, static_cast<uint8_t>(n)}, {req.in + pos, n})
                               .Add(static_cast<uint8_t>(n)));
    if (sw != kSwOk) return s.Map(SwLabel::PsamCipher, sw);
    auto data = s.Data();
    if (data.size() != n) return s.Fail(code::kOther, "result data length is not correct!");
    // in and out may be the same buffer, because a piece has been copied into the command before
    // its answer is written over it.
    std::copy(data.begin(), data.end(), req.out + pos);
  }
  return rc::kOk;
}

// The MAC stream is the IV followed by the input, in 224-byte pieces.
rc::Code MacRun(Session& s, const PsamCipherRequest& req) {
  std::vector<uint8_t> stream;
  // Taking the full length at once keeps the insert below from reallocating, which would leave a
  // copy of the input in freed memory.
  stream.reserve(16 + req.len);
  WipeOnExit wipeStream(stream);
  stream.assign(req.iv16, req.iv16 + 16);
  stream.insert(stream.end(), req.in, req.in + req.len);
  CommandBuffer cmd;
  uint16_t sw;
  // The IV counts towards the piece, so up to 208 input bytes fit the single command with P1 05.
  // Longer input uses 07 for the first piece, 03 for those between and 01 for the last: 500 bytes
  // make a stream of 516, sent as 224, 224 and 68.
  if (stream.size() <= kMacPiece) {
    sw = s.ToPsam(
        cmd.Set({0x80, 0xFA, 0x05, 0x00, static_cast<uint8_t>(stream.size())}, stream).Add(kMacLength));
  } else {
    size_t pos = kMacPiece;
    sw = s.ToPsam(cmd.Set({0x80, 0xFA, 0x07, 0x00, kMacPiece}, {stream.data(), kMacPiece}));
    // The strict comparison keeps 1 to 224 bytes back for the closing command. A stream of 448
    // skips this loop and ends with a full piece, never an empty one.
    for (; sw == kSwOk && stream.size() - pos > kMacPiece; pos += kMacPiece) {
      sw = s.ToPsam(cmd.Set({0x80, 0xFA, 0x03, 0x00, kMacPiece}, {stream.data() + pos, kMacPiece}));
    }
    // After a refusal the closing command is not sent, and the status word that stopped the stream
    // is the one mapped below.
    if (sw == kSwOk) {
      const size_t n = stream.size() - pos;
      // Le asks for the MAC: under T=0 an Le of the piece's length would cut
      // a 4-byte MAC after a piece of 1 to 3 bytes.
      sw = s.ToPsam(cmd.Set({0x80, 0xFA, 0x01, 0x00, static_cast<uint8_t>(n)}, {stream.data() + pos, n})
                        .Add(kMacLength));
    }
  }
  if (sw != kSwOk) return s.Map(SwLabel::PsamCipher, sw);
  auto data = s.Data();
  if (data.size() != kMacLength) return s.Fail(code::kOther, "result data length is not correct!");
  // Only four bytes of out are written for a MAC, however long the input was.
  std::copy(data.begin(), data.end(), req.out);
  return rc::kOk;
}

}  // namespace

uint32_t PsamCipher(const uint8_t* samID, PsamCipherRequest* req) {
  static const char* kFn = "PsamCipher";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (req == nullptr) return ParamError(kFn, kNoParam);
  if (req->mOpType != PELL_PSAM_ENCRYPT && req->mOpType != PELL_PSAM_DECRYPT && req->mOpType != PELL_PSAM_MAC)
    return ParamError(kFn, "PARAMETER: pstParam.mOpType is Wrong!");
  // The pointers the operation will read or write must be there.
  if ((req->initDone != 1 && req->div == nullptr && req->divLen != 0) ||
      (req->in == nullptr && req->len != 0) || req->out == nullptr ||
      (req->mOpType == PELL_PSAM_MAC && req->iv16 == nullptr) || req->divLen > 255)
    return ParamError(kFn, kNoParam);
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    // The setup command and the run that follows share one hold of the reader's lock. With
    // initDone at 1 the setup is left out, so the run depends on what an earlier call left in the
    // PSAM.
    if (req->initDone != 1) {
      CommandBuffer cmd;
      uint16_t sw = s.ToPsam(cmd.Set({0x80, 0x1A, req->p1, req->p2, static_cast<uint8_t>(req->divLen)},
                                     {req->div, req->divLen}));
      if (sw != kSwOk) return s.Map(SwLabel::PsamCipher, sw);
    }
    return req->mOpType == PELL_PSAM_MAC ? MacRun(s, *req) : CipherRun(s, *req);
  });
}

uint32_t PsamGenerateToken1(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint8_t* token1) {
  static const char* kFn = "PsamGenerateToken1";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (token1 == nullptr) return ParamError(kFn, "PARAMETER: token1 is NULL!");
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    // The command has no data; its last byte is Le and matches the 16 bytes checked for below.
    const uint8_t cmd[] = {0x80, 0x2A, keyUsage, keyId, 0x10};
    uint16_t sw = s.ToPsam(cmd);
    if (sw != kSwOk) return s.Map(SwLabel::PsamGenerateToken1, sw);
    auto data = s.Data();
    if (data.size() != 16) return s.Fail(code::kOther, "result data length is not correct!");
    std::copy(data.begin(), data.end(), token1);
    return rc::kOk;
  });
}

uint32_t PsamGenerateSK(const uint8_t* samID, const uint8_t* token2, uint8_t keyUsage, uint8_t keyId,
                        uint32_t* SKIndex) {
  static const char* kFn = "PsamGenerateSK";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (token2 == nullptr) return ParamError(kFn, "PARAMETER: token2 is NULL!");
  if (SKIndex == nullptr) return ParamError(kFn, "PARAMETER: SKIndex is NULL!");
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    CommandBuffer cmd;
    // Lc 0x20 covers the 32 token bytes, and the final 0x01 is Le, since the answer wanted is a
    // one-byte index.
    uint16_t sw = s.ToPsam(cmd.Set({0x80, 0x3A, keyUsage, keyId, 0x20}, {token2, 32}).Add(0x01));
    if (sw != kSwOk) return s.Map(SwLabel::PsamGenerateSk, sw);
    auto data = s.Data();
    // Only the first byte is used, so an empty answer is the one length that has to be refused.
    if (data.empty()) return s.Fail(code::kOther, "result data length is not correct!");
    *SKIndex = data[0];
    return rc::kOk;
  });
}

uint32_t PsamGetSKIndex(const uint8_t* samID, uint8_t keyUsage, uint8_t keyId, uint32_t* SKIndex) {
  static const char* kFn = "PsamGetSKIndex";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (SKIndex == nullptr) return ParamError(kFn, "PARAMETER: SKIndex is NULL!");
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    // The same instruction as in PsamGenerateSK, but without token data: the fifth byte is Le
    // here, not Lc.
    const uint8_t cmd[] = {0x80, 0x3A, keyUsage, keyId, 0x01};
    if (s.ToPsam(cmd) != kSwOk) return s.Fail(code::kGetSkIndexFailed, "PsamGetSKIndex failed!");
    auto data = s.Data();
    if (data.empty()) return s.Fail(code::kOther, "result data length is not correct!");
    // Index 0 means no session key is held: the caller's value stays.
    if (data[0] == 0) return code::kNoSessionKey;
    *SKIndex = data[0];
    return rc::kOk;
  });
}

uint32_t PsamGetRandom(const uint8_t* samID, uint8_t length, uint8_t* random) {
  static const char* kFn = "PsamGetRandom";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if ((length != 4 && length != 8 && length != 16) || random == nullptr) {
    char line[32];
    // The text takes 21 characters and a uint8_t at most three digits, so with the terminator it
    // fits the 32 bytes. A null random is reported with this line too.
    std::snprintf(line, sizeof line, "Parameter error  Len %u", length);
    return ParamError(kFn, line);
  }
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, length};
    if (s.ToPsam(cmd) != kSwOk) return s.Fail(code::kGetRandomFailed, kPsamRandomFailed);
    auto data = s.Data();
    // A wrong length counts as a failed random request and gives the same code as a refusal, where
    // the other functions here return kOther.
    if (data.size() != length) return s.Fail(code::kGetRandomFailed, "result data length is not correct!");
    std::copy(data.begin(), data.end(), random);
    return rc::kOk;
  });
}

uint32_t PsamCreateFile(const uint8_t* samID, uint8_t p2, uint8_t length, const uint8_t* pFileData) {
  static const char* kFn = "PsamCreateFile";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  if (pFileData == nullptr) return ParamError(kFn, "PARAMETER: pFileData is NULL!");
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    CommandBuffer cmd;
    // The command carries Lc even when length is 0, and then ends right after the header.
    uint16_t sw = s.ToPsam(cmd.Set({0x80, 0xE0, 0x00, p2, length}, {pFileData, length}));
    return sw == kSwOk ? rc::kOk : s.Map(SwLabel::PsamCreateFile, sw);
  });
}

uint32_t PsamSerialWritable(const uint8_t* samID) {
  static const char* kFn = "PsamSerialWritable";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    // Four bytes are the whole command: it sends no data and asks for none.
    const uint8_t cmd[] = {0x80, 0xE5, 0x00, 0x00};
    if (s.ToPsam(cmd) != kSwOk) return s.Fail(code::kSerialWritableFailed, "PsamMakeSerialWritable failed!");
    return rc::kOk;
  });
}

uint32_t PsamEndPerso(const uint8_t* samID) {
  static const char* kFn = "PsamEndPerso";
  if (samID == nullptr) return ParamError(kFn, kNoSamId);
  return WithReader(kFn, ReaderOf(samID), [&](Session& s) {
    // PsamCreateFile uses the same class and instruction; this command differs by its fixed P2 of
    // 0x80 and by having neither Lc nor data.
    const uint8_t cmd[] = {0x80, 0xE0, 0x00, 0x80};
    if (s.ToPsam(cmd) != kSwOk) return s.Fail(code::kEndPersoFailed, "PsamPersoEnd failed!");
    return rc::kOk;
  });
}

}  // namespace deka::api
