// The scans of one progressive file decoded on two threads, the calling one
// and a helper, a row of blocks apart where they meet; with them, the jobs
// that make each coefficient array ready (a scan of every coefficient of
// its component, for this schedule).
//
// Scans are independent where they touch different coefficients: the DC
// scans never meet the AC scans, AC scans of different components never
// meet, and bands of one component that do not overlap never meet (a scan
// that reads more than it writes says so in what it touches). Where
// two scans do meet (a refinement after the first pass of its band), the
// later one needs only the earlier one's work on the blocks it is about to
// touch: it decodes a row of MCUs once every earlier scan that meets it
// has passed the block rows of that row. So a refinement follows its first
// pass a row or so behind, on the other core, instead of waiting for the
// whole of it; a large photo's luma chain, most of its work, then takes
// both cores.
//
// Each thread takes a scan nobody has taken and decodes it to its end: of
// the scans whose earlier scans that they meet have all been taken, the one
// that heads the longest chain of work still to do (a photo's luma
// refinements before the chroma's, which are short and can go beside
// them). A scan waits only on scans already taken, each on a thread of its
// own or done, and the earliest unfinished scan waits on nothing: the work
// always moves on.
//
// This file knows nothing of JPEG's bits: a scan is a function that
// decodes rows of MCUs, and what it touches. The entropy decoder
// (whole_scans.h) makes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pixtrim::jpeg {

class ScanSchedule {
 public:
  // What a scan touches of one component: which coefficients (bit k for
  // zigzag position k), and the rows of that component's blocks that its
  // row r of MCUs covers: rows r * rows_per_mcu_row up to the next, of
  // `block_rows` in all.
  struct Touch {
    int component = 0;
    uint64_t coefficients = 0;
    int rows_per_mcu_row = 1;
    int block_rows = 0;
  };

  class Gate;
  // Decodes the scan, passing each row of MCUs through the gate: Before(r)
  // before row r (false: stop at once, the schedule is giving up), After(r)
  // once it is done. Returns nullptr when the scan decoded, or why it did
  // not.
  using Decode = std::function<const char*(Gate&)>;

  // Scans wait for RunUntil or Finish on the calling thread until a helper
  // thread is added.
  ScanSchedule() = default;
  // Gives up on what is left and joins the helper.
  ~ScanSchedule();
  ScanSchedule(const ScanSchedule&) = delete;
  ScanSchedule& operator=(const ScanSchedule&) = delete;

  // Queues a scan of `mcu_rows` rows of MCUs, after every scan queued
  // before it, costing about `work` (in any unit, the same for every scan).
  // Each component appears at most once in `touches`.
  void Add(std::vector<Touch> touches, int mcu_rows, uint64_t work, Decode decode);
  // Decodes queued scans on the calling thread until at most `waiting` are
  // left untaken (so that a file of many scans holds few of them queued).
  void RunUntil(size_t waiting);
  // Starts the helper thread, which takes scans as they come (once).
  void AddHelper();
  // No more scans: decodes the rest, on both threads, and waits for them;
  // between scans, while there is no helper, asks `helper_wanted` whether
  // to add one. nullptr when every scan decoded, or the first failure's
  // reason.
  const char* Finish(const std::function<bool()>& helper_wanted);
  // Whether a scan has failed, or the schedule was told to give up.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Makes every scan stop at its next row, with `reason`.
  void GiveUp(const char* reason);
  bool has_helper() const { return helper_.joinable(); }

  // A scan's view of the scans before it that it meets.
  class Gate {
   public:
    bool Before(int mcu_row);
    void After(int mcu_row);

   private:
    friend class ScanSchedule;
    struct Wait {
      const std::atomic<int>* done;  // the earlier scan's finished rows of MCUs
      int earlier_rows_per_mcu_row;  // that scan's block rows of the component per row of MCUs
      int earlier_mcu_rows;
      int rows_per_mcu_row;  // this scan's, of the component
      int block_rows;        // of the component, in the earlier scan
    };
    ScanSchedule* schedule = nullptr;
    std::atomic<int>* done = nullptr;
    std::vector<Wait> waits;
  };

 private:
  struct Scan {
    std::vector<Touch> touches;
    int mcu_rows = 0;
    uint64_t work = 0;
    Decode decode;
    Gate gate;
    std::vector<size_t> met;   // the earlier scans it waits on
    bool taken = false;        // under mutex_
    std::atomic<int> done{0};  // rows of MCUs finished; kGaveUp when the schedule gave up
  };
  static constexpr int kGaveUp = 1 << 30;

  // Takes a scan (see above) and decodes it; false when none was left
  // (and, with `wait`, none will come).
  bool RunOne(std::unique_lock<std::mutex>& lock, bool wait);
  // The scan to take next, of those not taken (some are).
  Scan& Choose();
  void Helper();
  void Fail(const char* reason);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Scan> scans_;  // a deque keeps each scan in place as more come
  // For each component and zigzag position, the last scan queued that
  // touches it.
  std::vector<std::vector<int>> last_touch_;
  size_t taken_ = 0;             // scans taken
  std::vector<uint64_t> chain_;  // Choose's scratch: the work of each scan's longest chain
  size_t finished_ = 0;
  bool closed_ = false;
  std::atomic<bool> failed_{false};
  const char* reason_ = nullptr;  // the first failure, under mutex_
  std::thread helper_;
};

}  // namespace pixtrim::jpeg
