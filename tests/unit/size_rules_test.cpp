// The size rules: the new size of an image under each request, where the
// image lands in its box, and how far the decoder may reduce it.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/float80.h"
#include "app/sizes.h"

namespace pixtrim {
namespace {

// One request and the size it must give: the ratio and targets go into the settings, width and
// height are the source image. In the rows -1 stands for a value not asked for, while a zero width
// is a case of its own that keeps the size even when a height is given.
struct SizeCase {
  const char* name;
  // A percentage, not a factor: 50 turns a width of 250 into 125.
  long double ratio;
  int32_t target_width, target_height;
  int32_t width, height;
  NewSize::Rule rule;
  int64_t new_width, new_height;
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as SizeCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class NewSizeTable : public ::testing::TestWithParam<SizeCase> {};

// All three settings are written for each case, so the defaults of RunSettings for them have no
// part in these results. The rule is checked beside the size because equal numbers alone would not
// show which branch was taken.
TEST_P(NewSizeTable, GivesTheSizeOfTheRequest) {
  const SizeCase& c = GetParam();
  RunSettings settings;
  settings.Ratio = c.ratio;
  settings.TargetWidth = c.target_width;
  settings.TargetHeight = c.target_height;
  NewSize size = ComputeNewSize(settings, c.width, c.height);
  EXPECT_EQ(size.rule, c.rule);
  EXPECT_EQ(size.width, c.new_width);
  EXPECT_EQ(size.height, c.new_height);
}

using R = NewSize::Rule;
// Halves go to the even neighbour: 125 at 50% is 62.5 and gives 62, 75 at 50% is 37.5 and gives
// 38. The case names become test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Requests, NewSizeTable,
    ::testing::Values(SizeCase{"DefaultWidth", -1, 800, -1, 4000, 3000, R::kScale, 800, 600},
                      SizeCase{"DefaultWidthRoundsHeight", -1, 800, -1, 3000, 2000, R::kScale, 800, 533},
                      SizeCase{"RatioTieRoundsToEven", 50, -1, -1, 250, 125, R::kScale, 125, 62},
                      SizeCase{"RatioTieRoundsUpToEven", 50, -1, -1, 100, 75, R::kScale, 50, 38},
                      SizeCase{"RatioAboveHundred", 200, -1, -1, 800, 600, R::kScale, 1600, 1200},
                      SizeCase{"TinyRatioGivesZero", 0.01L, -1, -1, 100, 100, R::kScale, 0, 0},
                      SizeCase{"HeightOnly", -1, -1, 600, 4000, 3000, R::kScale, 800, 600},
                      SizeCase{"HeightOnlyPortrait", -1, -1, 600, 1000, 2000, R::kScale, 300, 600},
                      SizeCase{"WidthOverridesRatio", 10, 400, -1, 4000, 3000, R::kScale, 400, 300},
                      SizeCase{"BothWithRatioTakesRatio", 50, 800, 800, 4000, 3000, R::kScale, 2000, 1500},
                      SizeCase{"BothWithoutRatioIsABox", -1, 800, 800, 4000, 3000, R::kBox, 800, 800},
                      SizeCase{"BothWithNegativeRatioIsABox", -7, 640, 480, 100, 100, R::kBox, 640, 480},
                      SizeCase{"NegativeRatioKeepsSize", -5, -1, -1, 321, 123, R::kKeep, 321, 123},
                      SizeCase{"ZeroWidthKeepsSize", -1, 0, -1, 321, 123, R::kKeep, 321, 123},
                      SizeCase{"HeightWithZeroWidthKeepsSize", -1, 0, 600, 321, 123, R::kKeep, 321, 123}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewSizeErrors, ArithmeticErrorsEndTheBatch) {
  RunSettings settings;
  settings.Ratio = 1e4932L;  // near the top of the extended range
  // 1000 / 100 is 10, and ten times 1e4932 is past the largest extended value, about 1.19e4932.
  EXPECT_THROW(ComputeNewSize(settings, 1000, 1000), EOverflow);
  settings.Ratio = 1e17L;  // 10000 / 100 x 1e17 does not fit 64 bits
  EXPECT_THROW(ComputeNewSize(settings, 10000, 1), EInvalidOp);
  // The same ratio on a width of 1000 gives 1e18, which is still below the 64-bit limit of about
  // 9.22e18.
  EXPECT_NO_THROW(ComputeNewSize(settings, 1000, 1));
  RunSettings by_height;
  by_height.TargetHeight = 600;
  // Finding the width from a height divides by the source height, which is zero here.
  EXPECT_THROW(ComputeNewSize(by_height, 0, 0), EZeroDivide);
}

// A source and a box, then the expected painted rectangle: x and y are its offset from the box's
// corner, w and h its size.
struct PlaceCase {
  const char* name;
  int32_t src_w, src_h, box_w, box_h;
  int32_t x, y, w, h;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class PlacementTable : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlacementTable, CentresWithoutEnlarging) {
  const PlaceCase& c = GetParam();
  Placement p = PlaceImage(c.src_w, c.src_h, c.box_w, c.box_h);
  EXPECT_EQ(p.box_width, c.box_w);
  EXPECT_EQ(p.box_height, c.box_h);
  EXPECT_EQ(p.x, c.x);
  EXPECT_EQ(p.y, c.y);
  EXPECT_EQ(p.width, c.w);
  EXPECT_EQ(p.height, c.h);
}

INSTANTIATE_TEST_SUITE_P(Boxes, PlacementTable,
                         ::testing::Values(PlaceCase{"SameProportions", 4000, 3000, 800, 600, 0, 0, 800, 600},
                                           // Drawn 799.5 wide: the half pixel left by the rounding is covered.
                                           PlaceCase{"FractionalEdgeCovered", 3000, 2000, 800, 533, 0, 0, 800, 533},
                                           // Drawn 124 wide in 125: the column left by 62.5 -> 62 is covered.
                                           PlaceCase{"RoundedRatioCovered", 250, 125, 125, 62, 0, 0, 125, 62},
                                           PlaceCase{"FittedBoxBands", 4000, 3000, 800, 800, 0, 100, 800, 600},
                                           PlaceCase{"FittedBoxPillars", 3000, 4000, 800, 800, 100, 0, 600, 800},
                                           PlaceCase{"FractionalBand", 1000, 333, 800, 800, 0, 267, 800, 266},
                                           PlaceCase{"UpscaleIsFramed", 800, 600, 1600, 1200, 400, 300, 800, 600},
                                           PlaceCase{"SmallerThanDefaultBox", 640, 480, 800, 600, 80, 60, 640, 480},
                                           PlaceCase{"OnePixelShortIsNotStretched", 799, 600, 800, 600, 0, 0, 799, 600},
                                           PlaceCase{"OddFrameTiesToEven", 5, 5, 8, 8, 2, 2, 5, 5},
                                           PlaceCase{"EmptyBox", 100, 100, 0, 0, 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reduction is a divisor: 4 means decoding at a quarter of the width and height, and 1 means
// full size.
struct ReductionCase {
  const char* name;
  int32_t src_w, src_h, max_reduction, painted_w, painted_h;
  int reduction;
};

// Two decoded pixels at least for every painted one, in each direction,
// the decoded size rounded up as the decoders round it.
TEST(SizeRules, ReductionLeavesTheResamplerTwoPixelsForEveryPaintedOne) {
  // At 1/4 a width of 4000 decodes to 1000, just enough for 500 painted pixels but not for 501,
  // which needs 1002 and so falls back to 1/2. In the last row the width alone would allow 8, but
  // the height needs 500 of its 1000 rows, so 2 is the limit.
  const ReductionCase cases[] = {
      {"a thumbnail", 4000, 3000, 8, 200, 150, 8},
      {"exactly two pixels a painted one at 1/4", 4000, 3000, 8, 500, 375, 4},
      {"one pixel short at 1/4", 4000, 3000, 8, 501, 375, 2},
      {"a decoder that cannot reduce", 4000, 3000, 1, 200, 150, 1},
      {"a halving just short", 801, 600, 8, 401, 300, 1},
      {"rounded up decoded sizes", 1601, 1201, 8, 400, 300, 2},
      {"the tighter direction decides", 8000, 1000, 8, 400, 250, 2},
  };
  // Only the painted size is filled in, as the cases vary nothing else of the placement. The name
  // is streamed into the message because the rows share one test.
  for (const ReductionCase& c : cases) {
    Placement placement;
    placement.width = c.painted_w;
    placement.height = c.painted_h;
    EXPECT_EQ(ChooseReduction(c.src_w, c.src_h, c.max_reduction, placement), c.reduction) << c.name;
  }
}

}  // namespace
}  // namespace pixtrim
