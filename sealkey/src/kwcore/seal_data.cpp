/*
 * Builds and takes apart the byte layouts of the seal data: item lists, the chip file around them,
 * the picture block and the size fields of a PNG. Tables of slots drive the item code:
 * BuildPersonalizeLv checks the terminators, encodes two groups and wraps them, while the two
 * Explain functions share ParseItems, which walks a list with a Cursor and copies values into
 * their slots. ParseSealDataFile splits a file into item values, and BuildSealDataFile writes the
 * layout with the marker. No state is kept between calls.
 */
#include "kwcore/seal_data.h"

#include <cstring>

#include "kwcore/lv.h"

namespace kwcore {
namespace {

// One text field as byte offset and size, so that the loops below can run over a table instead of
// naming each field. The order of a table is the order of the items in the data.
struct Slot {
  size_t offset;
  size_t size;
};

#define KW_SLOT(type, field) \
  Slot { offsetof(type, field), sizeof(type::field) }

// The seal-record slots in item order.
constexpr Slot kRecordSlots[28] = {
    KW_SLOT(SealRecord, strSealSerial),
    KW_SLOT(SealRecord, strSealName),
    KW_SLOT(SealRecord, strUserCompanyNameChs),
    KW_SLOT(SealRecord, strUserCompanyNameMin),
    KW_SLOT(SealRecord, strUserCompanyNameEng),
    KW_SLOT(SealRecord, strApprovalCompanyNameChs),
    KW_SLOT(SealRecord, strProductCompanyNameChs),
    KW_SLOT(SealRecord, strProductCompanyNameMin),
    KW_SLOT(SealRecord, strProductCompanyNameEng),
    KW_SLOT(SealRecord, strSealTypeCode),
    KW_SLOT(SealRecord, strMaterialCode),
    KW_SLOT(SealRecord, strProductDate),
    KW_SLOT(SealRecord, strStateCode),
    KW_SLOT(SealRecord, strPersonName),
    KW_SLOT(SealRecord, strPersonIdentity),
    KW_SLOT(SealRecord, strOperator),
    KW_SLOT(SealRecord, strOperatorID),
    KW_SLOT(SealRecord, strApprovalDate),
    KW_SLOT(SealRecord, strProductCompanyCode),
    KW_SLOT(SealRecord, strApprovalCompanyCode),
    KW_SLOT(SealRecord, strSocialCredit),
    KW_SLOT(SealRecord, strCompanyType),
    KW_SLOT(SealRecord, strSealSpec),
    KW_SLOT(SealRecord, strExtension1),
    KW_SLOT(SealRecord, strExtension2),
    KW_SLOT(SealRecord, strExtension3),
    KW_SLOT(SealRecord, strExtension4),
    KW_SLOT(SealRecord, strExtension5),
};

// Group A of the personalisation LV: the seal-record order.
constexpr Slot kGroupA[28] = {
    KW_SLOT(PersonalizeInfo, strSealSerial),
    KW_SLOT(PersonalizeInfo, strSealName),
    KW_SLOT(PersonalizeInfo, strUserCompanyNameChs),
    KW_SLOT(PersonalizeInfo, strUserCompanyNameMin),
    KW_SLOT(PersonalizeInfo, strUserCompanyNameEng),
    KW_SLOT(PersonalizeInfo, strApprovalCompanyNameChs),
    KW_SLOT(PersonalizeInfo, strProductCompanyNameChs),
    KW_SLOT(PersonalizeInfo, strProductCompanyNameMin),
    KW_SLOT(PersonalizeInfo, strProductCompanyNameEng),
    KW_SLOT(PersonalizeInfo, strSealTypeCode),
    KW_SLOT(PersonalizeInfo, strMaterialCode),
    KW_SLOT(PersonalizeInfo, strProductDate),
    KW_SLOT(PersonalizeInfo, strStateCode),
    KW_SLOT(PersonalizeInfo, strPersonName),
    KW_SLOT(PersonalizeInfo, strPersonIdentity),
    KW_SLOT(PersonalizeInfo, strOperator),
    KW_SLOT(PersonalizeInfo, strOperatorID),
    KW_SLOT(PersonalizeInfo, strApprovalDate),
    KW_SLOT(PersonalizeInfo, strProductCompanyCode),
    KW_SLOT(PersonalizeInfo, strApprovalCompanyCode),
    KW_SLOT(PersonalizeInfo, strSocialCredit),
    KW_SLOT(PersonalizeInfo, strCompanyType),
    KW_SLOT(PersonalizeInfo, strSealSpec),
    KW_SLOT(PersonalizeInfo, strExtension1),
    KW_SLOT(PersonalizeInfo, strExtension2),
    KW_SLOT(PersonalizeInfo, strExtension3),
    KW_SLOT(PersonalizeInfo, strExtension4),
    KW_SLOT(PersonalizeInfo, strExtension5),
};

// Items 29 to 34, encoded as a second list behind group A. Moving an entry changes the data that
// is sent.
constexpr Slot kGroupB[6] = {
    KW_SLOT(PersonalizeInfo, strUserCompanyCode), KW_SLOT(PersonalizeInfo, strInkpadDesc),
    KW_SLOT(PersonalizeInfo, strApprover),        KW_SLOT(PersonalizeInfo, strUndertakeDate),
    KW_SLOT(PersonalizeInfo, strApproveNo),       KW_SLOT(PersonalizeInfo, strCompressLabel),
};

#undef KW_SLOT

// Slot text up to its terminator, or nothing when it has none.
std::span<const uint8_t> SlotValue(const PersonalizeInfo& info, const Slot& s) {
  const uint8_t* text = reinterpret_cast<const uint8_t*>(&info) + s.offset;
  const void* end = std::memchr(text, 0, s.size);
  // An empty value hides the difference between an empty slot and an unterminated one, so
  // BuildPersonalizeLv calls SlotsTerminated before it gets here.
  if (end == nullptr) return {};
  return {text, static_cast<size_t>(static_cast<const uint8_t*>(end) - text)};
}

bool Terminated(const PersonalizeInfo& info, std::span<const Slot> slots) {
  const auto* base = reinterpret_cast<const uint8_t*>(&info);
  for (const Slot& s : slots)
    if (std::memchr(base + s.offset, 0, s.size) == nullptr) return false;
  return true;
}

// An empty slot still adds its length byte 00. Without it the later items would move up and land
// in the wrong slots.
void AppendGroup(std::vector<uint8_t>& group, const PersonalizeInfo& info, std::span<const Slot> slots) {
  for (const Slot& s : slots) AppendLv(group, SlotValue(info, s));
}

// Shared by both formats: itemCount limits how many items are read, slotCount how many of them are
// stored. Fewer items than itemCount are accepted when the data ends exactly behind one.
rc::Code ParseItems(SealInfo* record, const uint8_t* items, size_t len, size_t itemCount, size_t slotCount) {
  if (record == nullptr || items == nullptr || len == 0) return rc::kInvalidParam;
  // The zeros also serve as terminators, since the copies below bring none of their own.
  std::memset(record, 0, kParsedRecordBytes);
  auto* base = reinterpret_cast<uint8_t*>(&record->record);
  Cursor c({items, len});
  for (size_t i = 0; i < itemCount && !c.AtEnd(); ++i) {
    std::span<const uint8_t> value;
    rc::Code r = ReadLvItem(c, &value);
    // The value must be shorter than its slot, so that one cleared byte stays behind it: a slot of
    // 32 bytes takes at most 31.
    if (r == rc::kOk && i < slotCount && value.size() >= kRecordSlots[i].size) r = rc::kBadLv;
    if (r != rc::kOk) {
      // No half-filled record.
      std::memset(record, 0, kParsedRecordBytes);
      return r;
    }
    // Items without a slot are still read, because their length must be checked and stepped over;
    // in the new format this is the 29th.
    if (i >= slotCount) continue;
    const Slot& s = kRecordSlots[i];
    if (!value.empty()) std::memcpy(base + s.offset, value.data(), value.size());
  }
  return rc::kOk;
}

// Lowest byte first, whatever the byte order of the machine: 320 is 0x140 and becomes 40 01 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t GetBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

// Two levels of nesting: each group becomes one LV, and both together become the value of the
// outer LV. Everything is built in memory first, so `out` is written in one step or not at all.
rc::Code BuildPersonalizeLv(uint32_t* len, const PersonalizeInfo* info, uint8_t* out) {
  if (len == nullptr || info == nullptr) return rc::kInvalidParam;
  if (!SlotsTerminated(*info)) return rc::kInvalidParam;
  std::vector<uint8_t> a, b;
  AppendGroup(a, *info, kGroupA);
  AppendGroup(b, *info, kGroupB);
  std::vector<uint8_t> inner;
  AppendLv(inner, a);
  AppendLv(inner, b);
  std::vector<uint8_t> lv;
  AppendLv(lv, inner);
  // Must be read before *len is overwritten with the size needed.
  uint32_t capacity = *len;
  *len = static_cast<uint32_t>(lv.size());
  // The length query succeeds even for a size above the limit; the call that writes is the one
  // that refuses it.
  if (out == nullptr) return rc::kOk;
  // The seal data holds 1,500 bytes, whatever room the caller offers.
  if (capacity < lv.size() || lv.size() > kPersonalizeLvLimit) return rc::kBufferTooSmall;
  std::memcpy(out, lv.data(), lv.size());
  return rc::kOk;
}

bool SlotsTerminated(const PersonalizeInfo& info) {
  return Terminated(info, kGroupA) && Terminated(info, kGroupB);
}

rc::Code ExplainLVBufferc(SealInfo* record, const uint8_t* items, size_t len) {
  return ParseItems(record, items, len, kNewFormatItems, 28);
}

rc::Code ExplainLVBufferOld(const uint8_t* items, SealInfo* record, size_t len) {
  return ParseItems(record, items, len, kOldFormatItems, 12);
}

// The item values are views into `file`, so its bytes must outlive *out. On an error *out may
// already hold the format and item A.
rc::Code ParseSealDataFile(std::span<const uint8_t> file, SealDataFile* out) {
  if (out == nullptr) return rc::kInvalidParam;
  *out = SealDataFile{};
  // The marker cannot be mistaken for an old-format item: 0x90 is no length byte that ReadLvItem
  // accepts.
  out->newFormat = file.size() >= 2 && file[0] == kSealDataMarker[0] && file[1] == kSealDataMarker[1];
  size_t start = out->newFormat ? 2 : 0;
  if (file.size() <= start || file[start] == 0) return rc::kNoSealData;
  Cursor c(file.subspan(start));
  rc::Code r = ReadLvItem(c, &out->itemA);
  if (r != rc::kOk) return r;
  if (out->itemA.size() > kSealDataItemsMax) return rc::kBadLv;
  // Counted from the start of the file, with marker and header: in the new format an item with an
  // 82 header has its value at 2 + 3 = 5.
  out->itemAOffset = static_cast<size_t>(out->itemA.data() - file.data());
  // Item B follows in the new format; zero bytes behind item A mean none.
  if (out->newFormat && !c.AtEnd() && file[start + c.position()] != 0) {
    r = ReadLvItem(c, &out->itemB);
    if (r != rc::kOk) return r;
    // The cursor starts behind the marker, so its position is the size of both items with their
    // headers, the same sum that BuildSealDataFile limits.
    if (c.position() > kSealDataItemsMax) return rc::kBadLv;
  }
  return rc::kOk;
}

rc::Code BuildSealDataFile(std::span<const uint8_t> itemA, std::span<const uint8_t> itemB,
                           std::vector<uint8_t>* file) {
  if (file == nullptr) return rc::kInvalidParam;
  // Headers count towards the limit: values of 300 and 100 bytes take 3 + 300 + 1 + 100 = 404. The
  // check comes before the assignment, so a refused call leaves *file as it was.
  size_t items = LvHeaderSize(itemA.size()) + itemA.size() + LvHeaderSize(itemB.size()) + itemB.size();
  if (items > kSealDataItemsMax) return rc::kBufferTooSmall;
  file->assign(std::begin(kSealDataMarker), std::end(kSealDataMarker));
  AppendLv(*file, itemA);
  AppendLv(*file, itemB);
  return rc::kOk;
}

rc::Code BuildPictureBlock(uint32_t* len, const uint8_t* picture, uint32_t count, uint32_t width,
                           uint32_t height, uint8_t* out) {
  if (len == nullptr || (picture == nullptr && count != 0)) return rc::kInvalidParam;
  // Keeps the addition below from wrapping to a small size that would pass the capacity check.
  if (count > 0xFFFFFFFFu - KW_PICTURE_HEADER_BYTES) return rc::kBadLength;
  uint32_t needed = count + KW_PICTURE_HEADER_BYTES;
  uint32_t capacity = *len;
  *len = needed;
  if (out == nullptr) return rc::kOk;
  if (capacity < needed) return rc::kBufferTooSmall;
  out[0] = 0x04;
  PutLe32(out + 1, width);
  out[5] = 0x04;
  PutLe32(out + 6, height);
  out[10] = 0x01;
  out[11] = 0x01;
  // In an LV header 0x84 announces a big-endian length, but the count behind it is little-endian,
  // so the LV readers would get it wrong. ReadPictureHeader fetches it from its fixed offset
  // instead.
  out[12] = 0x84;
  PutLe32(out + 13, count);
  if (count != 0) std::memcpy(out + KW_PICTURE_HEADER_BYTES, picture, count);
  return rc::kOk;
}

// The count is handed out as stored and is not compared with the block, so a caller must check it
// against block.size() - 17 before using the picture.
rc::Code ReadPictureHeader(std::span<const uint8_t> block, PictureHeaderFields* out) {
  if (out == nullptr) return rc::kInvalidParam;
  if (block.size() < KW_PICTURE_HEADER_BYTES) return rc::kBadLength;
  out->width = GetLe32(&block[1]);
  out->height = GetLe32(&block[6]);
  out->flag = block[11];
  out->count = GetLe32(&block[13]);
  return rc::kOk;
}

// Reverses the four bytes of each field, so a second call restores the original. The chunk type at
// offset 4 keeps its order because it is text.
void SwapPictureInfo(uint8_t info[25]) {
  for (size_t at : {0, 8, 12}) {
    std::swap(info[at], info[at + 3]);
    std::swap(info[at + 1], info[at + 2]);
  }
}

rc::Code PngSize(std::span<const uint8_t> png, uint32_t* width, uint32_t* height) {
  static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (width == nullptr || height == nullptr) return rc::kInvalidParam;
  // The 33 bytes are the signature and the whole header chunk. Behind 8 signature bytes, 4 length
  // bytes and 4 type bytes the width starts at 16 and the height at 20, both big-endian.
  if (png.size() < 8 + 25 || std::memcmp(png.data(), kSignature, 8) != 0) return rc::kInvalidData;
  *width = GetBe32(&png[16]);
  *height = GetBe32(&png[20]);
  return rc::kOk;
}

}  // namespace kwcore
