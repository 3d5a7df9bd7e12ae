/*
 * Checks that kw::WholePng accepts a PNG only when it is complete and undamaged. Each table row
 * builds its bytes in a lambda, mostly by altering one shared 1000-byte picture, and the loop
 * compares the verdict with the row's flag.
 */
#include "kwflows/png_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_png.h"

namespace {

using testpng::Bytes;

TEST(WholePng, OnlyAPictureWrittenToItsEndPasses) {
  const Bytes png = testpng::WholePng(30, 20, 1000);
  ASSERT_EQ(png.size(), 1000u);
  struct Case {
    const char* name;
    std::function<Bytes()> picture;
    bool whole;
  } cases[] = {
      {"whole", [&] { return png; }, true},
      {"with the personalisation's padding",
       [&] {
         Bytes p = png;
         p.push_back(0x80);
         // 1000 bytes and the marker fill up to 1008, which is 63 x 16.
         p.resize(1008, 0);
         return p;
       },
       true},
      {"the smallest", [] { return testpng::WholePng(1, 1, 0); }, true},
      {"cut one byte short", [&] { return Bytes(png.begin(), png.end() - 1); }, false},
      {"cut inside a chunk, the rest blank",
       [&] {
         Bytes p(png.begin(), png.begin() + 576);
         p.resize(png.size() + 16, 0);
         return p;
       },
       false},
      {"a changed byte",
       [&] {
         Bytes p = png;
         // One flipped bit leaves every length intact, so only a chunk checksum can reveal it.
         p[500] ^= 0x01;
         return p;
       },
       false},
      {"another picture's tail",
       [&] {
         Bytes other = testpng::WholePng(30, 20, 1200);
         Bytes p(png.begin(), png.begin() + 384);
         // Both parts are genuine PNG bytes and the end is present, but they come from different
         // pictures.
         p.insert(p.end(), other.begin() + 384, other.end());
         return p;
       },
       false},
      {"a chunk longer than the picture",
       [&] {
         Bytes p = png;
         p[33] = 0xFF;  // the IDAT length's high byte
         return p;
       },
       false},
      {"no signature",
       [&] {
         Bytes p = png;
         p[0] = 0;
         return p;
       },
       false},
      {"blank", [] { return Bytes(1000, 0); }, false},
      {"empty", [] { return Bytes{}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kw::WholePng(c.picture()), c.whole);
  }
}

}  // namespace
