// PNG files of every colour type, bit depth and interlacing, with
// transparency and colour chunks; image data cut short; headers claiming
// more pixels than their data holds.
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "quadrant_png.h"
#include "seeds.h"
#include "support/images.h"
#include "support/png_bytes.h"

namespace {

using testing_support::Quadrants;

void WriteKinds(const SeedDirectory& seeds) {
  std::vector<uint8_t> alpha(20 * 10);
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>(i * 37);
  testing_support::WritePng(seeds.Path("rgba.png"), Quadrants(20, 10), alpha);
  testing_support::WritePng(seeds.Path("opaque.png"), Quadrants(7, 3));
  WriteQuadrantPng(seeds, "rgb8.png", 12, 9, PNG_COLOR_TYPE_RGB, 8, false);
  WriteQuadrantPng(seeds, "rgb16.png", 9, 7, PNG_COLOR_TYPE_RGB, 16, false);
  WriteQuadrantPng(seeds, "rgba16.png", 6, 6, PNG_COLOR_TYPE_RGB_ALPHA, 16, false);
  WriteQuadrantPng(seeds, "grey8.png", 11, 5, PNG_COLOR_TYPE_GRAY, 8, false);
  WriteQuadrantPng(seeds, "grey1.png", 13, 4, PNG_COLOR_TYPE_GRAY, 1, false);
  WriteQuadrantPng(seeds, "grey-alpha.png", 8, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false);
  WriteQuadrantPng(seeds, "palette-trns.png", 10, 10, PNG_COLOR_TYPE_PALETTE, 2, false);
  WriteQuadrantPng(seeds, "interlaced.png", 17, 13, PNG_COLOR_TYPE_RGB_ALPHA, 8, true);
  WriteQuadrantPng(seeds, "colour-chunks.png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false, [](png_structp png, png_infop info) {
    png_set_gAMA(png, info, 0.45455);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_color_16 background{};
    background.red = 10, background.green = 20, background.blue = 30;
    png_set_bKGD(png, info, &background);
  });
}

// Image data cut short: plain (rows filled), interlaced at each scale (the
// passes that arrived), and before the first row.
void WriteCut(const SeedDirectory& seeds) {
  WriteQuadrantPng(seeds, "cut-rgb.png", 64, 64, PNG_COLOR_TYPE_RGB, 8, false);
  const std::string plain = seeds.Read("cut-rgb.png");
  seeds.Write("cut-rgb.png", plain.substr(0, plain.size() * 3 / 5));
  seeds.Write("cut-rgb-first-row.png", plain.substr(0, 70));
  WriteQuadrantPng(seeds, "cut-interlaced.png", 150, 100, PNG_COLOR_TYPE_RGB, 8, true);
  const std::string interlaced = seeds.Read("cut-interlaced.png");
  for (int percent : {3, 15, 40, 70, 95})
    seeds.Write("cut-interlaced-" + std::to_string(percent) + ".png",
                interlaced.substr(0, interlaced.size() * percent / 100));
  seeds.Remove("cut-interlaced.png");
}

// A PNG header claiming `width` x `height` 1-bit grey, and an IDAT of the
// given stored bytes deflated at the best ratio (all zero rows).
void WriteClaimingPng(const SeedDirectory& seeds, const std::string& name, uint32_t width, uint32_t height,
                      uint64_t stored) {
  const std::string data(static_cast<size_t>(stored), '\0');
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string deflated(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), 9) != Z_OK)
    throw std::runtime_error("zlib failed");
  deflated.resize(size);
  seeds.Write(name, testing_support::PngFile(testing_support::PngHeader(width, height, 1, 0, false), "", deflated));
}

}  // namespace

void WritePngKindSeeds(const SeedDirectory& seeds) {
  WriteKinds(seeds);
  WriteCut(seeds);
  // 12,000 x 12,000 of 1-bit grey: more than its data pays for (a bomb).
  WriteClaimingPng(seeds, "claims-12000.png", 12000, 12000, uint64_t{12000} * (1 + 12000 / 8));
  // 100,000 x 100,000 in a few bytes: less data than deflate can hold so many rows in.
  WriteClaimingPng(seeds, "claims-100000-short.png", 100000, 100000, 1000);
}
