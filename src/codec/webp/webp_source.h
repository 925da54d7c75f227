// WebP decoding with libwebp (content behind a .jpg name): lossy, lossless,
// with alpha, or an animation's first frame, as 8-bit RGB with alpha
// premultiplied. The coded picture is fed to libwebp's incremental decoder
// a piece at a time and rows are handed on as they decode; a lossy picture
// without alpha is decoded at 1/2, 1/4 or 1/8 of its size when the resize
// needs no more. Opening refuses a canvas whose pixels the coded data cannot
// honestly pay for; a cut file keeps the rows that decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec/image_source.h"

namespace pixtrim {

// Whether the file's first bytes are a WebP file's: "RIFF", a size, "WEBP"
// (needs 12 bytes).
bool LooksLikeWebp(const uint8_t* head, size_t size);

// Takes ownership of `file`, positioned at the start of a WebP file.
std::unique_ptr<ImageSource> OpenWebpSource(FILE* file);

}  // namespace pixtrim
