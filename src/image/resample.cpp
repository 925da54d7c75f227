#include "image/resample.h"

#include "sys/interrupt.h"
#include "image/resample_kernels.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace pixtrim {
namespace {

constexpr double kLanczosSupport = 3.0;

// The vertical pass of one output row reads all the input rows under the
// filter across the whole input width, and their number grows with the
// shrink: a 30,000-pixel-wide image shrunk 4,000 times takes 24,001 rows,
// two billion multiply-adds for one output row. It runs in slices of
// samples of about this many multiply-adds (a millisecond or so), with a
// stop check between them. Each sample's sum is independent of the others,
// so the slices change nothing in the result.
constexpr int64_t kVerticalWorkPerCheck = int64_t{1} << 22;

double Sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double Lanczos3(double x) {
  if (x <= -kLanczosSupport || x >= kLanczosSupport) return 0.0;
  return Sinc(x) * Sinc(x / kLanczosSupport);
}

}  // namespace

FilterTaps ComputeTaps(int32_t in_size, double in_span, int32_t out_size) {
  FilterTaps taps;
  const double scale = in_span / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLanczosSupport * filter_scale;
  taps.stride = static_cast<int32_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(static_cast<size_t>(out_size) * taps.stride, 0);
  std::vector<double> w(taps.stride);
  for (int32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    int32_t lo = std::max(static_cast<int32_t>(std::floor(center - support + 0.5)), 0);
    int32_t hi = std::min(static_cast<int32_t>(std::floor(center + support + 0.5)), in_size);
    if (lo >= in_size) lo = in_size - 1;
    hi = std::max(hi, lo + 1);
    const int32_t n = std::min(hi - lo, taps.stride);
    double total = 0.0;
    for (int32_t k = 0; k < n; ++k) total += w[k] = Lanczos3((lo + k - center + 0.5) / filter_scale);
    if (total == 0.0) {  // only possible at the extreme edge: take the nearest sample
      std::fill(w.begin(), w.begin() + n, 0.0);
      w[0] = total = 1.0;
    }
    // Fixed point, then the rounding error goes to the largest weight so
    // that the weights sum to exactly one.
    int16_t* fixed = &taps.weights[static_cast<size_t>(i) * taps.stride];
    int32_t sum = 0, largest = 0;
    for (int32_t k = 0; k < n; ++k) {
      fixed[k] = static_cast<int16_t>(std::lround(w[k] / total * (1 << FilterTaps::kBits)));
      sum += fixed[k];
      if (fixed[k] > fixed[largest]) largest = k;
    }
    fixed[largest] = static_cast<int16_t>(fixed[largest] + ((1 << FilterTaps::kBits) - sum));
    taps.first[i] = lo;
    taps.count[i] = n;
  }
  return taps;
}

Resampler::Resampler(int32_t in_width, int32_t in_height, double span_width, double span_height, int32_t out_width,
                     int32_t out_height, RowReader reader)
    : in_width_(in_width),
      out_width_(out_width),
      out_height_(out_height),
      horizontal_(ComputeTaps(in_width, span_width, out_width)),
      vertical_(ComputeTaps(in_height, span_height, out_height)),
      reader_(std::move(reader)),
      ring_(static_cast<size_t>(vertical_.stride) * in_width * 3),
      packed_(PackWeights(horizontal_.weights.data(), horizontal_.count.data(), horizontal_.stride, out_width)),
      rows_(vertical_.stride),
      slice_(vertical_.stride),
      column_(static_cast<size_t>(in_width) * 3 + kHorizontalPadding) {}

size_t Resampler::MemoryEstimate(size_t in_width, double shrink) {
  const size_t rows = static_cast<size_t>(std::ceil(kLanczosSupport * std::max(shrink, 1.0))) * 2 + 1;
  return (rows + 2) * in_width * 3;  // the ring and the row between the passes
}

const uint8_t* Resampler::RingRow(int32_t input_row) {
  const size_t row_bytes = static_cast<size_t>(in_width_) * 3;
  while (rows_read_ <= input_row) {
    reader_(&ring_[(rows_read_ % vertical_.stride) * row_bytes]);
    ++rows_read_;
  }
  return &ring_[(input_row % vertical_.stride) * row_bytes];
}

void Resampler::NextRow(uint8_t* out) {
  if (next_output_ >= out_height_) throw std::logic_error("Resampler: no rows left");
  const int32_t y = next_output_++;
  const int32_t first = vertical_.first[y];
  const int32_t n = vertical_.count[y];
  for (int32_t k = 0; k < n; ++k) rows_[k] = RingRow(first + k);
  const int16_t* weights = &vertical_.weights[static_cast<size_t>(y) * vertical_.stride];
  const int32_t length = in_width_ * 3;
  // A multiple of 64 samples, which keeps every slice but the last on whole
  // vectors of the kernels.
  const int32_t slice = static_cast<int32_t>(std::max<int64_t>(kVerticalWorkPerCheck / n / 64, 1) * 64);
  for (int32_t start = 0; start < length; start += slice) {
    if (start > 0) CheckStop();
    for (int32_t k = 0; k < n; ++k) slice_[k] = rows_[k] + start;
    VerticalPass(slice_.data(), weights, n, std::min(slice, length - start), column_.data() + start);
  }
  HorizontalPass(column_.data(), horizontal_.first.data(), horizontal_.count.data(), horizontal_.weights.data(),
                 horizontal_.stride, packed_, out_width_, out);
}

}  // namespace pixtrim
