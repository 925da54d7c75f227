// Transparency, as every decoder applies it: the picture is laid over black
// (premultiplied alpha), since a JPEG has no alpha and black is what the
// bands around a fitted picture are too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixtrim {

// Multiplies `count` RGB pixels at `rgb` by their alpha, 0 to 255, found
// every `alpha_stride` bytes from `alpha` (the alpha channel of the decoded
// row, which may be the row `rgb` was taken from), rounding to nearest.
inline void PremultiplyRgb(uint8_t* rgb, const uint8_t* alpha, size_t alpha_stride, int32_t count) {
  for (int32_t x = 0; x < count; ++x, rgb += 3, alpha += alpha_stride) {
    const unsigned a = *alpha;
    rgb[0] = static_cast<uint8_t>((rgb[0] * a + 127) / 255);
    rgb[1] = static_cast<uint8_t>((rgb[1] * a + 127) / 255);
    rgb[2] = static_cast<uint8_t>((rgb[2] * a + 127) / 255);
  }
}

}  // namespace pixtrim
