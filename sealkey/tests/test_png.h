// Seal pictures for the tests: PNGs whose chunk structure is whole (each
// chunk with its CRC, IEND last). The pixel data is filler, never decoded.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace testpng {

using Bytes = std::vector<uint8_t>;

inline void PutBe32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

inline void AddChunk(Bytes& png, const char* type, const Bytes& data) {
  PutBe32(png, static_cast<uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  png.insert(png.end(), typed.begin(), typed.end());
  PutBe32(png, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// Signature, IHDR (8-bit RGB of that size), one IDAT, IEND: `total` bytes,
// or the 57 that the frame takes when `total` is smaller.
inline Bytes WholePng(uint32_t width, uint32_t height, size_t total) {
  constexpr size_t kFrame = 8 + 25 + 12 + 12;
  Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  PutBe32(ihdr, width);
  PutBe32(ihdr, height);
  for (uint8_t b : {8, 2, 0, 0, 0}) ihdr.push_back(b);
  AddChunk(png, "IHDR", ihdr);
  Bytes pixels(total > kFrame ? total - kFrame : 0);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 1);
  AddChunk(png, "IDAT", pixels);
  AddChunk(png, "IEND", {});
  return png;
}

}  // namespace testpng
