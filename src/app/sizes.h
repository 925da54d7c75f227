// Where a resized image lands in its box: the size rule of the scaled drawing
// (scale factor, never enlarging, centred with ties-to-even offsets) turned
// into whole pixels.
#pragma once

#include <cstdint>

namespace pixtrim {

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

}  // namespace pixtrim
