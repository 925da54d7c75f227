#include "codec/jpeg/jpeg_source.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "base/errors.h"
#include "base/file_descriptor.h"
#include "codec/colour.h"
#include "codec/jpeg/dc_stream.h"
#include "codec/jpeg/libjpeg/decompressor.h"
#include "codec/jpeg/limits.h"
#include "codec/jpeg/entropy/progressive_entropy.h"
#include "codec/jpeg/libjpeg/range_reader.h"
#include "codec/jpeg/restart_split.h"
#include "codec/jpeg/pruning_proof.h"
#include "codec/jpeg/scans_needed.h"
#include "codec/jpeg/syntax/kept_ranges.h"
#include "codec/jpeg/syntax/layout.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "sys/spare_cores.h"

namespace pixtrim::jpeg {
namespace {

uint64_t RoundUp(uint64_t value, int multiple) {
  return (value + static_cast<uint64_t>(multiple) - 1) / static_cast<uint64_t>(multiple) *
         static_cast<uint64_t>(multiple);
}

// What the header read into `cinfo` claims, for the file's limits.
JpegClaim ClaimOf(const jpeg_decompress_struct& cinfo, uint64_t file_size, bool multi_scan) {
  JpegClaim claim;
  claim.width = static_cast<int32_t>(cinfo.image_width);
  claim.height = static_cast<int32_t>(cinfo.image_height);
  claim.file_size = file_size;
  claim.arithmetic = cinfo.arith_code;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    claim.blocks += uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
    // libjpeg rounds each component's array up to whole MCUs.
    claim.coefficient_bytes += RoundUp(comp.width_in_blocks, comp.h_samp_factor) *
                               RoundUp(comp.height_in_blocks, comp.v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
  }
  // A file of one scan is decoded a row of blocks at a time.
  if (!multi_scan) claim.coefficient_bytes = 0;
  return claim;
}

class JpegSource;

// libjpeg calls its progress monitor every row of blocks while it reads the
// scans of a multi-scan file, and every call for rows: there the decoder
// looks for Control-C and holds each new scan to the file's limits.
struct ProgressMonitor {
  jpeg_progress_mgr pub;
  JpegSource* source;
};

extern "C" void OnProgress(j_common_ptr cinfo);

// The scans' data in the file, for the entropy decoder's whole scans: the
// layout knows where each scan's data begins and ends, the range reader
// where libjpeg is reading.
class FileScanBytes final : public ScanBytes {
 public:
  FileScanBytes(int fd, const JpegLayout& layout, RangeReader& reader) : fd_(fd), layout_(layout), reader_(reader) {}

  std::optional<ScanExtent> Locate(j_decompress_ptr) override {
    const std::optional<ByteRange> ahead = reader_.Ahead();
    if (!ahead) return std::nullopt;
    const JpegScan* scan = ScanWithDataAt(layout_, ahead->begin);
    if (!scan || scan->end > ahead->end) return std::nullopt;
    return ScanExtent{scan->data_begin, scan->end, scan->end_marker};
  }

  void Skip(j_decompress_ptr, const ScanExtent& extent) override { reader_.SkipTo(extent.end); }

  size_t Read(uint64_t offset, uint8_t* out, size_t count) const override {
    const ssize_t got = ReadAt(fd_, out, count, offset);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

 private:
  const int fd_;
  const JpegLayout& layout_;
  RangeReader& reader_;
};

// Scans visiting fewer blocks than this decode in a few milliseconds: not
// worth a second thread.
constexpr uint64_t kVisitsForSecondCore = uint64_t{1} << 17;

class JpegSource final : public ImageSource {
 public:
  JpegSource(FILE* file, const JpegFastPaths& fast_paths)
      : file_(file), fast_paths_(fast_paths), reader_(::fileno(file)), scan_bytes_(::fileno(file), layout_, reader_) {
    progress_.pub.progress_monitor = OnProgress;
    progress_.source = this;
    if (fast_paths_.whole_scans != FastPath::kOff) {
      whole_scans_.bytes = &scan_bytes_;
      whole_scans_.second_core = [this] {
        if (fast_paths_.whole_scans == FastPath::kAlways) return true;
        if (layout_.block_visits < kVisitsForSecondCore) return false;
        if (!core_ || !*core_) core_.emplace();  // another try
        return static_cast<bool>(*core_);
      };
    }
  }

