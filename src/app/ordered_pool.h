// Runs the costly step of queued items on a few worker threads and hands the
// items back in the order they were queued, so that a batch can work ahead
// on two cores and still print and commit strictly one file after the other.
//
// Workers do not take items in queue order: each takes the waiting item with
// the most work whose memory fits beside what is running (so the largest
// file starts first, and a file too big to run beside another waits while
// small ones go ahead instead of holding a core idle).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sys/spare_cores.h"

namespace pixtrim {

template <typename Item>
class OrderedPool {
 public:
  using Work = std::function<void(Item&)>;
  // Whether `memory` more may start beside `in_use` bytes running, of which
  // the largest single item takes `largest`.
  using Admit = std::function<bool(size_t in_use, size_t largest, size_t memory)>;

  OrderedPool(unsigned workers, Work work, Admit admit) : work_(std::move(work)), admit_(std::move(admit)) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  }

  // Items not yet started are dropped; running ones finish (the caller makes
  // them stop early if it wants) and are destroyed with the rest.
  ~OrderedPool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Queues an item whose work takes `memory` bytes while it runs and is as
  // costly as `effort` says (larger first).
  void Submit(Item item, size_t memory, int64_t effort) {
    {
      std::lock_guard lock(mutex_);
      slots_.push_back(Slot{std::move(item), memory, effort, State::kWaiting});
    }
    changed_.notify_all();
  }

  // Items queued and not yet taken back with Next().
  size_t InFlight() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  // Waits until the oldest item's work is done and takes the item.
  Item Next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return slots_.front().state == State::kDone; });
    Item item = std::move(slots_.front().item);
    slots_.pop_front();
    return item;
  }

 private:
  enum class State { kWaiting, kRunning, kDone };
  struct Slot {
    Item item;
    size_t memory;
    int64_t effort;
    State state;
  };

  // The waiting item with the most work that may start now, if any.
  Slot* Pick() {
    const size_t largest = running_.empty() ? 0 : *running_.rbegin();
    Slot* best = nullptr;
    for (Slot& s : slots_) {
      if (s.state != State::kWaiting || !admit_(in_use_, largest, s.memory)) continue;
      if (best == nullptr || s.effort > best->effort) best = &s;
    }
    return best;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Slot* slot = nullptr;
      // While it waits, a worker's core may serve a file decoding alone.
      SpareCores::WorkerIdle();
      changed_.wait(lock, [&] { return closing_ || (slot = Pick()) != nullptr; });
      SpareCores::WorkerBusy();
      if (closing_) return;
      slot->state = State::kRunning;
      in_use_ += slot->memory;
      running_.insert(slot->memory);
      lock.unlock();
      // A deque keeps its elements in place while others are added at the
      // back or taken from the front, and a slot is only taken once done.
      work_(slot->item);
      lock.lock();
      in_use_ -= slot->memory;
      running_.erase(running_.find(slot->memory));
      slot->state = State::kDone;
      changed_.notify_all();
    }
  }

  const Work work_;
  const Admit admit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;
  size_t in_use_ = 0;
  std::multiset<size_t> running_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pixtrim
