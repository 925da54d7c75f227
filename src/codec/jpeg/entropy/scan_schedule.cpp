/*
 * Runs queued scans on the calling thread and at most one helper, keeping each scan behind the
 * earlier ones whose coefficients it shares. Add derives those dependencies from the touches;
 * RunOne, used by both threads, takes the scan Choose picks and decodes it with mutex_ released.
 * Meanwhile the scans keep pace through their atomic done counters, which Gate::After raises and
 * Gate::Before waits on. Fail stops the work by raising all the counters at once. Finish closes
 * the queue, so it must come after the last Add.
 */
#include "codec/jpeg/entropy/scan_schedule.h"

#include <algorithm>

namespace pixtrim::jpeg {

void ScanSchedule::AddHelper() {
  if (!helper_.joinable()) helper_ = std::thread([this] { Helper(); });
}

ScanSchedule::~ScanSchedule() {
  GiveUp("the decoder was closed");
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (helper_.joinable()) helper_.join();
}

void ScanSchedule::Add(std::vector<Touch> touches, int mcu_rows, uint64_t work, Decode decode) {
  {
    std::lock_guard lock(mutex_);
    Scan& scan = scans_.emplace_back();
    const int index = static_cast<int>(scans_.size()) - 1;
    scan.mcu_rows = mcu_rows;
    scan.work = work;
    scan.decode = std::move(decode);
    scan.gate.schedule = this;
    scan.gate.done = &scan.done;
    // The earlier scans it meets: for each coefficient it touches, the last
    // one that touched it (which itself waited on the ones before).
    for (const Touch& touch : touches) {
      if (static_cast<size_t>(touch.component) >= last_touch_.size())
        last_touch_.resize(static_cast<size_t>(touch.component) + 1, std::vector<int>(64, -1));
      std::vector<int>& last = last_touch_[static_cast<size_t>(touch.component)];
      for (int k = 0; k < 64; ++k) {
        if (!(touch.coefficients >> k & 1)) continue;
        const int earlier = last[static_cast<size_t>(k)];
        last[static_cast<size_t>(k)] = index;
        if (earlier < 0) continue;
        const Scan& other = scans_[static_cast<size_t>(earlier)];
        // Many coefficients can lead to the same earlier scan: a refinement of 1 to 63 after a
        // first pass of that band finds it 63 times, yet gets one met entry and one wait.
        if (std::find(scan.met.begin(), scan.met.end(), static_cast<size_t>(earlier)) == scan.met.end())
          scan.met.push_back(static_cast<size_t>(earlier));
        for (const Touch& theirs : other.touches) {
          if (theirs.component != touch.component) continue;
          bool known = false;
          for (const Gate::Wait& w : scan.gate.waits)
            known =
                known || (w.done == &other.done && w.rows_per_mcu_row == touch.rows_per_mcu_row &&
                          w.earlier_rows_per_mcu_row == theirs.rows_per_mcu_row && w.block_rows == theirs.block_rows);
          if (!known)
            scan.gate.waits.push_back(
                {&other.done, theirs.rows_per_mcu_row, other.mcu_rows, touch.rows_per_mcu_row, theirs.block_rows});
        }
      }
    }
    scan.touches = std::move(touches);
  }
  changed_.notify_all();
}

bool ScanSchedule::Gate::Before(int mcu_row) {
  for (const Wait& w : waits) {
    // The component's block rows this row of MCUs touches, of those the
    // earlier scan covers; the earlier scan's rows of MCUs that hold them.
    const int64_t rows = std::min<int64_t>(int64_t{mcu_row + 1} * w.rows_per_mcu_row, w.block_rows);
    // Rounds up: with 2 block rows per row of MCUs in the earlier scan and 1 here, row 4 needs 5
    // block rows, so (5 + 1) / 2 = 3 earlier rows of MCUs.
    const int needed = static_cast<int>(
        std::min<int64_t>((rows + w.earlier_rows_per_mcu_row - 1) / w.earlier_rows_per_mcu_row, w.earlier_mcu_rows));
    for (;;) {
      const int done_rows = w.done->load(std::memory_order_acquire);
      if (done_rows >= needed) break;
      if (schedule->failed()) return false;
      // Sleeps only while done still equals done_rows, so a store made since the load is noticed;
      // the new count may still be short of needed, hence the loop.
      w.done->wait(done_rows, std::memory_order_acquire);
    }
  }
  // kGaveUp is above any needed count, so it ends the loop like progress would; this check tells
  // the two apart.
  return !schedule->failed();
}

void ScanSchedule::Gate::After(int mcu_row) {
  done->store(mcu_row + 1, std::memory_order_release);
  done->notify_all();
}

void ScanSchedule::Fail(const char* reason) {
  {
    std::lock_guard lock(mutex_);
    if (failed_.load()) return;
    reason_ = reason;
    // Set before the counters, so that a scan reading kGaveUp with acquire also sees failed_.
    failed_.store(true);
    // Wakes every scan waiting on another: each sees the failure and stops.
    for (Scan& scan : scans_) {
      scan.done.store(kGaveUp, std::memory_order_release);
      scan.done.notify_all();
    }
  }
  changed_.notify_all();
}

void ScanSchedule::GiveUp(const char* reason) { Fail(reason); }

ScanSchedule::Scan& ScanSchedule::Choose() {
  // The longest chain from each scan: its work and that of the longest
  // chain of the scans that wait on it (all later, so from the last back).
  const size_t count = scans_.size();
  chain_.assign(count, 0);
  for (size_t i = count; i-- > 0;) {
    chain_[i] += scans_[i].work;
    // Works of 5, 3 and 4, with the second scan waiting on the first, give chains of 8, 3 and 4:
    // the first is taken first, then the third.
    for (size_t earlier : scans_[i].met) chain_[earlier] = std::max(chain_[earlier], chain_[i]);
  }
  Scan* best = nullptr;
  uint64_t best_chain = 0;
  for (size_t i = 0; i < count; ++i) {
    Scan& scan = scans_[i];
    if (scan.taken) continue;
    bool ready = true;
    // Taken is enough, finished is not required: the gate holds the later scan back row by row.
    for (size_t earlier : scan.met) ready = ready && scans_[earlier].taken;
    // The earliest scan not taken is always ready: it meets only earlier ones.
    if (ready && (!best || chain_[i] > best_chain)) {
      best = &scan;
      best_chain = chain_[i];
    }
  }
  return *best;
}

bool ScanSchedule::RunOne(std::unique_lock<std::mutex>& lock, bool wait) {
  if (wait) changed_.wait(lock, [this] { return closed_ || failed_.load() || taken_ < scans_.size(); });
  // Dropped scans count as finished, or Finish would wait for them forever; a scan still being
  // decoded adds itself when it returns.
  if (failed_.load()) {
    // What nobody has taken is dropped.
    finished_ += scans_.size() - taken_;
    for (Scan& scan : scans_) scan.taken = true;
    taken_ = scans_.size();
    changed_.notify_all();
    return false;
  }
  if (taken_ == scans_.size()) return false;
  Scan& scan = Choose();
  scan.taken = true;
  ++taken_;
  lock.unlock();
  const char* failure = scan.decode(scan.gate);
  if (failure) {
    Fail(failure);
  } else {
    // Satisfies every wait on this scan, since Before caps needed at its mcu_rows.
    scan.done.store(scan.mcu_rows, std::memory_order_release);
    scan.done.notify_all();
  }
  lock.lock();
  ++finished_;
  changed_.notify_all();
  return true;
}

void ScanSchedule::Helper() {
  std::unique_lock lock(mutex_);
  while (RunOne(lock, true) || !(closed_ || failed_.load())) {
  }
}

void ScanSchedule::RunUntil(size_t waiting) {
  std::unique_lock lock(mutex_);
  while (scans_.size() - taken_ > waiting && RunOne(lock, false)) {
  }
}

const char* ScanSchedule::Finish(const std::function<bool()>& helper_wanted) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  do {
    // helper_wanted runs with mutex_ held, so it must not call Add, RunUntil or GiveUp.
    if (!helper_.joinable() && taken_ < scans_.size() && helper_wanted && helper_wanted()) AddHelper();
  } while (RunOne(lock, false));
  changed_.wait(lock, [this] { return finished_ == scans_.size(); });
  const char* reason = reason_;
  lock.unlock();
  // Joined only after the unlock, because the helper needs mutex_ to leave its loop.
  if (helper_.joinable()) helper_.join();
  return reason;
}

}  // namespace pixtrim::jpeg