  // Reads the header, once, through the range reader; a failure leaves the
  // object to its owner to destroy.
  void Open() {
    stamp_ = Stamp();
    if (!Create()) Fail();
    reader_.Attach(decoder_);
    reader_.Rewind({ByteRange{0, stamp_.size}});
    if (!ReadHeader()) Fail();
    width_ = static_cast<int32_t>(cinfo_.image_width);
    height_ = static_cast<int32_t>(cinfo_.image_height);
    claim_ = ClaimOf(cinfo_, stamp_.size, multi_scan_);
    RefuseIf(CheckHeaderLimits(claim_));
    allowed_visits_ = AllowedBlockVisits(claim_.file_size);
    // A file of several scans, or arithmetic-coded, is read whole and its
    // scans checked against the limits first; a baseline file streams from
    // the disk.
    if (multi_scan_ || cinfo_.arith_code) {
      limits_checked_ = true;
      LoadAndCheckLimits();
      // The header read is the one that was checked.
      if (Stamp() != stamp_) throw SourceError("file changed while it was read");
    }
    cinfo_.mem->max_memory_to_use = DecoderMemoryLimit(claim_.coefficient_bytes);
  }

  ~JpegSource() override {
    restart_.reset();  // its helper thread reads the file
    entropy_.Stop();   // its scans write into the decompressor's arrays
    core_.reset();
    decoder_.Destroy();
    std::fclose(file_);
  }

  int MaxReduction() const override { return 8; }

  // A progressive or multi-scan file holds every coefficient of the image
  // until its last scan (its bytes are held only while its limits are
  // checked, before that), unless it is decoded from the stream of its DC
  // terms; a baseline file needs only a few rows of blocks.
  size_t MemoryEstimate(int reduction) const override {
    const size_t decoded_width = (static_cast<size_t>(width_) + reduction - 1) / reduction;
    const uint64_t held = UsesDcStream(reduction)
                              ? dc_stream_.size()
                              : std::max(claim_.coefficient_bytes, limits_checked_ ? claim_.file_size : 0);
    // Two rows of MCUs, sampled and converted, and what a restart split may hold.
    return held + decoded_width * 4 * 2 * 2 * DCTSIZE +
           RestartSplit::MemoryEstimate(cinfo_, reduction, fast_paths_.restart_split);
  }

  // At 1/8, a progressive file whose transforms read only DC terms is
  // decoded from a baseline stream of them, made now from its header and DC
  // scans (read again, a small part of the file), so that the memory
  // estimate is what decoding will hold.
  void Prepare(int reduction) override {
    std::vector<uint8_t>().swap(dc_stream_);
    if (!limits_checked_ || reduction != 8 || !layout_.progressive || layout_.arithmetic || !layout_.complete) return;
    const FastPath setting = fast_paths_.dc_stream;
    if (setting == FastPath::kOff || (setting == FastPath::kWhereExact && !LeavingOutScansIsExact(layout_))) return;
    // Each component's transform must read its DC term alone (libjpeg scales
    // a subsampled component up to the others' size where it can: 4:2:0
    // chroma to 2 x 2 at 1/8).
    const std::vector<int> sizes = ScaledSizes(reduction);
    if (sizes.empty() || std::any_of(sizes.begin(), sizes.end(), [](int size) { return size != 1; })) return;
    const std::vector<ByteRange> ranges = KeptRanges(loaded_size_, layout_, ScansNeeded(layout_, sizes));
    // A photo's header and DC scans are a few per cent of it; bytes beyond
    // this are padding, and the ordinary decode streams them from the disk.
    uint64_t total = 0;
    for (const ByteRange& range : ranges) total += range.end - range.begin;
    if (!DcPartFits(total) && setting != FastPath::kAlways) return;
    std::vector<uint8_t> bytes;
    for (const ByteRange& range : ranges) {
      const size_t at = bytes.size(), count = static_cast<size_t>(range.end - range.begin);
      bytes.resize(at + count);
      // Changed or unreadable since: decoded as it stands.
      if (ReadAt(bytes.data() + at, count, range.begin) != static_cast<ssize_t>(count)) return;
    }
    dc_stream_ = DcOnlyBaseline(bytes.data(), bytes.size(), ParseJpegLayout(bytes.data(), bytes.size()));
  }

