#include "codec/jpeg/coefficients_read.h"

namespace pixtrim::jpeg {

uint64_t CoefficientsRead(int scaled_size) {
  // Rows and columns of the block that the scaled transform uses: the 1 x 1
  // transform only the DC term; the 2 x 2 one leaves out rows and columns
  // 2, 4 and 6, the 4 x 4 one row and column 4 (libjpeg-turbo's jidctred.c
  // and its SIMD versions, checked by the tests against the library).
  unsigned lines;
  switch (scaled_size) {
    case 1: return 1;
    case 2: lines = 0b10101011; break;
    case 4: lines = 0b11101111; break;
    default: return ~uint64_t{0};
  }
  uint64_t mask = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      if ((lines >> r & 1) && (lines >> c & 1)) mask |= uint64_t{1} << (r * 8 + c);
  return mask;
}

}  // namespace pixtrim::jpeg
