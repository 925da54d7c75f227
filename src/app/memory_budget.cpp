#include "app/memory_budget.h"

#include <algorithm>
#include <cstdint>

namespace pixtrim {

bool MemoryBudget::Fits(size_t in_use, size_t largest, size_t bytes) {
  if (in_use == 0) return true;
  // Sizes come from headers bounded far below SIZE_MAX; saturate anyway.
  if (bytes > SIZE_MAX - in_use) return false;
  const size_t total = in_use + bytes;
  if (total <= kBytes) return true;
  return total - std::max(largest, bytes) <= kBeside;
}

}  // namespace pixtrim
