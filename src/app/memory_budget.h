// Admission of work by memory: a file starts decoding only while the
// estimates of the files in flight fit the budget.
//
// Only a progressive JPEG holds a lot at once (its whole coefficient buffer,
// about 2 bytes a pixel, because its scans revisit every block); a baseline
// file of any size streams a few rows at a time and stays well within
// kBytes. Files start while those in flight fit in kBytes together, or, past
// that, while all but the largest of them fit in kBeside: one large file at
// a time, however large, with small ones beside it. A large progressive file
// does not wait for a second one to decode beside it: it decodes its scans
// on both cores when the other one has nothing it may start (the entropy
// decoder borrows it, sys/spare_cores.h), so the peak is what the largest
// file needs alone, and a little.
#pragma once

#include <cstddef>

#include "codec/image_source.h"

namespace pixtrim {

class MemoryBudget {
 public:
  static constexpr size_t kBytes = kDecodeMemoryBudget;
  static constexpr size_t kBeside = kBytes / 4;

  // Whether `bytes` more may start beside `in_use` bytes of which the
  // largest single hold is `largest`.
  static bool Fits(size_t in_use, size_t largest, size_t bytes);
};

}  // namespace pixtrim
