// The seal picture the binding's tests hand over: a 24-bit BMP, a red ring
// on white.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bmp_fixture.h"

namespace kwjnitest {

inline std::vector<uint8_t> RingSealBmp(int w, int h) {
  fixture::BmpShape shape;
  shape.width = w;
  shape.height = h;
  shape.pixel = [=](int x, int y) {
    const int dx = x - w / 2, dy = y - h / 2, d2 = dx * dx + dy * dy, r = std::min(w, h) / 2 - 2;
    const bool ink = d2 <= r * r && d2 >= (r - 4) * (r - 4);
    return ink ? fixture::Rgb{0xFF, 0x20, 0x20} : fixture::Rgb{0xFF, 0xFF, 0xFF};
  };
  return fixture::MakeBmp(shape);
}

}  // namespace kwjnitest
