// Which of the own luma tables an image gets: a cheap look at the image
// before its encode.
//
// The own tables save most of their bytes in the luma steps and spend some
// of them on finer chroma. A picture with little colour (a grey, foggy
// scene) has nothing to spend them on: the tables then write far fewer
// bytes than libjpeg's quality 85 does for it, and its look drops further
// than any colourful picture's (2.45 SSIMULACRA2 points on one). So the
// encoder first estimates, from the image's own coefficients, the bits each
// table set would spend (the magnitude categories of the quantised AC
// terms of Y and of 4:2:0 Cb and Cr, the part of a JPEG that grows with
// the steps), and where the own tables would spend much less than
// libjpeg's, it writes finer luma steps, in levels of 5 %
// (docs/encoder.md: the measure, its thresholds and their fit).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/jpeg/encode/quant_tables.h"

namespace pixtrim::jpeg {

// An RGB image held whole, 3 bytes a pixel, rows `stride` bytes apart.
struct RgbView {
  const uint8_t* pixels;
  int32_t width, height;
  size_t stride;
};

// The estimated bits (sums of magnitude categories) of the image's AC
// terms under each table set, over every fourth of its whole 16 x 16
// macroblocks.
struct BitEstimate {
  int64_t own = 0, reference = 0;
};
BitEstimate EstimateBits(const RgbView& image, const QuantTables& own, const QuantTables& reference);

// How many 5 % steps finer the luma AC steps are made
// (0..kMaxLumaFineness): none while the own tables' estimate is at least
// `threshold` thousandths of the reference's, then one more for each
// `step` thousandths below that. An image without a whole macroblock or without AC
// terms gets none. The encoder's rule is the fit on the bench corpus; the
// study (bench/encoder_study.py) tries others.
struct FinenessRule {
  int64_t threshold = 740, step = 30;
};
int LumaFineness(const BitEstimate& bits, FinenessRule rule = {});

}  // namespace pixtrim::jpeg
