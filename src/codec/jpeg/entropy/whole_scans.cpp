#include "codec/jpeg/entropy/whole_scans.h"

#include <algorithm>
#include <cstdint>

#include "codec/jpeg/entropy/slot.h"
#include "sys/interrupt.h"
#include "sys/memory.h"

#if PIXTRIM_ENTROPY_SLOT

namespace pixtrim::jpeg {
namespace {

// A scan decoded whole found irregular: thrown by the file feed, caught
// where the scan began.
struct ScanIrregular {
  const char* reason;
};
// A scan decoded whole that saw a stop request, thrown and caught the same
// way.
struct ScanStopped {};

// One scan's data read again from the file through a window, then the
// marker after it, then nothing.
struct FileFeed {
  Feed base;  // first: a Feed* is this feed's address
  const ScanBytes* bytes;
  uint64_t next, stop;
  JOCTET marker[2];
  bool marker_given;
  JOCTET window[32 * 1024];
};

void FileRefill(Feed* feed, const JOCTET** pos, const JOCTET** end) {
  auto* f = reinterpret_cast<FileFeed*>(feed);
  if (f->next < f->stop) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof f->window, f->stop - f->next));
    const size_t got = f->bytes->Read(f->next, f->window, want);
    if (got == 0) Fail(feed, "the file could not be read again");
    f->next += got;
    *pos = f->window;
    *end = f->window + got;
    return;
  }
  if (!f->marker_given) {
    f->marker_given = true;
    *pos = f->marker;
    *end = f->marker + 2;
    return;
  }
  Fail(feed, "the data ended inside a scan");
}

void FileFail(Feed*, const char* reason) { throw ScanIrregular{reason}; }

template <ScanKind kKind, bool kBmi2>
PIXTRIM_INLINE void DecodeWholeScan(const ScanJob& job, const std::vector<JBLOCKROW>* rows, const ScanBytes& bytes,
                                    ScanSchedule::Gate& gate) {
  FileFeed feed;
  feed.base = Feed{FileRefill, FileFail};
  feed.bytes = &bytes;
  feed.next = job.extent.begin;
  feed.stop = job.extent.end;
  feed.marker[0] = 0xFF;
  feed.marker[1] = static_cast<JOCTET>(job.extent.end_marker);
  feed.marker_given = false;
  Reader r;
  r.feed = &feed.base;
  ScanState s = job.state;
  unsigned restarts_to_go = job.restart_interval;
  int next_restart = 0;
  JBLOCKROW data[kMaxBlocksInMcu];
  const std::vector<JBLOCKROW>& first = rows[job.component[0]];
  for (int row = 0; row < job.mcu_rows; ++row) {
    if (StopRequested()) throw ScanStopped{};
    if (!gate.Before(row)) return;  // the schedule is giving up
    for (int col = 0; col < job.mcus_per_row; ++col) {
      if (job.restart_interval) {
        if (restarts_to_go == 0) {
          TakeRestartMarker(r, s, next_restart);
          next_restart = (next_restart + 1) & 7;
          restarts_to_go = job.restart_interval;
        }
        --restarts_to_go;
      }
      if constexpr (kKind == ScanKind::kDcFirst || kKind == ScanKind::kDcRefine) {
        if (job.comps == 1) {
          data[0] = first[static_cast<size_t>(row)] + col;
        } else {
          int b = 0;
          for (int ci = 0; ci < job.comps; ++ci) {
            const std::vector<JBLOCKROW>& component = rows[job.component[ci]];
            const int w = job.mcu_width[ci], h = job.mcu_height[ci];
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) data[b++] = component[static_cast<size_t>(row * h + y)] + col * w + x;
          }
        }
        if constexpr (kKind == ScanKind::kDcFirst)
          DcFirstMcu(s, r, BlockDcTerms{data}, job.blocks_in_mcu, job.membership);
        else
          DcRefineMcu(s, r, BlockDcTerms{data}, job.blocks_in_mcu);
      } else {
        JCOEF* block = first[static_cast<size_t>(row)][col];
        if constexpr (kKind == ScanKind::kAcFirst) {
          if (s.eobrun) {
            --s.eobrun;
            continue;
          }
          AcFirstBlock(s, r, block);
        } else {
          AcRefineBlock<kBmi2>(s, r, block);
        }
      }
      CheckDataNotOverrun(r);
    }
    gate.After(row);
  }
  if (MarkerAfterScan(r, s) != job.extent.end_marker) Fail(r.feed, "a scan ending at another marker");
}

using DecodeScan = void (*)(const ScanJob&, const std::vector<JBLOCKROW>*, const ScanBytes&, ScanSchedule::Gate&);

template <ScanKind kKind>
void DecodeScanPortable(const ScanJob& j, const std::vector<JBLOCKROW>* rows, const ScanBytes& b,
                        ScanSchedule::Gate& g) {
  DecodeWholeScan<kKind, false>(j, rows, b, g);
}
template <ScanKind kKind>
PIXTRIM_BMI2 void DecodeScanBmi2(const ScanJob& j, const std::vector<JBLOCKROW>* rows, const ScanBytes& b,
                                 ScanSchedule::Gate& g) {
  DecodeWholeScan<kKind, true>(j, rows, b, g);
}

