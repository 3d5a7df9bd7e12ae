/*
 * Checks the picture layer on small images built in memory: palette PNGs with and without
 * transparency, BMP encoding and decoding, area averaging in DrawScaled, and the size limits of
 * Image::Create. PNG output is read back through the fixture, and one BMP is put together field by
 * field to control its masks. The tests share no state, so their order does not matter.
 */
#include "sealpic/gfx.h"

#include <gtest/gtest.h>

#include "bmp_fixture.h"

namespace {

using gfx::Image;
using gfx::PixelFormat;
using gfx::Rgba;
using gfx::Status;

TEST(Gfx, PalettePngWithTransparencyReadsBack) {
  for (PixelFormat f : {PixelFormat::kIndexed1, PixelFormat::kIndexed4, PixelFormat::kIndexed8}) {
    Image img;
    // Width 11 leaves the last byte of a 1-bit or 4-bit row partly used, which exercises the row
    // ends.
    ASSERT_EQ(Image::Create(11, 3, f, &img), Status::kOk);
    img.palette = {Rgba{0xFF, 0xFF, 0xFF, 0}, Rgba{0xD0, 0x00, 0x10, 255}};
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x)
        if ((x + y) % 3 == 0) {
          unsigned bpp = gfx::BitsPerPixel(f), perByte = 8 / bpp;
          // Sets the lowest bit of the pixel's index, which makes it entry 1; at 4 bits, x = 1
          // gives shift 8 - 4 * 2 = 0. Pixels not touched must already be 0 to mean the
          // transparent entry.
          img.Row(y)[x / perByte] |= uint8_t(1u << (8 - bpp * (x % perByte + 1)));
        }
    std::vector<uint8_t> png;
    ASSERT_EQ(gfx::EncodePng(img, &png), Status::kOk);
    fixture::Png read = fixture::ReadPng(png);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.colorType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(read.bitDepth, gfx::BitsPerPixel(f));
    // Chunk names stand as plain ASCII in a PNG, so a text search finds them.
    EXPECT_NE(std::string(png.begin(), png.end()).find("tRNS"), std::string::npos);
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x) {
        bool red = (x + y) % 3 == 0;
        EXPECT_EQ(read.AlphaAt(x, y), red ? 255 : 0);
        if (red) {
          EXPECT_EQ(read.At(x, y), (fixture::Rgb{0xD0, 0x00, 0x10}));
        }
      }
  }
}

TEST(Gfx, OpaquePaletteHasNoTransparencyChunk) {
  Image img;
  ASSERT_EQ(Image::Create(2, 2, PixelFormat::kIndexed8, &img), Status::kOk);
  img.palette = {Rgba{1, 2, 3, 255}};
  std::vector<uint8_t> png;
  ASSERT_EQ(gfx::EncodePng(img, &png), Status::kOk);
  EXPECT_EQ(std::string(png.begin(), png.end()).find("tRNS"), std::string::npos);
  // An indexed picture needs at least one palette entry; EncodePng refuses it before creating any
  // libpng struct.
  img.palette.clear();
  EXPECT_EQ(gfx::EncodePng(img, &png), Status::kInvalidParameter);
}

TEST(Gfx, BmpEncodeDecodeRoundTrip) {
  for (PixelFormat f :
       {PixelFormat::kIndexed1, PixelFormat::kIndexed4, PixelFormat::kIndexed8, PixelFormat::kRgb24}) {
    Image img;
    ASSERT_EQ(Image::Create(13, 7, f, &img), Status::kOk);
    if (gfx::IsIndexed(f)) img.palette = {Rgba{0, 0, 0}, Rgba{255, 255, 255}};
    // RGB bytes get a pattern that wraps at 256: byte 7 is 7 * 37 = 259, stored as 3.
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = gfx::IsIndexed(f) ? 0 : uint8_t(i * 37);
    for (uint32_t y = 0; y < img.height; ++y) img.Row(y)[0] = gfx::IsIndexed(f) ? 0x80 : 0xFF;
    img.dpiX = img.dpiY = 400;
    std::vector<uint8_t> bmp;
    ASSERT_EQ(gfx::EncodeBmp(img, &bmp), Status::kOk);
    Image back;
    ASSERT_EQ(gfx::DecodeBmp(bmp, &back), Status::kOk);
    EXPECT_EQ(back.format, f);
    // BMP holds whole pixels per metre: 400 dpi is stored as 15748, which reads back as 399.9992,
    // hence the tolerance.
    EXPECT_NEAR(back.dpiX, 400, 0.1);
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x) ASSERT_EQ(back.PixelAt(x, y), img.PixelAt(x, y));
  }
}

