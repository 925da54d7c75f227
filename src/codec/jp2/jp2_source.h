// JPEG 2000 decoding with OpenJPEG (content behind a .jpg name): JP2 files
// and raw codestreams; grey, RGB, sYCC and CMYK, with or without alpha, up
// to 16 bits a sample, an ICC profile from the JP2 header converted to
// sRGB. The wavelet's resolution levels give the reduced sizes, so a small
// output decodes a small image; the decoded image is held whole, and a
// codestream whose size, tiles or components its bytes cannot pay for is
// refused before OpenJPEG reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec/image_source.h"

namespace pixtrim {

// Whether the first `size` bytes of a file begin a JP2 file (its 12-byte
// signature box) or a raw codestream (4 bytes: the start of codestream and
// image size markers).
bool LooksLikeJp2(const uint8_t* head, size_t size);

// Takes ownership of `file`, positioned at its start.
std::unique_ptr<ImageSource> OpenJp2Source(FILE* file);

}  // namespace pixtrim
