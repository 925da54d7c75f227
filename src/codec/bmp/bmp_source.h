// BMP decoding, our own (no small library reads BMP): the Windows headers
// (the 40-byte one and its V2 to V5 successors) and the OS/2 ones (the 12-byte
// core header and the 16 to 64 bytes of OS/2 2.x); 1, 4 and 8 bits through a
// palette, 16 and 32 bits through bit fields (alpha where a field says so),
// 24-bit BGR; uncompressed, RLE8 or RLE4; rows stored bottom-up or top-down.
// Rows are read from the file at their offsets, so a bottom-up image streams
// from its end without being held; RLE data is walked once to find where
// each row starts and each row is then decoded alone. A V5 header's embedded
// ICC profile converts the colours to sRGB; every other colour space is
// taken as sRGB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec/image_source.h"

namespace pixtrim {

// Whether the file's first bytes are a BMP file header followed by the size
// of an image header; needs 18 bytes.
bool LooksLikeBmp(const uint8_t* head, size_t size);

// Takes ownership of `file`, positioned at the start of a BMP file.
std::unique_ptr<ImageSource> OpenBmpSource(FILE* file);

}  // namespace pixtrim
