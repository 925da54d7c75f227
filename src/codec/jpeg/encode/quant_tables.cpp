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
// scaled (distance 2.16) to that mean score with each image's luma
// fineness (luma_fineness.h) chosen as the encoder chooses it. The luma
// steps in tenths, so that a finer luma table is rounded once.
constexpr std::array<int64_t, 64> kLumaTenths = {{
    45,  52,  103, 109, 148, 159, 181, 187, 52,  70,  103, 110, 153, 146, 190, 195, 103, 103, 117, 139, 161, 181,
    178, 206, 109, 110, 139, 151, 191, 218, 222, 225, 148, 153, 161, 191, 214, 234, 270, 270, 159, 146, 181, 218,
    234, 263, 250, 303, 181, 190, 178, 222, 270, 250, 270, 272, 187, 195, 206, 225, 270, 303, 272, 222,
}};

constexpr QuantTable kCb = {{
    3,   5,  9,  10, 10, 14, 18,  29, 5,  7,  8,  11, 15, 15, 33, 22, 9,  8,  11, 17,  16, 27,
    103, 25, 10, 11, 17, 17, 17,  25, 29, 41, 10, 15, 16, 17, 18, 15, 16, 58, 14, 15,  27, 25,
    15,  30, 44, 15, 18, 33, 103, 29, 16, 44, 15, 15, 29, 22, 25, 41, 58, 15, 15, 113,
}};

constexpr QuantTable kCr = {{
    4, 4, 7, 6, 8, 7,  9, 9, 4, 5, 7, 6, 7,  7, 8, 9,  7, 7, 7, 6, 7, 8, 8,  9,  6, 6, 6, 6,  8, 8,  9,  10,
    8, 7, 7, 8, 6, 10, 7, 9, 7, 7, 8, 8, 10, 8, 9, 14, 9, 8, 8, 9, 7, 9, 15, 14, 9, 9, 9, 10, 9, 14, 14, 115,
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
  const int64_t twentieths = 20 - std::clamp(luma_fineness, 0, kMaxLumaFineness);
  QuantTable luma;
  // The DC step stays as it is: a finer one moves the level of flat areas
  // (a flat artwork of the bench corpus lost 2.4 points at 4 against 5).
  luma[0] = static_cast<uint16_t>((kLumaTenths[0] * 2 + 10) / 20);
  for (size_t k = 1; k < kLumaTenths.size(); ++k)
    luma[k] = static_cast<uint16_t>(std::max<int64_t>(1, (kLumaTenths[k] * twentieths * 2 + 200) / 400));
  return {Scaled(luma, quality), Scaled(kCb, quality), Scaled(kCr, quality)};
}

}  // namespace pixtrim::jpeg