DecodeScan DecodeScanFor(EntropyPath path, ScanKind kind) {
  return ForPathAndKind(path, kind, []<ScanKind kKind, bool kBmi2>() -> DecodeScan {
    if constexpr (kBmi2)
      return DecodeScanBmi2<kKind>;
    else
      return DecodeScanPortable<kKind>;
  });
}

}  // namespace

bool WholeScanDecoder::Take(j_decompress_ptr cinfo, const SlotDecoder& slot) {
  const std::optional<ScanExtent> extent = bytes_->Locate(cinfo);
  if (extent && !started_) started_ = Start(cinfo);
  if (!extent || !started_) return false;
  Add(cinfo, slot, *extent);
  bytes_->Skip(cinfo, *extent);
  return true;
}

WholeScansOutcome WholeScanDecoder::Finish(const std::function<bool()>& helper_wanted) {
  taking_ = false;
  const char* failure = schedule_.Finish(helper_wanted);
  End(cinfo_);
  if (!failure) return {};
  return {stopped_ ? WholeScansOutcome::Kind::kStopped : WholeScansOutcome::Kind::kHandedBack, failure};
}

void WholeScanDecoder::Stop() {
  // The jobs first, then libjpeg's own reading of its arrays back.
  schedule_.GiveUp("stopped");
  schedule_.Finish(nullptr);
  End(cinfo_);
}

// Starts decoding whole scans: libjpeg's coefficient arrays are taken
// over until Settle. libjpeg zeroes each row of an array at its first
// access, and the first touch of a fresh buffer's pages costs about as
// much as decoding the scans: each array's rows are taken (and so
// zeroed) by a job of the schedule of its own, which every scan of that
// component follows a row behind, on either thread. libjpeg's input side
// no longer walks the arrays meanwhile (ConsumeNothing); only the job of
// an array touches its bookkeeping. False where libjpeg has no arrays.
bool WholeScanDecoder::Start(j_decompress_ptr cinfo) {
  if (!cinfo->coef || !cinfo->coef->coef_arrays) return false;
  libjpeg_consume_ = cinfo->coef->consume_data;
  cinfo->coef->consume_data = ConsumeNothing;
  // libjpeg's input controller takes consume_data as each scan starts,
  // after the entropy decoder's start_pass (where later scans come here
  // from); the first scan had started before the slot was taken.
  if (cinfo->inputctl->consume_input == libjpeg_consume_) cinfo->inputctl->consume_input = ConsumeNothing;
  if (second_core_ && second_core_()) schedule_.AddHelper();
  rows_.resize(static_cast<size_t>(cinfo->num_components));
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    const JDIMENSION v = static_cast<JDIMENSION>(comp.v_samp_factor);
    const int height = static_cast<int>((comp.height_in_blocks + v - 1) / v * v);
    rows_[static_cast<size_t>(c)].assign(static_cast<size_t>(height), nullptr);
    ScanSchedule::Touch touch;
    touch.component = c;
    touch.coefficients = ~uint64_t{0};
    touch.block_rows = height;
    schedule_.Add({touch}, height, uint64_t{comp.width_in_blocks} * static_cast<unsigned>(height),
                  [this, cinfo, c](ScanSchedule::Gate& gate) { return TakeRows(cinfo, c, gate); });
  }
  return true;
}

// Hands libjpeg's arrays back, every job done.
void WholeScanDecoder::End(j_decompress_ptr cinfo) {
  if (libjpeg_consume_) cinfo->coef->consume_data = libjpeg_consume_;
  libjpeg_consume_ = nullptr;
}

// The rows of component c's array, a row at a time through libjpeg (which
// zeroes them), which stay where they are while the image is decoded when
// the array is held whole in memory, as libjpeg-turbo's memory manager
// (it has no backing store) holds every array it does not refuse. The
// calls cannot fail: one row is within what the array was made for.
const char* WholeScanDecoder::TakeRows(j_decompress_ptr cinfo, int c, ScanSchedule::Gate& gate) {
  const jpeg_component_info& comp = cinfo->comp_info[c];
  std::vector<JBLOCKROW>& mine = rows_[static_cast<size_t>(c)];
  const auto height = static_cast<JDIMENSION>(mine.size());
  auto access = [&](JDIMENSION r) {
    return (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo), cinfo->coef->coef_arrays[c], r, 1,
                                             TRUE);
  };
  const JBLOCKARRAY first = access(0);
  // Huge pages for the array before its pages are first touched. libjpeg
  // allocates an array's rows in chunks of up to a gigabyte, in order:
  // one chunk, unless the rows do not follow each other.
  const JDIMENSION h = static_cast<JDIMENSION>(comp.h_samp_factor);
  const size_t row_bytes = static_cast<size_t>((comp.width_in_blocks + h - 1) / h * h) * sizeof(JBLOCK);
  const auto begin = reinterpret_cast<uintptr_t>(first[0]);
  const auto end = reinterpret_cast<uintptr_t>(first[height - 1]) + row_bytes;
  if (end > begin && end - begin == height * row_bytes) AskForHugePages(first[0], end - begin);
  for (JDIMENSION r = 0; r < height; ++r) {
    if (!gate.Before(static_cast<int>(r))) return nullptr;
    const JBLOCKARRAY got = r == 0 ? first : access(r);
    if (got != first + r) return "a coefficient array not held whole";
    mine[r] = got[0];
    gate.After(static_cast<int>(r));
  }
  return nullptr;
}

