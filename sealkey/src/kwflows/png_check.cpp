#include "kwflows/png_check.h"

#include <zlib.h>

#include <cstring>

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
    if (length > picture.size() - at - kChunkFrame) return false;
    const uint8_t* typeAndData = chunk + 4;
    const uLong crc = crc32(0, typeAndData, static_cast<uInt>(4 + length));
    if (Be32(typeAndData + 4 + length) != crc) return false;
    if (std::memcmp(typeAndData, "IEND", 4) == 0) return true;
    at += kChunkFrame + length;
  }
  return false;
}

}  // namespace kw