  void Start(int reduction) override {
    format_ = FormatOf(cinfo_);
    transform_ = ProfileTransform();
    if (limits_checked_) {
      // Checked when it was opened; read and checked again only if the file
      // has changed since (a file planned ahead holds none of its bytes).
      if (Stamp() != stamp_) {
        LoadAndCheckLimits();
        ReadHeaderAgain();
        Prepare(reduction);
      }
      if (UsesDcStream(reduction))
        ReadDcStream();
      else
        LeaveOutUnseenScans(reduction);
      std::vector<uint8_t>().swap(dc_stream_);
    }
    SetOutput(reduction);
    const bool started = decoder_.Start();
    if (!started && (interrupted_ || refusal_)) Fail();
    // The scans the entropy decoder took to decode whole: an irregular one
    // hands the file back as one in libjpeg's slot does, and before that,
    // libjpeg's own failure on what came after it would not be the plain
    // decode's.
    const ProgressiveEntropyDecoder::Settled settled = entropy_.Settle();
    core_.reset();
    if (settled == ProgressiveEntropyDecoder::Settled::kStopped || StopRequested()) {
      interrupted_ = true;
      Fail();
    }
    if (!started || settled == ProgressiveEntropyDecoder::Settled::kHandedBack) {
      if (!entropy_.irregular()) Fail();
      DecodeAgainWithLibjpegAlone(reduction);
    }
    // Restart markers let an idle core decode the bottom of the picture.
    restart_ = RestartSplit::ForDecoder(
        ::fileno(file_), &cinfo_, [this](uint8_t* row) { return decoder_.ReadRow(row); }, fast_paths_.restart_split);
    decoded_width_ = static_cast<int32_t>(cinfo_.output_width);
    decoded_height_ = static_cast<int32_t>(cinfo_.output_height);
    if (BytesPerPixel(format_) == 4) cmyk_row_.resize(static_cast<size_t>(decoded_width_) * 4);
  }

  void ReadRow(uint8_t* rgb) override {
    if (cmyk_row_.empty()) {
      if (!ReadDecodedRow(rgb)) Fail();
      if (transform_) transform_->Apply(rgb, rgb, decoded_width_);
      return;
    }
    if (!ReadDecodedRow(cmyk_row_.data())) Fail();
    if (transform_)
      transform_->Apply(cmyk_row_.data(), rgb, decoded_width_);
    else
      PlainCmykToRgb(cmyk_row_.data(), rgb, decoded_width_, format_ == PixelFormat::kInvertedCmyk);
  }

  // Called by libjpeg (through OnProgress) inside the decoding calls below;
  // it leaves them through the error path, never by a C++ exception.
  void Monitor() {
    // Takes libjpeg's entropy slot at the first call, once libjpeg has made
    // its own decoder (it declines a file it does not handle, and after a
    // hand-back).
    if (fast_paths_.entropy_decoder != FastPath::kOff)
      entropy_.Attach(&cinfo_, EntropyPathOf(fast_paths_), whole_scans_);
    if (StopRequested()) {
      interrupted_ = true;
      decoder_.LeaveCall();
    }
    // The scans were checked before decoding; this holds the decoder to the
    // same limits should it find the stream otherwise.
    if (cinfo_.input_scan_number == counted_scan_) return;
    counted_scan_ = cinfo_.input_scan_number;
    ++scans_seen_;
    visits_seen_ += uint64_t{cinfo_.MCUs_per_row} * cinfo_.MCU_rows_in_scan * cinfo_.blocks_in_MCU;
    // Kept in a member: nothing with a destructor may be left on the stack.
    refusal_ = CheckDecodingLimits(claim_, scans_seen_, visits_seen_, allowed_visits_);
    if (refusal_) decoder_.LeaveCall();
  }

