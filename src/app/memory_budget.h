// Admission of work by memory: a file starts decoding only while the
// estimates of the files in flight fit the budget.
//
// Only a progressive JPEG holds a lot at once (its whole coefficient buffer,
// about 2 bytes a pixel, because its scans revisit every block); a baseline
// file of any size streams a few rows at a time and stays well within
// kBytes. The budget is kBytes, or twice the largest file in flight when that
// is larger: two large progressive files may decode side by side, one on
// each core, so that neither waits for the other, while the files in flight
// never need more than twice what the largest of them needs alone (the peak
// of decoding that one file by itself). A third large file waits, on
// machines with more cores, and small files fill the cores beside them.
#pragma once

#include <cstddef>

#include "codec/image_source.h"

namespace pixtrim {

class MemoryBudget {
 public:
  static constexpr size_t kBytes = kDecodeMemoryBudget;

  // Whether `bytes` more may start beside `in_use` bytes of which the
  // largest single hold is `largest`.
  static bool Fits(size_t in_use, size_t largest, size_t bytes);
};

}  // namespace pixtrim
