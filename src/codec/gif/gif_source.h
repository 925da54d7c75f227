// GIF decoding with giflib (content behind a .jpg name): the first frame of
// a GIF 87a or 89a, through its local or global palette, with the graphics
// control extension's transparent colour, as 8-bit RGB. The frame sits on
// its logical screen where it says; the rest of the screen, and transparent
// pixels, are black. A plain frame streams a line at a time; an interlaced
// one is held as palette indices (a byte a pixel) to be put in order.
// Opening refuses a screen whose pixels the frame's compressed data cannot
// honestly pay for; a cut file keeps the lines that decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec/image_source.h"

namespace pixtrim {

// Whether the file's first bytes are a GIF's: "GIF87a" or "GIF89a" (needs
// 6 bytes).
bool LooksLikeGif(const uint8_t* head, size_t size);

// Takes ownership of `file`, positioned at the start of a GIF file.
std::unique_ptr<ImageSource> OpenGifSource(FILE* file);

}  // namespace pixtrim
