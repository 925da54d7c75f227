// TIFF decoding with libtiff (content behind a .jpg name): the first page of
// a classic or BigTIFF file in either byte order, stored in strips or tiles,
// uncompressed or with any codec libtiff reads (LZW, Deflate, PackBits, JPEG
// among them), grey, RGB, palette or CMYK at 1 to 16 bits a sample, with or
// without alpha, comes out as 8-bit RGB with alpha premultiplied. Strips are
// read a row at a time and tiles a band of tile rows at a time; opening
// refuses a header whose pixels the file's data cannot honestly hold, and a
// strip or tile that cannot be read is filled grey while the rest is kept.
// The Orientation tag is not applied: rows come as stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec/image_source.h"

namespace pixtrim {

// Whether the file's first bytes are a TIFF header (classic or BigTIFF,
// either byte order); needs 4 bytes.
bool LooksLikeTiff(const uint8_t* head, size_t size);

// Takes ownership of `file`, positioned at the start of a TIFF file.
std::unique_ptr<ImageSource> OpenTiffSource(FILE* file);

}  // namespace pixtrim
