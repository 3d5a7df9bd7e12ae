/*
 * Decodes a BMP file image held in memory into a top-down Image. DecodeBmp reads the header fields
 * through Reader, settles the colour masks, checks that the pixel data lies within the file, and
 * only then allocates and copies. Indexed rows are copied as packed bits with their palette, while
 * direct colours are reordered to R, G, B or widened through one Channel per mask. The result is
 * built in a local Image and moved to the caller at the end, so a failure leaves *out unchanged.
 */
#include <bit>
#include <cstring>
#include <optional>

#include "sealpic/gfx.h"

namespace gfx {
namespace {

// Bounds-checked little-endian reads over the file image.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  // Compares by subtraction because off + n could wrap around; the first test keeps the
  // subtraction from going below zero.
  bool Has(uint64_t off, uint64_t n) const { return off <= d_.size() && n <= d_.size() - off; }
  std::optional<uint32_t> U32(uint64_t off) const {
    if (!Has(off, 4)) return std::nullopt;
    const uint8_t* p = d_.data() + off;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  std::optional<uint16_t> U16(uint64_t off) const {
    if (!Has(off, 2)) return std::nullopt;
    const uint8_t* p = d_.data() + off;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  // Does no check of its own, so the range must have passed Has before.
  const uint8_t* At(uint64_t off) const { return d_.data() + off; }

 private:
  std::span<const uint8_t> d_;
};

// One colour channel of a bit-field pixel, widened to 8 bits.
struct Channel {
  uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;

  // Mask 0x03E0 gives shift 5, run 0x1F and 5 bits. A run of ones plus one shares no bit with
  // itself, while a mask such as 0x05 fails because 5 & 6 is 4. A zero mask is accepted as an
  // absent channel, which Get reads as 0.
  static std::optional<Channel> FromMask(uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = static_cast<unsigned>(std::countr_zero(mask));
    uint32_t run = mask >> c.shift;
    if ((run & (run + 1)) != 0) return std::nullopt;  // not one contiguous run
    c.bits = static_cast<unsigned>(std::popcount(run));
    return c;
  }
  uint8_t Get(uint32_t v) const {
    if (bits == 0) return 0;
    uint32_t x = (v & mask) >> shift;
    // Wider channels keep their top 8 bits.
    if (bits >= 8) return static_cast<uint8_t>(x >> (bits - 8));
    uint32_t max = (1u << bits) - 1;
    // Scales with rounding so that the largest value becomes 255: for 5 bits, 16 gives (16 * 255 +
    // 15) / 31 = 132.
    return static_cast<uint8_t>((x * 255 + max / 2) / max);
  }
};

constexpr uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiJpeg = 4, kBiPng = 5,
                   kBiAlphaBitfields = 6;
constexpr uint64_t kFileHeader = 14;

}  // namespace

Status DecodeBmp(std::span<const uint8_t> data, Image* out) {
  if (out == nullptr) return Status::kInvalidParameter;
  Reader r(data);
  if (data.size() < 2 || data[0] != 'B' || data[1] != 'M') return Status::kUnknownImageFormat;
  auto offBits = r.U32(10);
  auto hdr = r.U32(14);
  if (!offBits || !hdr) return Status::kInvalidParameter;
  switch (*hdr) {
    case 12:
    case 40:
    case 52:
    case 56:
    case 108:
    case 124:
      break;
    default:
      return Status::kInvalidParameter;
  }
  // From here on the fixed header fields are known to be present, so the reads below may
  // dereference their results unchecked.
  if (!r.Has(kFileHeader, *hdr)) return Status::kInvalidParameter;

  int64_t width = 0, height = 0;
  unsigned bpp = 0;
  uint32_t compression = kBiRgb, clrUsed = 0;
  int32_t ppmX = 0, ppmY = 0;
  unsigned entrySize = 4;
  if (*hdr == 12) {
    // The 12-byte header has unsigned 16-bit sizes, 3-byte palette entries and no fields for
    // compression or resolution.
    width = *r.U16(18);
    height = *r.U16(20);
    bpp = *r.U16(24);
    entrySize = 3;
  } else {
    // The sizes are signed here, and a negative height marks a top-down picture. Holding them in
    // 64 bits lets even the smallest 32-bit height be negated without overflow.
    width = static_cast<int32_t>(*r.U32(18));
    height = static_cast<int32_t>(*r.U32(22));
    bpp = *r.U16(28);
    compression = *r.U32(30);
    ppmX = static_cast<int32_t>(*r.U32(38));
    ppmY = static_cast<int32_t>(*r.U32(42));
    clrUsed = *r.U32(46);
  }
  bool topDown = height < 0;
  if (topDown) height = -height;
  if (width <= 0 || height <= 0) return Status::kInvalidParameter;
  // The sides are tested before the product, which therefore stays small.
  if (width > kMaxSide || height > kMaxSide || static_cast<uint64_t>(width * height) > kMaxPixels)
    return Status::kValueOverflow;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return Status::kInvalidParameter;

  switch (compression) {
    case kBiRgb:
      break;
    case kBiBitfields:
    case kBiAlphaBitfields:
      if (bpp != 16 && bpp != 32) return Status::kInvalidParameter;
      break;
    case kBiRle8:
    case kBiRle4:
    case kBiJpeg:
    case kBiPng:
      return Status::kNotImplemented;
    default:
      return Status::kInvalidParameter;
  }
  uint32_t masks[4] = {0, 0, 0, 0};
  // Without bit fields, 16-bit pixels are 5-5-5 and 32-bit pixels have 8 bits per colour with the
  // top byte ignored. Other depths never use the masks.
  if (compression == kBiRgb) {
    if (bpp == 16) {
      masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bpp == 32) {
      masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }
  } else {
    // The masks sit in the larger headers, or just after a 40-byte one.
    unsigned n = (compression == kBiAlphaBitfields || *hdr >= 56) ? 4 : 3;
    // Offset 54 serves both layouts, since the larger headers begin with the same 40 bytes.
    uint64_t at = kFileHeader + 40;
    for (unsigned i = 0; i < n; ++i) {
      auto m = r.U32(at + 4 * i);
      if (!m) return Status::kInvalidParameter;
      masks[i] = *m;
    }
  }
  Channel ch[4];
  for (int i = 0; i < 4; ++i) {
    auto c = Channel::FromMask(masks[i]);
    if (!c) return Status::kInvalidParameter;
    ch[i] = *c;
  }
  // A 16-bit picture may carry an alpha mask, which must be well formed but is then dropped.
  bool alpha = bpp == 32 && compression != kBiRgb && masks[3] != 0;

  // File rows are padded to 4 bytes: 3 pixels of 24 bits take 72 bits and are stored in 12 bytes.
  uint64_t stride = (static_cast<uint64_t>(width) * bpp + 31) / 32 * 4;
  uint64_t need = stride * static_cast<uint64_t>(height);
  // One check covers all rows, so the copy loop needs none. Pixel data that would overlap the
  // headers is refused too.
  if (*offBits < kFileHeader + *hdr || !r.Has(*offBits, need)) return Status::kInvalidParameter;

  PixelFormat fmt = bpp == 1   ? PixelFormat::kIndexed1
                    : bpp == 4 ? PixelFormat::kIndexed4
                    : bpp == 8 ? PixelFormat::kIndexed8
                    : alpha    ? PixelFormat::kRgba32
                               : PixelFormat::kRgb24;
  Image img;
  if (Status s = Image::Create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), fmt, &img);
      s != Status::kOk)
    return s;

