/*
 * Serialises an Image into a BMP file image, field by field in file order. EncodeBmp works out row
 * stride, palette size and file size first, because the header states them ahead of the data. The
 * bytes gather in a local vector that replaces *out only when complete.
 */
#include <cmath>
#include <new>

#include "sealpic/gfx.h"

namespace gfx {
namespace {

// Low byte first, whatever the byte order of the host; Put32 builds on it.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}
// Rounds to the nearest integer, so 72 dpi gives 2835; an unrecorded dpi is stored as 0.
uint32_t PixelsPerMetre(double dpi) { return dpi > 0 ? static_cast<uint32_t>(std::lround(dpi / 0.0254)) : 0; }

}  // namespace

Status EncodeBmp(const Image& image, std::vector<uint8_t>* out) {
  if (out == nullptr || image.width == 0 || image.height == 0 ||
      image.pixels.size() < image.stride * image.height)
    return Status::kInvalidParameter;
  const unsigned bpp = BitsPerPixel(image.format);
  const bool indexed = IsIndexed(image.format);
  if (indexed && (image.palette.empty() || image.palette.size() > (1u << bpp)))
    return Status::kInvalidParameter;
  // BMP rows end on a 4-byte boundary, while image.stride is rounded only to a whole byte.
  const uint64_t stride = (uint64_t{image.width} * bpp + 31) / 32 * 4;
  const uint64_t paletteBytes = indexed ? image.palette.size() * 4 : 0;
  const uint64_t offBits = 14 + 40 + paletteBytes;
  const uint64_t fileSize = offBits + stride * image.height;
  // The size and offset fields have 32 bits, so this test must come before the casts below.
  if (fileSize > 0xFFFFFFFFu) return Status::kValueOverflow;
  try {
    std::vector<uint8_t> v;
    v.reserve(fileSize);
    v.push_back('B');
    v.push_back('M');
    Put32(v, static_cast<uint32_t>(fileSize));
    Put32(v, 0);
    Put32(v, static_cast<uint32_t>(offBits));
    Put32(v, 40);
    Put32(v, image.width);
    // A positive height declares the bottom-up order that the row loop follows.
    Put32(v, image.height);  // bottom-up
    Put16(v, 1);
    Put16(v, bpp);
    Put32(v, 0);  // uncompressed
    Put32(v, static_cast<uint32_t>(stride * image.height));
    Put32(v, PixelsPerMetre(image.dpiX));
    Put32(v, PixelsPerMetre(image.dpiY));
    Put32(v, indexed ? static_cast<uint32_t>(image.palette.size()) : 0);
    Put32(v, 0);
    for (const Rgba& c : image.palette) {
      if (!indexed) break;
      v.insert(v.end(), {c.b, c.g, c.r, 0});
    }
    // The test runs before the decrement takes effect in the body, so y goes from height - 1 to 0
    // without wrapping.
    for (uint32_t y = image.height; y-- > 0;) {
      const uint8_t* row = image.Row(y);
      size_t start = v.size();
      if (indexed) {
        v.insert(v.end(), row, row + image.stride);
      } else {
        const unsigned n = bpp / 8;
        for (uint32_t x = 0; x < image.width; ++x) {
          const uint8_t* p = row + static_cast<size_t>(x) * n;
          v.insert(v.end(), {p[2], p[1], p[0]});
          if (n == 4) v.push_back(p[3]);
        }
      }
      // Pads the row with zeros: 3 RGB pixels make 9 bytes and grow to 12.
      v.resize(start + stride, 0);
    }
    *out = std::move(v);
  } catch (const std::bad_alloc&) {
    return Status::kOutOfMemory;
  }
  return Status::kOk;
}

}  // namespace gfx
