#include "base/float80.h"

#include <cmath>

#include "base/errors.h"

namespace pixtrim {
namespace {

// An infinite or NaN result from finite operands is what the FPU would have
// trapped on.
Float80 Checked(Float80 result, Float80 a, Float80 b) {
  if (std::isnan(result)) {
    if (std::isnan(a) || std::isnan(b)) return result;
    throw EInvalidOp();
  }
  if (std::isinf(result) && std::isfinite(a) && std::isfinite(b)) throw EOverflow();
  return result;
}

}  // namespace

Float80 Divide(Float80 a, Float80 b) {
  if (b == 0) {
    if (a == 0 || std::isnan(a)) throw EInvalidOp();
    throw EZeroDivide();
  }
  return Checked(a / b, a, b);
}

Float80 Multiply(Float80 a, Float80 b) { return Checked(a * b, a, b); }

Float80 Subtract(Float80 a, Float80 b) { return Checked(a - b, a, b); }

int64_t Round(Float80 x) {
  // 2^63 is exact in the 64-bit mantissa; the valid range is [-2^63, 2^63).
  constexpr Float80 kLimit = 9223372036854775808.0L;
  Float80 r = std::nearbyint(x);  // default rounding: to nearest, ties to even
  if (!(r >= -kLimit && r < kLimit)) throw EInvalidOp();
  return static_cast<int64_t>(r);
}

}  // namespace pixtrim
