// A small image layer: BMP decoding and encoding, scaled drawing and PNG
// encoding, enough for seal pictures. Failures are reported as `Status`,
// numbered like the public status values of the Windows graphics library so
// that the 0xE030xxxx picture codes built from them keep their meaning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gfx {

enum class Status : uint32_t {
  kOk = 0,
  kGenericError = 1,
  kInvalidParameter = 2,
  kOutOfMemory = 3,
  kObjectBusy = 4,
  kInsufficientBuffer = 5,
  kNotImplemented = 6,
  kWin32Error = 7,
  kWrongState = 8,
  kAborted = 9,
  kFileNotFound = 10,
  kValueOverflow = 11,
  kAccessDenied = 12,
  kUnknownImageFormat = 13,
};

enum class PixelFormat : uint8_t { kIndexed1, kIndexed4, kIndexed8, kRgb24, kRgba32 };

constexpr unsigned BitsPerPixel(PixelFormat f) {
  switch (f) {
    case PixelFormat::kIndexed1:
      return 1;
    case PixelFormat::kIndexed4:
      return 4;
    case PixelFormat::kIndexed8:
      return 8;
    case PixelFormat::kRgb24:
      return 24;
    case PixelFormat::kRgba32:
      return 32;
  }
  return 0;
}
constexpr bool IsIndexed(PixelFormat f) { return BitsPerPixel(f) <= 8; }

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Largest picture the layer accepts; seal pictures are far smaller.
inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 24;

// Rows top-down, each `stride` bytes; indexed pixels are packed most
// significant bits first (as in BMP and PNG), direct pixels are R, G, B(, A).
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::kRgb24;
  size_t stride = 0;
  std::vector<uint8_t> pixels;
  std::vector<Rgba> palette;  // indexed formats only
  double dpiX = 0;            // 0: not recorded
  double dpiY = 0;

  // Allocates a zeroed picture; zero or oversized dimensions are refused.
  static Status Create(uint32_t width, uint32_t height, PixelFormat format, Image* out);

  uint8_t* Row(uint32_t y) { return pixels.data() + y * stride; }
  const uint8_t* Row(uint32_t y) const { return pixels.data() + y * stride; }
  // Colour of one pixel; an index beyond the palette reads as opaque black.
  Rgba PixelAt(uint32_t x, uint32_t y) const;
};

enum class ImageFormat { kUnknown, kBmp, kPng, kJpeg, kGif, kTiff, kIcon };

// Recognises a picture file by its signature.
ImageFormat DetectImageFormat(std::span<const uint8_t> data);

// BMP file image: info headers of 12, 40, 52, 56, 108 and 124 bytes; 1, 4
// and 8 bits with palette, 16, 24 and 32 bits uncompressed or with bit
// fields; bottom-up or top-down. Indexed pictures keep their palette; the
// others become kRgb24, or kRgba32 when the header gives an alpha mask.
// Run-length and embedded JPEG/PNG compression give kNotImplemented.
Status DecodeBmp(std::span<const uint8_t> data, Image* out);

// Draws the whole of `src` into the whole of `target` (source copy, area
// averaging when shrinking). The target must be kRgb24 or kRgba32.
Status DrawScaled(const Image& src, Image* target);

// Draws the whole of `src` into an indexed `target` of the same size: each
// pixel takes the target palette entry nearest to its colour (the first of
// equally near ones), as drawing onto a palette picture does.
Status DrawNearest(const Image& src, Image* target);

// PNG: kRgb24 as RGB, kRgba32 as RGBA, indexed as palette PNG of the same
// bit depth with a tRNS chunk when an entry is not opaque.
Status EncodePng(const Image& image, std::vector<uint8_t>* out);
// BMP with a 40-byte info header, bottom-up, uncompressed.
Status EncodeBmp(const Image& image, std::vector<uint8_t>* out);

// Encoder registry, in place of the graphics library's encoder class ids.
using EncoderId = std::array<uint8_t, 16>;
struct ImageEncoder {
  EncoderId id;
  const wchar_t* mimeType;
  Status (*encode)(const Image&, std::vector<uint8_t>*);
};
std::span<const ImageEncoder> ImageEncoders();
// Null when no encoder has that id.
const ImageEncoder* EncoderById(const EncoderId& id);

}  // namespace gfx
