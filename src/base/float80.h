// Arithmetic in extended precision (long double: the x87 80-bit format on
// x86-64) with the run's error behaviour: a division by zero, an overflow and
// an invalid operation raise EZeroDivide, EOverflow and EInvalidOp; underflow
// and loss of precision pass silently.
#pragma once

#include <cstdint>

namespace pixtrim {

using Float80 = long double;

Float80 Divide(Float80 a, Float80 b);
Float80 Multiply(Float80 a, Float80 b);
Float80 Subtract(Float80 a, Float80 b);

// Nearest integer, ties to even (62.5 -> 62, 37.5 -> 38). A value that does
// not fit a signed 64-bit integer raises EInvalidOp.
int64_t Round(Float80 x);

}  // namespace pixtrim
