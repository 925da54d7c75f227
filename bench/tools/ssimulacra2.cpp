/*
 * Scores how far a distorted picture is from a reference: 100 means no measured difference, lower
 * is worse, and there is no floor at 0. Pixels go from sRGB bytes to linear light, are halved
 * scale by scale, and at each scale become three XYB planes whose local statistics are compared.
 * Ssimulacra2Reference does the reference's half once and keeps it in scales_, so that many Score
 * calls can share it. Score repeats the same halvings on the other picture, and AddScale adds
 * weighted error norms into one sum, which a fixed curve turns into the score.
 */
#include "ssimulacra2.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bench {
namespace {

// kWeights has 3 channels * 6 scales * 2 norms * 3 maps = 108 entries, so a larger count here
// would index past its end.
constexpr int kScales = 6;
constexpr float kC2 = 0.0009f;  // SSIM's stabiliser for the (co)variances

// The metric's published weights, in the order channel (X, Y, B), scale
// (1:1 .. 1:32), norm (1, 4), map (SSIM, ringing, blurring).
constexpr double kWeights[108] = {
    0.0,
    0.0007376606707406586,
    0.0,
    0.0,
    0.0007793481682867309,
    0.0,
    0.0,
    0.0004371155730107379,
    0.0,
    1.1041726426657346,
    0.00066284834129271,
    0.00015231632783718752,
    0.0,
    0.0016406437456599754,
    0.0,
    1.8422455520539298,
    11.441172603757666,
    0.0,
    0.0007989109436015163,
    0.000176816438078653,
    0.0,
    1.8787594979546387,
    10.94906990605142,
    0.0,
    0.0007289346991508072,
    0.9677937080626833,
    0.0,
    0.00014003424285435884,
    0.9981766977854967,
    0.00031949755934435053,
    0.0004550992113792063,
    0.0,
    0.0,
    0.0013648766163243398,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0,
    7.466890328078848,
    0.0,
    17.445833984131262,
    0.0006235601634041466,
    0.0,
    0.0,
    6.683678146179332,
    0.00037724407979611296,
    1.027889937768264,
    225.20515300849274,
    0.0,
    0.0,
    19.213238186143016,
    0.0011401524586618361,
    0.001237755635509985,
    176.39317598450694,
    0.0,
    0.0,
    24.43300999870476,
    0.28520802612117757,
    0.0004485436923833408,
    0.0,
    0.0,
    0.0,
    34.77906344483772,
    44.835625328877896,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0008680556573291698,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0005313191874358747,
    0.0,
    0.00016533814161379112,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0,
    0.0004179171803251336,
    0.0017290828234722833,
    0.0,
    0.0020827005846636437,
    0.0,
    0.0,
    8.826982764996862,
    23.19243343998926,
    0.0,
    95.1080498811086,
    0.9863978034400682,
    0.9834382792465353,
    0.0012286405048278493,
    171.2667255897307,
    0.9807858872435379,
    0.0,
    0.0,
    0.0,
    0.0005130064588990679,
    0.0,
    0.00010854057858411537,
};

// XYB: linear RGB mixed into three cone-like responses (the opsin
// absorbance matrix and its bias), each through a cube root.
constexpr float kOpsin[3][3] = {
    {0.30f, 0.622f, 0.078f},
    {0.23f, 0.692f, 0.078f},
    {0.24342268924547819f, 0.20476744424496821f, 0.55180986650955360f},
};
constexpr float kOpsinBias = 0.0037930732552754493f;

// Linear-light planes in the order R, G, B, stored by rows without padding: pixel (x, y) is at y *
// width + x.
struct Linear {
  int width = 0;
  int height = 0;
  std::array<std::vector<float>, 3> plane;
};

// A byte has only 256 values, so the sRGB curve is worked out once for each. Code 10 is 0.0392 and
// takes the straight part, giving about 0.00304; code 11 is 0.0431 and takes the power.
Linear ToLinear(const Rgb8& image) {
  float table[256];
  for (int i = 0; i < 256; ++i) {
    double v = i / 255.0;
    table[i] = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
  }
  Linear out;
  out.width = image.width;
  out.height = image.height;
  const size_t n = static_cast<size_t>(image.width) * image.height;
  for (auto& p : out.plane) p.resize(n);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) out.plane[c][i] = table[image.pixels[i * 3 + c]];
  return out;
}

