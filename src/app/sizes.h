// Every size the program decides, in the order it decides them: the new
// size of an image under the run's request, where the picture lands in
// that box, and how far the decoder may reduce it on the way.
#pragma once

#include <cstdint>

#include "app/run_settings.h"

namespace pixtrim {

// The new size of an image of width x height under the run's request.
struct NewSize {
  enum class Rule { kScale, kBox, kKeep };  // by the ratio, into a box, not resized
  Rule rule = Rule::kKeep;
  int64_t width = 0, height = 0;
};

// Raises EZeroDivide, EOverflow or EInvalidOp where the arithmetic does.
NewSize ComputeNewSize(const RunSettings& settings, int32_t width, int32_t height);

// Where a resized image lands in its box: the size rule of the scaled drawing
// (scale factor, never enlarging, centred with ties-to-even offsets) turned
// into whole pixels.

struct Placement {
  int32_t box_width = 0, box_height = 0;  // the output image
  int32_t x = 0, y = 0;                   // top-left of the painted rectangle
  int32_t width = 0, height = 0;          // painted size; the rest of the box is black
};

// Places a source of src_width x src_height into a box of box_width x
// box_height. The scale factor s is the larger of the two ratios, stored as a
// 32-bit float; the drawn size is the source size over s (or the source size
// itself when s < 1), centred in the box. A fractional far edge is painted
// when it covers at least half a pixel, and where the drawn rectangle
// leaves at most one pixel of the box uncovered along an axis (the rounding of
// the new size), the image covers the box along that axis.
Placement PlaceImage(int32_t src_width, int32_t src_height, int32_t box_width, int32_t box_height);

// The reduction (1, 2, 4 or 8, at most `max_reduction`) at which the
// decoder may decode a source of src_width x src_height placed as
// `placement`: the largest that leaves at least two decoded pixels for every
// painted pixel in each direction, so that the resampler's Lanczos filter
// still has the detail it needs.
int ChooseReduction(int32_t src_width, int32_t src_height, int max_reduction, const Placement& placement);

}  // namespace pixtrim
