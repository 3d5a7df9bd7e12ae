// Whether a seal picture read back from a carrier is whole.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kwapi/kwapi.h"

namespace kw {

// The PNG signature, then chunks that each fit what is left and carry their
// CRC, up to IEND; whatever follows IEND (the personalisation's padding) is
// not looked at. A picture write cut short fails this: its tail is what the
// chip held before.
bool WholePng(std::span<const uint8_t> picture);

// The signature and the whole header chunk (33 bytes): only such a picture
// gives its width and height.
bool HasPngHeader(std::span<const uint8_t> picture);

// Width and height from the PNG's header chunk (the 25 bytes behind the
// signature); a picture too short to hold them reads as 0 x 0.
void PngHeaderSize(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height);

// The picture (at most KW_PICTURE_BYTES), its count and size into `out`.
void StorePicture(SealInfo* out, const std::vector<uint8_t>& picture, uint32_t width, uint32_t height);

}  // namespace kw
