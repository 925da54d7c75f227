#include "codec/jpeg/entropy/slot.h"

#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "codec/jpeg/entropy/progressive_entropy.h"

#if PIXTRIM_ENTROPY_SLOT

namespace pixtrim::jpeg {
namespace {

SlotDecoder* SlotDecoderOf(j_decompress_ptr cinfo) { return reinterpret_cast<SlotDecoder*>(cinfo->entropy); }

void SlotRefill(Feed* feed, const JOCTET** pos, const JOCTET** end) {
  auto* f = reinterpret_cast<SlotFeed*>(feed);
  j_decompress_ptr cinfo = f->cinfo;
  jpeg_source_mgr* src = cinfo->src;
  src->next_input_byte = *pos;
  src->bytes_in_buffer = 0;
  const long warnings = cinfo->err->num_warnings;
  if (!(*src->fill_input_buffer)(cinfo)) HandBack(cinfo, f->e, "the source suspended");
  // A source warns when the data ends early (and hands out an EOI).
  if (cinfo->err->num_warnings != warnings) HandBack(cinfo, f->e, "the data ended early");
  *pos = src->next_input_byte;
  *end = *pos + src->bytes_in_buffer;
  if (*pos == *end) HandBack(cinfo, f->e, "the source gave no bytes");
}

void SlotFail(Feed* feed, const char* reason) {
  auto* f = reinterpret_cast<SlotFeed*>(feed);
  HandBack(f->cinfo, f->e, reason);
}

PIXTRIM_INLINE Reader SlotReader(j_decompress_ptr cinfo, SlotDecoder* e) {
  Reader r;
  r.feed = &e->feed.base;
  r.buf = e->state.buf;
  r.bits = e->state.bits;
  r.phantom = e->state.phantom;
  r.hit_marker = e->state.hit_marker;
  r.marker = e->state.marker;
  r.pos = cinfo->src->next_input_byte;
  r.end = r.pos + cinfo->src->bytes_in_buffer;
  return r;
}

PIXTRIM_INLINE void StoreSlotReader(const Reader& r, j_decompress_ptr cinfo, SlotDecoder* e) {
  e->state = BitState{r.buf, r.bits, r.phantom, r.hit_marker, r.marker};
  cinfo->src->next_input_byte = r.pos;
  cinfo->src->bytes_in_buffer = static_cast<size_t>(r.end - r.pos);
}

// A restart marker ends each interval; libjpeg keeps their count.
__attribute__((noinline)) void Restart(j_decompress_ptr cinfo, SlotDecoder* e) {
  Reader r = SlotReader(cinfo, e);
  TakeRestartMarker(r, e->scan, cinfo->marker->next_restart_num);
  StoreSlotReader(r, cinfo, e);
  // libjpeg's reader takes the marker (as its own decoder leaves it) and
  // counts it.
  cinfo->unread_marker = JPEG_RST0 + cinfo->marker->next_restart_num;
  if (!(*cinfo->marker->read_restart_marker)(cinfo)) HandBack(cinfo, e, "the source suspended");
  e->restarts_to_go = cinfo->restart_interval;
}

// After the scan's last MCU: the data must end cleanly at a marker, which
// is left to libjpeg's marker reader as its own decoder leaves it.
__attribute__((noinline)) void FinishScan(Reader& r, j_decompress_ptr cinfo, SlotDecoder* e) {
  const int marker = MarkerAfterScan(r, e->scan);
  r.Reset();
  StoreSlotReader(r, cinfo, e);
  cinfo->unread_marker = marker;
}

template <ScanKind kKind, bool kBmi2>
PIXTRIM_INLINE boolean SlotMcu(j_decompress_ptr cinfo, JBLOCKROW* data) {
  SlotDecoder* e = SlotDecoderOf(cinfo);
  if (!data) HandBack(cinfo, e, "blocks skipped");
  if (cinfo->restart_interval) {
    if (e->restarts_to_go == 0) Restart(cinfo, e);
    --e->restarts_to_go;
  }
  if constexpr (kKind == ScanKind::kAcFirst) {
    if (e->scan.eobrun) {  // a block of the run: no bits, nothing to store
      --e->scan.eobrun;
      if (--e->mcus_left == 0) {
        Reader r = SlotReader(cinfo, e);
        FinishScan(r, cinfo, e);
      }
      return TRUE;
    }
  }
  Reader r = SlotReader(cinfo, e);
  if constexpr (kKind == ScanKind::kDcFirst)
    DcFirstMcu(e->scan, r, BlockDcTerms{data}, cinfo->blocks_in_MCU, cinfo->MCU_membership);
  else if constexpr (kKind == ScanKind::kDcRefine)
    DcRefineMcu(e->scan, r, BlockDcTerms{data}, cinfo->blocks_in_MCU);
  else if constexpr (kKind == ScanKind::kAcFirst)
    AcFirstBlock(e->scan, r, *data[0]);
  else
    AcRefineBlock<kBmi2>(e->scan, r, *data[0]);
  CheckDataNotOverrun(r);
  StoreSlotReader(r, cinfo, e);
  if (--e->mcus_left == 0) FinishScan(r, cinfo, e);
  return TRUE;
}

// A scan decoded whole elsewhere: libjpeg walks its MCUs for nothing.
boolean SkipMcu(j_decompress_ptr, JBLOCKROW*) { return TRUE; }

template <ScanKind kKind>
boolean SlotMcuPortable(j_decompress_ptr c, JBLOCKROW* d) {
  return SlotMcu<kKind, false>(c, d);
}
template <ScanKind kKind>
PIXTRIM_BMI2 boolean SlotMcuBmi2(j_decompress_ptr c, JBLOCKROW* d) {
  return SlotMcu<kKind, true>(c, d);
}

using DecodeMcu = boolean (*)(j_decompress_ptr, JBLOCKROW*);

DecodeMcu SlotMcuFor(EntropyPath path, ScanKind kind) {
  return ForPathAndKind(path, kind, []<ScanKind kKind, bool kBmi2>() -> DecodeMcu {
    if constexpr (kBmi2)
      return SlotMcuBmi2<kKind>;
    else
      return SlotMcuPortable<kKind>;
  });
}

// A Huffman table of libjpeg's, looked up as the block decoders look it up.
void BuildTable(j_decompress_ptr cinfo, SlotDecoder* e, const JHUFF_TBL* source, HuffmanLookup& t) {
  if (!source) HandBack(cinfo, e, "a scan without its Huffman table");
  if (!BuildLookup(source->bits + 1, source->huffval, t)) HandBack(cinfo, e, "an overfull Huffman table");
}

// Whether libjpeg's start_pass will warn that the scan does not follow the
// progression (an AC scan before the DC one, a refinement of bits not yet
// sent or sent twice); its coef_bits hold what earlier scans sent.
bool ScanOutOfProgression(j_decompress_ptr cinfo) {
  for (int ci = 0; ci < cinfo->comps_in_scan; ++ci) {
    const int* sent = cinfo->coef_bits[cinfo->cur_comp_info[ci]->component_index];
    if (!FollowsProgression(sent, cinfo->Ss, cinfo->Se, cinfo->Ah)) return true;
  }
  return false;
}

}  // namespace

[[noreturn]] void HandBack(j_decompress_ptr cinfo, SlotDecoder* e, const char* reason) {
  e->owner->MarkIrregular(reason);
  // The message is never shown: the caller sees irregular() and decodes the
  // file again with libjpeg's own decoder.
  cinfo->err->msg_code = JERR_NOTIMPL;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  std::abort();  // error_exit must not return
}

bool ScanRefused(j_decompress_ptr cinfo) {
  return ScanParametersRefused(cinfo->Ss, cinfo->Se, cinfo->Ah, cinfo->Al, cinfo->comps_in_scan);
}

void SkipScanInSlot(SlotDecoder* e) { e->pub.decode_mcu = SkipMcu; }

void SetUpScan(j_decompress_ptr cinfo, SlotDecoder* e) {
  if (cinfo->unread_marker != 0) HandBack(cinfo, e, "a scan starting at a marker");
  ScanState& scan = e->scan;
  scan = ScanState{};
  scan.ss = cinfo->Ss;
  scan.se = cinfo->Se;
  scan.al = cinfo->Al;
  const ScanKind kind = KindOfScan(cinfo->Ss, cinfo->Ah);
  for (int ci = 0; ci < cinfo->comps_in_scan; ++ci) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[ci];
    if (kind == ScanKind::kDcFirst) {
      const int n = comp->dc_tbl_no;
      if (n < 0 || n >= kHuffmanTables) HandBack(cinfo, e, "a scan without its Huffman table");
      BuildTable(cinfo, e, cinfo->dc_huff_tbl_ptrs[n], e->tables[0][n]);
      scan.dc[ci] = &e->tables[0][n];
    } else if (kind == ScanKind::kAcFirst || kind == ScanKind::kAcRefine) {
      const int n = comp->ac_tbl_no;
      if (n < 0 || n >= kHuffmanTables) HandBack(cinfo, e, "a scan without its Huffman table");
      BuildTable(cinfo, e, cinfo->ac_huff_tbl_ptrs[n], e->tables[1][n]);
      scan.ac = &e->tables[1][n];
    }
  }
  e->kind = kind;
  e->restarts_to_go = cinfo->restart_interval;
  e->mcus_left = static_cast<unsigned long>(cinfo->MCUs_per_row) * cinfo->MCU_rows_in_scan;
  e->state = BitState{};
  e->pub.insufficient_data = FALSE;
  e->pub.decode_mcu = SlotMcuFor(e->path, kind);
  if (e->mcus_left == 0) HandBack(cinfo, e, "an empty scan");
  e->owner->TakeScan(cinfo, *e);
}

