#include "cardaccess/card_command.h"

#include "cardaccess/card_codes.h"
#include "cardaccess/tlv.h"

namespace cardaccess {

namespace {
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

rc::Code AppendItem(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  TlvItem item;
  rc::Code r = TlvItem::Make(tag, value, &item);
  if (r != rc::kOk) return r;
  uint32_t n = 0;
  if ((r = EncodeTlvItem(&item, nullptr, &n)) != rc::kOk) return r;
  const size_t at = out.size();
  out.resize(at + n);
  return EncodeTlvItem(&item, out.data() + at, &n);
}

rc::Code AppendItem82(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
  if (value.size() > 0xFFFF) return rc::kBadLength;
  const auto n = static_cast<uint32_t>(value.size());
  out.insert(out.end(), {tag, 0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  out.insert(out.end(), value.begin(), value.end());
  return rc::kOk;
}

void AppendFid(Bytes& out, uint8_t tag, uint32_t fid) {
  const uint8_t v[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
  AppendItem(out, tag, v);
}

rc::Code SingleItem(const Bytes& answer, uint8_t tag, Bytes* value) {
  TlvList list;
  if (ParseTlvList(list, answer.data(), static_cast<uint32_t>(answer.size())) != rc::kOk ||
      list.Count() != 1 || (tag != 0 && list.items[0].tag != tag))
    return rc::kInvalidData;
  *value = list.items[0].value;
  return rc::kOk;
}

rc::Code RsaPublicAnswer(const Bytes& answer, size_t expected, Bytes* key) {
  TlvList list;
  if (ParseTlvList(list, answer.data(), static_cast<uint32_t>(answer.size())) != rc::kOk)
    return rc::kInvalidData;
  const TlvItem* n = list.Find(0xC3);
  const TlvItem* e = list.Find(0xC9);
  if (n == nullptr || e == nullptr || (expected != 0 && n->value.size() + e->value.size() != expected))
    return rc::kInvalidData;
  key->assign(n->value.begin(), n->value.end());
  key->insert(key->end(), e->value.begin(), e->value.end());
  return rc::kOk;
}

bool RsaSizeCode(uint32_t bits, uint8_t* code) {
  switch (bits) {
    case 1024:
      *code = 0;
      return true;
    case 1280:
      *code = 1;
      return true;
    case 2048:
      *code = 2;
      return true;
    default:
      return false;
  }
}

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
  static constexpr uint8_t kPositionCodes[] = {0x01, 0x00, 0x02, 0x03};
  ChunkCursor cursor(length, kHashChunk);
  while (!cursor.Done()) {
    const ChunkPosition pos = cursor.Position();
    const bool withFile = mode == 2 && EndsData(pos);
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
  Bytes certificate;
  AppendItem82(certificate, 0xC1, data);
  const std::span<const uint8_t> phases[2] = {fileIdItems, certificate};
  for (int phase = 0; phase < 2; ++phase) {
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
