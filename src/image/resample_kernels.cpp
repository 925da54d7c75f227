/*
 * Computes the two weighted sums that resize a picture: one down the columns of 8-bit rows into
 * 16-bit samples, then one along that row into 8-bit RGB. Each pass has a portable loop and an
 * AVX2 version, picked at run time by what the CPU supports, and both round and saturate alike.
 * PackWeights runs beforehand and lays the horizontal weights out for the AVX2 loop. Resampler
 * calls VerticalPass in slices of a row, and HorizontalPass once the whole row is there.
 */
#include "image/resample_kernels.h"

#include <immintrin.h>

#include <algorithm>

namespace pixtrim {
namespace {

// A byte times a weight carries the weight's 14 fractional bits; shifting out 8 leaves the 6 that
// the row between the passes keeps. A flat 255 gives 255 * 16384 >> 8 = 16320, which fits int16
// with room for overshoot.
constexpr int32_t kVerticalShift = kWeightBits - kMidBits;
// The second pass removes both scales at once, 14 + 6 = 20 bits: 16320 * 16384 >> 20 is 255 again.
constexpr int32_t kHorizontalShift = kWeightBits + kMidBits;

void VerticalPortable(const uint8_t* const* rows, const int16_t* weights, int32_t n, int32_t length, int16_t* out) {
  constexpr int32_t kBlock = 256;
  int32_t acc[kBlock];
  for (int32_t start = 0; start < length; start += kBlock) {
    const int32_t m = std::min(kBlock, length - start);
    // Starting at half the divisor makes the shift round to nearest instead of down.
    std::fill(acc, acc + m, 1 << (kVerticalShift - 1));
    for (int32_t k = 0; k < n; ++k) {
      const uint8_t* row = rows[k] + start;
      const int32_t w = weights[k];
      for (int32_t i = 0; i < m; ++i) acc[i] += w * row[i];
    }
    // The filter's negative weights can push a sum outside the range of its inputs, so it is
    // clamped, to the same limits as the saturating pack in the AVX2 version.
    for (int32_t i = 0; i < m; ++i)
      out[start + i] = static_cast<int16_t>(std::clamp(acc[i] >> kVerticalShift, -32768, 32767));
  }
}

// Two rows at a time: their bytes interleaved as 16-bit pairs, multiplied by
// the pair of weights and summed in one madd.
__attribute__((target("avx2"))) void VerticalAvx2(const uint8_t* const* rows, const int16_t* weights, int32_t n,
                                                  int32_t length, int16_t* out) {
  int32_t i = 0;
  const __m256i rounding = _mm256_set1_epi32(1 << (kVerticalShift - 1));
  for (; i + 16 <= length; i += 16) {
    __m256i lo = rounding, hi = rounding;
    int32_t k = 0;
    for (; k + 1 < n; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i));
      // The casts to uint16_t stop a negative weight's sign bits from spilling into its partner's
      // half: -1 and 2 must pack as 0x0002FFFF, not 0xFFFFFFFF.
      const __m256i w = _mm256_set1_epi32(static_cast<int32_t>(
          static_cast<uint16_t>(weights[k]) | (static_cast<uint32_t>(static_cast<uint16_t>(weights[k + 1])) << 16)));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b)), w));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b)), w));
    }
    // An odd last row is paired with zeros, in the bytes and in the upper half of the weight.
    if (k < n) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m256i w = _mm256_set1_epi32(static_cast<uint16_t>(weights[k]));
      const __m128i zero = _mm_setzero_si128();
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, zero)), w));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, zero)), w));
    }
    lo = _mm256_srai_epi32(lo, kVerticalShift);
    hi = _mm256_srai_epi32(hi, kVerticalShift);
    // packs works within 128-bit lanes; the permute puts the halves in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  // Fewer than 16 samples are left, and another full load or store could run past the end of the
  // rows or of the output. The row pointers are moved forward in a stack copy so that the portable
  // loop can finish.
  if (i < length) {
    const uint8_t* tail[64];
    const int32_t m = std::min(n, 64);
    for (int32_t k = 0; k < m; ++k) tail[k] = rows[k] + i;
    if (m == n) {
      VerticalPortable(tail, weights, n, length - i, out + i);
    } else {  // wider than the stack copy: element by element
      for (int32_t j = i; j < length; ++j) {
        int32_t acc = 1 << (kVerticalShift - 1);
        for (int32_t k = 0; k < n; ++k) acc += weights[k] * rows[k][j];
        out[j] = static_cast<int16_t>(std::clamp(acc >> kVerticalShift, -32768, 32767));
      }
    }
  }
}

