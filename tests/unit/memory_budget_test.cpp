// Memory: which file may start beside those in flight, and the allocator
// keeping what the files freed for the next ones.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sys/memory.h"
#include "app/memory_budget.h"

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

// 72 MiB is the coefficient buffer of a 5640 x 3172 progressive JPEG at
// 4:2:2, 33 MiB that of a 3840 x 2160 one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetTable,
    ::testing::Values(FitCase{"AnythingRunsAlone", 0, 0, 4000 * MiB, true},
                      FitCase{"TwoSmallFiles", 2 * MiB, 2 * MiB, 2 * MiB, true},
                      FitCase{"TwoThatFit64MiB", 30 * MiB, 30 * MiB, 30 * MiB, true},
                      FitCase{"ManySmallUpToTheBudget", 62 * MiB, 2 * MiB, 3 * MiB, false},
                      FitCase{"SmallBesideABigProgressive", 72 * MiB, 72 * MiB, 3 * MiB, true},
                      FitCase{"SmallOnesBesideABigOneUpTo16MiB", 82 * MiB, 72 * MiB, 5 * MiB, true},
                      FitCase{"MoreSmallOnesBesideABigOneWait", 82 * MiB, 72 * MiB, 7 * MiB, false},
                      FitCase{"BigBesideSmallOnes", 4 * MiB, 2 * MiB, 72 * MiB, true},
                      FitCase{"HugeBesideSmall", 4 * MiB, 2 * MiB, 300 * MiB, true},
                      // One large coefficient buffer at a time: a second
                      // large progressive file waits for the first, which
                      // takes the idle core meanwhile.
                      FitCase{"TwoBigProgressives", 72 * MiB, 72 * MiB, 72 * MiB, false},
                      FitCase{"SmallerBesideABigProgressive", 72 * MiB, 72 * MiB, 33 * MiB, false},
                      FitCase{"BiggerBesideAProgressive", 33 * MiB, 33 * MiB, 72 * MiB, false},
                      FitCase{"TwoHugeProgressives", 900 * MiB, 900 * MiB, 900 * MiB, false},
                      FitCase{"HugeBesideAMidSizeOne", 20 * MiB, 20 * MiB, 900 * MiB, false},
                      // Estimates beyond any real file do not wrap around.
                      FitCase{"NoWrapAround", SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1, false},
                      FitCase{"NoWrapAroundOfTheSum", SIZE_MAX - MiB, 64 * MiB, 2 * MiB, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a file frees stays in the heap and is handed to the next one: a block
// the size of a coefficient buffer is not a mapping of its own, and
// after it is freed the same space serves the next request, without being
// given back. Sanitizer builds replace the allocator, so there is nothing
// of glibc's to check.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
TEST(Allocator, DISABLED_LargeBlocksStayForReuse) {}
#else
TEST(Allocator, LargeBlocksStayForReuse) {
  KeepMemoryForReuse();
  constexpr size_t kBlock = 24 * MiB;  // far above the first mmap threshold, 128 KiB
  char* first = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, kBlock);
  EXPECT_EQ(mallinfo2().hblkhd, 0u) << "bytes in separate mappings";
  std::free(first);
  EXPECT_GE(mallinfo2().fordblks, kBlock) << "free bytes kept in the heap";
  char* second = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, first);
  std::free(second);
}
#endif

}  // namespace
}  // namespace pixtrim
