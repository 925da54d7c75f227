// The schedule of whole scans on two threads: a scan decodes a row only
// once the earlier scans it meets have finished the block rows under it,
// and a failure stops every scan and is what Finish reports.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "codec/jpeg/entropy/scan_schedule.h"

namespace pixtrim {
namespace {
using namespace jpeg;

using Touch = ScanSchedule::Touch;

// Block rows of one component, each marked as each scan finishes it.
struct Rows {
  explicit Rows(int count) : done(static_cast<size_t>(count)) {}
  std::vector<std::atomic<int>> done;  // how many scans have finished the row
};

// A scan that finishes `rows_per_mcu_row` block rows a row of MCUs, slowly,
// and checks first that `before` scans have finished the rows it touches.
ScanSchedule::Decode Marking(Rows& rows, int rows_per_mcu_row, int before, std::atomic<int>& violations) {
  return [&rows, rows_per_mcu_row, before, &violations](ScanSchedule::Gate& gate) -> const char* {
    const int count = static_cast<int>(rows.done.size());
    for (int r = 0; r * rows_per_mcu_row < count; ++r) {
      if (!gate.Before(r)) return nullptr;
      for (int y = r * rows_per_mcu_row; y < std::min(count, (r + 1) * rows_per_mcu_row); ++y) {
        if (rows.done[static_cast<size_t>(y)].load() < before) ++violations;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        rows.done[static_cast<size_t>(y)].fetch_add(1);
      }
      gate.After(r);
    }
    return nullptr;
  };
}

TEST(ScanSchedule, AScanFollowsTheOnesItMeetsRowByRow) {
  Rows luma(40), chroma(20);
  std::atomic<int> violations{0};
  ScanSchedule schedule;
  schedule.AddHelper();
  // A DC scan of both components (MCUs two luma rows high), the chroma's
  // AC scan (meets nothing: other coefficients), the luma's first AC band
  // and its refinement (meets the first band), a DC refinement of the luma
  // alone (meets the interleaved DC scan, a row of MCUs to two of its own).
  Rows luma_dc(40), chroma_dc(20);
  schedule.Add({{0, 1, 2, 40}, {1, 1, 1, 20}}, 20, 60, [&](ScanSchedule::Gate& gate) -> const char* {
    for (int r = 0; r < 20; ++r) {
      if (!gate.Before(r)) return nullptr;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      luma_dc.done[static_cast<size_t>(2 * r)].fetch_add(1);
      luma_dc.done[static_cast<size_t>(2 * r + 1)].fetch_add(1);
      chroma_dc.done[static_cast<size_t>(r)].fetch_add(1);
      gate.After(r);
    }
    return nullptr;
  });
  schedule.Add({{1, 0x3E, 1, 20}}, 20, 20, Marking(chroma, 1, 0, violations));
  schedule.Add({{0, 0x3E, 1, 40}}, 40, 40, Marking(luma, 1, 0, violations));
  schedule.Add({{0, 0x3E, 1, 40}}, 40, 40, Marking(luma, 1, 1, violations));
  schedule.Add({{0, 1, 1, 40}}, 40, 40, Marking(luma_dc, 1, 1, violations));
  EXPECT_EQ(schedule.Finish(nullptr), nullptr);
  EXPECT_EQ(violations.load(), 0);
  for (const std::atomic<int>& row : luma.done) EXPECT_EQ(row.load(), 2);
  for (const std::atomic<int>& row : luma_dc.done) EXPECT_EQ(row.load(), 2);
}

TEST(ScanSchedule, AFailureStopsTheScansWaitingOnIt) {
  for (const bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "with a helper" : "alone");
    ScanSchedule schedule;
    if (helper) schedule.AddHelper();
    std::atomic<bool> second_ran{false}, never_run{true};
    schedule.Add({{0, 0x3E, 1, 10}}, 10, 10, [](ScanSchedule::Gate& gate) -> const char* {
      for (int r = 0; r < 3; ++r) {
        if (!gate.Before(r)) return nullptr;
        gate.After(r);
      }
      return "a bad code";
    });
    // With a helper it waits on the first from its fourth row on, and
    // stops there.
    schedule.Add({{0, 0x3E, 1, 10}}, 10, 10, [&](ScanSchedule::Gate& gate) -> const char* {
      second_ran = true;
      for (int r = 0; r < 10; ++r) {
        if (!gate.Before(r)) return nullptr;
        gate.After(r);
      }
      ADD_FAILURE() << "decoded past the failed scan's rows";
      return nullptr;
    });
    for (int i = 0; i < 5; ++i)
      schedule.Add({{1 + i, 1, 1, 10}}, 10, 10, [&](ScanSchedule::Gate&) -> const char* {
        never_run = false;
        return nullptr;
      });
    const char* failure = schedule.Finish(nullptr);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(std::string(failure), "a bad code");
    EXPECT_TRUE(schedule.failed());
    // Alone, the first runs first (it heads the longest chain), and those
    // not taken when it fails are dropped.
    if (!helper) {
      EXPECT_FALSE(second_ran.load());
      EXPECT_TRUE(never_run.load());
    }
  }
}

}  // namespace
}  // namespace pixtrim