 private:
  // What tells whether the file changed between two looks at it.
  struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_s = 0, modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  FileStamp Stamp() const {
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  }

  static PixelFormat FormatOf(const jpeg_decompress_struct& cinfo) {
    switch (cinfo.jpeg_color_space) {
      case JCS_CMYK:
      case JCS_YCCK:
        // Adobe's files (the only ones with the marker) store CMYK inverted.
        return cinfo.saw_Adobe_marker ? PixelFormat::kInvertedCmyk : PixelFormat::kCmyk;
      case JCS_GRAYSCALE: return PixelFormat::kGray;
      default: return PixelFormat::kRgb;
    }
  }

  // The decoding parameters, set after each reading of the header.
  void SetOutput(int reduction) {
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = static_cast<unsigned>(reduction);
    const bool cmyk = BytesPerPixel(format_) == 4;
    // Grey goes through a profile as grey; otherwise libjpeg spreads it.
    cinfo_.out_color_space = cmyk ? JCS_CMYK : (transform_ && format_ == PixelFormat::kGray) ? JCS_GRAYSCALE : JCS_RGB;
    // libjpeg-turbo guesses the coefficients that missing AC scans would have
    // brought, from the neighbouring blocks' DC terms. Scans are left out
    // only where the whole file leaves nothing to guess (and so is not
    // smoothed); without them, the smoothing would invent what they held.
    if (scans_left_out_) cinfo_.do_block_smoothing = FALSE;
  }

  // Throws the libjpeg call's failure that just returned false, or why the
  // progress monitor stopped it.
  [[noreturn]] void Fail() {
    if (interrupted_) throw EControlC();
    if (refusal_) throw SourceError(*refusal_);
    if (decoder_.ErrorCode() == JERR_NO_BACKING_STORE) throw SourceError(TooLargeToDecodeText(claim_));
    throw SourceError(decoder_.ErrorText());
  }

  static void RefuseIf(const JpegRefusal& refusal) {
    if (refusal) throw SourceError(*refusal);
  }

  // Reads the whole file, walks its markers, and refuses it when its scans
  // would cost more than its bytes can account for. The bytes go again once
  // checked: the decoder reads the file through reader_.
  void LoadAndCheckLimits() {
    RefuseIf(CheckLoadLimits(claim_));
    // The bytes are held only while they are checked, in a mapping of their
    // own that goes back to the system at once: from the allocator's heap
    // they would stay resident, a hole beside the coefficients that follow.
    const size_t capacity = std::max<size_t>(claim_.file_size, 1);
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    AskForHugePages(mapped, capacity);
    const std::unique_ptr<void, std::function<void(void*)>> unmap(mapped,
                                                                  [capacity](void* p) { ::munmap(p, capacity); });
    auto* bytes = static_cast<uint8_t*>(mapped);
    const ssize_t got = ReadAt(bytes, claim_.file_size, 0);  // fewer if cut short since it was opened
    if (got < 0) throw SourceError(std::strerror(errno));
    layout_ = ParseJpegLayout(bytes, static_cast<size_t>(got));
    loaded_size_ = static_cast<uint64_t>(got);
    allowed_visits_ = AllowedBlockVisits(layout_.data_bytes);
    RefuseIf(CheckLayoutLimits(claim_, layout_.scans.size(), layout_.block_visits, layout_.data_bytes));
  }

