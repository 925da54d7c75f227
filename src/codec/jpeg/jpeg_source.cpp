#include "codec/jpeg/jpeg_source.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "base/byte_size.h"
#include "base/file_descriptor.h"
#include "codec/colour.h"
#include "codec/jpeg/libjpeg_glue.h"
#include "codec/jpeg/dc_stream.h"
#include "base/errors.h"
#include "sys/interrupt.h"
#include "codec/jpeg/restart_split.h"
#include "codec/jpeg/scans.h"

namespace pixtrim {
namespace {

// What a file may make the decoder do, weighed against its bytes. Each figure
// comes from real files (the README lists them with the measurements):
//
// A progressive or multi-scan file holds every coefficient of the image
// (128 bytes a block) until its last scan. Beyond 1 GiB of them (a
// 100-megapixel 4:4:4 photo needs 600 MB) the file is refused outright.
constexpr uint64_t kMaxCoefficientBytes = uint64_t{1} << 30;
// libjpeg's memory manager may hold this much besides the coefficients: row
// buffers of a 65,535-pixel-wide image, tables, the source buffer.
constexpr uint64_t kDecoderWorkingBytes = uint64_t{64} << 20;
// Real encoders write 10 scans for colour and 6 for grey (libjpeg-turbo,
// Pillow, ImageMagick), mozjpeg a few more; TurboJPEG refuses files with
// more than 500, and so does pixtrim.
constexpr size_t kMaxScans = 500;
// Each scan walks over every block of its components, even a scan that
// carries no data, so the work is the blocks summed over all scans. Real
// files visit each block 4 to 6 times and spend at least a few bits on each
// (a flat gradient: 16 visits a byte). Any file may cost 64 million visits
// (half a second); beyond that each visit must be backed by entropy-coded
// data, 256 visits a byte.
constexpr uint64_t kFreeBlockVisits = uint64_t{64} << 20;
constexpr uint64_t kBlockVisitsPerByte = 256;
// Arithmetic coding can pack tens of thousands of flat blocks into one byte,
// so the one-bit-a-block floor of Huffman coding does not hold. Real
// arithmetic-coded pictures hold under 3 blocks a byte (a smooth gradient
// 12.5); any may claim a million blocks (a flat 64-megapixel grey picture),
// beyond that 64 blocks a byte of coded data.
constexpr uint64_t kArithmeticFreeBlocks = uint64_t{1} << 20;
constexpr uint64_t kArithmeticBlocksPerByte = 64;
// At 1/8 a progressive file's header and DC scans are read into memory to
// make the stream of its DC terms: at most this much (an 18-megapixel
// photo's are 0.6 MB).
constexpr uint64_t kMaxDcPartBytes = uint64_t{64} << 20;

// The kinds of JPEG that libjpeg-turbo does not decode, named for a person
// from the error it gives; empty for any other error.
std::string UnsupportedKind(int code, int parameter) {
  if (code == JERR_BAD_PRECISION) return std::to_string(parameter) + "-bit JPEG is not supported";
  if (code != JERR_SOF_UNSUPPORTED && code != JERR_UNKNOWN_MARKER) return "";
  switch (parameter) {  // the marker
    case 0xC3: case 0xCB: return "lossless JPEG is not supported";
    case 0xC5: case 0xC6: case 0xC7: case 0xCD: case 0xCE: case 0xCF:
    case 0xDE: return "hierarchical JPEG is not supported";
    case 0xF7: return "JPEG-LS is not supported";
    default: return "";
  }
}

// libjpeg reads a weighed file through this source manager: the file's bytes
// straight from the disk a buffer at a time, the scans left out skipped over,
// so that a large progressive file's bytes are never held beside its
// coefficients; or a stream pixtrim made of the file, from memory.
struct RangeReader {
  jpeg_source_mgr pub;  // first, so that libjpeg's pointer is this reader's
  int fd = -1;
  std::vector<ByteRange> ranges;
  size_t range = 0;     // the range being read
  uint64_t offset = 0;  // the next byte of the file to read
  std::vector<uint8_t> stream;  // read instead of the file when not empty
  bool stream_given = false;
  JOCTET buffer[64 * 1024];

