// Whole scans: each scan of a progressive file, as libjpeg starts it in the
// entropy slot (slot.h), queued to be decoded whole, straight into
// libjpeg's coefficient arrays, from the file's bytes read again
// (scan_bytes.h), on one thread or two (scan_schedule.h). libjpeg's input
// side meanwhile passes over the scans' data: its coefficient controller's
// consume_data is replaced (ConsumeNothing) and its source moved past each
// scan. The arrays are the decoder's until Finish.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "codec/jpeg/entropy/block_decoders.h"
#include "codec/jpeg/entropy/scan_bytes.h"
#include "codec/jpeg/entropy/scan_schedule.h"
#include "codec/jpeg/libjpeg/internals.h"

#if PIXTRIM_ENTROPY_SLOT

namespace pixtrim::jpeg {

struct SlotDecoder;

// What a scan decoded whole needs, copied as it stood when libjpeg started
// it.
struct ScanJob {
  ScanKind kind = ScanKind::kDcFirst;
  EntropyPath path = EntropyPath::kPortable;
  ScanState state;                          // its tables point into `tables`
  std::unique_ptr<HuffmanLookup[]> tables;  // those it decodes with
  int comps = 0;
  int component[kMaxComponentsInScan] = {};  // indexes into the frame's components
  int mcu_width[kMaxComponentsInScan] = {}, mcu_height[kMaxComponentsInScan] = {};
  int mcus_per_row = 0, mcu_rows = 0;
  int blocks_in_mcu = 0;
  int membership[kMaxBlocksInMcu] = {};
  unsigned restart_interval = 0;
  ScanExtent extent;
};

// How the scans decoded whole ended.
struct WholeScansOutcome {
  enum class Kind {
    kDecoded,     // every scan is in libjpeg's arrays (or none was queued)
    kHandedBack,  // one was irregular: decode the file again the plain way
    kStopped,     // a stop was requested (sys/interrupt.h) while they decoded
  };
  Kind kind = Kind::kDecoded;
  const char* reason = nullptr;  // why, unless decoded
};

// The scans of a file decoded whole: libjpeg's coefficient rows, the
// scans' copies, and the schedule that runs them.
class WholeScanDecoder {
 public:
  WholeScanDecoder(j_decompress_ptr cinfo, const WholeScanOptions& options)
      : cinfo_(cinfo), bytes_(options.bytes), second_core_(options.second_core) {}

  // Whether scans are still being queued (until Finish).
  bool taking() const { return taking_; }
  // Whether a scan queued has failed.
  bool failed() const { return schedule_.failed(); }
  // As libjpeg starts a scan, set up in `slot`: queues it and moves
  // libjpeg's source past its data. False where its data cannot be placed:
  // that scan, and every one after it, goes in the slot (Finish first).
  bool Take(j_decompress_ptr cinfo, const SlotDecoder& slot);
  // No more scans: waits for those queued (between scans, while there is no
  // helper thread, asking `helper_wanted` whether to add one), and hands
  // libjpeg's arrays back.
  WholeScansOutcome Finish(const std::function<bool()>& helper_wanted);
  // Finish, asking the caller's second_core.
  WholeScansOutcome Finish() { return Finish(second_core_); }
  // Drops what is queued and waits for the second thread: before the
  // decompressor goes, whose arrays the scans write into.
  void Stop();

 private:
  bool Start(j_decompress_ptr cinfo);
  void End(j_decompress_ptr cinfo);
  const char* TakeRows(j_decompress_ptr cinfo, int c, ScanSchedule::Gate& gate);
  static int ConsumeNothing(j_decompress_ptr cinfo);
  void Add(j_decompress_ptr cinfo, const SlotDecoder& e, const ScanExtent& extent);

  static constexpr size_t kMostWaiting = 64 + MAX_COMPONENTS;

  j_decompress_ptr cinfo_;
  ScanBytes* bytes_ = nullptr;
  std::function<bool()> second_core_;
  bool taking_ = true;                // scans are still being queued
  bool started_ = false;              // the arrays are taken over (Start)
  std::atomic<bool> stopped_{false};  // a scan saw a stop request
  int (*libjpeg_consume_)(j_decompress_ptr) = nullptr;
  std::vector<std::vector<JBLOCKROW>> rows_;  // per component, every row of its array
  std::deque<ScanJob> jobs_;
  ScanSchedule schedule_;
};

}  // namespace pixtrim::jpeg

#endif  // PIXTRIM_ENTROPY_SLOT
