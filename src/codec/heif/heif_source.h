// HEIF (HEIC) and AVIF decoding with libheif (content behind a .jpg name):
// the primary image as stored, rotation, mirroring and cropping properties
// not applied; 8 to 12 bits, grids of tiles as phones write them, alpha laid
// over black, an embedded ICC profile converted to sRGB. libheif decodes the
// whole image at once, so the image is held whole, and refused before
// decoding when its bytes cannot pay for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec/image_source.h"

namespace pixtrim {

// Whether the first `size` bytes of a file (12 needed, up to 32 looked at)
// begin a HEIF or AVIF file: a file-type box naming one of their brands.
bool LooksLikeHeif(const uint8_t* head, size_t size);

// Takes ownership of `file`, positioned at its start.
std::unique_ptr<ImageSource> OpenHeifSource(FILE* file);

}  // namespace pixtrim