  void Rewind(std::vector<ByteRange> kept) {
    ranges = std::move(kept);
    range = 0;
    offset = ranges.empty() ? 0 : ranges.front().begin;
    std::vector<uint8_t>().swap(stream);
    pub.next_input_byte = nullptr;
    pub.bytes_in_buffer = 0;
  }

  void ReadFromMemory(std::vector<uint8_t> bytes) {
    Rewind({});
    stream = std::move(bytes);
    stream_given = false;
  }
};

extern "C" boolean RangeFill(j_decompress_ptr cinfo) {
  auto* reader = reinterpret_cast<RangeReader*>(cinfo->src);
  if (!reader->stream.empty() && !reader->stream_given) {
    reader->stream_given = true;
    reader->pub.next_input_byte = reader->stream.data();
    reader->pub.bytes_in_buffer = reader->stream.size();
    return TRUE;
  }
  size_t got = 0;
  while (got == 0 && reader->range < reader->ranges.size()) {
    const ByteRange& range = reader->ranges[reader->range];
    if (reader->offset >= range.end) {
      if (++reader->range < reader->ranges.size()) reader->offset = reader->ranges[reader->range].begin;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof reader->buffer, range.end - reader->offset));
    const ssize_t n = ::pread(reader->fd, reader->buffer, want, static_cast<off_t>(reader->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // cut short since it was weighed, or unreadable: the data ends here
      reader->range = reader->ranges.size();
      break;
    }
    reader->offset += static_cast<uint64_t>(n);
    got = static_cast<size_t>(n);
  }
  if (got == 0) {
    // As libjpeg's own readers do at the end of the data: a warning, and an
    // end-of-image marker, so that what decoded so far is delivered.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    reader->buffer[0] = 0xFF;
    reader->buffer[1] = JPEG_EOI;
    got = 2;
  }
  reader->pub.next_input_byte = reader->buffer;
  reader->pub.bytes_in_buffer = got;
  return TRUE;
}

class JpegSource;

// libjpeg calls its progress monitor every row of blocks while it reads the
// scans of a multi-scan file, and every call for rows: there the decoder
// looks for Control-C and weighs each new scan.
struct ProgressMonitor {
  jpeg_progress_mgr pub;
  JpegSource* source;
};

extern "C" void OnProgress(j_common_ptr cinfo);

class JpegSource final : public ImageSource {
 public:
  JpegSource(FILE* file, const JpegFastPaths& fast_paths) : file_(file), fast_paths_(fast_paths) {
    InstallJpegErrors(errors_, cinfo_);
    progress_.pub.progress_monitor = OnProgress;
    progress_.source = this;
    reader_.pub.init_source = JpegSourceNothingToDo;
    reader_.pub.fill_input_buffer = RangeFill;
    reader_.pub.skip_input_data = SkipJpegInput;
    reader_.pub.resync_to_restart = jpeg_resync_to_restart;
    reader_.pub.term_source = JpegSourceNothingToDo;
    reader_.fd = ::fileno(file_);
  }

