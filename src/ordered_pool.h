// Runs tasks on a few worker threads and hands their results back in the
// order the tasks were submitted, so that a batch can work ahead on two cores
// and still print and commit strictly one file after the other.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pixtrim {

template <typename Result>
class OrderedPool {
 public:
  explicit OrderedPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }

  // Tasks not yet started are dropped; running ones finish (the caller makes
  // them stop early if it wants) and their results are destroyed.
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

  void Submit(std::function<Result()> task) {
    {
      std::lock_guard lock(mutex_);
      slots_.push_back(Slot{std::move(task), std::nullopt, false});
    }
    changed_.notify_all();
  }

  // Tasks submitted and not yet taken back with Next().
  size_t InFlight() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  // Waits for the oldest task's result and takes it.
  Result Next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return slots_.front().result.has_value(); });
    Result result = std::move(*slots_.front().result);
    slots_.pop_front();
    return result;
  }

 private:
  struct Slot {
    std::function<Result()> task;
    std::optional<Result> result;
    bool started;
  };

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Slot* slot = nullptr;
      changed_.wait(lock, [&] {
        if (closing_) return true;
        for (Slot& s : slots_)
          if (!s.started) return (slot = &s), true;
        return false;
      });
      if (closing_) return;
      slot->started = true;
      std::function<Result()> task = std::move(slot->task);
      lock.unlock();
      Result result = task();
      lock.lock();
      // A deque keeps its elements in place while others are added at the
      // back or taken from the front, and this one is only taken once done.
      slot->result.emplace(std::move(result));
      changed_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pixtrim
