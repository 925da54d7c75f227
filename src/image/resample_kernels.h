// The inner loops of the resampler, each with a portable version and an
// AVX2 version chosen once at run time from what the processor supports.
#pragma once

#include <cstdint>
#include <vector>

namespace pixtrim {

// Fractional bits of the row between the vertical and horizontal passes.
constexpr int kMidBits = 6;
// Weights are fixed point with this many fractional bits.
constexpr int kWeightBits = 14;

// out[i] = sum over k < n of weights[k] * rows[k][i], for i < length, with
// kMidBits fractional bits, saturated to int16.
void VerticalPass(const uint8_t* const* rows, const int16_t* weights, int32_t n, int32_t length, int16_t* out);

// The horizontal weights laid out for the AVX2 pass: for each output pixel,
// groups of four taps as eight int32, each the pair (w0, w1) or (w2, w3) of
// int16, the pair repeated for the pixel's channels.
struct PackedWeights {
  int32_t groups = 0;  // per output pixel
  std::vector<int32_t> values;
};
PackedWeights PackWeights(const int16_t* weights, const int32_t* count, int32_t stride, int32_t out_width);

// How far past the last input pixel `in` must be readable, in int16.
constexpr int kHorizontalPadding = 16;

// For every output pixel x of interleaved RGB: the sum over its taps of
// weight x input, rounded to 8 bits.
void HorizontalPass(const int16_t* in, const int32_t* first, const int32_t* count, const int16_t* weights,
                    int32_t stride, const PackedWeights& packed, int32_t out_width, uint8_t* out);

}  // namespace pixtrim
