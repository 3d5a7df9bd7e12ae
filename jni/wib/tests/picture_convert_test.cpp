/*
 * Checks the two picture conversions on small bitmaps built in memory: one sets the resolution of
 * a BMP, the other makes a 1-bit palette PNG with transparent paper. Converted runs a conversion
 * the way a caller would, first asking for the length and then for the data. The PNG results are
 * read twice, by ReadPngInfo for palette, transparency and resolution, and by the fixture's reader
 * for pixels. Expected values are worked out from the same pixel functions that drew the input.
 */
#include "wib/picture_convert.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>

#include "bmp_fixture.h"
#include "core/result_codes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fixture::BmpShape;
using fixture::MakeBmp;
using fixture::Rgb;

// The channels of kRed add up to 192 + 16 + 32 = 240, so it counts as dark where pictures are
// reduced to black and white.
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF}, kBlack{0, 0, 0}, kRed{0xC0, 0x10, 0x20};

// Reads four bytes, lowest first. The caller must make sure that at + 3 lies inside the vector.
uint32_t Le32(const Bytes& v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

// Calls with a null output to learn the length, then again with a buffer of that size. A failure
// of either call gives an empty result and leaves its code in `code`.
template <class F>
Bytes Converted(F convert, const Bytes& in, uint32_t* code) {
  unsigned len = 0;
  *code = convert(in.data(), unsigned(in.size()), nullptr, &len);
  if (*code != 0) return {};
  Bytes out(len);
  *code = convert(in.data(), unsigned(in.size()), out.data(), &len);
  // The second call may report a shorter length than the first, so the result is cut to it.
  out.resize(*code == 0 ? len : 0);
  return out;
}

// Palette, transparency and resolution as libpng reads them.
struct PngInfo {
  bool ok = false;
  int bitDepth = 0, colorType = 0;
  std::vector<Rgb> palette;
  std::vector<uint8_t> alpha;  // tRNS, missing entries opaque
  uint32_t ppmX = 0, ppmY = 0;
};

// Read position for the libpng callback. It borrows the bytes, which must outlive the reading.
struct MemoryReader {
  const Bytes* data;
  size_t at = 0;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // Written as a subtraction because at + n could overflow; at does not pass the size. png_error
  // does not return but jumps back to the setjmp in ReadInfo.
  if (n > r->data->size() - r->at) png_error(png, "short");
  std::memcpy(out, r->data->data() + r->at, n);
  r->at += n;
}

bool ReadInfo(png_structp png, png_infop info, PngInfo* out) {
  // Reached a second time when libpng reports an error. The results live in the caller's PngInfo,
  // so the jump leaves them intact, though perhaps half filled; the caller sees that from the
  // false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  out->bitDepth = png_get_bit_depth(png, info);
  out->colorType = png_get_color_type(png, info);
  png_colorp plte = nullptr;
  int n = 0;
  if (png_get_PLTE(png, info, &plte, &n) != 0)
    for (int i = 0; i < n; ++i) out->palette.push_back({plte[i].red, plte[i].green, plte[i].blue});
  // tRNS may be shorter than the palette, so all entries start opaque: two colours with the single
  // tRNS value 0 give {0, 255}.
  out->alpha.assign(out->palette.size(), 255);
  png_bytep trns = nullptr;
  int nt = 0;
  if (png_get_tRNS(png, info, &trns, &nt, nullptr) != 0)
    for (int i = 0; i < nt && i < int(out->alpha.size()); ++i) out->alpha[i] = trns[i];
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  // A pHYs chunk without a unit gives just the pixel aspect, so the resolution then stays 0.
  if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER)
    out->ppmX = x, out->ppmY = y;
  return true;
}