  // Reads the header; a failure leaves the object to its owner to destroy.
  void Open() {
    stamp_ = Stamp();
    file_size_ = stamp_.size;
    if (!TryCreate()) Fail();
    created_ = true;
    jpeg_stdio_src(&cinfo_, file_);
    if (!TryReadHeader()) Fail();
    width_ = static_cast<int32_t>(cinfo_.image_width);
    height_ = static_cast<int32_t>(cinfo_.image_height);
    for (int c = 0; c < cinfo_.num_components; ++c) {
      const jpeg_component_info& comp = cinfo_.comp_info[c];
      blocks_ += uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
      // libjpeg rounds each component's array up to whole MCUs.
      coefficient_bytes_ += RoundUp(comp.width_in_blocks, comp.h_samp_factor) *
                            RoundUp(comp.height_in_blocks, comp.v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
    }
    if (!multi_scan_) coefficient_bytes_ = 0;
    RefuseForgedSize();
    if (coefficient_bytes_ > kMaxCoefficientBytes) throw SourceError("progressive JPEG too large to decode: " + SizeText());
    allowed_visits_ = std::max(kFreeBlockVisits, kBlockVisitsPerByte * file_size_);
    // A file of several scans, or arithmetic-coded, is read whole and weighed
    // scan by scan first; a baseline file streams from the disk.
    if (multi_scan_ || cinfo_.arith_code) {
      weighed_ = true;
      LoadAndWeigh();
    }
    cinfo_.mem->max_memory_to_use = static_cast<long>(coefficient_bytes_ + kDecoderWorkingBytes);
  }

  ~JpegSource() override {
    restart_.reset();  // its helper thread reads the file
    if (created_) jpeg_destroy_decompress(&cinfo_);
    std::fclose(file_);
  }

  int MaxReduction() const override { return 8; }

  // A progressive or multi-scan file holds every coefficient of the image
  // until its last scan (its bytes are held only while it is weighed, before
  // that), unless it is decoded from the stream of its DC terms; a baseline
  // file needs only a few rows of blocks.
  size_t MemoryEstimate(int reduction) const override {
    const size_t decoded_width = (static_cast<size_t>(width_) + reduction - 1) / reduction;
    const uint64_t held =
        UsesDcStream(reduction) ? dc_stream_.size() : std::max(coefficient_bytes_, weighed_ ? file_size_ : 0);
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
    if (!weighed_ || reduction != 8 || !layout_.progressive || layout_.arithmetic || !layout_.complete) return;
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
    if (total > kMaxDcPartBytes && setting != FastPath::kAlways) return;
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
    if (weighed_) {
      // Weighed when it was opened; read and weighed again only if the file
      // has changed since (a file planned ahead holds none of its bytes).
      if (Stamp() != stamp_) {
        LoadAndWeigh();
        Prepare(reduction);
      }
      if (UsesDcStream(reduction))
        ReadDcStream();
      else
        LeaveOutUnseenScans(reduction);
      std::vector<uint8_t>().swap(dc_stream_);
    }
    SetOutput(reduction);
    if (!TryStart()) Fail();
    // Restart markers let an idle core decode the bottom of the picture.
    restart_ = RestartSplit::ForDecoder(
        ::fileno(file_), &cinfo_, [this](uint8_t* row) { return TryReadRow(row); }, fast_paths_.restart_split);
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
    if (StopRequested()) {
      interrupted_ = true;
      std::longjmp(errors_.jump, 1);
    }
    // The scans were weighed before decoding; this holds the decoder to the
    // same limits should it find the stream otherwise.
    if (cinfo_.input_scan_number == counted_scan_) return;
    counted_scan_ = cinfo_.input_scan_number;
    ++scans_seen_;
    visits_seen_ += uint64_t{cinfo_.MCUs_per_row} * cinfo_.MCU_rows_in_scan * cinfo_.blocks_in_MCU;
    if (scans_seen_ > kMaxScans || visits_seen_ > allowed_visits_) {
      refusal_ = BombText(scans_seen_);
      std::longjmp(errors_.jump, 1);
    }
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

  static uint64_t RoundUp(uint64_t value, int multiple) {
    return (value + static_cast<uint64_t>(multiple) - 1) / static_cast<uint64_t>(multiple) * static_cast<uint64_t>(multiple);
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

  [[noreturn]] void Fail() {
    if (interrupted_) throw EControlC();
    if (!refusal_.empty()) throw SourceError(refusal_);
    const std::string unsupported = UnsupportedKind(errors_.pub.msg_code, errors_.pub.msg_parm.i[0]);
    if (!unsupported.empty()) throw SourceError(unsupported);
    if (errors_.pub.msg_code == JERR_NO_BACKING_STORE)
      throw SourceError("progressive JPEG too large to decode: " + SizeText());
    throw SourceError(errors_.message);
  }

  std::string BombText(size_t scans) const {
    std::string text = "claims " + SizeText() + " in " + ByteSizeText(file_size_);
    if (scans > 1) text += " with " + std::to_string(scans) + " scans";
    return text + ": refused as a decompression bomb";
  }

  // A header can claim any size up to 65,535 x 65,535. Every block of a
  // Huffman-coded file takes at least one bit, so a file shorter than that
  // is cut short or forged: decoding would only invent pixels, for as long
  // as a real image of that size takes. (Arithmetic coding has no such
  // floor: LoadAndWeigh has a rule of its own for it.)
  void RefuseForgedSize() {
    if (cinfo_.arith_code || file_size_ == 0) return;
    if (file_size_ * 8 < blocks_) throw SourceError("file too short for " + SizeText() + ": cut short or damaged");
  }

  // Reads the whole file, walks its markers, and refuses it when its scans
  // would cost more than its bytes can account for. The bytes go again once
  // weighed: the decoder then reads the file through reader_.
  void LoadAndWeigh() {
    // A real file's bytes are fewer than its coefficients.
    if (file_size_ > kMaxCoefficientBytes) throw SourceError("progressive JPEG too large to decode: " + SizeText());
    // The bytes are held only while they are weighed, in a mapping of their
    // own that goes back to the system at once: from the allocator's heap
    // they would stay resident, a hole beside the coefficients that follow.
    const size_t capacity = std::max<size_t>(file_size_, 1);
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const std::unique_ptr<void, std::function<void(void*)>> unmap(mapped, [capacity](void* p) { ::munmap(p, capacity); });
    auto* bytes = static_cast<uint8_t*>(mapped);
    const ssize_t got = ReadAt(bytes, file_size_, 0);  // fewer if cut short since it was opened
    if (got < 0) throw SourceError(std::strerror(errno));
    layout_ = ParseJpegLayout(bytes, static_cast<size_t>(got));
    loaded_size_ = static_cast<uint64_t>(got);
    const uint64_t data_bytes = layout_.data_bytes;
    allowed_visits_ = std::max(kFreeBlockVisits, kBlockVisitsPerByte * data_bytes);
    if (layout_.scans.size() > kMaxScans || layout_.block_visits > allowed_visits_)
      throw SourceError(BombText(layout_.scans.size()));
    if (cinfo_.arith_code && blocks_ > kArithmeticFreeBlocks + kArithmeticBlocksPerByte * data_bytes)
      throw SourceError(BombText(layout_.scans.size()));
    // The stdio reader cannot be swapped for the memory reader: start afresh.
    jpeg_destroy_decompress(&cinfo_);
    created_ = false;
    if (!TryCreate()) Fail();
    created_ = true;
    const bool multi_scan = multi_scan_;
    cinfo_.src = &reader_.pub;
    reader_.Rewind({ByteRange{0, loaded_size_}});
    if (!TryReadHeader()) Fail();
    // Read a second time when decoding starts, the file must still be the
    // one that was planned and weighed.
    if (static_cast<int32_t>(cinfo_.image_width) != width_ || static_cast<int32_t>(cinfo_.image_height) != height_ ||
        multi_scan_ != multi_scan)
      throw SourceError("file changed while it was read");
    cinfo_.mem->max_memory_to_use = static_cast<long>(coefficient_bytes_ + kDecoderWorkingBytes);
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
    if (!TryCalcOutput()) return {};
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

  // Decodes from the baseline stream of the file's DC terms (jpeg_dc_only.h)
  // instead of the file: the same pixels, without a buffer of every
  // coefficient. The file's colour space stays, whatever the stream's
  // missing APPn markers would let libjpeg guess.
  void ReadDcStream() {
    const J_COLOR_SPACE colour_space = cinfo_.jpeg_color_space;
    jpeg_abort_decompress(&cinfo_);
    reader_.ReadFromMemory(std::move(dc_stream_));
    if (!TryReadHeader()) Fail();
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
    jpeg_abort_decompress(&cinfo_);
    reader_.Rewind(KeptRanges(loaded_size_, layout_, needed));
    if (!TryReadHeader()) Fail();
  }

  // The embedded profile's conversion to sRGB, if the pixels need one.
  std::shared_ptr<const ColourTransform> ProfileTransform() {
    JOCTET* profile = nullptr;
    unsigned size = 0;
    if (!TryReadProfile(&profile, &size)) return nullptr;
    std::shared_ptr<const ColourTransform> transform = ColourTransform::FromProfile(profile, size, format_);
    std::free(profile);
    return transform;
  }

  bool TryCreate() {
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    // Until the file is weighed, libjpeg may use its working memory only.
    cinfo_.mem->max_memory_to_use = static_cast<long>(kDecoderWorkingBytes);
    cinfo_.progress = &progress_.pub;
    // An embedded ICC profile comes in APP2 markers; other files pay nothing.
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xFFFF);
    return true;
  }

  bool TryReadHeader() {
    if (setjmp(errors_.jump)) return false;
    jpeg_read_header(&cinfo_, TRUE);
    multi_scan_ = jpeg_has_multiple_scans(&cinfo_);
    return true;
  }

  bool TryCalcOutput() {
    if (setjmp(errors_.jump)) return false;
    jpeg_calc_output_dimensions(&cinfo_);
    return true;
  }

  bool TryReadProfile(JOCTET** profile, unsigned* size) {
    if (setjmp(errors_.jump)) return false;
    return jpeg_read_icc_profile(&cinfo_, profile, size);
  }

  bool TryStart() {
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    return true;
  }

  bool ReadDecodedRow(uint8_t* row) { return restart_ ? restart_->ReadRow(row) : TryReadRow(row); }

  bool TryReadRow(uint8_t* row) {
    if (setjmp(errors_.jump)) return false;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo_, rows, 1) != 1) {
      // Only possible past the last row; the caller never asks for it.
      errors_.pub.msg_code = 0;
      std::snprintf(errors_.message, sizeof errors_.message, "no more rows");
      return false;
    }
    return true;
  }

  FILE* file_;
  const JpegFastPaths fast_paths_;
  jpeg_decompress_struct cinfo_{};
  JpegErrorManager errors_{};
  ProgressMonitor progress_{};
  bool created_ = false;
  bool multi_scan_ = false;
  bool weighed_ = false;  // weighed scan by scan, and read through reader_
  uint64_t file_size_ = 0;
  FileStamp stamp_;                 // the file as it was when opened
  uint64_t blocks_ = 0;             // 8 x 8 blocks of all components
  uint64_t coefficient_bytes_ = 0;  // what libjpeg allocates for them (multi-scan files only)
  uint64_t loaded_size_ = 0;        // the bytes that were weighed
  RangeReader reader_{};
  JpegLayout layout_;
  bool scans_left_out_ = false;
  std::vector<uint8_t> dc_stream_;  // the DC terms as a baseline stream, if made
  // The progress monitor's view: the scans libjpeg has started, the blocks
  // they cover, the limit on those, and why it stopped the decoder.
  uint64_t allowed_visits_ = 0;
  int counted_scan_ = 0;
  size_t scans_seen_ = 0;
  uint64_t visits_seen_ = 0;
  bool interrupted_ = false;
  std::string refusal_;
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

}  // namespace pixtrim
