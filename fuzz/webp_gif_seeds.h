// Seeds for the WebP and GIF decoders: every form each reads (lossy,
// lossless, alpha, an animation's first frame on a larger canvas, an
// embedded profile; plain, interlaced, local palette, transparency, a frame
// on a larger screen, 87a), cut short, and with the claims the decoders
// refuse.
#pragma once

#include "seed_directory.h"

// Write them, named webp-*.jpg and gif-*.jpg.
void WriteWebpSeeds(const SeedDirectory& seeds);
void WriteGifSeeds(const SeedDirectory& seeds);
