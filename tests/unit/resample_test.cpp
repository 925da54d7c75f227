// The resampler: weights that preserve brightness, a shrink that does not
// alias, rows streamed through a bounded ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <numeric>
#include <vector>

#include "image/resample.h"

namespace pixtrim {
namespace {

// Runs a whole image (rgb, w x h) through the resampler.
std::vector<uint8_t> ResampleImage(const std::vector<uint8_t>& in, int w, int h, int ow, int oh) {
  int next = 0;
  Resampler resampler(w, h, w, h, ow, oh, [&](uint8_t* row) {
    ASSERT_LT(next, h) << "read past the last input row";
    std::copy_n(&in[static_cast<size_t>(next++) * w * 3], w * 3, row);
  });
  std::vector<uint8_t> out(static_cast<size_t>(ow) * oh * 3);
  for (int y = 0; y < oh; ++y) resampler.NextRow(&out[static_cast<size_t>(y) * ow * 3]);
  return out;
}

TEST(ComputeTaps, WeightsOfEveryPixelSumToOne) {
  for (auto [in, out] : {std::pair{1000, 7}, {37, 36}, {5, 5}, {4000, 800}, {3, 1}}) {
    FilterTaps taps = ComputeTaps(in, in, out);
    for (int i = 0; i < out; ++i) {
      const int16_t* w = &taps.weights[static_cast<size_t>(i) * taps.stride];
      EXPECT_EQ(std::accumulate(w, w + taps.count[i], 0), 1 << FilterTaps::kBits) << in << "->" << out << " at " << i;
      EXPECT_GE(taps.first[i], 0);
      EXPECT_LE(taps.first[i] + taps.count[i], in);
    }
  }
}

TEST(ComputeTaps, SupportWidensWithTheShrink) {
  // Lanczos-3 reaches 3 input pixels at 1:1 and 3 x 10 at a tenfold shrink.
  EXPECT_LE(ComputeTaps(100, 100, 100).stride, 7);
  EXPECT_GE(ComputeTaps(1000, 1000, 100).count[50], 60);
}

TEST(Resampler, KeepsAFlatColourExact) {
  const int w = 97, h = 61;
  std::vector<uint8_t> in(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < in.size(); i += 3) in[i] = 200, in[i + 1] = 17, in[i + 2] = 99;
  std::vector<uint8_t> out = ResampleImage(in, w, h, 13, 8);
  for (size_t i = 0; i < out.size(); i += 3) {
    EXPECT_EQ(out[i], 200);
    EXPECT_EQ(out[i + 1], 17);
    EXPECT_EQ(out[i + 2], 99);
  }
}

TEST(Resampler, LargeShrinkOfFineStripesIsGreyNotAliased) {
  // One-pixel black and white columns shrunk 7.3 times: a point sampler or
  // plain bilinear filter returns stripes; an antialiasing filter, grey.
  const int w = 730, h = 20, ow = 100, oh = 4;
  std::vector<uint8_t> in(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) in[(static_cast<size_t>(y) * w + x) * 3 + c] = (x % 2) ? 255 : 0;
  std::vector<uint8_t> out = ResampleImage(in, w, h, ow, oh);
  for (int x = 2; x < ow - 2; ++x) EXPECT_NEAR(out[(static_cast<size_t>(oh / 2) * ow + x) * 3], 127.5, 6) << x;
}

TEST(Resampler, KeepsLeftRightAndTopBottomApart) {
  // Left half dark, right half bright; top rows red, bottom blue.
  const int w = 400, h = 300;
  std::vector<uint8_t> in(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &in[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = y < h / 2 ? 250 : 0;
      p[1] = x < w / 2 ? 0 : 250;
      p[2] = y < h / 2 ? 0 : 250;
    }
  std::vector<uint8_t> out = ResampleImage(in, w, h, 40, 30);
  auto at = [&](int x, int y) { return &out[(static_cast<size_t>(y) * 40 + x) * 3]; };
  EXPECT_EQ(at(2, 2)[0], 250);
  EXPECT_EQ(at(2, 2)[1], 0);
  EXPECT_EQ(at(37, 27)[1], 250);
  EXPECT_EQ(at(37, 27)[2], 250);
  EXPECT_EQ(at(37, 27)[0], 0);
}

// The resampler against a plain double-precision evaluation of the same
// weights, on noise, for sizes that leave odd tails for the vector loops
// (widths not a multiple of 16, tap counts not a multiple of 4), and for all
// 3,000 rows shrunk into one, whose vertical pass (4,500 samples wide) runs
// in four slices (with a stop check between them), the last a short one;
// its noise is the same down each column, or the long average would be the
// same grey everywhere and hide a slice out of place.
TEST(Resampler, MatchesAPlainEvaluationOfItsWeights) {
  struct Size {
    int w, h, ow, oh;
    bool columns = false;
  };
  for (Size s : {Size{97, 61, 13, 8}, Size{1021, 37, 800, 29}, Size{50, 50, 49, 3}, Size{7, 300, 2, 101},
                 Size{1600, 9, 333, 9}, Size{1500, 3000, 1500, 1, true}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " -> " + std::to_string(s.ow) + "x" +
                 std::to_string(s.oh));
    std::vector<uint8_t> in(static_cast<size_t>(s.w) * s.h * 3);
    uint32_t state = 12345;
    for (uint8_t& v : in) v = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    if (s.columns)
      for (size_t i = static_cast<size_t>(s.w) * 3; i < in.size(); ++i) in[i] = in[i % (static_cast<size_t>(s.w) * 3)];
    std::vector<uint8_t> out = ResampleImage(in, s.w, s.h, s.ow, s.oh);

    FilterTaps hx = ComputeTaps(s.w, s.w, s.ow), vy = ComputeTaps(s.h, s.h, s.oh);
    const double one = 1 << FilterTaps::kBits;
    int worst = 0;
    for (int y = 0; y < s.oh; ++y)
      for (int x = 0; x < s.ow; ++x)
        for (int c = 0; c < 3; ++c) {
          double sum = 0;
          for (int j = 0; j < vy.count[y]; ++j) {
            double row = 0;
            for (int i = 0; i < hx.count[x]; ++i)
              row += hx.weights[static_cast<size_t>(x) * hx.stride + i] / one *
                     in[(static_cast<size_t>(vy.first[y] + j) * s.w + hx.first[x] + i) * 3 + c];
            sum += vy.weights[static_cast<size_t>(y) * vy.stride + j] / one * row;
          }
          const int expected = static_cast<int>(std::lround(std::clamp(sum, 0.0, 255.0)));
          worst = std::max(worst, std::abs(expected - out[(static_cast<size_t>(y) * s.ow + x) * 3 + c]));
        }
    EXPECT_LE(worst, 1);
  }
}

}  // namespace
}  // namespace pixtrim
