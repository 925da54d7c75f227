// Admission by memory: which file may start beside those in flight.
#include <gtest/gtest.h>

#include "platform/memory_budget.h"

namespace pixtrim {
namespace {

constexpr size_t MiB = size_t{1} << 20;

struct FitCase {
  const char* name;
  size_t in_use, largest, bytes;
  bool fits;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class BudgetTable : public ::testing::TestWithParam<FitCase> {};

TEST_P(BudgetTable, AdmitsWhatFits) {
  const FitCase& c = GetParam();
  EXPECT_EQ(MemoryBudget::Fits(c.in_use, c.largest, c.bytes), c.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetTable,
    ::testing::Values(FitCase{"AnythingRunsAlone", 0, 0, 4000 * MiB, true},
                      FitCase{"TwoSmallFiles", 2 * MiB, 2 * MiB, 2 * MiB, true},
                      FitCase{"TwoThatFit64MiB", 30 * MiB, 30 * MiB, 30 * MiB, true},
                      FitCase{"TwoThatDoNot", 33 * MiB, 33 * MiB, 33 * MiB, false},
                      FitCase{"SmallBesideABigProgressive", 72 * MiB, 72 * MiB, 3 * MiB, true},
                      FitCase{"TwoBigProgressives", 72 * MiB, 72 * MiB, 33 * MiB, false},
                      FitCase{"BigBesideSmallOnes", 4 * MiB, 2 * MiB, 72 * MiB, true},
                      FitCase{"HugeBesideSmall", 4 * MiB, 2 * MiB, 300 * MiB, true},
                      FitCase{"ManySmallUpToTheBudget", 62 * MiB, 2 * MiB, 3 * MiB, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixtrim
