#include "codec/jpeg/encode/quant_tables.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace pixtrim::jpeg {
namespace {

// The tables at kOwnQuality. How they were found (docs/encoder.md): the
// perceptual tables of jpegli at 4:2:0 as the starting shape, then, by
// bytes at the bench corpus's mean SSIMULACRA2 of libjpeg's quality-85
// output, the luma DC term x0.8, the luma AC terms tilted by (f / 5)^0.15
// over their radial frequency f, both chroma tables x0.65, and the whole
// scaled (distance 2.35) to that mean score with each image's luma
// fineness (luma_fineness.h) chosen as the encoder chooses it. The luma
// steps in tenths, so that a finer luma table is rounded once.
constexpr std::array<int64_t, 64> kLumaTenths = {{
    48,  55,  113, 111, 164, 170, 195, 200, 55,  74,  106, 121, 165, 160, 206, 211, 113, 106, 129, 152, 177, 192,
    197, 222, 111, 121, 152, 166, 210, 235, 240, 245, 164, 165, 177, 210, 234, 259, 296, 290, 170, 160, 192, 235,
    259, 284, 267, 325, 195, 206, 197, 240, 296, 267, 292, 296, 200, 211, 222, 245, 290, 325, 296, 244,
}};

constexpr QuantTable kCb = {{
    4,   5,  9,  10, 11, 16, 20,  32, 5,  8,  9,  12, 16, 17, 36, 24, 9,  9,  12, 18,  17, 29,
    112, 27, 10, 12, 18, 18, 18,  27, 31, 45, 11, 16, 17, 18, 20, 16, 18, 64, 16, 17,  29, 27,
    16,  32, 48, 16, 20, 36, 112, 31, 18, 48, 16, 16, 32, 24, 27, 45, 64, 16, 16, 122,
}};

constexpr QuantTable kCr = {{
    4, 4, 7, 6, 8, 8,  10, 10, 4, 5, 7, 6, 8,  7, 9,  9,  7,  7, 7, 6, 8, 8,  8,  10, 6,  6, 6,  7,  9,  8,  9,  10,
    8, 8, 8, 9, 6, 10, 8,  10, 8, 7, 8, 8, 10, 9, 10, 15, 10, 9, 8, 9, 8, 10, 16, 15, 10, 9, 10, 10, 10, 15, 15, 125,
}};

// libjpeg's curve of quality: the percentage its tables are scaled by.
int64_t CurvePercent(int quality) { return quality < 50 ? 5000 / quality : 200 - quality * 2; }

QuantTable Scaled(const QuantTable& own, int quality) {
  const int64_t percent = CurvePercent(quality), own_percent = CurvePercent(kOwnQuality);
  QuantTable out;
  for (size_t k = 0; k < own.size(); ++k) {
    // Rounded to nearest; held within baseline's 1..255.
    const int64_t v = (own[k] * percent * 2 + own_percent) / (own_percent * 2);
    out[k] = static_cast<uint16_t>(std::clamp<int64_t>(v, 1, 255));
  }
  return out;
}

}  // namespace

QuantTables OwnQuantTables(int quality, int luma_fineness) {
  quality = std::clamp(quality, 1, 100);
  const int64_t tenths = 10 - std::clamp(luma_fineness, 0, kMaxLumaFineness);
  QuantTable luma;
  // The DC step stays as it is: a finer one moves the level of flat areas
  // (a flat artwork of the bench corpus lost 2.4 points at 4 against 5).
  luma[0] = static_cast<uint16_t>((kLumaTenths[0] * 2 + 10) / 20);
  for (size_t k = 1; k < kLumaTenths.size(); ++k)
    luma[k] = static_cast<uint16_t>(std::max<int64_t>(1, (kLumaTenths[k] * tenths * 2 + 100) / 200));
  return {Scaled(luma, quality), Scaled(kCb, quality), Scaled(kCr, quality)};
}

}  // namespace pixtrim::jpeg
