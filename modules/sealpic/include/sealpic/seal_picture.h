// Turns the seal picture an application hands over (a BMP file image) into
// the PNG written to the carrier, shrunk until it fits the carrier's file.
#pragma once

#include <cstdint>
#include <vector>

#include "sealpic/gfx.h"

// 0 or a result code. A null `png` asks for the size: the whole conversion
// runs and *pngLen receives the PNG length; a short buffer gives 0xE017003B
// with the length needed. Input that is not BMP gives 0xE017007A; a failing
// picture step 0xE0300000 + its gfx::Status.
// The PNG is 8-bit RGB: the picture is drawn onto a direct-colour target,
// full size when it fits `maxBytes`, else scaled down uniformly until it does.
uint32_t SealPictureToPng(const unsigned char* bmp, unsigned bmpLen, unsigned char* png, unsigned* pngLen,
                          unsigned maxBytes);

// Index of the encoder for `mimeType` ("image/bmp", "image/png") with its id
// in *id (when id is given); -1 when there is none.
int FindImageEncoder(const wchar_t* mimeType, gfx::EncoderId* id);

// Steps the picture conversions share. The codes are those of the
// conversions: 0xE0170005 for a null picture, 0xE0170006 for an empty one,
// 0xE017007A for a picture file that is not BMP, 0xE0300000 + gfx::Status
// when it does not load.
uint32_t LoadBmpPicture(const unsigned char* bmp, unsigned bmpLen, gfx::Image* out);
// Encodes with the encoder for `mimeType`; 0xE017003C when there is none.
uint32_t EncodePicture(const wchar_t* mimeType, const gfx::Image& image, std::vector<uint8_t>* out);