  if (bpp <= 8) {
    // A count of 0 means a full table, and a larger one is cut to what the depth can address: an
    // 8-bit picture claiming 1000 colours gets 256.
    uint64_t count = clrUsed != 0 ? clrUsed : (1u << bpp);
    if (count > (1u << bpp)) count = 1u << bpp;
    uint64_t at = kFileHeader + *hdr;
    if (!r.Has(at, count * entrySize)) return Status::kInvalidParameter;
    img.palette.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* p = r.At(at + i * entrySize);
      img.palette[i] = Rgba{p[2], p[1], p[0], 255};
    }
  }

  for (uint32_t y = 0; y < img.height; ++y) {
    // Bottom-up files store the last row first, so their row order is reversed here.
    uint32_t fileRow = topDown ? y : img.height - 1 - y;
    const uint8_t* src = r.At(*offBits + fileRow * stride);
    uint8_t* dst = img.Row(y);
    if (bpp <= 8) {
      // Both sides pack pixels alike, but the Image stride is rounded only to whole bytes, so the
      // padding of the file row is left out.
      std::memcpy(dst, src, img.stride);
      continue;
    }
    for (uint32_t x = 0; x < img.width; ++x) {
      if (bpp == 24) {
        const uint8_t* p = src + x * 3;
        dst[x * 3] = p[2], dst[x * 3 + 1] = p[1], dst[x * 3 + 2] = p[0];
        continue;
      }
      uint32_t v = bpp == 16 ? uint32_t{src[x * 2]} | uint32_t{src[x * 2 + 1]} << 8
                             : uint32_t{src[x * 4]} | uint32_t{src[x * 4 + 1]} << 8 |
                                   uint32_t{src[x * 4 + 2]} << 16 | uint32_t{src[x * 4 + 3]} << 24;
      uint8_t* q = dst + x * (alpha ? 4 : 3);
      q[0] = ch[0].Get(v), q[1] = ch[1].Get(v), q[2] = ch[2].Get(v);
      if (alpha) q[3] = ch[3].Get(v);
    }
  }
  // Pixels per metre times 0.0254 gives dots per inch, so 2835 becomes about 72. Zero or negative
  // values leave dpi at 0, not recorded.
  if (ppmX > 0) img.dpiX = ppmX * 0.0254;
  if (ppmY > 0) img.dpiY = ppmY * 0.0254;
  *out = std::move(img);
  return Status::kOk;
}

}  // namespace gfx