void HorizontalPortable(const int16_t* in, const int32_t* first, const int32_t* count, const int16_t* weights,
                        int32_t stride, int32_t out_width, uint8_t* out) {
  for (int32_t x = 0; x < out_width; ++x) {
    const int16_t* w = weights + static_cast<size_t>(x) * stride;
    const int16_t* p = in + static_cast<size_t>(first[x]) * 3;
    int32_t r = 1 << (kHorizontalShift - 1), g = r, b = r;
    for (int32_t k = 0, n = count[x]; k < n; ++k, p += 3) {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
    }
    out[x * 3 + 0] = static_cast<uint8_t>(std::clamp(r >> kHorizontalShift, 0, 255));
    out[x * 3 + 1] = static_cast<uint8_t>(std::clamp(g >> kHorizontalShift, 0, 255));
    out[x * 3 + 2] = static_cast<uint8_t>(std::clamp(b >> kHorizontalShift, 0, 255));
  }
}

// Four taps at a time: the two 128-bit halves hold taps (0, 1) and (2, 3) as
// r0 g0 b0 r1 g1 b1, shuffled into the pairs (r0 r1) (g0 g1) (b0 b1) and
// summed against their weight pairs in one madd.
__attribute__((target("avx2"))) void HorizontalAvx2(const int16_t* in, const int32_t* first, const int32_t* count,
                                                    const PackedWeights& packed, int32_t out_width, uint8_t* out) {
  // An index of -1 writes zero, so the fourth 32-bit sum of each half stays empty. The two samples
  // loaded beyond each pair of pixels are dropped here.
  const __m256i pairs = _mm256_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1,  //
                                         0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1);
  const __m128i rounding = _mm_set1_epi32(1 << (kHorizontalShift - 1));
  for (int32_t x = 0; x < out_width; ++x) {
    const int16_t* p = in + static_cast<size_t>(first[x]) * 3;
    const int32_t* w = &packed.values[static_cast<size_t>(x) * packed.groups * 8];
    // Rounding up reads past the last tap: with a count of 5, two groups cover 8 taps, and the
    // extra three meet zero weights. The final load also takes two samples more, so up to 11
    // samples after the last tap must be readable; Resampler's column_ is allocated
    // kHorizontalPadding longer than the row.
    const int32_t groups = (count[x] + 3) / 4;
    __m256i acc = _mm256_setzero_si256();
    for (int32_t g = 0; g < groups; ++g, p += 12, w += 8) {
      const __m128i taps01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i taps23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 6));
      const __m256i px = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(taps01), taps23, 1), pairs);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
    }
    __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)), rounding);
    sum = _mm_srai_epi32(sum, kHorizontalShift);
    // Saturate to 0..255: int32 -> int16 -> uint8.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), _mm_setzero_si128());
    const uint32_t rgb = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    // Three single-byte stores, because a 4-byte store would write past the end of the output at
    // the last pixel.
    out[x * 3 + 0] = static_cast<uint8_t>(rgb);
    out[x * 3 + 1] = static_cast<uint8_t>(rgb >> 8);
    out[x * 3 + 2] = static_cast<uint8_t>(rgb >> 16);
  }
}

// PackWeights and HorizontalPass must get the same answer, or the AVX2 loop would index an empty
// table.
bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

void VerticalPass(const uint8_t* const* rows, const int16_t* weights, int32_t n, int32_t length, int16_t* out) {
  (HasAvx2() ? VerticalAvx2 : VerticalPortable)(rows, weights, n, length, out);
}

// Each group of four taps becomes eight int32 values. A stride of 7 gives 2 groups, so 16 values
// per output pixel, whatever its own count.
PackedWeights PackWeights(const int16_t* weights, const int32_t* count, int32_t stride, int32_t out_width) {
  PackedWeights packed;
  if (!HasAvx2()) return packed;  // the portable pass reads the weights as they are
  packed.groups = (stride + 3) / 4;
  packed.values.assign(static_cast<size_t>(out_width) * packed.groups * 8, 0);
  for (int32_t x = 0; x < out_width; ++x) {
    const int16_t* w = weights + static_cast<size_t>(x) * stride;
    // The test against the count also keeps the read inside this pixel's weights: with a stride of
    // 7, index 7 would already be the next pixel's first weight.
    auto weight = [&](int32_t k) { return k < count[x] ? static_cast<uint16_t>(w[k]) : uint16_t{0}; };
    int32_t* out = &packed.values[static_cast<size_t>(x) * packed.groups * 8];
    for (int32_t g = 0; g < packed.groups; ++g, out += 8) {
      const int32_t k = g * 4;
      const auto pair01 = static_cast<int32_t>(weight(k) | (static_cast<uint32_t>(weight(k + 1)) << 16));
      const auto pair23 = static_cast<int32_t>(weight(k + 2) | (static_cast<uint32_t>(weight(k + 3)) << 16));
      // The pair is repeated across its half because red, green and blue each need the same two
      // weights in one madd.
      std::fill(out, out + 4, pair01);
      std::fill(out + 4, out + 8, pair23);
    }
  }
  return packed;
}

void HorizontalPass(const int16_t* in, const int32_t* first, const int32_t* count, const int16_t* weights,
                    int32_t stride, const PackedWeights& packed, int32_t out_width, uint8_t* out) {
  if (HasAvx2())
    HorizontalAvx2(in, first, count, packed, out_width, out);
  else
    HorizontalPortable(in, first, count, weights, stride, out_width, out);
}

}  // namespace pixtrim
