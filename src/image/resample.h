// A separable Lanczos-3 resampler that streams: input rows go into a ring of
// the rows the vertical filter needs, and each output row is the vertical
// pass over those rows (across the whole input width, where it vectorises
// well) followed by the horizontal pass (on the narrower output). Memory
// grows with the width, never with the height.
//
// The filter widens its support with the shrink factor, so every input pixel
// contributes to the output (no aliasing however large the shrink). Weights
// are precomputed once per axis as 14-bit fixed point that sums exactly to
// one, so a flat colour stays exactly that colour; the row between the two
// passes keeps 6 fractional bits, so the two roundings cost well under one
// level of the 8-bit output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/resample_kernels.h"

namespace pixtrim {

// The weights of one axis: output pixel i reads `count[i]` input pixels
// starting at `first[i]`, with the weights at weights[i * stride ...].
struct FilterTaps {
  static constexpr int kBits = 14;  // weights are scaled by 2^kBits (kWeightBits)
  std::vector<int32_t> first;
  std::vector<int32_t> count;
  std::vector<int16_t> weights;
  int32_t stride = 0;  // the largest count
};

// Lanczos-3 weights mapping `in_size` samples, which span `in_span` units of
// the picture (less than in_size when the last sample is a partial one, as
// after a DCT-domain reduction), onto `out_size` samples.
FilterTaps ComputeTaps(int32_t in_size, double in_span, int32_t out_size);

class Resampler {
 public:
  // Fills `row` (in_width x 3 bytes of RGB) with the next input row.
  using RowReader = std::function<void(uint8_t* row)>;

  Resampler(int32_t in_width, int32_t in_height, double span_width, double span_height, int32_t out_width,
            int32_t out_height, RowReader reader);

  // The memory a resampler takes for input rows of `in_width` pixels shrunk
  // by `shrink`, in bytes.
  static size_t MemoryEstimate(size_t in_width, double shrink);

  // Writes the next output row (out_width x 3 bytes), reading input rows as
  // needed.
  void NextRow(uint8_t* out);

 private:
  const uint8_t* RingRow(int32_t input_row);

  int32_t in_width_, out_width_, out_height_;
  FilterTaps horizontal_, vertical_;
  RowReader reader_;
  std::vector<uint8_t> ring_;  // vertical_.stride input rows
  int32_t rows_read_ = 0;      // input rows taken from the reader so far
  int32_t next_output_ = 0;
  PackedWeights packed_;               // the horizontal weights for the AVX2 pass
  std::vector<const uint8_t*> rows_;   // the input rows of one output row
  std::vector<const uint8_t*> slice_;  // the same rows from one slice's first column
  std::vector<int16_t> column_;        // the vertical pass, 6 fractional bits
};

}  // namespace pixtrim
