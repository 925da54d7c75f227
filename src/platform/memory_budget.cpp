/*
 * Decides admission from sizes alone; with nothing in flight, a file of any size may start.
 */
#include "platform/memory_budget.h"

#include <algorithm>

namespace pixtrim {

bool MemoryBudget::Fits(size_t in_use, size_t largest, size_t bytes) {
  if (in_use == 0) return true;
  const size_t biggest = std::max(largest, bytes);
  return in_use + bytes <= std::max(kBytes, biggest + biggest / 10);
}

}  // namespace pixtrim
