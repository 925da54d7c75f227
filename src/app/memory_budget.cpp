#include "app/memory_budget.h"

#include <algorithm>
#include <cstdint>

namespace pixtrim {

bool MemoryBudget::Fits(size_t in_use, size_t largest, size_t bytes) {
  if (in_use == 0) return true;
  const size_t biggest = std::max(largest, bytes);
  // Sizes come from headers bounded far below SIZE_MAX / 2; saturate anyway.
  const size_t twice = biggest > SIZE_MAX / 2 ? SIZE_MAX : 2 * biggest;
  return bytes <= SIZE_MAX - in_use && in_use + bytes <= std::max(kBytes, twice);
}

}  // namespace pixtrim
