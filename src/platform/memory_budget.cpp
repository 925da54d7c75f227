#include "platform/memory_budget.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pixtrim {

struct MemoryBudget::State {
  std::mutex mutex;
  std::condition_variable changed;
  size_t in_use = 0;
  uint64_t next_ticket = 0, serving = 0;  // first come, first served
};

MemoryBudget::State& MemoryBudget::state() {
  static State s;
  return s;
}

MemoryBudget& MemoryBudget::Shared() {
  static MemoryBudget budget;
  return budget;
}

MemoryBudget::Hold::Hold(MemoryBudget& budget, size_t bytes) : budget_(budget), bytes_(bytes) {
  State& s = budget_.state();
  std::unique_lock lock(s.mutex);
  const uint64_t ticket = s.next_ticket++;
  s.changed.wait(lock, [&] { return ticket == s.serving && (s.in_use == 0 || s.in_use + bytes <= kBytes); });
  ++s.serving;
  s.in_use += bytes;
  s.changed.notify_all();
}

MemoryBudget::Hold::~Hold() {
  State& s = budget_.state();
  {
    std::lock_guard lock(s.mutex);
    s.in_use -= bytes_;
  }
  s.changed.notify_all();
}

}  // namespace pixtrim
