/*
 * Draws one Image into another, either scaled onto a direct-colour target or matched to the
 * palette of an indexed one. DrawScaled expands the source to RGBA, then uses the weights from
 * AxisSpans to average over rows first and columns second, in integers throughout. DrawNearest
 * keeps the size and searches the target palette for each pixel. Both read the source through
 * PixelAt, so any source format will do, and both write into pixels the caller has already
 * allocated.
 */
#include <algorithm>
#include <cstdint>
#include <new>

#include "sealpic/gfx.h"

namespace gfx {
namespace {

// Share of each source pixel in one target pixel along one axis, in units of
// 1/targetSize of a source pixel, so that every weight is an exact integer and
// the weights of one target pixel add up to srcSize.
struct Span {
  // weights[i] belongs to source pixel first + i.
  uint32_t first = 0;
  std::vector<uint64_t> weights;
};

// Target pixel t covers t * srcSize up to (t + 1) * srcSize, and each source pixel is dstSize
// units wide. Shrinking 3 to 2 gives the first target pixel weights 2 and 1 for source pixels 0
// and 1, and the second 1 and 2 for source pixels 1 and 2; both sum to 3.
std::vector<Span> AxisSpans(uint32_t srcSize, uint32_t dstSize) {
  std::vector<Span> spans(dstSize);
  for (uint32_t t = 0; t < dstSize; ++t) {
    uint64_t a = uint64_t{t} * srcSize, b = uint64_t{t + 1} * srcSize;
    // The end b is exclusive. Without the -1, a range ending on a pixel border would take in one
    // more source pixel, past the edge for the last t.
    uint64_t first = a / dstSize, last = (b - 1) / dstSize;
    spans[t].first = static_cast<uint32_t>(first);
    for (uint64_t s = first; s <= last; ++s) {
      uint64_t lo = s * dstSize > a ? s * dstSize : a;
      uint64_t hi = (s + 1) * dstSize < b ? (s + 1) * dstSize : b;
      spans[t].weights.push_back(hi - lo);
    }
  }
  return spans;
}

}  // namespace

Status DrawScaled(const Image& src, Image* target) {
  if (target == nullptr || src.width == 0 || src.height == 0 || target->width == 0 || target->height == 0 ||
      src.pixels.size() < src.stride * src.height)
    return Status::kInvalidParameter;
  if (IsIndexed(target->format)) return Status::kInvalidParameter;
  try {
    const uint32_t sw = src.width, sh = src.height, tw = target->width, th = target->height;
    // For a kRgb24 target the source alpha is simply left out; colours are averaged without regard
    // to it.
    const unsigned outChannels = target->format == PixelFormat::kRgba32 ? 4 : 3;
    std::vector<uint8_t> rgba(static_cast<size_t>(sw) * sh * 4);
    for (uint32_t y = 0; y < sh; ++y)
      for (uint32_t x = 0; x < sw; ++x) {
        Rgba c = src.PixelAt(x, y);
        uint8_t* p = &rgba[(static_cast<size_t>(y) * sw + x) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
      }
    std::vector<Span> xs = AxisSpans(sw, tw), ys = AxisSpans(sh, th);
    // Largest sum: sw * sh * 255 < 2^56, well inside 64 bits.
    const uint64_t total = uint64_t{sw} * sh;
    // Holds the vertically weighted sums for one target row, four channels per source column, so
    // the rows are summed once and not again for each target pixel.
    std::vector<uint64_t> column(static_cast<size_t>(sw) * 4);
    for (uint32_t ty = 0; ty < th; ++ty) {
      std::fill(column.begin(), column.end(), 0);
      const Span& ySpan = ys[ty];
      for (size_t i = 0; i < ySpan.weights.size(); ++i) {
        const uint8_t* row = &rgba[static_cast<size_t>(ySpan.first + i) * sw * 4];
        for (size_t k = 0; k < column.size(); ++k) column[k] += ySpan.weights[i] * row[k];
      }
      uint8_t* out = target->Row(ty);
      for (uint32_t tx = 0; tx < tw; ++tx) {
        const Span& xSpan = xs[tx];
        for (unsigned c = 0; c < outChannels; ++c) {
          uint64_t sum = 0;
          for (size_t i = 0; i < xSpan.weights.size(); ++i)
            sum += xSpan.weights[i] * column[(xSpan.first + i) * 4 + c];
          // The row weights sum to sh and the column weights to sw, so dividing by total gives the
          // mean; adding half of total rounds it.
          out[tx * outChannels + c] = static_cast<uint8_t>((sum + total / 2) / total);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return Status::kOutOfMemory;
  }
  return Status::kOk;
}

Status DrawNearest(const Image& src, Image* target) {
  if (target == nullptr || src.width == 0 || src.height == 0 || src.width != target->width ||
      src.height != target->height || src.pixels.size() < src.stride * src.height ||
      target->pixels.size() < target->stride * target->height)
    return Status::kInvalidParameter;
  const unsigned bpp = BitsPerPixel(target->format);
  if (!IsIndexed(target->format) || target->palette.empty() || target->palette.size() > (1u << bpp))
    return Status::kInvalidParameter;
  const unsigned perByte = 8 / bpp;
  for (uint32_t y = 0; y < src.height; ++y) {
    uint8_t* row = target->Row(y);
    // Pixels are OR-ed into the row below, so old bits have to be cleared first.
    std::fill(row, row + target->stride, 0);
    for (uint32_t x = 0; x < src.width; ++x) {
      const Rgba c = src.PixelAt(x, y);
      unsigned best = 0;
      // Lies above the largest possible distance, 3 * 255 * 255 = 195075, so entry 0 is always
      // taken at first. The strict comparison then keeps the earlier of two equal entries.
      uint32_t bestDistance = UINT32_MAX;
      for (size_t i = 0; i < target->palette.size(); ++i) {
        const Rgba& p = target->palette[i];
        auto sq = [](int d) { return static_cast<uint32_t>(d * d); };
        uint32_t d = sq(c.r - p.r) + sq(c.g - p.g) + sq(c.b - p.b);
        if (d < bestDistance) bestDistance = d, best = static_cast<unsigned>(i);
      }
      // With 4 bits, pixel 0 is shifted by 4 into the high half of the byte and pixel 1 by 0 into
      // the low half.
      row[x / perByte] |= static_cast<uint8_t>(best << (8 - bpp * (x % perByte + 1)));
    }
  }
  return Status::kOk;
}

}  // namespace gfx
