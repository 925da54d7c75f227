// Fixtures for the formats a camera, phone, scanner or editor writes: pixels
// for JPEG in every colour space and coding (written by images.h's
// WriteJpeg), PNG in every form, and the ICC profiles they embed (made with
// Little CMS 2 from published primaries).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/png_bytes.h"

namespace testing_support {

// Vertical stripes of equal width, one for each colour (each `components`
// values), left to right.
Pixels Stripes(int width, int height, const std::vector<std::vector<uint8_t>>& colours);

// The mean colour of the middle of each of `count` stripes of `image`.
std::vector<Colour> StripeMeans(const Image& image, int count);

// A PNG in any of its forms. `samples` holds width x height x channels
// values at `bit_depth` (grey 1, grey+alpha 2, RGB 3, RGBA 4; palette 1: the
// index into `palette`).
struct PngPicture {
  enum class Kind { kGray, kGrayAlpha, kRgb, kRgba, kPalette };
  Kind kind = Kind::kRgb;
  int width = 0, height = 0;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint16_t> samples;
  std::vector<std::array<uint8_t, 4>> palette;  // RGBA (alpha below 255 goes to tRNS)
  std::string icc;                              // an iCCP chunk
  double gamma = 0;                             // a gAMA chunk with this file gamma (0: none)
};
void WritePngPicture(const std::string& path, const PngPicture& picture);

// ICC profiles, as the bytes a file embeds.
std::string SrgbProfile();
// sRGB as many cameras and editors embed it: the tone curve as a table of
// 1024 values rather than a formula.
std::string TabulatedSrgbProfile();
std::string SrgbGrayProfile();                       // grey with sRGB's tone curve
std::string DisplayP3Profile();                      // DCI-P3 primaries, D65, sRGB's tone curve
std::string AdobeRgbProfile();                       // Adobe RGB (1998): its primaries, D65, gamma 563/256
std::string AdobeRgbProfileWithGamma(double gamma);  // the same primaries, any plain gamma
std::string GrayProfile(double gamma);               // D50 white, a plain gamma
// A printer's CMYK: each ink filters the light as `InkColour` says, paper
// is white. Only the ink corners are exact; in between is interpolated.
std::string CmykProfile();
enum class Ink { kCyan, kMagenta, kYellow, kBlack };
std::array<uint8_t, 3> InkColour(Ink ink);

// What Little CMS makes of one RGB (or grey: r only) value under `icc`.
std::array<uint8_t, 3> ToSrgb(const std::string& icc, uint8_t r, uint8_t g, uint8_t b);
uint8_t GrayToSrgb(const std::string& icc, uint8_t v);

}  // namespace testing_support
