/*
 * Holds the base the codecs and drawing functions build on: allocating an Image, reading one pixel
 * in any format, recognising a file by its first bytes, and the table of encoders. An encoder is
 * looked up by id in that constant table, and its function pointer leads to EncodeBmp or
 * EncodePng.
 */
#include <cstring>
#include <new>

#include "sealpic/gfx.h"

namespace gfx {

Status Image::Create(uint32_t width, uint32_t height, PixelFormat format, Image* out) {
  if (out == nullptr || width == 0 || height == 0) return Status::kInvalidParameter;
  // One side is widened so that the product is formed in 64 bits.
  if (width > kMaxSide || height > kMaxSide || uint64_t{width} * height > kMaxPixels)
    return Status::kValueOverflow;
  Image img;
  img.width = width;
  img.height = height;
  img.format = format;
  // Rounds up to whole bytes with no further padding: 10 pixels of 1 bit take 2 bytes.
  img.stride = (static_cast<size_t>(width) * BitsPerPixel(format) + 7) / 8;
  try {
    img.pixels.assign(img.stride * height, 0);
  } catch (const std::bad_alloc&) {
    return Status::kOutOfMemory;
  }
  *out = std::move(img);
  return Status::kOk;
}

// The caller keeps x and y inside the picture. For 4 bits, x = 2 reads byte 1 with shift 4, its
// high half.
Rgba Image::PixelAt(uint32_t x, uint32_t y) const {
  const uint8_t* row = Row(y);
  unsigned bpp = BitsPerPixel(format);
  if (bpp <= 8) {
    unsigned perByte = 8 / bpp;
    unsigned shift = 8 - bpp * (x % perByte + 1);
    unsigned index = (row[x / perByte] >> shift) & ((1u << bpp) - 1);
    return index < palette.size() ? palette[index] : Rgba{0, 0, 0, 255};
  }
  const uint8_t* p = row + static_cast<size_t>(x) * (bpp / 8);
  return Rgba{p[0], p[1], p[2], bpp == 32 ? p[3] : uint8_t{255}};
}

ImageFormat DetectImageFormat(std::span<const uint8_t> d) {
  auto starts = [&](std::initializer_list<uint8_t> sig) {
    // The length is compared first, so short or empty data never matches and is not read past its
    // end.
    return d.size() >= sig.size() && std::memcmp(d.data(), sig.begin(), sig.size()) == 0;
  };
  if (starts({'B', 'M'})) return ImageFormat::kBmp;
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return ImageFormat::kPng;
  if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::kJpeg;
  if (starts({'G', 'I', 'F', '8'})) return ImageFormat::kGif;
  // TIFF has one signature for each byte order.
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A})) return ImageFormat::kTiff;
  if (starts({0x00, 0x00, 0x01, 0x00})) return ImageFormat::kIcon;
  return ImageFormat::kUnknown;
}

namespace {

// Our own ids; callers only compare them.
constexpr ImageEncoder kEncoders[] = {
    {{0x5A, 0x53, 0x45, 0x4E, 0x43, 0x00, 0x42, 0x4D, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
     L"image/bmp",
     &EncodeBmp},
    {{0x5A, 0x53, 0x45, 0x4E, 0x43, 0x00, 0x50, 0x4E, 0x47, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02},
     L"image/png",
     &EncodePng},
};

}  // namespace

// The span views a constant table that lasts as long as the program, as do the pointers from
// EncoderById; callers free neither.
std::span<const ImageEncoder> ImageEncoders() { return kEncoders; }

const ImageEncoder* EncoderById(const EncoderId& id) {
  for (const ImageEncoder& e : kEncoders)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace gfx