PngInfo ReadPngInfo(const Bytes& bytes) {
  PngInfo out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{&bytes};
  png_set_read_fn(png, &reader, &ReadFromMemory);
  out.ok = ReadInfo(png, info, &out);
  // Runs after success and failure alike, since ReadInfo catches libpng's jump and returns
  // normally.
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// One pixel in three is red: along the top row x = 0, 3, 6 and so on.
Rgb Checker(int x, int y) { return (x + y) % 3 ? kWhite : kRed; }

TEST(SetSealBmpResolution, SameFileAt400Dpi) {
  std::vector<Rgb> gray(256);
  for (int i = 0; i < 256; ++i) gray[i] = Rgb{uint8_t(i), uint8_t(i), uint8_t(i)};
  // Stays at or below 8 * 9 + 3 = 75, inside the grey palette, and gives each of the 9 x 4 pixels
  // its own level, so a swapped row or column shows.
  auto grayPixel = [](int x, int y) {
    return Rgb{uint8_t(x * 9 + y), uint8_t(x * 9 + y), uint8_t(x * 9 + y)};
  };
  auto colour = [](int x, int y) { return Rgb{uint8_t(x * 40), uint8_t(y * 50), uint8_t(x * y * 7)}; };
  // Several widths leave rows that need padding to a multiple of four bytes: 13 pixels at 1 bit
  // take 2 bytes, 9 at 8 bits take 9, and 5 at 24 bits take 15.
  struct Case {
    const char* name;
    BmpShape shape;
  } cases[] = {
      {"1-bit", {.width = 13, .height = 5, .bpp = 1, .palette = {kWhite, kRed}, .pixel = Checker}},
      {"4-bit", {.width = 7, .height = 3, .bpp = 4, .palette = {kRed, kWhite}, .pixel = Checker}},
      {"8-bit", {.width = 9, .height = 4, .bpp = 8, .palette = gray, .pixel = grayPixel}},
      {"24-bit", {.width = 5, .height = 4, .bpp = 24, .pixel = colour}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bmp = MakeBmp(c.shape);
    // Starts as a failure value, so a code that was not set cannot pass for success.
    uint32_t code = 1;
    Bytes out = Converted(SetSealBmpResolution, bmp, &code);
    ASSERT_EQ(code, 0u);
    // Our test files already have the encoder's layout: only the resolution moves.
    Bytes want = bmp;
    // The horizontal and vertical resolution fields of the BMP header. The bytes 84 3D 00 00 are
    // 0x3D84 = 15748, and 400 / 0.0254 rounds to that.
    for (size_t at : {38u, 42u}) want[at] = 0x84, want[at + 1] = 0x3D, want[at + 2] = 0, want[at + 3] = 0;
    EXPECT_EQ(Le32(want, 38), 15748u);  // 400 dpi in pixels per metre
    // Comparing the whole file also catches a change to any other header field, the palette or the
    // row padding.
    EXPECT_EQ(out, want);
  }
}

// A top-down bitmap must come out with its rows in the usual bottom-up order, so its pixel bytes
// are compared with those of the same picture drawn bottom-up.
TEST(SetSealBmpResolution, OtherLayoutsKeepTheirPixels) {
  auto colour = [](int x, int y) { return Rgb{uint8_t(x * 40), uint8_t(y * 50), uint8_t(x * y * 7)}; };
  const Bytes topDown = MakeBmp({.width = 5, .height = 4, .bpp = 24, .topDown = true, .pixel = colour});
  const Bytes bottomUp = MakeBmp({.width = 5, .height = 4, .bpp = 24, .pixel = colour});
  uint32_t code = 1;
  Bytes out = Converted(SetSealBmpResolution, topDown, &code);
  ASSERT_EQ(code, 0u);
  ASSERT_EQ(out.size(), bottomUp.size());
  // Pixels begin at 54, after the 14-byte file header and the 40-byte info header; a 24-bit
  // picture has no palette here.
  EXPECT_TRUE(std::equal(out.begin() + 54, out.end(), bottomUp.begin() + 54));
  EXPECT_EQ(Le32(out, 38), 15748u);
  EXPECT_EQ(Le32(out, 42), 15748u);
}

TEST(PictureConversions, ArgumentsAndForeignInput) {
  const Bytes bmp = MakeBmp({.pixel = Checker});
  // Just the PNG signature and the length of the first chunk, so the format has to be recognised
  // from the first bytes.
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  const char garbage[] = "not a picture";
  // Both conversions share one signature and must answer bad arguments with the same codes.
  for (auto convert : {SetSealBmpResolution, SealPictureToMonoPng}) {
    unsigned char out[8];
    unsigned len = sizeof out;
    EXPECT_EQ(convert(nullptr, 10, out, &len), rc::kInvalidParam);
    EXPECT_EQ(convert(bmp.data(), unsigned(bmp.size()), out, nullptr), rc::kInvalidParam);
    EXPECT_EQ(convert(bmp.data(), 0, out, &len), rc::kBadLength);
    EXPECT_EQ(convert(png.data(), unsigned(png.size()), out, &len), rc::kFormat);
    EXPECT_EQ(convert(reinterpret_cast<const unsigned char*>(garbage), sizeof garbage, out, &len),
              0xE030000Du);
    // 40 bytes end inside the 54 bytes of headers.
    EXPECT_EQ(convert(bmp.data(), 40, out, &len), 0xE0300002u);  // cut header

    unsigned need = 0;
    ASSERT_EQ(convert(bmp.data(), unsigned(bmp.size()), nullptr, &need), 0u);
    Bytes buf(need);
    // One byte too few must be refused, and the needed length reported again so that the caller
    // can retry.
    unsigned shortLen = need - 1;
    EXPECT_EQ(convert(bmp.data(), unsigned(bmp.size()), buf.data(), &shortLen), rc::kBufferTooSmall);
    EXPECT_EQ(shortLen, need);
  }
}

TEST(SealPictureToMonoPng, WhiteThenBlackPalette) {
  const Bytes bmp =
      MakeBmp({.width = 10, .height = 6, .bpp = 1, .palette = {kWhite, kBlack}, .pixel = [](int x, int y) {
                 // Ink falls where x * y is a multiple of 4, which includes the whole first row
                 // and column.
                 return (x * y) % 4 ? kWhite : kBlack;
               }});
  uint32_t code = 1;
  Bytes png = Converted(SealPictureToMonoPng, bmp, &code);
  ASSERT_EQ(code, 0u);
  PngInfo info = ReadPngInfo(png);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.bitDepth, 1);
  EXPECT_EQ(info.colorType, PNG_COLOR_TYPE_PALETTE);
  // A 1-bit source keeps its palette order, so here the transparent entry comes first.
  EXPECT_EQ(info.palette, (std::vector<Rgb>{kWhite, kBlack}));
  EXPECT_EQ(info.alpha, (std::vector<uint8_t>{0, 255}));
  fixture::Png pixels = fixture::ReadPng(png);
  ASSERT_TRUE(pixels.ok);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 10; ++x) {
      bool ink = (x * y) % 4 == 0;
      ASSERT_EQ(pixels.AlphaAt(x, y), ink ? 255 : 0) << x << "," << y;
      // The colour of a fully transparent pixel is not seen, so it is not checked.
      if (ink) {
        ASSERT_EQ(pixels.At(x, y), kBlack);
      }
    }
}

