// What both demos hand over as an application would: the seal picture as a
// BMP file, texts in fixed slots as GBK.
#pragma once

#include <cstring>
#include <string>

#include "bmp_fixture.h"
#include "compat/text.h"
#include "testbed/bytes.h"

namespace demo {

// A 24-bit BMP file: a red ring with a red centre on white.
inline testbed::Bytes MakeSealBmp(int w, int h) {
  const int r = (w < h ? w : h) / 2 - 2;
  fixture::BmpShape shape;
  shape.width = w;
  shape.height = h;
  shape.pixel = [=](int x, int y) {
    const int dx = x - w / 2, dy = y - h / 2, d2 = dx * dx + dy * dy;
    const bool ink = (d2 <= r * r && d2 >= (r - 4) * (r - 4)) || d2 <= (r / 4) * (r / 4);
    return ink ? fixture::Rgb{0xFF, 0x20, 0x20} : fixture::Rgb{0xFF, 0xFF, 0xFF};
  };
  return fixture::MakeBmp(shape);
}

template <size_t N>
void Put(char (&slot)[N], const std::string& text) {
  std::memset(slot, 0, N);
  std::memcpy(slot, text.data(), text.size() < N ? text.size() : N - 1);
}

inline std::string Slot(const char* slot, size_t size) { return std::string(slot, strnlen(slot, size)); }

// GBK of the demo's own UTF-8 texts, as an application hands them over.
inline std::string Gbk(const char* utf8) { return compat::Utf8ToGbk(utf8); }
inline std::string Utf8(const std::string& gbk) { return compat::GbkToUtf8(gbk); }

}  // namespace demo