namespace {

void StartPass(j_decompress_ptr cinfo) {
  SlotDecoder* e = SlotDecoderOf(cinfo);
  const bool refused = ScanRefused(cinfo);
  if (!refused && ScanOutOfProgression(cinfo)) HandBack(cinfo, e, "a scan out of progression");
  // libjpeg's start_pass checks the scan's header and keeps the progression
  // (coef_bits) that block smoothing and later scans read.
  const long warnings = cinfo->err->num_warnings;
  cinfo->entropy = e->libjpeg;
  (*e->libjpeg->start_pass)(cinfo);
  cinfo->entropy = &e->pub;
  if (cinfo->err->num_warnings != warnings) HandBack(cinfo, e, "libjpeg warned on a scan's header");
  SetUpScan(cinfo, e);
}

}  // namespace

SlotDecoder* InstallSlotDecoder(j_decompress_ptr cinfo, ProgressiveEntropyDecoder* owner, EntropyPath path) {
  auto* e = static_cast<SlotDecoder*>(
      (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(SlotDecoder)));
  std::memset(static_cast<void*>(e), 0, sizeof(SlotDecoder));
  e->libjpeg = cinfo->entropy;
  e->owner = owner;
  e->path = path;
  e->feed.base = Feed{SlotRefill, SlotFail};
  e->feed.cinfo = cinfo;
  e->feed.e = e;
  e->pub.start_pass = StartPass;
  cinfo->entropy = &e->pub;
  return e;
}

}  // namespace pixtrim::jpeg

#endif  // PIXTRIM_ENTROPY_SLOT