TEST(SealPictureToMonoPng, NearWhiteSetAndInkColour) {
  // These bracket the paper rule: equal channels of FA or more are paper, F9 is ink. The tint is
  // brighter than FA but its channels differ, so it is ink as well.
  const Rgb f9{0xF9, 0xF9, 0xF9}, fa{0xFA, 0xFA, 0xFA}, fe{0xFE, 0xFE, 0xFE}, tint{0xFF, 0xFF, 0xFE};
  struct Case {
    const char* name;
    std::vector<Rgb> palette;
    std::vector<Rgb> wantPalette;
    std::vector<uint8_t> wantAlpha;
  } cases[] = {
      {"red ink on white", {kRed, kWhite}, {kRed, kWhite}, {255, 0}},
      {"FAFAFA is paper", {fa, kRed}, {fa, kRed}, {0, 255}},
      {"F9F9F9 is ink", {f9, kWhite}, {f9, kWhite}, {255, 0}},
      {"a tinted white is ink", {tint, kWhite}, {tint, kWhite}, {255, 0}},
      {"all paper", {fe, kWhite}, {fe, kWhite}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Columns alternate between the two entries, so both are in use in the picture.
    const Bytes bmp =
        MakeBmp({.width = 4, .height = 2, .bpp = 1, .palette = c.palette, .pixel = [&](int x, int) {
                   return c.palette[x % 2];
                 }});
    uint32_t code = 1;
    PngInfo info = ReadPngInfo(Converted(SealPictureToMonoPng, bmp, &code));
    ASSERT_EQ(code, 0u);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.bitDepth, 1);
    EXPECT_EQ(info.palette, c.wantPalette);
    EXPECT_EQ(info.alpha, c.wantAlpha);
  }
}

