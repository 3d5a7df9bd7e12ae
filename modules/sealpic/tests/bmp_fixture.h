// BMP file images and PNG read-back for the picture tests, written from the
// file formats (libpng reads the PNGs back).
#pragma once

#include <png.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fixture {

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The defaults give a 4x3 bottom-up 24-bit picture, but pixel has none and must be set. Its y
// counts from the top of the picture, whichever way the rows are stored.
struct BmpShape {
  int32_t width = 4;
  int32_t height = 3;
  uint16_t bpp = 24;
  bool topDown = false;
  uint32_t headerSize = 40;   // 12, 40, 56, 124 ...
  std::vector<Rgb> palette;   // indexed pictures
  bool bitfields565 = false;  // 16-bit with 5-6-5 masks
  // For indexed pictures the colour must be in the palette.
  std::function<Rgb(int x, int y)> pixel;
};

// Appends the low n bytes, lowest first: Le(v, 0x1234, 4) adds 34 12 00 00.
inline void Le(std::vector<uint8_t>& v, uint64_t x, int n) {
  for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

inline std::vector<uint8_t> MakeBmp(const BmpShape& s) {
  const int h = s.height;
  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, and (120 + 31) / 32 * 4 gives 16
  // bytes.
  const uint64_t stride = (uint64_t(s.width) * s.bpp + 31) / 32 * 4;
  const bool masks = s.bitfields565;
  const uint64_t entry = s.headerSize == 12 ? 3 : 4;
  // After a 40-byte header the three masks are 12 bytes of their own; a longer header already
  // contains them.
  const uint64_t extra = masks && s.headerSize == 40 ? 12 : 0;
  const uint64_t off = 14 + s.headerSize + extra + s.palette.size() * entry;
  std::vector<uint8_t> v = {'B', 'M'};
  Le(v, off + stride * h, 4);
  Le(v, 0, 4);
  Le(v, off, 4);
  Le(v, s.headerSize, 4);
  if (s.headerSize == 12) {
    Le(v, s.width, 2);
    Le(v, h, 2);
    Le(v, 1, 2);
    Le(v, s.bpp, 2);
  } else {
    Le(v, static_cast<uint32_t>(s.width), 4);
    Le(v, static_cast<uint32_t>(s.topDown ? -h : h), 4);
    Le(v, 1, 2);
    Le(v, s.bpp, 2);
    Le(v, masks ? 3 : 0, 4);
    Le(v, stride * h, 4);
    Le(v, 3780, 4);
    Le(v, 3780, 4);
    Le(v, s.palette.size(), 4);
    Le(v, 0, 4);
    std::vector<uint8_t> rest;
    if (masks) {
      Le(rest, 0xF800, 4);
      Le(rest, 0x07E0, 4);
      Le(rest, 0x001F, 4);
    }
    // The masks count as part of a longer header: at 56 bytes, rest grows from 12 to 16.
    if (s.headerSize > 40) rest.resize(s.headerSize - 40, 0);
    v.insert(v.end(), rest.begin(), rest.end());
  }
  for (const Rgb& c : s.palette) {
    v.insert(v.end(), {c.b, c.g, c.r});
    if (entry == 4) v.push_back(0);
  }
  auto indexOf = [&](Rgb c) {
    for (size_t i = 0; i < s.palette.size(); ++i)
      if (s.palette[i] == c) return static_cast<unsigned>(i);
    // A colour missing from the palette becomes entry 0 without any error.
    return 0u;
  };
  for (int row = 0; row < h; ++row) {
    // With h = 3 a bottom-up file stores y = 2, 1, 0.
    int y = s.topDown ? row : h - 1 - row;
    std::vector<uint8_t> line(stride, 0);
    for (int x = 0; x < s.width; ++x) {
      Rgb c = s.pixel(x, y);
      if (s.bpp <= 8) {
        unsigned idx = indexOf(c), perByte = 8 / s.bpp;
        // The leftmost pixel takes the highest bits: at 4 bits, x = 2 goes to byte 1 with shift 4
        // and x = 3 to the same byte with shift 0.
        line[x / perByte] |= static_cast<uint8_t>(idx << (8 - s.bpp * (x % perByte + 1)));
      } else if (s.bpp == 16) {
        // As 5-6-5, colour C0 10 20 becomes 24 << 11 | 4 << 5 | 4 = 0xC084.
        uint16_t p = masks ? uint16_t((c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3)
                           : uint16_t((c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3);
        line[x * 2] = p & 0xFF, line[x * 2 + 1] = p >> 8;
      } else {
        size_t n = s.bpp / 8;
        line[x * n] = c.b, line[x * n + 1] = c.g, line[x * n + 2] = c.r;
        if (n == 4) line[x * n + 3] = 0xFF;
      }
    }
    v.insert(v.end(), line.begin(), line.end());
  }
  return v;
}

struct Png {
  // Set last, after a complete read. Check it before using At or AlphaAt, which do not test their
  // bounds.
  bool ok = false;
  uint32_t width = 0, height = 0;
  uint8_t bitDepth = 0, colorType = 0;
  std::vector<uint8_t> rgba;  // 4 bytes per pixel
  Rgb At(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  uint8_t AlphaAt(uint32_t x, uint32_t y) const { return rgba[(size_t(y) * width + x) * 4 + 3]; }
};

inline Png ReadPng(const std::vector<uint8_t>& bytes) {
  Png out;
  // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes. Depth and colour type are taken
  // from the raw bytes because the RGBA conversion below hides them.
  if (bytes.size() < 33) return out;
  out.bitDepth = bytes[24];
  out.colorType = bytes[25];
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return out;
  img.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return out;
  out.width = img.width;
  out.height = img.height;
  out.ok = true;
  return out;
}

}  // namespace fixture
