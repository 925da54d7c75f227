// The program's own quantisation tables: one for luma and one for each
// chroma component, found by measurement (docs/encoder.md) for the fewest
// bytes at the look of libjpeg's quality-85 output, SSIMULACRA2 being the
// judge. Baseline (8-bit) values, natural (row-major) order.
#pragma once

#include <array>
#include <cstdint>

namespace pixtrim::jpeg {

using QuantTable = std::array<uint16_t, 64>;

struct QuantTables {
  QuantTable luma, cb, cr;
};

// The quality the program writes at: the tables' own point, where the
// bench corpus's mean SSIMULACRA2 equals that of libjpeg's Annex K tables
// at quality 85.
constexpr int kOwnQuality = 85;

// The most twentieths by which an image's luma steps are made finer.
constexpr int kMaxLumaFineness = 8;

// The tables at `quality` (1..100, clamped): at kOwnQuality the measured
// numbers; elsewhere each scaled by libjpeg's own curve of quality (a
// factor of 5000 / quality below 50, 200 - 2 quality above), relative to
// its value at kOwnQuality, rounded and held within 1..255. `luma_fineness`
// (0..kMaxLumaFineness, codec/jpeg/encode/luma_fineness.h) first makes
// every luma AC step that many twentieths finer (rounded, at least 1).
QuantTables OwnQuantTables(int quality, int luma_fineness = 0);

}  // namespace pixtrim::jpeg
