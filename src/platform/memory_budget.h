// Admission of work by memory: a file starts decoding only while the
// estimates of the files in flight fit the budget, so that two files at once
// never need much more than the larger of them alone. The budget is 64 MiB,
// or a tenth more than the largest file in flight when that is larger: a
// file too big for the budget runs with only small ones beside it.
#pragma once

#include <cstddef>

namespace pixtrim {

class MemoryBudget {
 public:
  static constexpr size_t kBytes = size_t{64} << 20;

  // Whether `bytes` more may start beside `in_use` bytes of which the
  // largest single hold is `largest`.
  static bool Fits(size_t in_use, size_t largest, size_t bytes);
};

}  // namespace pixtrim