// libjpeg's consume_data while scans are decoded whole: the scan's rows
// are the schedule's, so libjpeg goes on to the next markers at once, as
// at the end of its own consume_data after a scan without a fault.
int WholeScanDecoder::ConsumeNothing(j_decompress_ptr cinfo) {
  cinfo->input_iMCU_row = cinfo->total_iMCU_rows;
  cinfo->master->last_good_iMCU_row = cinfo->total_iMCU_rows - 1;
  (*cinfo->inputctl->finish_input_pass)(cinfo);
  return JPEG_SCAN_COMPLETED;
}

// Queues the scan libjpeg has just started (its tables and state set up
// in `e`), to be decoded from `extent`.
void WholeScanDecoder::Add(j_decompress_ptr cinfo, const SlotDecoder& e, const ScanExtent& extent) {
  ScanJob& job = jobs_.emplace_back();
  job.kind = e.kind;
  job.path = e.path;
  job.state = e.scan;
  job.comps = cinfo->comps_in_scan;
  const int table_count = e.kind == ScanKind::kDcFirst ? job.comps : (e.kind == ScanKind::kDcRefine ? 0 : 1);
  if (table_count > 0) job.tables = std::make_unique<HuffmanLookup[]>(static_cast<size_t>(table_count));
  if (e.kind == ScanKind::kDcFirst) {
    for (int ci = 0; ci < job.comps; ++ci) {
      job.tables[static_cast<size_t>(ci)] = *e.scan.dc[ci];
      job.state.dc[ci] = &job.tables[static_cast<size_t>(ci)];
    }
  } else if (e.kind != ScanKind::kDcRefine) {
    job.tables[0] = *e.scan.ac;
    job.state.ac = &job.tables[0];
  }
  std::vector<ScanSchedule::Touch> touches;
  for (int ci = 0; ci < job.comps; ++ci) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[ci];
    job.component[ci] = comp->component_index;
    job.mcu_width[ci] = comp->MCU_width;
    job.mcu_height[ci] = comp->MCU_height;
    ScanSchedule::Touch touch;
    touch.component = comp->component_index;
    // An AC refinement reads which of every AC coefficient are nonzero
    // (NonzeroAcZigzag), so it meets every AC scan of its component.
    touch.coefficients = e.kind == ScanKind::kAcRefine ? Band(1, DCTSIZE2 - 1) : Band(cinfo->Ss, cinfo->Se);
    touch.rows_per_mcu_row = job.comps == 1 ? 1 : comp->MCU_height;
    touch.block_rows = static_cast<int>(cinfo->MCU_rows_in_scan) * touch.rows_per_mcu_row;
    touches.push_back(touch);
  }
  job.mcus_per_row = static_cast<int>(cinfo->MCUs_per_row);
  job.mcu_rows = static_cast<int>(cinfo->MCU_rows_in_scan);
  job.blocks_in_mcu = cinfo->blocks_in_MCU;
  for (int b = 0; b < cinfo->blocks_in_MCU; ++b) job.membership[b] = cinfo->MCU_membership[b];
  job.restart_interval = cinfo->restart_interval;
  job.extent = extent;
  const ScanJob* queued = &job;
  const DecodeScan decode = DecodeScanFor(job.path, job.kind);
  // What decoding it costs: its bytes, and its blocks (one in an EOB run
  // takes no bits).
  const uint64_t work = (extent.end - extent.begin) + uint64_t{static_cast<unsigned>(job.mcu_rows)} *
                                                          static_cast<unsigned>(job.mcus_per_row) *
                                                          static_cast<unsigned>(job.blocks_in_mcu);
  schedule_.Add(std::move(touches), job.mcu_rows, work,
                [this, queued, decode](ScanSchedule::Gate& gate) -> const char* {
                  try {
                    decode(*queued, rows_.data(), *bytes_, gate);
                  } catch (const ScanIrregular& irregular) {
                    return irregular.reason;
                  } catch (const ScanStopped&) {
                    stopped_ = true;
                    return "stopped";
                  }
                  return nullptr;
                });
  // A file of many small scans keeps few of them waiting.
  schedule_.RunUntil(kMostWaiting);
}

}  // namespace pixtrim::jpeg

#endif  // PIXTRIM_ENTROPY_SLOT
