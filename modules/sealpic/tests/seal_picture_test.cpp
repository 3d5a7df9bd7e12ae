/*
 * Runs the whole conversion from BMP bytes to PNG bytes, and the encoder lookup. Inputs come from
 * the fixture's BMP writer and results go back through its PNG reader, with the local Convert
 * supplying the output buffer in between. The tests cover exact pixels for pictures that fit,
 * shrinking to a byte limit, asking for the length first, bad arguments, damaged headers and
 * limits that cannot be met. A code of 0 means success throughout.
 */
#include "sealpic/seal_picture.h"

#include <gtest/gtest.h>

#include <random>

#include "bmp_fixture.h"
#include "core/result_codes.h"

namespace {

using fixture::BmpShape;
using fixture::MakeBmp;
using fixture::ReadPng;
using fixture::Rgb;

constexpr unsigned kSigmoraLimit = 65535;

// The buffer is 1024 bytes larger than the limit, so a result slightly over maxBytes still arrives
// and fails the size checks in the tests. A failed call gives an empty vector.
std::vector<uint8_t> Convert(const std::vector<uint8_t>& bmp, unsigned maxBytes, uint32_t* code) {
  std::vector<uint8_t> out(maxBytes + 1024);
  unsigned len = static_cast<unsigned>(out.size());
  *code = SealPictureToPng(bmp.data(), static_cast<unsigned>(bmp.size()), out.data(), &len, maxBytes);
  out.resize(*code == 0 ? len : 0);
  return out;
}

// Neighbours differ in both directions, so a picture shifted by one row or column does not compare
// equal.
Rgb Checker(int x, int y) { return (x + y) % 2 ? Rgb{0xFF, 0xFF, 0xFF} : Rgb{0xC0, 0x10, 0x20}; }

TEST(SealPictureToPng, SmallPicturesKeepSizeAndColours) {
  const std::vector<Rgb> two = {{0xC0, 0x10, 0x20}, {0xFF, 0xFF, 0xFF}};
  std::vector<Rgb> gray(256);
  // Blue runs against red and green, which makes an exchange of red and blue visible in every
  // entry.
  for (int i = 0; i < 256; ++i) gray[i] = Rgb{uint8_t(i), uint8_t(i), uint8_t(255 - i)};
  auto grayPixel = [](int x, int y) {
    // In the 9x4 picture the index peaks at 8 * 17 + 3 * 31 = 229, so it does not wrap.
    uint8_t i = uint8_t(x * 17 + y * 31);
    return Rgb{i, i, uint8_t(255 - i)};
  };
  // Each channel follows its own formula, so swapped channels or swapped axes show up. The largest
  // picture using it is 5x4, where the values peak at 160, 150 and 84.
  auto colour = [](int x, int y) { return Rgb{uint8_t(x * 40), uint8_t(y * 50), uint8_t(x * y * 7)}; };
  // 16-bit pixels hold 5 or 6 bits per channel; these values survive widening.
  auto coarse = [](int x, int y) {
    return x % 2 ? Rgb{0xFF, 0x00, 0xFF} : Rgb{0x00, 0xFF, uint8_t(y ? 0x00 : 0xFF)};
  };
  struct Case {
    const char* name;
    BmpShape shape;
  } cases[] = {
      {"1-bit", {.width = 13, .height = 5, .bpp = 1, .palette = two, .pixel = Checker}},
      {"4-bit", {.width = 7, .height = 3, .bpp = 4, .palette = two, .pixel = Checker}},
      {"8-bit", {.width = 9, .height = 4, .bpp = 8, .palette = gray, .pixel = grayPixel}},
      {"8-bit core header",
       {.width = 5, .height = 6, .bpp = 8, .headerSize = 12, .palette = gray, .pixel = grayPixel}},
      {"16-bit 555", {.width = 6, .height = 2, .bpp = 16, .pixel = coarse}},
      {"16-bit 565 bit fields", {.width = 6, .height = 2, .bpp = 16, .bitfields565 = true, .pixel = coarse}},
      {"24-bit", {.width = 5, .height = 4, .bpp = 24, .pixel = colour}},
      {"24-bit top-down", {.width = 5, .height = 4, .bpp = 24, .topDown = true, .pixel = colour}},
      {"24-bit v5 header", {.width = 3, .height = 2, .bpp = 24, .headerSize = 124, .pixel = colour}},
      {"32-bit", {.width = 4, .height = 4, .bpp = 32, .pixel = colour}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t code = 1;
    std::vector<uint8_t> png = Convert(MakeBmp(c.shape), kSigmoraLimit, &code);
    ASSERT_EQ(code, 0u);
    EXPECT_LE(png.size(), kSigmoraLimit);
    fixture::Png read = ReadPng(png);
    ASSERT_TRUE(read.ok);
    // Indexed input also comes out as 8-bit RGB, because the conversion does not draw on indexed
    // targets.
    EXPECT_EQ(read.bitDepth, 8);
    EXPECT_EQ(read.colorType, PNG_COLOR_TYPE_RGB);
    // The sizes must match before the loop starts, since At would read outside the pixel data
    // otherwise.
    ASSERT_EQ(read.width, uint32_t(c.shape.width));
    ASSERT_EQ(read.height, uint32_t(c.shape.height));
    for (int y = 0; y < c.shape.height; ++y)
      for (int x = 0; x < c.shape.width; ++x) {
        Rgb want = c.shape.pixel(x, y), got = read.At(x, y);
        ASSERT_EQ(got, want) << "pixel " << x << "," << y;
      }
  }
}

TEST(SealPictureToPng, NoisyPictureShrinksToFitKeepingAspect) {
  // The fixed seed repeats the same noise on each run. Noise hardly compresses, so 600 * 400 * 3 =
  // 720000 bytes of pixels stay far above both limits and force scaling.
  std::mt19937 rng(7);
  BmpShape shape{.width = 600, .height = 400, .bpp = 24, .pixel = [&](int, int) {
                   uint32_t v = rng();
                   return Rgb{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
                 }};
  // The pixel function ignores its coordinates and advances rng, so a second MakeBmp would give
  // another picture; both limits therefore share this one.
  std::vector<uint8_t> bmp = MakeBmp(shape);
  for (unsigned limit : {kSigmoraLimit, 51200u}) {
    uint32_t code = 1;
    std::vector<uint8_t> png = Convert(bmp, limit, &code);
    ASSERT_EQ(code, 0u);
    EXPECT_LE(png.size(), limit);
    fixture::Png read = ReadPng(png);
    ASSERT_TRUE(read.ok);
    EXPECT_LT(read.width, 600u);
    // Catches a search that overshoots and returns a tiny picture.
    EXPECT_GT(read.width, 10u);
    // Both sides come from one scale, each truncated: within a pixel of 3:2.
    EXPECT_LE(std::abs(int(read.width) * 2 - int(read.height) * 3), 3) << read.width << "x" << read.height;
  }
}

TEST(SealPictureToPng, SizeQueryThenCallGiveSameBytes) {
  std::vector<uint8_t> bmp = MakeBmp({.width = 40, .height = 30, .bpp = 24, .pixel = Checker});
  unsigned len = 0;
  // A null buffer asks for the length alone.
  ASSERT_EQ(SealPictureToPng(bmp.data(), unsigned(bmp.size()), nullptr, &len, kSigmoraLimit), 0u);
  ASSERT_GT(len, 0u);
  std::vector<uint8_t> first(len);
  // One byte too few: the call must fail, yet still report the full length through the same
  // variable.
  unsigned short1 = len - 1;
  EXPECT_EQ(SealPictureToPng(bmp.data(), unsigned(bmp.size()), first.data(), &short1, kSigmoraLimit),
            rc::kBufferTooSmall);
  EXPECT_EQ(short1, len);
  unsigned got = len;
  ASSERT_EQ(SealPictureToPng(bmp.data(), unsigned(bmp.size()), first.data(), &got, kSigmoraLimit), 0u);
  EXPECT_EQ(got, len);
  uint32_t code = 1;
  // Convert passes a much larger buffer, so equal bytes show that the buffer size does not
  // influence the encoding.
  EXPECT_EQ(Convert(bmp, kSigmoraLimit, &code), first);
}

TEST(SealPictureToPng, ArgumentsAndForeignInput) {
  std::vector<uint8_t> bmp = MakeBmp({.pixel = Checker});
  // Too small for any PNG, which does not matter here: each call fails before there is output to
  // deliver.
  unsigned char out[16];
  unsigned len = sizeof out;
  EXPECT_EQ(SealPictureToPng(nullptr, 10, out, &len, kSigmoraLimit), rc::kInvalidParam);
  EXPECT_EQ(SealPictureToPng(bmp.data(), unsigned(bmp.size()), out, nullptr, kSigmoraLimit),
            rc::kInvalidParam);
  EXPECT_EQ(SealPictureToPng(bmp.data(), 0, out, &len, kSigmoraLimit), rc::kBadLength);

  // The leading signature bytes are enough for the format to be recognised; neither array is a
  // complete picture.
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
  for (const auto& input : {png, jpeg}) {
    // len is both input and output, so it is set again before each call.
    len = sizeof out;
    EXPECT_EQ(SealPictureToPng(input.data(), unsigned(input.size()), out, &len, kSigmoraLimit), rc::kFormat);
  }
  const char garbage[] = "not a picture at all";
  len = sizeof out;
  // Text matches no known format and gets the picture code for that status, not the rc::kFormat of
  // the recognised formats above.
  EXPECT_EQ(SealPictureToPng(reinterpret_cast<const unsigned char*>(garbage), sizeof garbage, out, &len,
                             kSigmoraLimit),
            0xE030000Du);
}

// Overwrites four bytes in place, lowest first, where fixture::Le appends; v must already reach at
// + 4.
void PatchLe(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

TEST(SealPictureToPng, HostileHeadersGivePictureCodes) {
  // 54 header bytes and 8 rows of 24 make 246 bytes. The edits below hit the pixel offset at 10,
  // header size at 14, width at 18, height at 22, depth at 28, compression at 30 and colour count
  // at 46.
  const std::vector<uint8_t> good = MakeBmp({.width = 8, .height = 8, .bpp = 24, .pixel = Checker});
  // Two cases sit on arithmetic edges: 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, and
  // 0x80000000 is the lowest int32, whose negation does not fit in that type.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    uint32_t code;
  } cases[] = {
      {"truncated pixels", [](auto& v) { v.resize(v.size() - 1); }, 0xE0300002},
      {"header only", [](auto& v) { v.resize(30); }, 0xE0300002},
      {"pixel offset past end", [](auto& v) { PatchLe(v, 10, 0xFFFFFFF0); }, 0xE0300002},
      {"pixel offset inside header", [](auto& v) { PatchLe(v, 10, 20); }, 0xE0300002},
      {"unknown header size", [](auto& v) { PatchLe(v, 14, 41); }, 0xE0300002},
      {"huge width", [](auto& v) { PatchLe(v, 18, 0x7FFFFFFF); }, 0xE030000B},
      {"huge area", [](auto& v) { PatchLe(v, 18, 16384), PatchLe(v, 22, 16384); }, 0xE030000B},
      {"width and height overflow 32 bits", [](auto& v) { PatchLe(v, 18, 65536), PatchLe(v, 22, 65536); },
       0xE030000B},
      {"zero width", [](auto& v) { PatchLe(v, 18, 0); }, 0xE0300002},
      {"negative width", [](auto& v) { PatchLe(v, 18, 0xFFFFFFF8); }, 0xE0300002},
      {"lowest height", [](auto& v) { PatchLe(v, 22, 0x80000000); }, 0xE030000B},
      {"odd depth", [](auto& v) { v[28] = 7; }, 0xE0300002},
      {"run-length coded", [](auto& v) { v[28] = 8, PatchLe(v, 30, 1); }, 0xE0300006},
      {"unknown compression", [](auto& v) { PatchLe(v, 30, 99); }, 0xE0300002},
      {"palette past end", [](auto& v) { v[28] = 8, PatchLe(v, 46, 256), v.resize(60); }, 0xE0300002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so damage does not add up.
    std::vector<uint8_t> bmp = good;
    c.edit(bmp);
    unsigned char out[64];
    unsigned len = sizeof out;
    EXPECT_EQ(SealPictureToPng(bmp.data(), unsigned(bmp.size()), out, &len, kSigmoraLimit), c.code);
  }
}

TEST(SealPictureToPng, UnreachableLimitStopsAtZeroSize) {
  std::vector<uint8_t> bmp = MakeBmp({.width = 64, .height = 48, .bpp = 24, .pixel = Checker});
  // Limit 0 makes the scale 0 after the first encoding. Limit 20 is below the 33 bytes a PNG needs
  // for signature and header chunk, so the scale shrinks until a side is 0. Both end in the
  // invalid-parameter code.
  for (unsigned limit : {0u, 20u}) {
    unsigned len = 0;
    EXPECT_EQ(SealPictureToPng(bmp.data(), unsigned(bmp.size()), nullptr, &len, limit), 0xE0300002u);
  }
}

TEST(FindImageEncoder, KnowsBmpAndPng) {
  gfx::EncoderId bmp{}, png{};
  // The result is a table position, so these two checks also pin the order of the encoders.
  EXPECT_EQ(FindImageEncoder(L"image/bmp", &bmp), 0);
  EXPECT_EQ(FindImageEncoder(L"image/png", &png), 1);
  EXPECT_NE(bmp, png);
  ASSERT_NE(gfx::EncoderById(png), nullptr);
  EXPECT_STREQ(gfx::EncoderById(png)->mimeType, L"image/png");
  // Stays value-initialised through the failed lookup, which shows that a miss does not write the
  // id.
  gfx::EncoderId untouched{};
  EXPECT_EQ(FindImageEncoder(L"image/gif", &untouched), -1);
  EXPECT_EQ(untouched, gfx::EncoderId{});
  EXPECT_EQ(FindImageEncoder(nullptr, &untouched), -1);
  // A null id is allowed for callers that only need the position.
  EXPECT_EQ(FindImageEncoder(L"image/png", nullptr), 1);
}

}  // namespace
