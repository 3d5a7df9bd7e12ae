// The seal data of the chip and of the server exchanges: the personalisation
// LV, the seal-record item lists, chip file 7 and the picture block of file 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result_codes.h"
#include "kwapi/seal_records.h"

namespace kwcore {

inline constexpr uint8_t kSealDataMarker[2] = {0x90, 0x80};
// Items behind the marker of file 7; the personalisation writes marker + this.
inline constexpr size_t kSealDataItemsMax = 1500;
inline constexpr size_t kSealDataFileMax = 2 + kSealDataItemsMax;
// Clearing writes this many zero bytes from offset 0.
inline constexpr size_t kClearedSealDataBytes = 1300;
// The parsers clear the record slots and the 8 bytes behind them (width and
// height of a SealInfo).
inline constexpr size_t kParsedRecordBytes = 2226;
inline constexpr size_t kNewFormatItems = 29;
inline constexpr size_t kOldFormatItems = 13;
inline constexpr size_t kPersonalizeLvLimit = 1500;

// Personalisation LV: LV( LV(items 1-28) || LV(items 29-34) ), each item the
// text of one slot. *len holds the capacity on entry and the LV's length on
// return; nothing is written when it does not fit or exceeds 1,500 bytes
// (kBufferTooSmall). A null `out` asks for the length. A slot without its
// terminator gives kInvalidParam.
rc::Code BuildPersonalizeLv(uint32_t* len, const PersonalizeInfo* info, uint8_t* out);
// Whether every text slot of the record holds its terminator.
bool SlotsTerminated(const PersonalizeInfo& info);

// Cleartext seal items into a record. `record` must have room for 2,226
// bytes (a SealInfo does), which are cleared first. The data ending at an
// item boundary leaves the remaining slots empty; an item that runs past
// `len` or does not fit its slot with the terminator gives kBadLv.
// New format: 29 items, 1-28 fill the slots. Old format: 13 items, 1-12.
rc::Code ExplainLVBufferc(SealInfo* record, const uint8_t* items, size_t len);
rc::Code ExplainLVBufferOld(const uint8_t* items, SealInfo* record, size_t len);

// Chip file 7 as read back: the format and the two item values (item B is
// empty in the old format).
struct SealDataFile {
  bool newFormat = false;
  size_t itemAOffset = 0;  // offset of item A's value in the file
  std::span<const uint8_t> itemA;
  std::span<const uint8_t> itemB;
};
// rc::kNoSealData when the first byte at the seal-data position is 0; kBadLv
// when an item is malformed, runs past the data or item A exceeds 1,500
// bytes.
rc::Code ParseSealDataFile(std::span<const uint8_t> file, SealDataFile* out);
// Marker, LV(A), LV(B): kBufferTooSmall when the items exceed 1,500 bytes.
rc::Code BuildSealDataFile(std::span<const uint8_t> itemA, std::span<const uint8_t> itemB,
                           std::vector<uint8_t>* file);

// PictureHeader + picture. A null `out` asks for the size (count + 17); *len
// below it gives kBufferTooSmall; both store the size.
rc::Code BuildPictureBlock(uint32_t* len, const uint8_t* picture, uint32_t count, uint32_t width,
                           uint32_t height, uint8_t* out);
struct PictureHeaderFields {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t flag = 0;
  uint32_t count = 0;
};
// Fields at their fixed offsets; the tag bytes are not checked.
rc::Code ReadPictureHeader(std::span<const uint8_t> block, PictureHeaderFields* out);

// The 25 bytes of a PNG's header chunk that follow its signature: swaps the
// 32-bit fields at 0, 8 and 12 in place, so 8 and 12 read as width and height
// in host order.
void SwapPictureInfo(uint8_t info[25]);
// Width and height of a PNG from its header chunk; kInvalidData when the data
// is no PNG.
rc::Code PngSize(std::span<const uint8_t> png, uint32_t* width, uint32_t* height);

}  // namespace kwcore
