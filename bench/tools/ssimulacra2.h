// SSIMULACRA2 (version 2.1), the perceptual image metric of Jon Sneyers
// (Cloudinary, 2022, revised 2023), written for this benchmark from its
// published description: 100 means no visible difference, 90 very high
// quality, 70 high, 50 medium, 30 low; below 0 is possible.
//
// Both images in sRGB, 8 bits a sample. The metric works in linear light
// and in the XYB opponent space, at six scales (1:1 to 1:32, each halving
// by a 2x2 mean in linear RGB), and for each scale and XYB channel measures
// three error maps: 1 - SSIM (its structure term and a luminance term that
// is the plain squared difference of the local means), "ringing" (the
// distorted image has an edge where the original is smooth) and
// "blurring" (the reverse), with a Gaussian of sigma 1.5 as the local
// window. Each map gives its mean and its 4-norm; a weighted sum of the
// 108 numbers, mapped through a cubic and a power law, is the score.
#pragma once

#include <array>
#include <vector>

#include "image_io.h"

namespace bench {

// The reference's side of the metric, computed once and kept, so that one
// reference can be scored against many distortions at half the cost.
class Ssimulacra2Reference {
 public:
  explicit Ssimulacra2Reference(const Rgb8& reference);
  // The score of `distorted`, which must have the reference's size.
  double Score(const Rgb8& distorted) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Planes {
    int width = 0;
    int height = 0;
    std::array<std::vector<float>, 3> plane;
  };
  struct Scale {
    Planes xyb, mu, sigma;  // the image in positive XYB, its local mean, local mean of its square
  };
  int width_ = 0;
  int height_ = 0;
  std::vector<Scale> scales_;

  friend struct Ssimulacra2Maths;
};

double Ssimulacra2(const Rgb8& reference, const Rgb8& distorted);

}  // namespace bench
