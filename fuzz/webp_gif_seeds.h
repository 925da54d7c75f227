// Seeds for the WebP and GIF decoders: every form each reads (lossy,
// lossless, alpha, an animation's first frame on a larger canvas, an
// embedded profile; plain, interlaced, local palette, transparency, a frame
// on a larger screen, 87a), cut short, and with the claims the decoders
// refuse.
#pragma once

#include <string>

// Write them into `dir`, named webp-*.jpg and gif-*.jpg.
void WriteWebpSeeds(const std::string& dir);
void WriteGifSeeds(const std::string& dir);
