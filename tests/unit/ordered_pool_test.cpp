// The pool of the batch's workers: while they wait for work they lend their
// cores (sys/spare_cores.h) to a decode that can use a second one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/ordered_pool.h"
#include "sys/spare_cores.h"

namespace pixtrim {
namespace {

TEST(OrderedPool, CountsItsWaitingWorkersAsIdleCores) {
  ASSERT_EQ(SpareCores::Idle(), 0);
  {
    OrderedPool<int> pool(
        2, [](int&) {}, [](size_t, size_t, size_t) { return true; });
    // Both workers reach their wait shortly after they start.
    for (int i = 0; i < 500 && SpareCores::Idle() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(SpareCores::Idle(), 2);
    pool.Submit(1, 0, 1);
    EXPECT_EQ(pool.Next(), 1);
  }
  EXPECT_EQ(SpareCores::Idle(), 0);  // the workers are gone
}

}  // namespace
}  // namespace pixtrim
