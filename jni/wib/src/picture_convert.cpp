/*
 * Both conversions decode the BMP into a gfx::Image, change it in memory, encode it again and pass
 * the bytes to outbuf::Put. The two public functions only run the matching helper inside
 * guard::Run. No state is kept between calls, so asking for the length costs a full decode and
 * encode, and the call that fetches the bytes repeats it.
 */
#include "wib/picture_convert.h"

#include <vector>

#include "core/export_guard.h"
#include "core/out_buffer.h"
#include "core/result_codes.h"
#include "sealpic/seal_picture.h"

namespace {

constexpr double kSealDpi = 400;

// The paper colours of a scanned seal.
bool NearWhite(const gfx::Rgba& c) { return c.r == c.g && c.g == c.b && c.r >= 0xFA; }

rc::Code ToBmp400(const unsigned char* picture, unsigned pictureLen, unsigned char* out, unsigned* outLen) {
  if (outLen == nullptr) return rc::kInvalidParam;
  gfx::Image image;
  if (rc::Code r = LoadBmpPicture(picture, pictureLen, &image); r != rc::kOk) return r;
  // Only the resolution fields change; the pixels are encoded as they were loaded.
  image.dpiX = image.dpiY = kSealDpi;
  std::vector<uint8_t> bmp;
  if (rc::Code r = EncodePicture(L"image/bmp", image, &bmp); r != rc::kOk) return r;
  return outbuf::Put(bmp.data(), bmp.size(), out, outLen);
}

rc::Code ToMonoPng(const unsigned char* bmp, unsigned bmpLen, unsigned char* out, unsigned* outLen) {
  if (outLen == nullptr) return rc::kInvalidParam;
  gfx::Image source;
  if (rc::Code r = LoadBmpPicture(bmp, bmpLen, &source); r != rc::kOk) return r;

  gfx::Rgba ink{0, 0, 0, 255};
  // This must run before source is moved from below. With an empty palette the loop does nothing
  // and ink stays black. NearWhite needs equal channels, so FBFBFB is skipped but FFFFFA is taken
  // as ink.
  for (const gfx::Rgba& c : source.palette) {
    if (!NearWhite(c)) {
      ink = c;
      ink.a = 255;
      break;
    }
  }

  gfx::Image mono;
  if (source.format == gfx::PixelFormat::kIndexed1 && source.palette.size() == 2) {
    mono = std::move(source);
  } else {
    if (gfx::Status s = gfx::Image::Create(source.width, source.height, gfx::PixelFormat::kIndexed1, &mono);
        s != gfx::Status::kOk)
      return rc::Picture(static_cast<uint32_t>(s));
    // The palette has to be in place before DrawNearest, which picks between its entries.
    mono.palette = {gfx::Rgba{0, 0, 0, 255}, gfx::Rgba{255, 255, 255, 255}};
    mono.dpiX = source.dpiX;
    mono.dpiY = source.dpiY;
    if (gfx::Status s = gfx::DrawNearest(source, &mono); s != gfx::Status::kOk)
      return rc::Picture(static_cast<uint32_t>(s));
  }
  // Recolouring touches palette entries only, never pixel indices. After the black and white
  // mapping, FFFFFF gets alpha 0 and 000000 becomes ink.
  for (gfx::Rgba& c : mono.palette) {
    if (NearWhite(c))
      c.a = 0;
    else
      c = ink;
  }
  std::vector<uint8_t> png;
  if (rc::Code r = EncodePicture(L"image/png", mono, &png); r != rc::kOk) return r;
  return outbuf::Put(png.data(), png.size(), out, outLen);
}

}  // namespace

uint32_t SetSealBmpResolution(const unsigned char* picture, unsigned pictureLen, unsigned char* out,
                              unsigned* outLen) {
  return guard::Run([&] { return ToBmp400(picture, pictureLen, out, outLen); });
}

uint32_t SealPictureToMonoPng(const unsigned char* bmp, unsigned bmpLen, unsigned char* out,
                              unsigned* outLen) {
  return guard::Run([&] { return ToMonoPng(bmp, bmpLen, out, outLen); });
}
