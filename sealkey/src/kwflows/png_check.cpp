/*
 * Checks PNG pictures as raw bytes and hands a picture to the caller's SealInfo. WholePng walks
 * the chunks and compares their CRCs, HasPngHeader looks at signature and length only, and
 * PngHeaderSize takes the dimensions from fixed offsets. StorePicture copies without a bound, so
 * its callers must check the size first.
 */
#include "kwflows/png_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "kwcore/seal_data.h"

namespace kw {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kChunkFrame = 12;  // length, type, CRC

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

bool WholePng(std::span<const uint8_t> picture) {
  if (picture.size() < sizeof kSignature || std::memcmp(picture.data(), kSignature, sizeof kSignature) != 0)
    return false;
  size_t at = sizeof kSignature;
  // Every chunk takes at least 12 bytes, so the walk ends.
  while (picture.size() - at >= kChunkFrame) {
    const uint8_t* chunk = picture.data() + at;
    const size_t length = Be32(chunk);
    // The loop condition leaves at least 12 bytes here, so the subtraction cannot wrap. In a
    // 45-byte picture a first chunk with 13 data bytes passes, as 13 <= 45 - 8 - 12 = 25, and
    // moves `at` to 8 + 25 = 33.
    if (length > picture.size() - at - kChunkFrame) return false;
    const uint8_t* typeAndData = chunk + 4;
    const uLong crc = crc32(0, typeAndData, static_cast<uInt>(4 + length));
    if (Be32(typeAndData + 4 + length) != crc) return false;
    if (std::memcmp(typeAndData, "IEND", 4) == 0) return true;
    at += kChunkFrame + length;
  }
  return false;
}

bool HasPngHeader(std::span<const uint8_t> picture) {
  return picture.size() >= 33 && std::memcmp(picture.data(), kSignature, sizeof kSignature) == 0;
}

void PngHeaderSize(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
  uint8_t info[25] = {};
  if (png.size() > 8) std::memcpy(info, png.data() + 8, std::min<size_t>(sizeof info, png.size() - 8));
  kwcore::SwapPictureInfo(info);
  std::memcpy(width, info + 8, 4);
  std::memcpy(height, info + 12, 4);
  if (png.size() < 8 + 16) *width = *height = 0;
}

void StorePicture(SealInfo* out, const std::vector<uint8_t>& picture, uint32_t width, uint32_t height) {
  // data() of an empty vector may be null, which memcpy must not get even for zero bytes.
  if (!picture.empty()) std::memcpy(out->picture, picture.data(), picture.size());
  out->pictureCount = static_cast<int32_t>(picture.size());
  out->width = static_cast<int32_t>(width);
  out->height = static_cast<int32_t>(height);
}

}  // namespace kw
