#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sealpic/gfx.h"
#include "sealpic/seal_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gfx::Image image;
  (void)gfx::DecodeBmp(std::span<const uint8_t>(data, size), &image);
  if (size < 4096) {
    unsigned pngLen = 0;
    if (SealPictureToPng(data, static_cast<unsigned>(size), nullptr, &pngLen, 51200) == 0 && pngLen > 0) {
      std::vector<unsigned char> png(pngLen);
      (void)SealPictureToPng(data, static_cast<unsigned>(size), png.data(), &pngLen, 51200);
    }
  }
  return 0;
}