// Pictures that are not 1-bit are mapped to black and white first; black
// takes the ink colour, which is the first non-white palette colour, or black.
TEST(SealPictureToMonoPng, OtherDepthsBecomeInkOnTransparent) {
  // Channel sums are 765, 240, 144 and 672, so the two middle colours become ink and the other two
  // paper. Red comes before the dark grey and therefore gives the ink colour.
  std::vector<Rgb> palette = {kWhite, kRed, {0x30, 0x30, 0x30}, {0xE0, 0xE0, 0xE0}};
  auto pick = [&](int x, int y) { return palette[(x + 2 * y) % 4]; };
  struct Case {
    const char* name;
    BmpShape shape;
    Rgb ink;
  } cases[] = {
      {"8-bit", {.width = 9, .height = 5, .bpp = 8, .palette = palette, .pixel = pick}, kRed},
      {"4-bit", {.width = 9, .height = 5, .bpp = 4, .palette = palette, .pixel = pick}, kRed},
      {"24-bit", {.width = 9, .height = 5, .bpp = 24, .pixel = pick}, kBlack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t code = 1;
    Bytes png = Converted(SealPictureToMonoPng, MakeBmp(c.shape), &code);
    ASSERT_EQ(code, 0u);
    PngInfo info = ReadPngInfo(png);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.bitDepth, 1);
    EXPECT_EQ(info.colorType, PNG_COLOR_TYPE_PALETTE);
    // For these depths the order is fixed, ink first and paper second, whatever the source palette
    // looked like.
    EXPECT_EQ(info.palette, (std::vector<Rgb>{c.ink, kWhite}));
    EXPECT_EQ(info.alpha, (std::vector<uint8_t>{255, 0}));
    fixture::Png pixels = fixture::ReadPng(png);
    ASSERT_TRUE(pixels.ok);
    for (int y = 0; y < c.shape.height; ++y)
      for (int x = 0; x < c.shape.width; ++x) {
        Rgb src = pick(x, y);
        // The three channels reach 765 at most, and 383 is the first whole number above half of
        // that.
        bool dark = src.r + src.g + src.b < 383;
        ASSERT_EQ(pixels.AlphaAt(x, y), dark ? 255 : 0) << x << "," << y;
        if (dark) {
          ASSERT_EQ(pixels.At(x, y), c.ink);
        }
      }
  }
}

// Chains the two conversions: the resolution written by the first must survive the reduction from
// 24 bits to 1 and arrive in the PNG's pHYs chunk.
TEST(SealPictureToMonoPng, KeepsTheResolutionOfThe400DpiBmp) {
  const Bytes bmp = MakeBmp({.width = 30, .height = 30, .bpp = 24, .pixel = Checker});
  uint32_t code = 1;
  Bytes bmp400 = Converted(SetSealBmpResolution, bmp, &code);
  ASSERT_EQ(code, 0u);
  PngInfo info = ReadPngInfo(Converted(SealPictureToMonoPng, bmp400, &code));
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(info.ppmX, 15748u);
  EXPECT_EQ(info.ppmY, 15748u);
}

TEST(SealPictureToMonoPng, NoShrinkingToFitTheCarrier) {
  // A fixed seed draws the same noise on each run. 900 x 900 random bits are over 101000 bytes
  // that deflate cannot shrink much, about twice the 51200 offered.
  std::mt19937 rng(5);
  const Bytes bmp =
      MakeBmp({.width = 900, .height = 900, .bpp = 1, .palette = {kBlack, kWhite}, .pixel = [&](int, int) {
                 return rng() % 2 ? kBlack : kWhite;
               }});
  unsigned len = 51200;
  Bytes out(len);
  EXPECT_EQ(SealPictureToMonoPng(bmp.data(), unsigned(bmp.size()), out.data(), &len), rc::kBufferTooSmall);
  // The full length is reported instead of a smaller picture being made to fit.
  EXPECT_GT(len, 51200u);
}

}  // namespace
