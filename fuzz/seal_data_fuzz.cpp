// The seal-key API's seal data: LV items, the seal-record item lists (new
// and old format), chip file 7 and the picture block. Every parser reads the
// whole input; what parses is built again and must parse to the same values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "kwcore/chip_seal.h"
#include "kwcore/lv.h"
#include "kwcore/seal_data.h"

namespace {

using fuzzing::Require;

using Span = std::span<const uint8_t>;

// Passing both ends makes spans of different length unequal, with no read past the shorter one.
bool Same(Span a, Span b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Looks at the first kParsedRecordBytes of the record; what lies behind them is not checked.
bool Cleared(const SealInfo& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return std::all_of(p, p + kwcore::kParsedRecordBytes, [](uint8_t b) { return b == 0; });
}

void Lengths(Span in) {
  size_t start = 0, len = 0, next = 0;
  if (kwcore::ReadBerLength(in.data(), in.size(), &start, &len, &next) == rc::kOk) {
    // The order matters: start is checked first so that in.size() - start cannot wrap. For the
    // bytes 03 AA BB CC, start is 1, len 3 and next 4.
    Require(start <= in.size() && len <= in.size() - start && next == start + len);
    // The value built again reads back the same.
    std::vector<uint8_t> lv;
    // The input may spell its length in a longer form than AppendLv does, so the values are
    // compared and not the encoded bytes.
    kwcore::AppendLv(lv, in.subspan(start, len));
    size_t start2 = 0, len2 = 0, next2 = 0;
    Require(kwcore::ReadBerLength(lv.data(), lv.size(), &start2, &len2, &next2) == rc::kOk);
    Require(next2 == lv.size() && Same({lv.data() + start2, len2}, in.subspan(start, len)));
    size_t needed = 0;
    // With no destination BuildLv must still succeed and report the size that AppendLv produced.
    Require(kwcore::BuildLv(nullptr, 0, &needed, in.data() + start, len) == rc::kOk && needed == lv.size());
  }
  size_t header = 0;
  if (kwcore::ParseLvHeader(in.data(), in.size(), &header, &len) == rc::kOk) Require(header <= in.size());
  // Item after item, as the record parsers walk them.
  kwcore::Cursor c(in);
  std::span<const uint8_t> value;
  // Ends only if a successful read moves the cursor forward.
  while (!c.AtEnd() && kwcore::ReadLvItem(c, &value) == rc::kOk)
    Require(value.data() + value.size() <= in.data() + in.size());
}

// A failed parse must leave the record zeroed. The parsers share one record, so values from a
// successful first parse must also be gone when the second one fails.
void Records(Span in) {
  auto record = std::make_unique<SealInfo>();
  if (kwcore::ExplainLVBufferc(record.get(), in.data(), in.size()) != rc::kOk) Require(Cleared(*record));
  if (kwcore::ExplainLVBufferOld(in.data(), record.get(), in.size()) != rc::kOk) Require(Cleared(*record));
  kwcore::ChipSealData chip;
  // Bit 0 of the first byte picks the format, yet the byte stays part of the cleartext. Empty
  // input means the old format.
  chip.newFormat = !in.empty() && (in[0] & 1) != 0;
  chip.cleartext.assign(in.begin(), in.end());
  (void)kwcore::ParseChipSealData(chip, record.get());
}

void SealDataFile(Span in) {
  kwcore::SealDataFile file;
  if (kwcore::ParseSealDataFile(in, &file) != rc::kOk) return;
  // The offset must locate item A within the input, and the bytes there must equal the item
  // returned.
  Require(file.itemAOffset + file.itemA.size() <= in.size());
  Require(Same(in.subspan(file.itemAOffset, file.itemA.size()), file.itemA));
  // An empty item A (a long form of length 0) builds into a file without seal data.
  if (!file.newFormat || file.itemA.empty()) return;
  std::vector<uint8_t> built;
  Require(kwcore::BuildSealDataFile(file.itemA, file.itemB, &built) == rc::kOk);
  kwcore::SealDataFile again;
  Require(kwcore::ParseSealDataFile(built, &again) == rc::kOk && again.newFormat);
  Require(Same(again.itemA, file.itemA) && Same(again.itemB, file.itemB));
}

void Picture(Span in) {
  kwcore::PictureHeaderFields fields;
  if (kwcore::ReadPictureHeader(in, &fields) == rc::kOk) {
    // A header that was read implies at least this many bytes, which subspan requires.
    Span picture = in.subspan(KW_PICTURE_HEADER_BYTES);
    uint32_t len = 0;
    const auto count = static_cast<uint32_t>(picture.size());
    // The first call, without a destination, yields the block size in len; the second fills a
    // block of that size.
    Require(kwcore::BuildPictureBlock(&len, picture.data(), count, fields.width, fields.height, nullptr) ==
            rc::kOk);
    std::vector<uint8_t> block(len);
    Require(kwcore::BuildPictureBlock(&len, picture.data(), count, fields.width, fields.height,
                                      block.data()) == rc::kOk);
    kwcore::PictureHeaderFields back;
    Require(kwcore::ReadPictureHeader(block, &back) == rc::kOk);
    // The count is compared with the bytes that really follow the header, not with the count the
    // input's header gave.
    Require(back.width == fields.width && back.height == fields.height && back.count == count);
    Require(Same(Span(block).subspan(KW_PICTURE_HEADER_BYTES), picture));
  }
  uint32_t width = 0, height = 0;
  (void)kwcore::PngSize(in, &width, &height);
  if (in.size() >= 25) {
    uint8_t info[25];
    std::copy_n(in.begin(), 25, info);
    // Swapping twice must restore the 25 bytes. It works on a copy since the input is read-only.
    kwcore::SwapPictureInfo(info);
    kwcore::SwapPictureInfo(info);
    Require(Same(info, in.first(25)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Span in(data, size);
  Lengths(in);
  Records(in);
  SealDataFile(in);
  Picture(in);
  return 0;
}