// Halves the image by the mean of each 2x2 square (the last row and column
// repeated where the size is odd).
Linear Halve(const Linear& in) {
  Linear out;
  out.width = (in.width + 1) / 2;
  out.height = (in.height + 1) / 2;
  for (int c = 0; c < 3; ++c) {
    std::vector<float>& o = out.plane[c];
    o.resize(static_cast<size_t>(out.width) * out.height);
    const std::vector<float>& p = in.plane[c];
    for (int y = 0; y < out.height; ++y) {
      // With an input height of 5 the output has 3 rows; for y = 2 both y0 and y1 are 4, so the
      // last row is averaged with itself instead of reading past the plane.
      const int y0 = 2 * y, y1 = std::min(2 * y + 1, in.height - 1);
      for (int x = 0; x < out.width; ++x) {
        const int x0 = 2 * x, x1 = std::min(2 * x + 1, in.width - 1);
        const float sum = p[static_cast<size_t>(y0) * in.width + x0] + p[static_cast<size_t>(y0) * in.width + x1] +
                          p[static_cast<size_t>(y1) * in.width + x0] + p[static_cast<size_t>(y1) * in.width + x1];
        o[static_cast<size_t>(y) * out.width + x] = sum * 0.25f;
      }
    }
  }
  return out;
}

}  // namespace

// The sums over images, shared by the reference's preparation and the score.
struct Ssimulacra2Maths {
  using Planes = Ssimulacra2Reference::Planes;

  // XYB shifted and scaled into about 0..1 (X * 14 + 0.42, Y + 0.01,
  // B - Y + 0.55), where SSIM's formula makes sense.
  static Planes ToPositiveXyb(const Linear& in) {
    Planes out;
    out.width = in.width;
    out.height = in.height;
    const size_t n = static_cast<size_t>(in.width) * in.height;
    for (auto& p : out.plane) p.resize(n);
    // Subtracting the bias's own root brings black back to 0 in all three responses, so black ends
    // as (0.42, 0.01, 0.55). Each row of kOpsin sums to 1, so a grey gives three equal responses
    // and, up to rounding, differs from black only in the Y plane.
    const float bias_root = std::cbrt(kOpsinBias);
    for (size_t i = 0; i < n; ++i) {
      float m[3];
      for (int k = 0; k < 3; ++k) {
        float mixed =
            kOpsin[k][0] * in.plane[0][i] + kOpsin[k][1] * in.plane[1][i] + kOpsin[k][2] * in.plane[2][i] + kOpsinBias;
        m[k] = std::cbrt(std::max(mixed, 0.0f)) - bias_root;
      }
      const float x = 0.5f * (m[0] - m[1]);
      const float y = 0.5f * (m[0] + m[1]);
      const float b = m[2];
      out.plane[0][i] = x * 14.0f + 0.42f;
      out.plane[1][i] = y + 0.01f;
      out.plane[2][i] = (b - y) + 0.55f;
    }
    return out;
  }

