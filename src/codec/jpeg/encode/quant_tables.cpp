#include "codec/jpeg/encode/quant_tables.h"

#include <algorithm>
#include <cstdint>

namespace pixtrim::jpeg {
namespace {

// The tables at kOwnQuality. How they were found (docs/encoder.md): the
// perceptual tables of jpegli at 4:2:0 as the starting shape, then, by
// bytes at the bench corpus's mean SSIMULACRA2 of libjpeg's quality-85
// output, the luma DC term x0.8, the luma AC terms tilted by (f / 5)^0.15
// over their radial frequency f, both chroma tables x0.65, and the whole
// scaled to that mean score (distance 2.12).
constexpr QuantTable kLuma = {{
    5,  5,  10, 11, 15, 16, 17, 18, 5,  7,  11, 11, 15, 14, 19, 19, 10, 11, 12, 13, 16, 18,
    18, 20, 11, 11, 13, 15, 19, 21, 22, 22, 15, 15, 16, 19, 21, 23, 26, 27, 16, 14, 18, 21,
    23, 25, 25, 29, 17, 19, 18, 22, 26, 25, 26, 26, 18, 19, 20, 22, 27, 29, 26, 22,
}};

constexpr QuantTable kCb = {{
    3,   5,  8,  10, 10, 14, 18,  29, 5,  7,  8,  10, 15, 15, 32, 21, 8,  8,  11, 16,  16, 27,
    101, 25, 10, 10, 16, 16, 16,  24, 28, 40, 10, 15, 16, 16, 18, 14, 16, 57, 14, 15,  27, 24,
    14,  29, 44, 14, 18, 32, 101, 28, 16, 44, 14, 14, 29, 21, 25, 40, 57, 14, 14, 110,
}};

constexpr QuantTable kCr = {{
    3, 3, 6, 6, 8, 7, 8, 9, 3, 5, 6, 6, 7, 6, 8, 8,  6, 6, 7, 6, 7, 8, 8,  9,  6, 6, 6, 6, 8, 8,  8,  9,
    8, 7, 7, 8, 6, 9, 7, 9, 7, 6, 8, 8, 9, 8, 9, 14, 8, 8, 8, 8, 7, 9, 15, 14, 9, 8, 9, 9, 9, 14, 14, 113,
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

QuantTables OwnQuantTables(int quality) {
  quality = std::clamp(quality, 1, 100);
  return {Scaled(kLuma, quality), Scaled(kCb, quality), Scaled(kCr, quality)};
}

}  // namespace pixtrim::jpeg
