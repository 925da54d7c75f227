#include "codec/jpeg/entropy/progressive_entropy.h"

#include "codec/jpeg/entropy/slot.h"
#include "codec/jpeg/entropy/whole_scans.h"
#include "codec/jpeg/libjpeg/internals.h"

namespace pixtrim::jpeg {

#if !PIXTRIM_ENTROPY_SLOT

class WholeScanDecoder {};
ProgressiveEntropyDecoder::ProgressiveEntropyDecoder() = default;
ProgressiveEntropyDecoder::~ProgressiveEntropyDecoder() = default;
bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr) { return false; }
bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr, EntropyPath, const WholeScanOptions&) { return false; }
void ProgressiveEntropyDecoder::TakeScan(j_decompress_ptr, SlotDecoder&) {}
ProgressiveEntropyDecoder::Settled ProgressiveEntropyDecoder::Settle() { return Settled::kDecoded; }
void ProgressiveEntropyDecoder::Stop() {}

#else

ProgressiveEntropyDecoder::ProgressiveEntropyDecoder() = default;
ProgressiveEntropyDecoder::~ProgressiveEntropyDecoder() = default;

bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr cinfo) { return Attach(cinfo, ChosenEntropyPath()); }

bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr cinfo, EntropyPath path, const WholeScanOptions& whole) {
  if (irregular_) return false;  // the file goes the plain way now, whichever decompressor asks
  if (attached_) return true;
  if (declined_ || !cinfo->entropy) return false;  // no entropy decoder yet: at a later call
  declined_ = true;
  if (!ProgressiveEntropyStatus().available) return false;
  if (!cinfo->progressive_mode || cinfo->arith_code || cinfo->data_precision != 8) return false;
  // libjpeg has set up the first scan and decoded none of it. Its
  // start_pass warns on a first scan other than a DC first one: such files
  // stay with libjpeg.
  if (cinfo->input_scan_number != 1 || cinfo->input_iMCU_row != 0 || cinfo->inputctl->eoi_reached) return false;
  if (cinfo->Ss != 0 || cinfo->Ah != 0 || ScanRefused(cinfo)) return false;
  if (path == EntropyPath::kBmi2 && !CpuTakesBmi2Path()) path = EntropyPath::kPortable;

  SlotDecoder* slot = InstallSlotDecoder(cinfo, this, path);
  path_ = path;
  attached_ = true;
  declined_ = false;
  // In buffered-image mode libjpeg may read the arrays while scans are
  // still coming in: there every scan stays in the slot (but for
  // jpeg_read_coefficients, which uses that mode to read every scan first).
  if (whole.bytes && !(cinfo->buffered_image && cinfo->global_state != DSTATE_RDCOEFS))
    whole_ = std::make_unique<WholeScanDecoder>(cinfo, whole);
  SetUpScan(cinfo, slot);
  return true;
}

void ProgressiveEntropyDecoder::TakeScan(j_decompress_ptr cinfo, SlotDecoder& slot) {
  WholeScanDecoder* whole = whole_.get();
  if (!whole || !whole->taking()) return;
  // A scan decoded whole has failed: the file goes back to libjpeg now.
  if (whole->failed()) HandBack(cinfo, &slot, whole->Finish(nullptr).reason);
  if (whole->Take(cinfo, slot)) {
    ++scans_taken_whole_;
    SkipScanInSlot(&slot);
    return;
  }
  // This scan, and the ones after it, in the slot: the scans before it
  // first, and libjpeg's arrays its own again.
  const WholeScansOutcome outcome = whole->Finish(nullptr);
  if (outcome.kind != WholeScansOutcome::Kind::kDecoded) HandBack(cinfo, &slot, outcome.reason);
}

ProgressiveEntropyDecoder::Settled ProgressiveEntropyDecoder::Settle() {
  WholeScanDecoder* whole = whole_.get();
  if (!whole || !whole->taking()) return irregular_ ? Settled::kHandedBack : Settled::kDecoded;
  const WholeScansOutcome outcome = whole->Finish();
  switch (outcome.kind) {
    case WholeScansOutcome::Kind::kDecoded: return Settled::kDecoded;
    case WholeScansOutcome::Kind::kStopped: return Settled::kStopped;
    case WholeScansOutcome::Kind::kHandedBack: break;
  }
  MarkIrregular(outcome.reason);
  return Settled::kHandedBack;
}

void ProgressiveEntropyDecoder::Stop() {
  if (!whole_) return;
  whole_->Stop();
  whole_.reset();
}

#endif  // PIXTRIM_ENTROPY_SLOT

}  // namespace pixtrim::jpeg