  // The Gaussian window of sigma 1.5, zero outside the image: near the
  // borders the local sums shrink alike in both images. The metric's
  // definition uses the recursive approximation of Charalampidis (a sum of
  // three cosines over a window of radius N = round(3.2795 sigma + 0.2546),
  // whose weights keep the sum at 1, the variance at sigma^2 and match the
  // Gaussian's spectrum at the cosines' frequencies); its impulse response,
  // computed here, is applied as a plain separable convolution.
  static std::vector<float> Kernel() {
    constexpr double kSigma = 1.5;
    // For sigma 1.5 this is lround(5.17) = 5, a window of 11 samples.
    const int radius = static_cast<int>(std::lround(3.2795 * kSigma + 0.2546));
    const double pi = std::acos(-1.0);
    double omega[3], p[3], r[3], rho[3];
    for (int k = 0; k < 3; ++k) {
      omega[k] = (2 * k + 1) * pi / (2.0 * radius);
      // p[k] is the plain sum of the k-th cosine over the window, and r[k] its sum weighted by
      // radius^2 - n^2. They turn the conditions on the kernel's sum and variance into linear
      // equations in the cosines' amplitudes.
      p[k] = r[k] = 0;
      for (int n = -radius; n <= radius; ++n) {
        p[k] += std::cos(omega[k] * n);
        r[k] += (radius * radius - n * n) * std::cos(omega[k] * n);
      }
      // The exponential is the Gaussian's Fourier transform at omega[k], the value the third
      // equation matches.
      rho[k] = std::exp(-0.5 * kSigma * kSigma * omega[k] * omega[k]) / radius;
    }
    const double d13 = p[0] * r[1] - r[0] * p[1];
    const double zeta15 = (p[1] * r[2] - r[1] * p[2]) / d13;
    const double zeta35 = (p[2] * r[0] - r[2] * p[0]) / d13;
    const double a[3][3] = {{p[0], p[1], p[2]}, {r[0], r[1], r[2]}, {zeta15, zeta35, 1.0}};
    // Right-hand sides, row by row: the weights sum to 1; their sum weighted by radius^2 - n^2 is
    // 25 - 2.25 = 22.75, which fixes the variance at sigma^2; and the last row ties the amplitudes
    // to the spectrum values in rho.
    const double g[3] = {1.0, radius * radius - kSigma * kSigma, zeta15 * rho[0] + zeta35 * rho[1] + rho[2]};
    auto det = [](const double m[3][3]) {
      return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
             m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double beta[3];
    for (int i = 0; i < 3; ++i) {  // Cramer's rule
      double m[3][3];
      for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) m[row][col] = col == i ? g[row] : a[row][col];
      beta[i] = det(m) / det(a);
    }
    std::vector<float> kernel(2 * radius + 1);
    for (int n = -radius; n <= radius; ++n) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += beta[k] * std::cos(omega[k] * n);
      kernel[n + radius] = static_cast<float>(v);
    }
    return kernel;
  }

  // Filters along the rows into tmp, then down the columns into out, which costs 11 + 11 products
  // a pixel instead of 121. The input must hold width * height values. The kernel is built at the
  // first call and shared by later ones.
  static std::vector<float> Blur(const std::vector<float>& in, int width, int height) {
    static const std::vector<float> kernel = Kernel();
    const int radius = static_cast<int>(kernel.size() / 2);
    std::vector<float> tmp(in.size()), out(in.size());
    for (int y = 0; y < height; ++y) {
      const float* row = in.data() + static_cast<size_t>(y) * width;
      float* dst = tmp.data() + static_cast<size_t>(y) * width;
      for (int x = 0; x < width; ++x) {
        float sum = 0;
        // Clips the window to the row without rescaling the weights: at x = 2 in a row of 8, i
        // runs from -2 to 5, and the weights for -5 to -3 are simply dropped.
        const int lo = std::max(-radius, -x), hi = std::min(radius, width - 1 - x);
        for (int i = lo; i <= hi; ++i) sum += kernel[i + radius] * row[x + i];
        dst[x] = sum;
      }
    }
    for (int y = 0; y < height; ++y) {
      float* dst = out.data() + static_cast<size_t>(y) * width;
      const int lo = std::max(-radius, -y), hi = std::min(radius, height - 1 - y);
      for (int x = 0; x < width; ++x) dst[x] = 0;
      // Whole source rows are added one at a time, so that memory is read in order and not column
      // by column.
      for (int i = lo; i <= hi; ++i) {
        const float w = kernel[i + radius];
        const float* src = tmp.data() + static_cast<size_t>(y + i) * width;
        for (int x = 0; x < width; ++x) dst[x] += w * src[x];
      }
    }
    return out;
  }

  // Both planes must have the same size, since the loop indexes b by a's length. Blurring such a
  // product gives the local mean of squares, or of cross products.
  static std::vector<float> Product(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
    return out;
  }

  // The fourth power by squaring twice, for the 4-norm, which lets a few large errors weigh more
  // than many small ones.
  static double Quartic(double x) {
    x *= x;
    return x * x;
  }

  // Adds the 18 norms of one scale, weighted, to `sum`.
  static void AddScale(const Ssimulacra2Reference::Scale& ref, const Planes& dist, int scale, int scales, double* sum) {
    const size_t n = static_cast<size_t>(dist.width) * dist.height;
    const double per_pixel = 1.0 / static_cast<double>(n);
    for (int c = 0; c < 3; ++c) {
      const std::vector<float>& img1 = ref.xyb.plane[c];
      const std::vector<float>& mu1 = ref.mu.plane[c];
      const std::vector<float>& s11 = ref.sigma.plane[c];
      const std::vector<float>& img2 = dist.plane[c];
      // The reference's mean and squares come ready in ref; these three blurs are what each score
      // still costs per channel. s12 mixes both pictures, so it cannot be prepared in advance.
      const std::vector<float> mu2 = Blur(img2, dist.width, dist.height);
      const std::vector<float> s22 = Blur(Product(img2, img2), dist.width, dist.height);
      const std::vector<float> s12 = Blur(Product(img1, img2), dist.width, dist.height);
      double ssim[2] = {0, 0}, ringing[2] = {0, 0}, blurring[2] = {0, 0};
      for (size_t i = 0; i < n; ++i) {
        const float m1 = mu1[i], m2 = mu2[i];
        // The luminance term is 1 minus the squared difference of the means, without SSIM's usual
        // quotient. In the structure term the blurred products less the products of the means are
        // the local covariance and variances.
        const float num_m = 1.0f - (m1 - m2) * (m1 - m2);
        const float num_s = 2 * (s12[i] - m1 * m2) + kC2;
        const float denom_s = (s11[i] - m1 * m1) + (s22[i] - m2 * m2) + kC2;
        // Equal pictures give num_m = 1 and num_s = denom_s, so d is 0. A similarity above 1 also
        // counts as no error, while a negative covariance can take d above 1.
        const double d = std::max(1.0 - static_cast<double>(num_m * num_s / denom_s), 0.0);
        ssim[0] += d;
        ssim[1] += Quartic(d);
        // Compares how far each pixel strays from its local mean. Straying 0.2 where the reference
        // strays 0.1 gives 1.2 / 1.1 - 1 = 0.091, added detail that counts as ringing; the reverse
        // gives -0.083, lost detail that counts as blurring.
        const double edge = (1.0 + std::abs(img2[i] - m2)) / (1.0 + std::abs(img1[i] - m1)) - 1.0;
        const double artifact = std::max(edge, 0.0), lost = std::max(-edge, 0.0);
        ringing[0] += artifact;
        ringing[1] += Quartic(artifact);
        blurring[0] += lost;
        blurring[1] += Quartic(lost);
      }
      // Row 0 holds the means and row 1 the fourth roots of the mean fourth powers, in the map
      // order of kWeights. In the index below, channel 1 at scale 0 starts at entry 36 when six
      // scales are measured, but at 12 when there are two.
      const double norms[2][3] = {
          {ssim[0] * per_pixel, ringing[0] * per_pixel, blurring[0] * per_pixel},
          {std::sqrt(std::sqrt(ssim[1] * per_pixel)), std::sqrt(std::sqrt(ringing[1] * per_pixel)),
           std::sqrt(std::sqrt(blurring[1] * per_pixel))},
      };
      // Weights are taken in order over the scales measured, as the
      // metric's definition does: an image too small for six scales shifts
      // the later channels' weights.
      for (int norm = 0; norm < 2; ++norm)
        for (int map = 0; map < 3; ++map)
          *sum += kWeights[((c * scales + scale) * 2 + norm) * 3 + map] * norms[norm][map];
    }
  }
};

