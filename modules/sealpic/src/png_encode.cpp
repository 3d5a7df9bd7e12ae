/*
 * Turns an in-memory picture into PNG bytes through libpng. EncodePng checks the picture, converts
 * its palette to libpng's types, builds the row table and owns both libpng structs; WritePng then
 * makes the write calls in the order libpng needs, and WriteToSink collects the output. A libpng
 * error jumps back into WritePng, which returns false, so EncodePng can still free the structs.
 * The caller's vector is replaced only after complete success.
 */
#include <png.h>

#include <cmath>
#include <new>

#include "sealpic/gfx.h"

namespace gfx {
namespace {

struct Sink {
  std::vector<uint8_t>* out;
  bool failed = false;
};

void WriteToSink(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  // An exception must not pass through libpng's C frames, so a failed insert becomes a flag.
  try {
    sink->out->insert(sink->out->end(), data, data + n);
  } catch (...) {
    sink->failed = true;
  }
  // Outside the handler: png_error leaves by longjmp.
  if (sink->failed) png_error(png, "out of memory");
}

void FlushSink(png_structp) {}

// Everything with a destructor lives in the caller: libpng leaves this frame
// by longjmp on any error.
bool WritePng(png_structp png, png_infop info, const Image& image, const std::vector<png_color>& plte,
              const std::vector<png_byte>& trns, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  int colorType = image.format == PixelFormat::kRgb24    ? PNG_COLOR_TYPE_RGB
                  : image.format == PixelFormat::kRgba32 ? PNG_COLOR_TYPE_RGB_ALPHA
                                                         : PNG_COLOR_TYPE_PALETTE;
  int depth = IsIndexed(image.format) ? static_cast<int>(BitsPerPixel(image.format)) : 8;
  png_set_IHDR(png, info, image.width, image.height, depth, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  }
  // PNG counts pixels per metre and an inch is 0.0254 m: 400 dpi gives 15748.03, written as 15748.
  // Without a positive resolution on both axes no pHYs chunk is written.
  if (image.dpiX > 0 && image.dpiY > 0)
    png_set_pHYs(png, info, static_cast<png_uint_32>(std::lround(image.dpiX / 0.0254)),
                 static_cast<png_uint_32>(std::lround(image.dpiY / 0.0254)), PNG_RESOLUTION_METER);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Status EncodePng(const Image& image, std::vector<uint8_t>* out) {
  if (out == nullptr || image.width == 0 || image.height == 0 ||
      image.pixels.size() < image.stride * image.height)
    return Status::kInvalidParameter;
  std::vector<png_color> plte;
  std::vector<png_byte> trns;
  if (IsIndexed(image.format)) {
    if (image.palette.empty() || image.palette.size() > (1u << BitsPerPixel(image.format)))
      return Status::kInvalidParameter;
    // tRNS may stop after the last entry that is not opaque.
    size_t lastClear = 0;
    // lastClear ends as a count: alphas 255, 0, 255 give 2, so two tRNS bytes are written and the
    // third entry is opaque by default. With all entries opaque it stays 0 and the chunk is left
    // out.
    for (size_t i = 0; i < image.palette.size(); ++i) {
      const Rgba& c = image.palette[i];
      plte.push_back(png_color{c.r, c.g, c.b});
      if (c.a != 255) lastClear = i + 1;
    }
    for (size_t i = 0; i < lastClear; ++i) trns.push_back(image.palette[i].a);
  }
  std::vector<png_bytep> rows(image.height);
  // libpng's row type is not const, though writing only reads the rows.
  for (uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.Row(y));

  std::vector<uint8_t> bytes;
  Sink sink{&bytes};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Status::kOutOfMemory;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Status::kOutOfMemory;
  }
  png_set_write_fn(png, &sink, &WriteToSink, &FlushSink);
  bool ok = WritePng(png, info, image, plte, trns, rows.data());
  png_destroy_write_struct(&png, &info);
  // The flag tells a failed allocation in the sink from other libpng errors.
  if (!ok) return sink.failed ? Status::kOutOfMemory : Status::kGenericError;
  *out = std::move(bytes);
  return Status::kOk;
}

}  // namespace gfx