  // A file changed since it was opened, read and checked again: its header
  // read again from the bytes checked, which must still be the image that
  // was planned.
  void ReadHeaderAgain() {
    decoder_.Destroy();
    if (!Create()) Fail();
    const bool multi_scan = multi_scan_;
    reader_.Attach(decoder_);
    reader_.Rewind({ByteRange{0, loaded_size_}});
    if (!ReadHeader()) Fail();
    if (static_cast<int32_t>(cinfo_.image_width) != width_ || static_cast<int32_t>(cinfo_.image_height) != height_ ||
        multi_scan_ != multi_scan)
      throw SourceError("file changed while it was read");
    // Should the file change again, it is checked as it was read now.
    claim_.arithmetic = cinfo_.arith_code;
    cinfo_.mem->max_memory_to_use = DecoderMemoryLimit(claim_.coefficient_bytes);
  }

  ssize_t ReadAt(uint8_t* out, size_t count, uint64_t offset) const {
    return pixtrim::ReadAt(::fileno(file_), out, count, offset);
  }

  // The size, in pixels a side, to which libjpeg's inverse DCT scales each
  // component's blocks at 1/`reduction` (8 where it scales the two sides
  // differently); empty if libjpeg refuses the scale.
  std::vector<int> ScaledSizes(int reduction) {
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = static_cast<unsigned>(reduction);
    if (!decoder_.CalcOutput()) return {};
    std::vector<int> sizes;
    for (int c = 0; c < cinfo_.num_components; ++c) {
#if JPEG_LIB_VERSION >= 70
      const jpeg_component_info& comp = cinfo_.comp_info[c];
      sizes.push_back(comp.DCT_h_scaled_size == comp.DCT_v_scaled_size ? comp.DCT_h_scaled_size : DCTSIZE);
#else
      sizes.push_back(cinfo_.comp_info[c].DCT_scaled_size);
#endif
    }
    return sizes;
  }

  bool UsesDcStream(int reduction) const { return reduction == 8 && !dc_stream_.empty(); }

  // Decodes from the baseline stream of the file's DC terms (dc_stream.h)
  // instead of the file: the same pixels, without a buffer of every
  // coefficient. The file's colour space stays, whatever the stream's
  // missing APPn markers would let libjpeg guess.
  void ReadDcStream() {
    const J_COLOR_SPACE colour_space = cinfo_.jpeg_color_space;
    decoder_.Abort();
    reader_.ReadFromMemory(std::move(dc_stream_));
    if (!ReadHeader()) Fail();
    cinfo_.jpeg_color_space = colour_space;
  }

  // At a reduced scale libjpeg's inverse DCT reads only some of each block's
  // coefficients (at 1/8 only the DC term); an AC scan that brings none of
  // them is dropped from the stream before libjpeg sees it, which saves its
  // entropy decoding, often most of the file's time. Only where that is
  // proven to keep the pixels the same to the byte (LeavingOutScansIsExact).
  void LeaveOutUnseenScans(int reduction) {
    const std::vector<int> scaled_sizes = ScaledSizes(reduction);
    if (scaled_sizes.empty()) Fail();
    const FastPath setting = fast_paths_.leave_out_scans;
    std::vector<bool> needed = ScansNeeded(layout_, scaled_sizes);
    if (setting == FastPath::kOff || (setting == FastPath::kWhereExact && !LeavingOutScansIsExact(layout_)))
      needed.assign(needed.size(), true);
    scans_left_out_ = std::find(needed.begin(), needed.end(), false) != needed.end();
    kept_ranges_ = KeptRanges(loaded_size_, layout_, needed);
    // The header libjpeg has read is where the kept ranges begin: it reads
    // on from there, only them. Otherwise (a first scan left out) it reads
    // the header again from them.
    if (reader_.Narrow(kept_ranges_)) return;
    decoder_.Abort();
    reader_.Rewind(kept_ranges_);
    if (!ReadHeader()) Fail();
  }

