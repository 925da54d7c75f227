// The quadrant picture as a PNG of any colour type and bit depth, written
// with libpng, with chunks of one's own before the image data: the PNG
// writer of the seeds (the tests' WritePngPicture takes samples, not
// chunks).
#pragma once

#include <functional>
#include <string>

#include <png.h>

#include "seed_directory.h"

// `extra` may add chunks before the image data.
void WriteQuadrantPng(const SeedDirectory& seeds, const std::string& name, int width, int height, int color_type,
                      int bit_depth, bool interlaced, const std::function<void(png_structp, png_infop)>& extra = {});
