#include "platform/memory_budget.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace pixtrim {

struct MemoryBudget::State {
  std::mutex mutex;
  std::condition_variable changed;
  size_t in_use = 0;
  std::multiset<size_t> held;
  uint64_t next_ticket = 0, serving = 0;  // first come, first served
};

bool MemoryBudget::Fits(size_t in_use, size_t largest, size_t bytes) {
  if (in_use == 0) return true;
  const size_t biggest = std::max(largest, bytes);
  return in_use + bytes <= std::max(kBytes, biggest + biggest / 10);
}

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
  s.changed.wait(lock, [&] {
    return ticket == s.serving && Fits(s.in_use, s.held.empty() ? 0 : *s.held.rbegin(), bytes);
  });
  ++s.serving;
  s.in_use += bytes;
  s.held.insert(bytes);
  s.changed.notify_all();
}

MemoryBudget::Hold::~Hold() {
  State& s = budget_.state();
  {
    std::lock_guard lock(s.mutex);
    s.in_use -= bytes_;
    s.held.erase(s.held.find(bytes_));
  }
  s.changed.notify_all();
}

}  // namespace pixtrim