  // pixtrim's entropy decoder handed the file back (entropy/progressive_entropy.h):
  // a fresh decompressor reads the same bytes again with libjpeg's own
  // decoder, which is the plain decode, warnings, repairs and refusals
  // included.
  void DecodeAgainWithLibjpegAlone(int reduction) {
    entropy_.Stop();
    decoder_.Destroy();
    if (!Create()) Fail();
    reader_.Attach(decoder_);
    reader_.Rewind(kept_ranges_);
    if (!ReadHeader()) Fail();
    cinfo_.mem->max_memory_to_use = DecoderMemoryLimit(claim_.coefficient_bytes);
    counted_scan_ = 0;
    scans_seen_ = 0;
    visits_seen_ = 0;
    SetOutput(reduction);
    if (!decoder_.Start()) Fail();
  }

  // The embedded profile's conversion to sRGB, if the pixels need one.
  std::shared_ptr<const ColourTransform> ProfileTransform() {
    JOCTET* profile = nullptr;
    unsigned size = 0;
    if (!decoder_.ReadProfile(&profile, &size)) return nullptr;
    std::shared_ptr<const ColourTransform> transform = ColourTransform::FromProfile(profile, size, format_);
    std::free(profile);
    return transform;
  }

  bool Create() {
    if (!decoder_.Create()) return false;
    // Until the file's limits are checked, libjpeg may use its working
    // memory only.
    cinfo_.mem->max_memory_to_use = DecoderMemoryLimit(0);
    cinfo_.progress = &progress_.pub;
    // An embedded ICC profile comes in APP2 markers; other files pay nothing.
    return decoder_.SaveMarkers(JPEG_APP0 + 2);
  }

  bool ReadHeader() {
    if (!decoder_.ReadHeader()) return false;
    multi_scan_ = jpeg_has_multiple_scans(&cinfo_);
    return true;
  }

  bool ReadDecodedRow(uint8_t* row) { return restart_ ? restart_->ReadRow(row) : decoder_.ReadRow(row); }

  FILE* file_;
  const JpegFastPaths fast_paths_;
  // Before the decompressor, which it must outlive.
  ProgressiveEntropyDecoder entropy_;
  Decompressor decoder_;
  jpeg_decompress_struct& cinfo_ = decoder_.cinfo();
  ProgressMonitor progress_{};
  bool multi_scan_ = false;
  bool limits_checked_ = false;  // checked scan by scan, and read through reader_
  JpegClaim claim_;              // the header's claims and the file's size when opened
  FileStamp stamp_;              // the file as it was when opened
  uint64_t loaded_size_ = 0;     // the bytes that were checked
  RangeReader reader_;
  JpegLayout layout_;
  FileScanBytes scan_bytes_;
  WholeScanOptions whole_scans_;
  std::optional<BorrowedCore> core_;  // the spare core decoding scans, if one was lent
  bool scans_left_out_ = false;
  std::vector<ByteRange> kept_ranges_;  // what the decoder reads of the file
  std::vector<uint8_t> dc_stream_;      // the DC terms as a baseline stream, if made
  // The progress monitor's view: the scans libjpeg has started, the blocks
  // they cover, the limit on those, and why it stopped the decoder.
  uint64_t allowed_visits_ = 0;
  int counted_scan_ = 0;
  size_t scans_seen_ = 0;
  uint64_t visits_seen_ = 0;
  bool interrupted_ = false;
  JpegRefusal refusal_;
  PixelFormat format_ = PixelFormat::kRgb;
  std::shared_ptr<const ColourTransform> transform_;
  std::vector<uint8_t> cmyk_row_;
  std::unique_ptr<RestartSplit> restart_;
};

extern "C" void OnProgress(j_common_ptr cinfo) {
  reinterpret_cast<ProgressMonitor*>(cinfo->progress)->source->Monitor();
}

}  // namespace

std::unique_ptr<ImageSource> OpenJpegSource(FILE* file, const JpegFastPaths& fast_paths) {
  auto source = std::make_unique<JpegSource>(file, fast_paths);
  source->Open();
  return source;
}

}  // namespace pixtrim::jpeg
