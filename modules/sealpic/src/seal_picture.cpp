/*
 * Turns a BMP picture into a PNG no larger than a byte limit, and offers loading, encoder lookup
 * and encoding as separate calls. Convert loads the BMP, then draws it at the current scale,
 * encodes it and measures the result, lowering the scale until the PNG fits or a side reaches
 * zero. PictureCode maps gfx statuses to result codes, while bad arguments, foreign formats and a
 * missing encoder have codes of their own.
 */
#include "sealpic/seal_picture.h"

#include <cmath>
#include <cwchar>
#include <vector>

#include "core/export_guard.h"
#include "core/out_buffer.h"
#include "core/result_codes.h"

namespace {

using gfx::PixelFormat;
using gfx::Status;

rc::Code PictureCode(Status s) { return rc::Picture(static_cast<uint32_t>(s)); }

// Only direct-colour pictures can be drawn on, so an indexed target falls
// back to 24-bit RGB.
bool CanDrawOn(PixelFormat f) { return !gfx::IsIndexed(f); }

// Entries for the near-white colours FFFFFF down to F6F6F6 become
// transparent, so the seal's paper does not cover what lies beneath it.
void ClearNearWhite(gfx::Image* target) {
  for (gfx::Rgba& c : target->palette) {
    bool nearWhite = c.r == c.g && c.g == c.b && c.r >= 0xF6;
    c.a = nearWhite ? 0 : 255;
  }
}

rc::Code Convert(const unsigned char* bmp, unsigned bmpLen, unsigned char* png, unsigned* pngLen,
                 unsigned maxBytes) {
  if (pngLen == nullptr) return rc::kInvalidParam;
  gfx::Image source;
  if (rc::Code r = LoadBmpPicture(bmp, bmpLen, &source); r != rc::kOk) return r;
  source.dpiX = source.dpiY = 400;

  gfx::EncoderId pngId{};
  if (FindImageEncoder(L"image/png", &pngId) < 0) return rc::kTypeError;
  const gfx::ImageEncoder* encoder = gfx::EncoderById(pngId);
  if (encoder == nullptr) return rc::kTypeError;

  // Both choices are indexed, so the first pass ends at the CanDrawOn check and later ones draw on
  // 24-bit RGB.
  PixelFormat targetFormat = gfx::IsIndexed(source.format) ? source.format : PixelFormat::kIndexed8;
  double scale = 1.0;
  std::vector<uint8_t> encoded;
  uint32_t lastW = 0, lastH = 0;
  size_t lastSize = 0;
  for (;;) {
    auto w = static_cast<uint32_t>(std::floor(source.width * scale));
    auto h = static_cast<uint32_t>(std::floor(source.height * scale));
    // Ends the search when no size fits: the shrinking scale brings a side to 0 and the call fails
    // instead of looping on.
    if (w == 0 || h == 0) return PictureCode(Status::kInvalidParameter);
    // The same size gives the same bytes: only the scale needs to move on.
    if (w == lastW && h == lastH) {
      // A match means an earlier pass was encoded and came out too large, so lastSize is not 0 and
      // the factor is below 1.
      scale = scale * maxBytes / static_cast<double>(lastSize);
      continue;
    }
    gfx::Image target;
    if (Status s = gfx::Image::Create(w, h, targetFormat, &target); s != Status::kOk) return PictureCode(s);
    if (!CanDrawOn(targetFormat)) {
      targetFormat = PixelFormat::kRgb24;
      continue;
    }
    if (Status s = gfx::DrawScaled(source, &target); s != Status::kOk) return PictureCode(s);
    ClearNearWhite(&target);
    encoded.clear();
    if (Status s = encoder->encode(target, &encoded); s != Status::kOk) return PictureCode(s);
    if (encoded.size() <= maxBytes) break;
    lastW = w, lastH = h, lastSize = encoded.size();
    // With a limit of 50000, a 600x400 picture encoded to 200000 bytes gets scale 0.25 and is
    // tried again at 150x100.
    scale = scale * maxBytes / static_cast<double>(encoded.size());
  }
  // The length is known only after encoding, so a call that just asks for it does the whole
  // conversion too.
  return outbuf::Put(encoded.data(), encoded.size(), png, pngLen);
}

}  // namespace

uint32_t SealPictureToPng(const unsigned char* bmp, unsigned bmpLen, unsigned char* png, unsigned* pngLen,
                          unsigned maxBytes) {
  return guard::Run([&] { return Convert(bmp, bmpLen, png, pngLen, maxBytes); });
}

uint32_t LoadBmpPicture(const unsigned char* bmp, unsigned bmpLen, gfx::Image* out) {
  if (bmp == nullptr || out == nullptr) return rc::kInvalidParam;
  if (bmpLen == 0) return rc::kBadLength;
  std::span<const uint8_t> input(bmp, bmpLen);
  gfx::ImageFormat raw = gfx::DetectImageFormat(input);
  // Unrecognised data and a recognised picture of another format get different codes: plain text
  // ends here, a PNG on the next line.
  if (raw == gfx::ImageFormat::kUnknown) return PictureCode(Status::kUnknownImageFormat);
  if (raw != gfx::ImageFormat::kBmp) return rc::kFormat;
  if (Status s = gfx::DecodeBmp(input, out); s != Status::kOk) return PictureCode(s);
  return rc::kOk;
}

uint32_t EncodePicture(const wchar_t* mimeType, const gfx::Image& image, std::vector<uint8_t>* out) {
  gfx::EncoderId id{};
  if (FindImageEncoder(mimeType, &id) < 0) return rc::kTypeError;
  const gfx::ImageEncoder* encoder = gfx::EncoderById(id);
  if (encoder == nullptr) return rc::kTypeError;
  if (Status s = encoder->encode(image, out); s != Status::kOk) return PictureCode(s);
  return rc::kOk;
}

// Returns the position in the encoder table, or -1. The comparison is exact, including case, and
// *id is written only on a match, so it keeps its value on a miss.
int FindImageEncoder(const wchar_t* mimeType, gfx::EncoderId* id) {
  if (mimeType == nullptr) return -1;
  auto encoders = gfx::ImageEncoders();
  for (size_t i = 0; i < encoders.size(); ++i) {
    if (std::wcscmp(encoders[i].mimeType, mimeType) == 0) {
      if (id != nullptr) *id = encoders[i].id;
      return static_cast<int>(i);
    }
  }
  return -1;
}
