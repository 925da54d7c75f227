#include "platform/extended.h"

#include <cmath>

#include "platform/errors.h"

namespace pixtrim {
namespace {

// An infinite or NaN result from finite operands is what the FPU would have
// trapped on.
Extended Checked(Extended result, Extended a, Extended b) {
  if (std::isnan(result)) {
    if (std::isnan(a) || std::isnan(b)) return result;
    throw EInvalidOp();
  }
  if (std::isinf(result) && std::isfinite(a) && std::isfinite(b)) throw EOverflow();
  return result;
}

}  // namespace

Extended Divide(Extended a, Extended b) {
  if (b == 0) {
    if (a == 0 || std::isnan(a)) throw EInvalidOp();
    throw EZeroDivide();
  }
  return Checked(a / b, a, b);
}

Extended Multiply(Extended a, Extended b) { return Checked(a * b, a, b); }

Extended Subtract(Extended a, Extended b) { return Checked(a - b, a, b); }

int64_t Round(Extended x) {
  // 2^63 is exact in the 64-bit mantissa; the valid range is [-2^63, 2^63).
  constexpr Extended kLimit = 9223372036854775808.0L;
  Extended r = std::nearbyint(x);  // default rounding: to nearest, ties to even
  if (!(r >= -kLimit && r < kLimit)) throw EInvalidOp();
  return static_cast<int64_t>(r);
}

}  // namespace pixtrim
