// A separable Lanczos-3 resampler that streams: input rows go in one at a
// time through the horizontal pass, a ring of the rows that the vertical
// filter needs turns them into output rows. Memory grows with the width,
// never with the height.
//
// The filter widens its support with the shrink factor, so every input pixel
// contributes to the output (no aliasing however large the shrink), and its
// weights are precomputed once per axis: each output pixel needs only a short
// run of multiply-adds.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace pixtrim {

// The weights of one axis: output pixel i reads `count[i]` input pixels
// starting at `first[i]`, with the weights at weights[i * stride ...].
struct FilterTaps {
  std::vector<int32_t> first;
  std::vector<int32_t> count;
  std::vector<float> weights;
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

  Resampler(int32_t in_width, int32_t in_height, double span_width, double span_height,
            int32_t out_width, int32_t out_height, RowReader reader);

  // Writes the next output row (out_width x 3 bytes), reading input rows as
  // needed.
  void NextRow(uint8_t* out);

 private:
  void HorizontalPass(const uint8_t* in, float* out) const;
  const float* RingRow(int32_t input_row);

  int32_t in_width_, in_height_, out_width_, out_height_;
  FilterTaps horizontal_, vertical_;
  RowReader reader_;
  std::vector<uint8_t> input_row_;
  std::vector<float> ring_;   // vertical_.stride rows of out_width x 3 floats
  int32_t rows_read_ = 0;     // input rows taken from the reader so far
  int32_t next_output_ = 0;
  std::vector<float> accumulator_;
};

}  // namespace pixtrim
