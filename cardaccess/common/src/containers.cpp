/*
 * Reads container records from card bytes, translates key and algorithm ids, and pads or unpads
 * block data. Records are parsed into a list that FindContainer then searches by name. WrapModeOf
 * yields the mode that WrapBits and WrappedKeyLength use as a table index. UnpadBlocks undoes what
 * PadBlocks adds when given the same padding kind and block size.
 */
#include "cardaccess/containers.h"

#include <cstring>

#include "cardaccess/card_codes.h"

namespace cardaccess {

rc::Code ParseContainerRecords(std::span<const uint8_t> bytes, uint32_t count,
                               std::vector<ContainerRecord>* out) {
  // Checked before `out` is cleared, so short input leaves the old list intact; bytes beyond
  // `count` records are ignored.
  if (bytes.size() < size_t{count} * kContainerRecordBytes) return rc::kInvalidData;
  out->clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = bytes.data() + size_t{i} * kContainerRecordBytes;
    ContainerRecord c;
    // A name filling all 41 bytes has no NUL, so the scan is bounded to keep it out of the key
    // type at offset 41.
    c.name.assign(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 41));
    c.keyType = r[41];
    // File ids are stored low byte first: 34 12 reads as 0x1234.
    c.certificateFid = static_cast<uint16_t>(r[48] | r[49] << 8);
    c.privateFid = static_cast<uint16_t>(r[50] | r[51] << 8);
    c.publicFid = static_cast<uint16_t>(r[52] | r[53] << 8);
    out->push_back(std::move(c));
  }
  return rc::kOk;
}

rc::Code FindContainer(const std::vector<ContainerRecord>& records, const char* name, ContainerRecord* out) {
  if (name == nullptr) return rc::kInvalidParam;
  for (const ContainerRecord& r : records) {
    if (r.name == name) {
      *out = r;
      return rc::kOk;
    }
  }
  return code::kNoContainer;
}

uint32_t RsaBits(uint32_t keyType) {
  switch (keyType) {
    case key_type::kRsa1024:
      return 1024;
    case key_type::kRsa2048:
      return 2048;
    case key_type::kRsa1280:
      return 1280;
    default:
      return 0;
  }
}

// Ids are single values, not a mask: a sum such as 5 is rejected, and `out` is then left alone.
rc::Code SessionAlgorithmOf(uint32_t id, SessionAlgorithm* out) {
  switch (id) {
    case 1:
      *out = {1, 16, 16};
      return rc::kOk;
    case 4:
      *out = {2, 16, 16};
      return rc::kOk;
    case 8:
      *out = {4, 8, 8};
      return rc::kOk;
    case 16:
      *out = {5, 16, 8};
      return rc::kOk;
    case 32:
      *out = {6, 24, 8};
      return rc::kOk;
    case 64:
      *out = {7, 16, 16};
      return rc::kOk;
    default:
      return rc::kAlgorithm;
  }
}

rc::Code WrapModeOf(uint8_t keyType, uint32_t* mode) {
  switch (keyType) {
    case 1:
      *mode = 0;
      return rc::kOk;
    case 2:
      *mode = 1;
      return rc::kOk;
    case 4:
      *mode = 2;
      return rc::kOk;
    default:
      return rc::kAlgorithm;
  }
}

// `mode` must be 0 to 2, as WrapModeOf gives it; the index is not checked here or in
// WrappedKeyLength.
uint8_t WrapBits(uint32_t mode) {
  static constexpr uint8_t kBits[3] = {0x80, 0xE0, 0xA0};
  return kBits[mode];
}

uint32_t WrappedKeyLength(uint32_t mode) {
  static constexpr uint32_t kLengths[3] = {128, 256, 0};
  return kLengths[mode];
}

rc::Code PadBlocks(uint32_t padding, uint32_t block, std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  if (block == 0) return rc::kBadLength;
  out->assign(in.begin(), in.end());
  if (padding == 0) return in.size() % block == 0 ? rc::kOk : rc::kBadLength;
  // Ranges from 1 to `block`, so aligned input gains a whole block and the padding can always be
  // found again. With 16-byte blocks, 20 bytes gain 12 and 16 bytes gain 16.
  const size_t fill = block - in.size() % block;
  if (padding == 1) {
    out->push_back(0x80);
    out->resize(in.size() + fill, 0x00);
    return rc::kOk;
  }
  if (padding == 2) {
    out->resize(in.size() + fill, static_cast<uint8_t>(fill));
    return rc::kOk;
  }
  return rc::kTypeError;
}

rc::Code UnpadBlocks(uint32_t padding, uint32_t block, std::vector<uint8_t>* data) {
  if (padding == 0) return rc::kOk;
  if (padding > 2) return rc::kTypeError;
  if (data->empty() || data->size() % block != 0) return rc::kPadding;
  if (padding == 1) {
    size_t end = data->size();
    // The marker must lie in the last block, so the search for it stops there; a last block of
    // zeros alone is a padding error.
    const size_t floor = data->size() - block;
    while (end > floor && (*data)[end - 1] == 0x00) --end;
    if (end == floor || (*data)[end - 1] != 0x80) return rc::kPadding;
    data->resize(end - 1);
    return rc::kOk;
  }
  const uint8_t n = data->back();
  if (n == 0 || n > block) return rc::kPadding;
  // Every fill byte must equal the count: data ending in 03 loses three bytes only if all three
  // are 03. On failure the data stays as it was.
  for (size_t i = data->size() - n; i < data->size(); ++i)
    if ((*data)[i] != n) return rc::kPadding;
  data->resize(data->size() - n);
  return rc::kOk;
}

}  // namespace cardaccess
