/*
 * Builds card commands and sends them, splitting long input over several. SendCardCommand carries
 * one command through TransmitCommand and hands back its answer and status word. SendHash and
 * SendVerifyCertData cut their input with a ChunkCursor, mark each piece's place in P1 or P2, and
 * pass the commands to the caller's send function, stopping at the first failure.
 */
#include "cardaccess/card_command.h"

#include "cardaccess/card_codes.h"
#include "cardaccess/tlv.h"

namespace cardaccess {

namespace {
// 127 is the longest value whose BER length takes one octet, so a full data item is 129 bytes, or
// 133 with the file id item before it.
constexpr uint32_t kHashChunk = 127;
constexpr uint32_t kVerifyCertChunk = 250;
}  // namespace

rc::Code SendCardCommand(const ApduFormat& format, const CardCommand& c, const TransmitRules& rules,
                         Bytes* response, uint32_t* statusWord) {
  ApduCommand a;
  a.format = &format;
  a.cla = c.cla;
  a.ins = c.ins;
  a.p1 = c.p1;
  a.p2 = c.p2;
  a.le = c.le;
  if (!c.data.empty()) a.SetData(c.data.data(), static_cast<uint32_t>(c.data.size()));
  // An explicit Lc wins even when it differs from the data size; a negative one is derived from
  // the data, and empty data then means no Lc field.
  a.lc = c.lc >= 0 ? c.lc : (c.data.empty() ? -1 : static_cast<int32_t>(c.data.size()));
  rc::Code r = TransmitCommand(a, rules);
  if (statusWord != nullptr) *statusWord = a.statusWord;
  if (response != nullptr) {
    if (r == rc::kOk)
      response->assign(a.response.GetData(), a.response.GetData() + a.responseLength);
    else
      response->clear();
  }
  return r;
}

// Encodes in two passes: the null buffer call yields the size, then the item is written into the
// grown tail. A value too long for Make leaves `out` unchanged.
rc::Code AppendItem(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  TlvItem item;
  rc::Code r = TlvItem::Make(tag, value, &item);
  if (r != rc::kOk) return r;
  uint32_t n = 0;
  EncodeTlvItem(&item, nullptr, &n);
  const size_t at = out.size();
  out.resize(at + n);
  return EncodeTlvItem(&item, out.data() + at, &n);
}

// File id 0x1234 under tag 0xC0 becomes C0 02 12 34. Higher bits are dropped, so callers must
// check the range first.
void AppendFid(Bytes& out, uint8_t tag, uint32_t fid) {
  const uint8_t v[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
  AppendItem(out, tag, v);
}

// Mode 0 sends the data, mode 1 only the file id, and mode 2 the data with the file id added to
// the final piece. Arguments a mode does not use are not checked, except that `digest` is always
// required.
rc::Code SendHash(const CommandSender& send, uint32_t mode, uint32_t algorithm, const uint8_t* data,
                  uint32_t length, uint32_t fileId, Bytes* digest) {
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
    c.le = kLeMax;
    return send(c, digest);
  }
  // Indexed by the numeric value of ChunkPosition, so reordering that enum would change the P1
  // sent.
  static constexpr uint8_t kPositionCodes[] = {0x01, 0x00, 0x02, 0x03};
  ChunkCursor cursor(length, kHashChunk);
  while (!cursor.Done()) {
    const ChunkPosition pos = cursor.Position();
    const bool withFile = mode == 2 && (pos == ChunkPosition::kOnly || pos == ChunkPosition::kLast);
    CardCommand c{0x80, 0xC4,
                  static_cast<uint8_t>(kPositionCodes[static_cast<uint32_t>(pos)] | (withFile ? 0x80 : 0)),
                  alg};
    if (withFile) AppendFid(c.data, 0xC0, fileId);
    rc::Code r = AppendItem(c.data, 0xC1, {data + cursor.Offset(), cursor.CurrentLength()});
    if (r != rc::kOk) return r;
    c.le = kLeMax;
    r = send(c, digest);
    if (r != rc::kOk) return r;
    cursor.Advance();
  }
  return rc::kOk;
}

rc::Code SendVerifyCertData(const CommandSender& send, uint8_t p1, uint8_t baseP2,
                            std::span<const uint8_t> fileIdItems, std::span<const uint8_t> data) {
  if (data.empty() || data.size() > 0xFFFF || fileIdItems.empty()) return rc::kBadLength;
  // The length is always written as two octets, even for short data, which is why 0xFFFF is the
  // limit: 300 bytes start with C1 82 01 2C.
  Bytes certificate = {0xC1, 0x82, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  certificate.insert(certificate.end(), data.begin(), data.end());
  const std::span<const uint8_t> phases[2] = {fileIdItems, certificate};
  for (int phase = 0; phase < 2; ++phase) {
    // Each phase has its own cursor, so the position marks start over for the certificate. 300
    // bytes plus the 4-byte head go as 250 and 54, the second with 0x80 in P2.
    ChunkCursor cursor(static_cast<uint32_t>(phases[phase].size()), kVerifyCertChunk);
    while (!cursor.Done()) {
      const ChunkPosition pos = cursor.Position();
      const uint8_t p2 = static_cast<uint8_t>(baseP2 | (pos == ChunkPosition::kMiddle ? 0x40
                                                        : pos == ChunkPosition::kLast ? 0x80
                                                                                      : 0x00));
      CardCommand c{0x80, 0xC8, static_cast<uint8_t>(p1 | (phase == 1 ? 0x80 : 0x00)), p2};
      c.data.assign(phases[phase].begin() + cursor.Offset(),
                    phases[phase].begin() + cursor.Offset() + cursor.CurrentLength());
      rc::Code r = send(c, nullptr);
      if (r != rc::kOk) return r;
      cursor.Advance();
    }
  }
  return rc::kOk;
}

}  // namespace cardaccess
