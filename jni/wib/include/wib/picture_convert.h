// The two picture conversions the WIB personalisation applies before it
// hands the seal picture over: the BMP at 400 dpi, and a 1-bit palette PNG
// whose near-white colours are transparent.
#pragma once

#include <cstdint>

// Both follow the output-buffer rule: a null `out` asks for the length (result
// 0), a shorter *outLen gives 0xE017003B and the length needed. Errors:
// 0xE0170005 null picture or length pointer, 0xE0170006 empty picture,
// 0xE017007A a picture file that is not BMP, 0xE017003C no encoder,
// 0xE0300000 + gfx::Status when the picture does not load or encode.

// The picture re-encoded as BMP with a resolution of 400 x 400 dpi.
uint32_t SetSealBmpResolution(const unsigned char* picture, unsigned pictureLen, unsigned char* out,
                              unsigned* outLen);

// A 1-bit palette PNG: entries FAFAFA to FFFFFF become fully transparent and
// every other entry the ink colour, the first colour of the picture's palette
// that is not near-white (opaque black when there is none). A picture that is
// not 1-bit with a two-entry palette is first mapped to black and white, each
// pixel to the nearer of the two.
uint32_t SealPictureToMonoPng(const unsigned char* bmp, unsigned bmpLen, unsigned char* out,
                              unsigned* outLen);
