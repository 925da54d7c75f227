// PNG colour chunks: each RGB profile in an iCCP chunk, profiles in images
// of other kinds, profiles the image cannot use or that are not whole,
// gamma with and without chromaticities, iCCP beside sRGB.
#include <functional>
#include <stdexcept>
#include <string>

#include <zlib.h>

#include "quadrant_png.h"
#include "seed_profiles.h"
#include "seeds.h"

namespace {

namespace sp = seed_profiles;

// An iCCP chunk's data: name, compression method, the deflated profile.
std::string IccpData(const std::string& profile) {
  uLongf size = compressBound(static_cast<uLong>(profile.size()));
  std::string deflated(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(profile.data()),
               static_cast<uLong>(profile.size())) != Z_OK)
    throw std::runtime_error("zlib failed");
  deflated.resize(size);
  return std::string("seed\0\0", 6) + deflated;
}

// Writes a raw chunk after the header (libpng checks nothing of it here: a
// damaged iCCP reaches the reader as written).
std::function<void(png_structp, png_infop)> RawChunk(const char type[5], const std::string& data) {
  const std::string name(type), bytes(data);
  return [name, bytes](png_structp png, png_infop info) {
    png_write_info_before_PLTE(png, info);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(name.c_str()),
                    reinterpret_cast<png_const_bytep>(bytes.data()), bytes.size());
  };
}

// An 8 x 4 RGB picture with the chunk.
void WriteSmallRgb(const SeedDirectory& seeds, const std::string& name,
                   const std::function<void(png_structp, png_infop)>& extra) {
  WriteQuadrantPng(seeds, name, 8, 4, PNG_COLOR_TYPE_RGB, 8, false, extra);
}

// Every RGB profile, and profiles in images of every other kind.
void WriteFitting(const SeedDirectory& seeds, const std::string& wide, const std::string& grey22) {
  std::string lut;
  for (const sp::Profile& p : sp::RgbProfiles()) {
    if (p.name == "rgb-lut") lut = IccpData(p.bytes);
    WriteQuadrantPng(seeds, "iccp-" + p.name + ".png", 12, 9, PNG_COLOR_TYPE_RGB, 8, false,
                     RawChunk("iCCP", IccpData(p.bytes)));
  }
  WriteQuadrantPng(seeds, "iccp-rgba-lut.png", 10, 6, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, RawChunk("iCCP", lut));
  WriteQuadrantPng(seeds, "iccp-rgb16-wide.png", 9, 7, PNG_COLOR_TYPE_RGB, 16, false, RawChunk("iCCP", wide));
  WriteQuadrantPng(seeds, "iccp-palette-wide.png", 10, 10, PNG_COLOR_TYPE_PALETTE, 2, false, RawChunk("iCCP", wide));
  WriteQuadrantPng(seeds, "iccp-interlaced-wide.png", 33, 21, PNG_COLOR_TYPE_RGB_ALPHA, 8, true,
                   RawChunk("iCCP", wide));
  WriteQuadrantPng(seeds, "iccp-grey-gamma22.png", 11, 5, PNG_COLOR_TYPE_GRAY, 8, false, RawChunk("iCCP", grey22));
  WriteQuadrantPng(seeds, "iccp-grey16-gamma22.png", 7, 5, PNG_COLOR_TYPE_GRAY, 16, false, RawChunk("iCCP", grey22));
  WriteQuadrantPng(seeds, "iccp-grey-alpha-gamma22.png", 8, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false,
                   RawChunk("iCCP", grey22));
  WriteQuadrantPng(seeds, "iccp-grey-interlaced.png", 19, 17, PNG_COLOR_TYPE_GRAY, 4, true, RawChunk("iCCP", grey22));
}

// Profiles the image cannot use, or that are not whole.
void WriteUnusable(const SeedDirectory& seeds, const std::string& wide, const std::string& grey22) {
  WriteSmallRgb(seeds, "iccp-grey-on-rgb.png", RawChunk("iCCP", grey22));
  WriteQuadrantPng(seeds, "iccp-rgb-on-grey.png", 8, 4, PNG_COLOR_TYPE_GRAY, 8, false, RawChunk("iCCP", wide));
  WriteSmallRgb(seeds, "iccp-cmyk.png", RawChunk("iCCP", IccpData(sp::Cmyk())));
  WriteSmallRgb(seeds, "iccp-lab.png", RawChunk("iCCP", IccpData(sp::OtherProfiles().front().bytes)));
  std::string bad_zlib = wide;
  for (size_t i = 12; i < bad_zlib.size(); i += 7) bad_zlib[i] = static_cast<char>(bad_zlib[i] ^ 0x5A);
  WriteSmallRgb(seeds, "iccp-bad-zlib.png", RawChunk("iCCP", bad_zlib));
  WriteSmallRgb(seeds, "iccp-cut.png", RawChunk("iCCP", wide.substr(0, wide.size() / 2)));
  int damaged = 0;
  for (const sp::Profile& p : sp::Damaged("wide-rgb", sp::WideRgb()))
    if (damaged++ % 3 == 0)  // a sample: libpng itself refuses most of them
      WriteSmallRgb(seeds, "iccp-" + p.name + ".png", RawChunk("iCCP", IccpData(p.bytes)));
}

// Gamma without sRGB (corrected), with chromaticities, and 1.0; iCCP
// beside sRGB.
void WriteGamma(const SeedDirectory& seeds, const std::string& wide) {
  for (double gamma : {0.55, 1.0, 0.2}) {
    WriteSmallRgb(seeds, "gamma-" + std::to_string(static_cast<int>(gamma * 100)) + ".png",
                  [gamma](png_structp png, png_infop info) {
                    png_set_gAMA(png, info, gamma);
                    png_set_cHRM(png, info, 0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06);
                  });
  }
  WriteQuadrantPng(seeds, "gamma-grey.png", 8, 4, PNG_COLOR_TYPE_GRAY, 8, false,
                   [](png_structp png, png_infop info) { png_set_gAMA(png, info, 0.8); });
  WriteQuadrantPng(seeds, "gamma-palette.png", 10, 10, PNG_COLOR_TYPE_PALETTE, 2, false,
                   [](png_structp png, png_infop info) { png_set_gAMA(png, info, 0.6); });
  WriteSmallRgb(seeds, "iccp-and-srgb.png", [wide](png_structp png, png_infop info) {
    png_set_sRGB(png, info, PNG_sRGB_INTENT_RELATIVE);
    RawChunk("iCCP", wide)(png, info);
  });
}

}  // namespace

void WritePngColourSeeds(const SeedDirectory& seeds) {
  const std::string wide = IccpData(sp::WideRgb());
  std::string grey22;
  for (const sp::Profile& p : sp::GreyProfiles())
    if (p.name == "grey-gamma22") grey22 = IccpData(p.bytes);
  WriteFitting(seeds, wide, grey22);
  WriteUnusable(seeds, wide, grey22);
  WriteGamma(seeds, wide);
}
