// The extended-precision arithmetic the size rules compute in: rounding
// ties to even, and the errors of a result out of range or a division by
// zero.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/float80.h"

namespace pixtrim {
namespace {

TEST(Float80Arithmetic, RoundsTiesToEvenAndChecksRange) {
  EXPECT_EQ(Round(62.5L), 62);
  EXPECT_EQ(Round(37.5L), 38);
  EXPECT_EQ(Round(-2.5L), -2);
  EXPECT_EQ(Round(9223372036854775807.0L), 9223372036854775807LL);
  EXPECT_THROW(Round(9223372036854775808.0L), EInvalidOp);
  EXPECT_THROW(Divide(0, 0), EInvalidOp);
  EXPECT_THROW(Divide(1, 0), EZeroDivide);
}

}  // namespace
}  // namespace pixtrim
