#include "codec/jpeg/encode/luma_fineness.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace pixtrim::jpeg {
namespace {

constexpr int32_t kSampleEvery = 4;  // one macroblock in this many is looked at

// The orthonormal 8-point DCT-II, by rows: JPEG's forward transform up to
// the factor 8 that libjpeg's quantisation divides out again, so that a
// term over a table's step is the quantised value.
struct Dct {
  std::array<float, 64> m{}, transposed{};
  Dct() {
    const double pi = std::acos(-1.0);
    for (int k = 0; k < 8; ++k)
      for (int n = 0; n < 8; ++n) {
        m[k * 8 + n] = static_cast<float>((k == 0 ? std::sqrt(0.125) : 0.5) * std::cos(pi * (2 * n + 1) * k / 16));
        transposed[n * 8 + k] = m[k * 8 + n];
      }
  }
};

// Two tables' reciprocal steps, side by side; none for the DC term, which
// is not counted.
struct Reciprocals {
  std::array<float, 64> own{}, reference{};
  Reciprocals(const QuantTable& own_table, const QuantTable& reference_table) {
    for (int k = 1; k < 64; ++k) {
      own[k] = 1.0f / static_cast<float>(own_table[k]);
      reference[k] = 1.0f / static_cast<float>(reference_table[k]);
    }
  }
};

// The magnitude category of round(v) for v >= 0, from the exponent of
// v + 0.5: bit_width(trunc(x)) is floor(log2 x) + 1 for x >= 1, and 0 below.
int32_t Category(float v) {
  const int32_t c = static_cast<int32_t>(std::bit_cast<uint32_t>(v + 0.5f) >> 23) - 126;
  return c > 0 ? c : 0;
}

// The bits of one 8 x 8 block of samples under two tables: the magnitude
// category (bit length) of each quantised AC term. Float arithmetic in a
// fixed order (each sum over n in turn), no fused multiply-add
// (CMakeLists.txt), so that every CPU counts alike; the loops run along
// rows of 8 so that the compiler vectorises them.
void AddBlock(const float (&block)[64], const Dct& dct, const Reciprocals& steps, BitEstimate& bits) {
  float rows[64] = {}, out[64] = {};
  for (int y = 0; y < 8; ++y)
    for (int n = 0; n < 8; ++n)
      for (int k = 0; k < 8; ++k) rows[y * 8 + k] += dct.transposed[n * 8 + k] * block[y * 8 + n];
  for (int u = 0; u < 8; ++u)
    for (int n = 0; n < 8; ++n)
      for (int x = 0; x < 8; ++x) out[u * 8 + x] += dct.m[u * 8 + n] * rows[n * 8 + x];
  int32_t own = 0, reference = 0;
  for (int k = 0; k < 64; ++k) {
    const float a = std::fabs(out[k]);
    own += Category(a * steps.own[k]);
    reference += Category(a * steps.reference[k]);
  }
  bits.own += own;
  bits.reference += reference;
}

}  // namespace

BitEstimate EstimateBits(const RgbView& image, const QuantTables& own, const QuantTables& reference) {
  BitEstimate bits;
  const Dct dct;
  const Reciprocals luma_steps(own.luma, reference.luma), cb_steps(own.cb, reference.cb),
      cr_steps(own.cr, reference.cr);
  // Every fourth macroblock, in diagonals across the image (the estimate
  // is a ratio over thousands of blocks; a quarter keeps it within a
  // millisecond at 800 wide). Each one's Y, Cb and Cr as libjpeg makes
  // them from RGB, the level shift left out (only AC terms count), chroma
  // the mean of each 2 x 2.
  for (int32_t my = 0; my < image.height / 16; ++my) {
    for (int32_t mx = my % kSampleEvery; mx < image.width / 16; mx += kSampleEvery) {
      float y[4][64], cb[64] = {}, cr[64] = {};
      for (int r = 0; r < 16; ++r) {
        const uint8_t* p = image.pixels + (static_cast<size_t>(my) * 16 + r) * image.stride + mx * 48;
        for (int x = 0; x < 16; ++x, p += 3) {
          const float red = p[0], green = p[1], blue = p[2];
          y[(r / 8) * 2 + x / 8][(r % 8) * 8 + x % 8] = 0.299f * red + 0.587f * green + 0.114f * blue;
          const int c = (r / 2) * 8 + x / 2;
          cb[c] += 0.25f * (-0.168736f * red - 0.331264f * green + 0.5f * blue);
          cr[c] += 0.25f * (0.5f * red - 0.418688f * green - 0.081312f * blue);
        }
      }
      for (const auto& block : y) AddBlock(block, dct, luma_steps, bits);
      AddBlock(cb, dct, cb_steps, bits);
      AddBlock(cr, dct, cr_steps, bits);
    }
  }
  return bits;
}

int LumaFineness(const BitEstimate& bits, FinenessRule rule) {
  // In thousandths of the reference's bits.
  const int64_t shortfall = rule.threshold * bits.reference - 1000 * bits.own;
  if (bits.reference <= 0 || shortfall <= 0 || rule.step <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(kMaxLumaFineness, 1 + shortfall / (rule.step * bits.reference)));
}

}  // namespace pixtrim::jpeg
