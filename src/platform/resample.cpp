/*
 * Shrinks or enlarges an RGB image as two one-dimensional filters whose weights are computed once,
 * in the constructor. NextRow drives everything: for one output row it asks RingRow for each input
 * row under the vertical filter, RingRow pulls missing rows from the reader through HorizontalPass
 * into the ring, and the weighted sum is rounded to bytes. Input is read strictly forwards, so
 * output rows must be taken from top to bottom. Values stay unclamped floats between the two
 * passes, so rounding happens once, at the end.
 */
#include "platform/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace pixtrim {
namespace {

constexpr double kLanczosSupport = 3.0;

// The zero case is the limit of sin(x)/x and avoids dividing 0 by 0.
double Sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double Lanczos3(double x) {
  if (x <= -kLanczosSupport || x >= kLanczosSupport) return 0.0;
  return Sinc(x) * Sinc(x / kLanczosSupport);
}

uint8_t ClampToByte(float v) {
  // Round half up on the positive side; the filter's negative lobes can push
  // values outside 0..255.
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

FilterTaps ComputeTaps(int32_t in_size, double in_span, int32_t out_size) {
  FilterTaps taps;
  double scale = in_span / out_size;
  // When enlarging, scale is below 1 and the filter keeps its natural width of 3 input samples to
  // each side.
  double filter_scale = std::max(scale, 1.0);
  double support = kLanczosSupport * filter_scale;
  taps.stride = static_cast<int32_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(static_cast<size_t>(out_size) * taps.stride, 0.0f);
  std::vector<double> w(taps.stride);
  for (int32_t i = 0; i < out_size; ++i) {
    // Sample k has its centre at k + 0.5. Shrinking 100 samples to 50 gives scale 2, support 6 and
    // stride 13; output 10 has its centre at 21 and reads samples 15 to 26, at filter positions
    // -2.75 to 2.75.
    double center = (i + 0.5) * scale;
    int32_t lo = std::max(static_cast<int32_t>(std::floor(center - support + 0.5)), 0);
    int32_t hi = std::min(static_cast<int32_t>(std::floor(center + support + 0.5)), in_size);
    hi = std::max(hi, lo + 1);
    if (lo >= in_size) lo = in_size - 1, hi = in_size;
    int32_t n = std::min(hi - lo, taps.stride);
    double total = 0.0;
    for (int32_t k = 0; k < n; ++k) {
      w[k] = Lanczos3((lo + k - center + 0.5) / filter_scale);
      total += w[k];
    }
    if (total == 0.0) {  // only possible at the extreme edge: take the nearest sample
      std::fill(w.begin(), w.begin() + n, 0.0);
      w[0] = total = 1.0;
    }
    taps.first[i] = lo;
    taps.count[i] = n;
    // Dividing by the sum keeps a flat area at its own value, also at the borders, where the
    // window is cut short.
    for (int32_t k = 0; k < n; ++k)
      taps.weights[static_cast<size_t>(i) * taps.stride + k] = static_cast<float>(w[k] / total);
  }
  return taps;
}

// ring_ takes its size from vertical_.stride, so vertical_ must stay declared before ring_ in the
// class.
Resampler::Resampler(int32_t in_width, int32_t in_height, double span_width, double span_height,
                     int32_t out_width, int32_t out_height, RowReader reader)
    : in_width_(in_width),
      in_height_(in_height),
      out_width_(out_width),
      out_height_(out_height),
      horizontal_(ComputeTaps(in_width, span_width, out_width)),
      vertical_(ComputeTaps(in_height, span_height, out_height)),
      reader_(std::move(reader)),
      input_row_(static_cast<size_t>(in_width) * 3),
      ring_(static_cast<size_t>(vertical_.stride) * out_width * 3),
      accumulator_(static_cast<size_t>(out_width) * 3) {}

void Resampler::HorizontalPass(const uint8_t* in, float* out) const {
  for (int32_t x = 0; x < out_width_; ++x) {
    const float* w = &horizontal_.weights[static_cast<size_t>(x) * horizontal_.stride];
    const uint8_t* p = in + static_cast<size_t>(horizontal_.first[x]) * 3;
    float r = 0, g = 0, b = 0;
    for (int32_t k = 0, n = horizontal_.count[x]; k < n; ++k, p += 3) {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
    }
    out[x * 3 + 0] = r;
    out[x * 3 + 1] = g;
    out[x * 3 + 2] = b;
  }
}

// Input row r lives in slot r % stride until row r + stride overwrites it. The window of one
// output row is no longer than stride and moves only forwards, so its rows are all still present.
const float* Resampler::RingRow(int32_t input_row) {
  const size_t row_floats = static_cast<size_t>(out_width_) * 3;
  while (rows_read_ <= input_row) {
    reader_(input_row_.data());
    HorizontalPass(input_row_.data(), &ring_[(rows_read_ % vertical_.stride) * row_floats]);
    ++rows_read_;
  }
  return &ring_[(input_row % vertical_.stride) * row_floats];
}

void Resampler::NextRow(uint8_t* out) {
  if (next_output_ >= out_height_) throw std::logic_error("Resampler: no rows left");
  const int32_t y = next_output_++;
  const int32_t first = vertical_.first[y];
  const int32_t n = vertical_.count[y];
  const float* w = &vertical_.weights[static_cast<size_t>(y) * vertical_.stride];
  const size_t row_floats = accumulator_.size();
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  float* acc = accumulator_.data();
  for (int32_t k = 0; k < n; ++k) {
    const float* row = RingRow(first + k);
    const float weight = w[k];
    for (size_t i = 0; i < row_floats; ++i) acc[i] += weight * row[i];
  }
  for (size_t i = 0; i < row_floats; ++i) out[i] = ClampToByte(acc[i]);
}

}  // namespace pixtrim