TEST(Gfx, AlphaBitfieldsGiveRgba) {
  // 1x1, 32-bit, 56-byte header with A8R8G8B8 masks.
  std::vector<uint8_t> v = {'B', 'M'};
  // File size: 14 bytes of file header, 56 of info header and one 4-byte pixel.
  fixture::Le(v, 14 + 56 + 4, 4);
  fixture::Le(v, 0, 4);
  fixture::Le(v, 14 + 56, 4);
  fixture::Le(v, 56, 4);
  fixture::Le(v, 1, 4);
  fixture::Le(v, 1, 4);
  fixture::Le(v, 1, 2);
  fixture::Le(v, 32, 2);
  fixture::Le(v, 3, 4);
  // Image size, two resolutions and two colour counts, all 0, complete the first 40 header bytes;
  // the masks must start right there.
  for (int i = 0; i < 5; ++i) fixture::Le(v, 0, 4);
  for (uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) fixture::Le(v, m, 4);
  fixture::Le(v, 0x80112233, 4);
  Image img;
  ASSERT_EQ(gfx::DecodeBmp(v, &img), Status::kOk);
  EXPECT_EQ(img.format, PixelFormat::kRgba32);
  EXPECT_EQ(img.PixelAt(0, 0), (Rgba{0x11, 0x22, 0x33, 0x80}));
  // A mask that is not one run of bits is refused.
  v[14 + 40] = 0x0F, v[14 + 41] = 0xF0, v[14 + 42] = 0x0F;
  // The red mask now reads 0x000FF00F, which has two separate runs.
  EXPECT_EQ(gfx::DecodeBmp(v, &img), Status::kInvalidParameter);
}

TEST(Gfx, DrawScaledAveragesAreas) {
  Image src;
  ASSERT_EQ(Image::Create(4, 2, PixelFormat::kRgb24, &src), Status::kOk);
  const uint8_t values[2][4] = {{0, 100, 200, 255}, {50, 150, 10, 20}};
  // Only the first two channels are filled. The third stays 0, so the check of byte 2 below shows
  // whether channels mix.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) src.Row(y)[x * 3] = src.Row(y)[x * 3 + 1] = values[y][x];
  Image half;
  ASSERT_EQ(Image::Create(2, 1, PixelFormat::kRgb24, &half), Status::kOk);
  // Each target pixel covers a 2x2 block of the source.
  ASSERT_EQ(gfx::DrawScaled(src, &half), Status::kOk);
  EXPECT_EQ(half.Row(0)[0], 75);   // (0+100+50+150)/4
  EXPECT_EQ(half.Row(0)[3], 121);  // (200+255+10+20)/4 = 121.25
  EXPECT_EQ(half.Row(0)[2], 0);
  // Three target columns over four source columns: 1, 1/3 | 2/3, 2/3 | 1/3, 1.
  Image third;
  // The height stays at 2, so only columns are averaged and row 0 depends on source row 0 alone.
  ASSERT_EQ(Image::Create(3, 2, PixelFormat::kRgb24, &third), Status::kOk);
  ASSERT_EQ(gfx::DrawScaled(src, &third), Status::kOk);
  EXPECT_EQ(third.Row(0)[0], 25);   // (0*3 + 100) / 4
  EXPECT_EQ(third.Row(0)[3], 150);  // (100*2 + 200*2) / 4
  EXPECT_EQ(third.Row(0)[6], 241);  // (200 + 255*3) / 4 = 241.25
  Image indexed;
  ASSERT_EQ(Image::Create(2, 1, PixelFormat::kIndexed8, &indexed), Status::kOk);
  // The fallback to RGB in seal_picture.cpp exists for this refusal.
  EXPECT_EQ(gfx::DrawScaled(src, &indexed), Status::kInvalidParameter);
}

TEST(Gfx, CreateRefusesBadSizes) {
  Image img;
  EXPECT_EQ(Image::Create(0, 5, PixelFormat::kRgb24, &img), Status::kInvalidParameter);
  EXPECT_EQ(Image::Create(gfx::kMaxSide + 1, 1, PixelFormat::kRgb24, &img), Status::kValueOverflow);
  // Neither side exceeds kMaxSide here, yet the picture as a whole is too large.
  EXPECT_EQ(Image::Create(gfx::kMaxSide, gfx::kMaxSide, PixelFormat::kRgb24, &img), Status::kValueOverflow);
  ASSERT_EQ(Image::Create(9, 2, PixelFormat::kIndexed1, &img), Status::kOk);
  // 9 pixels at 1 bit fill 2 bytes: rows in memory end on a whole byte, without the 4-byte padding
  // of a BMP file.
  EXPECT_EQ(img.stride, 2u);
}

}  // namespace