// Prepares what a score needs from the reference alone. Halving is done on linear light and XYB
// computed afresh at each scale, because averaging after the cube root would give other values.
Ssimulacra2Reference::Ssimulacra2Reference(const Rgb8& reference) : width_(reference.width), height_(reference.height) {
  Linear linear = ToLinear(reference);
  for (int scale = 0; scale < kScales; ++scale) {
    // The test sees the size before this round's halving, so the smallest scale may be under 8
    // pixels: an 8x8 picture is measured at 8x8 and at 4x4, then the loop stops. All six scales
    // need at least 113 pixels on each side.
    if (linear.width < 8 || linear.height < 8) break;
    if (scale) linear = Halve(linear);
    Scale s;
    s.xyb = Ssimulacra2Maths::ToPositiveXyb(linear);
    // sigma holds the blurred squares, not yet variances: AddScale subtracts the squared mean.
    s.mu = s.sigma = Planes{linear.width, linear.height, {}};
    for (int c = 0; c < 3; ++c) {
      s.mu.plane[c] = Ssimulacra2Maths::Blur(s.xyb.plane[c], linear.width, linear.height);
      s.sigma.plane[c] = Ssimulacra2Maths::Blur(Ssimulacra2Maths::Product(s.xyb.plane[c], s.xyb.plane[c]), linear.width,
                                                linear.height);
    }
    scales_.push_back(std::move(s));
  }
}

// Throws when the sizes differ, as the planes are compared index by index. It changes nothing in
// the reference, so one object can score picture after picture.
double Ssimulacra2Reference::Score(const Rgb8& distorted) const {
  if (distorted.width != width_ || distorted.height != height_)
    throw std::runtime_error("SSIMULACRA2: the images differ in size");
  Linear linear = ToLinear(distorted);
  double sum = 0;
  // The count comes from the reference, so both pictures pass through the same sizes and the
  // weights are indexed alike.
  const int scales = static_cast<int>(scales_.size());
  for (int scale = 0; scale < scales; ++scale) {
    if (scale) linear = Halve(linear);
    Ssimulacra2Maths::AddScale(scales_[scale], Ssimulacra2Maths::ToPositiveXyb(linear), scale, scales, &sum);
  }
  // The scaled sum goes through a cubic and then a power: a value of 10 here becomes about 21.24,
  // and the score about 31.9.
  double x = sum * 0.9562382616834844;
  x = 2.326765642916932 * x - 0.020884521182843837 * x * x + 6.248496625763138e-05 * x * x * x;
  // A sum of 0 gives exactly 100; the test also keeps pow from a negative base, which would give
  // NaN with this fractional exponent.
  return x > 0 ? 100.0 - 10.0 * std::pow(x, 0.6276336467831387) : 100.0;
}

// Prepares the reference anew at each call; to score several pictures against one reference, keep
// a Ssimulacra2Reference instead.
double Ssimulacra2(const Rgb8& reference, const Rgb8& distorted) {
  return Ssimulacra2Reference(reference).Score(distorted);
}

}  // namespace bench
