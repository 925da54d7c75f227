#include "codec/jpeg/restart_split.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "sys/interrupt.h"
#include "codec/jpeg/libjpeg/decompressor.h"
#include "codec/jpeg/syntax/segments.h"
#include "sys/spare_cores.h"

namespace pixtrim::jpeg {

// The file's MCU layout and the decoder's output settings, which the
// helper's decoder copies so that its rows are the same bytes.
struct RestartSplit::Geometry {
  uint32_t width = 0, height = 0;
  uint32_t mcu_height = 0;  // pixels
  uint32_t mcus_per_row = 0;
  uint32_t mcu_rows = 0;
  uint32_t interval = 0;         // MCUs between restart markers
  uint32_t step = 0;             // MCU rows between rows that begin an interval
  int32_t rows_per_mcu_row = 0;  // decoded rows
  int32_t out_height = 0;
  size_t row_bytes = 0;

  unsigned scale_num = 1, scale_denom = 1;
  J_COLOR_SPACE jpeg_color_space = JCS_UNKNOWN, out_color_space = JCS_UNKNOWN;
  J_DCT_METHOD dct_method = JDCT_ISLOW;
  boolean do_fancy_upsampling = TRUE, do_block_smoothing = TRUE;
  JDIMENSION output_width = 0;
  int output_components = 0;
  int num_components = 0;
  long max_memory = 0;
};

namespace {

// The segments of the file's header that decoding needs (quantisation and
// Huffman tables, the restart interval, the frame and the scan header), in
// their order; CopyHeader leaves the reader where the entropy-coded data
// begins. APPn and COM segments are left out: the colour space they imply is
// set on the helper's decoder from the file's.
struct HeaderCopy {
  std::vector<uint8_t> bytes;  // from SOI through the scan header
  size_t height_at = 0;        // the frame's height field in `bytes`
  bool has_frame = false;
};

bool CopyHeader(ByteReader& reader, HeaderCopy& header) {
  if (reader.Next() != 0xFF || reader.Next() != kSoi) return false;
  header.bytes = {0xFF, static_cast<uint8_t>(kSoi)};
  // A header made of thousands of small segments is not a camera's: stop.
  for (int segments = 0; segments < 4096; ++segments) {
    Segment found;
    // Garbage between segments, a marker without a length: not a camera's.
    if (!NextSegment(reader, Between::kNothing, &found) || found.length == 0) return false;
    const int marker = found.marker;
    const unsigned length = found.length;
    const bool table = marker == kDqt || marker == kDht || marker == kDri;
    const bool frame = marker == kSof0 || marker == kSof1;  // baseline and extended Huffman
    const bool scan = marker == kSos;
    if (!table && !frame && !scan && !IsMetadata(marker)) return false;
    if (frame && (header.has_frame || length < 8)) return false;
    if (frame) {
      header.has_frame = true;
      header.height_at = header.bytes.size() + 5;  // FF, marker, length (2), precision (1)
    }
    const bool keep = table || frame || scan;
    if (keep) {
      header.bytes.insert(header.bytes.end(), {0xFF, static_cast<uint8_t>(marker), static_cast<uint8_t>(length >> 8),
                                               static_cast<uint8_t>(length & 0xFF)});
    }
    for (unsigned i = 2; i < length; ++i) {
      const int c = reader.Next();
      if (c < 0) return false;
      if (keep) header.bytes.push_back(static_cast<uint8_t>(c));
    }
    if (scan) return header.has_frame;
  }
  return false;
}

// Moves past the markers that end the first `count` restart intervals,
// which must come in their order, RST0 to RST7 and round again.
bool SkipIntervals(ByteReader& reader, uint32_t count) {
  for (uint32_t seen = 0; seen < count;) {
    if (!reader.PassNextFF()) return false;
    const int marker = reader.MarkerAfterFF();
    if (marker == 0) continue;  // a stuffed 0xFF data byte
    if (marker != kRst0 + static_cast<int>(seen % 8)) return false;
    ++seen;
  }
  return true;
}

// The helper decoder's input: the header copy, then the band's data with
// its restart markers renumbered as if it began the scan, then EOI. Fill
// bytes before markers are dropped (libjpeg skips them too).
struct BandSource {
  jpeg_source_mgr pub{};
  ByteReader* reader = nullptr;
  const std::vector<uint8_t>* header = nullptr;
  bool header_given = false;
  bool data_ended = false;
  uint32_t first_interval = 0;  // the file's number of the band's first interval
  uint32_t markers = 0;         // restart markers passed in the band
  std::vector<uint8_t> out = std::vector<uint8_t>(size_t{64} << 10);

  // Up to out.size() bytes of the band's data.
  size_t FillData() {
    const size_t cap = out.size();
    size_t n = 0;
    while (!data_ended && cap - n > 2) {  // room for a marker's two bytes
      if (reader->Available() == 0 && !reader->Load()) {
        data_ended = true;
        break;
      }
      const size_t limit = std::min(reader->Available(), cap - n - 2);
      const uint8_t* data = reader->Data();
      const void* ff = std::memchr(data, 0xFF, limit);
      const size_t plain = ff != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - data) : limit;
      std::memcpy(out.data() + n, data, plain);
      n += plain;
      reader->Advance(plain);
      if (ff == nullptr) continue;
      reader->Advance(1);
      const int marker = reader->MarkerAfterFF();
      if (marker == 0) {
        out[n++] = 0xFF;
        out[n++] = 0;
      } else if (IsRestart(marker) && marker == kRst0 + static_cast<int>((first_interval + markers) % 8)) {
        out[n++] = 0xFF;
        out[n++] = static_cast<uint8_t>(kRst0 + markers % 8);
        ++markers;
      } else {
        // EOI, or a marker out of place: the band's data ends here. If the
        // decoder wanted more it warns, and the helper gives up.
        data_ended = true;
      }
    }
    return n;
  }
};

extern "C" boolean PieceFill(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<BandSource*>(cinfo->src);
  if (!source->header_given) {
    source->header_given = true;
    source->pub.next_input_byte = source->header->data();
    source->pub.bytes_in_buffer = source->header->size();
    return TRUE;
  }
  const size_t n = source->FillData();
  if (n == 0) {  // past the data, as often as asked
    source->out[0] = 0xFF;
    source->out[1] = kEoi;
  }
  source->pub.next_input_byte = source->out.data();
  source->pub.bytes_in_buffer = n == 0 ? 2 : n;
  return TRUE;
}

// One libjpeg decoder over a BandSource, where a warning fails a call as an
// error does: the file's own decoder then decodes the band instead.
class PieceDecoder {
 public:
  jpeg_decompress_struct& cinfo() { return decoder_.cinfo(); }

  bool Create(BandSource& source) {
    if (!decoder_.Create()) return false;
    decoder_.ReadThrough(source.pub, PieceFill);
    return true;
  }

  bool ReadHeader() { return decoder_.ReadHeader() && decoder_.Warnings() == 0; }

  bool Start(const RestartSplit::Geometry& g) {
    jpeg_decompress_struct& cinfo = decoder_.cinfo();
    cinfo.mem->max_memory_to_use = g.max_memory;
    cinfo.scale_num = g.scale_num;
    cinfo.scale_denom = g.scale_denom;
    cinfo.jpeg_color_space = g.jpeg_color_space;
    cinfo.out_color_space = g.out_color_space;
    cinfo.dct_method = g.dct_method;
    cinfo.do_fancy_upsampling = g.do_fancy_upsampling;
    cinfo.do_block_smoothing = g.do_block_smoothing;
    return decoder_.Start() && decoder_.Warnings() == 0;
  }

  // The next row; false on an error or any warning.
  bool ReadRow(uint8_t* row) { return decoder_.ReadRow(row) && decoder_.Warnings() == 0; }

 private:
  Decompressor decoder_;
};

// Whether the file is one the split handles: one Huffman-coded scan of
// 8-bit samples with restart markers.
bool Splittable(const jpeg_decompress_struct& cinfo) {
  if (cinfo.progressive_mode || cinfo.arith_code || cinfo.restart_interval == 0 || cinfo.data_precision != 8)
    return false;
  if (jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&cinfo))) return false;
  // A lone component is coded block by block whatever its sampling factors;
  // only 1 x 1 keeps its MCU rows and its iMCU rows the same.
  if (cinfo.num_components == 1 && (cinfo.comp_info[0].h_samp_factor != 1 || cinfo.comp_info[0].v_samp_factor != 1))
    return false;
  return true;
}

}  // namespace

// Decodes the band from `start_mcu_row` to the end on its own thread, keeps
// the rows from `first_mcu_row` on, and hands them out by index.
class RestartSplit::BandDecoder {
 public:
  BandDecoder(int fd, const Geometry& geometry, uint32_t start_mcu_row, uint32_t first_mcu_row,
              std::unique_ptr<BorrowedCore> core)
      : fd_(fd),
        g_(geometry),
        start_mcu_row_(start_mcu_row),
        first_mcu_row_(first_mcu_row),
        first_row_(static_cast<int32_t>(first_mcu_row) * geometry.rows_per_mcu_row),
        core_(std::move(core)),
        thread_([this] { Run(); }) {}

  ~BandDecoder() {
    abandon_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

  BandDecoder(const BandDecoder&) = delete;
  BandDecoder& operator=(const BandDecoder&) = delete;

  int32_t FirstRow() const { return first_row_; }

  // Row `index` of the band (0: FirstRow()), once made; false when the helper
  // gave up before making it.
  bool Take(int32_t index, uint8_t* row) {
    std::unique_lock lock(mutex_);
    made_.wait(lock, [&] { return ready_ > index || finished_; });
    if (ready_ <= index) return false;
    lock.unlock();  // rows below ready_ are not written again
    std::memcpy(row, buffer_.get() + static_cast<size_t>(index) * g_.row_bytes, g_.row_bytes);
    return true;
  }

 private:
  void Run() {
    try {
      Decode();
    } catch (...) {
      // Out of memory or a stop: the file's decoder makes the rest.
    }
    core_.reset();
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    made_.notify_all();
  }

  bool Stopping() const {
    if (abandon_.load(std::memory_order_relaxed)) return true;
    try {
      CheckStop();
    } catch (const EControlC&) {
      return true;
    }
    return false;
  }

  void Decode() {
    ByteReader reader(fd_, 0);
    HeaderCopy header;
    if (!CopyHeader(reader, header)) return;
    const uint32_t band_height = g_.height - start_mcu_row_ * g_.mcu_height;
    header.bytes[header.height_at] = static_cast<uint8_t>(band_height >> 8);
    header.bytes[header.height_at + 1] = static_cast<uint8_t>(band_height & 0xFF);

    const uint64_t first_mcu = uint64_t{start_mcu_row_} * g_.mcus_per_row;
    const uint32_t first_interval = static_cast<uint32_t>(first_mcu / g_.interval);
    if (!SkipIntervals(reader, first_interval) || Stopping()) return;

    BandSource source;
    source.reader = &reader;
    source.header = &header.bytes;
    source.first_interval = first_interval;
    PieceDecoder decoder;
    if (!decoder.Create(source) || !decoder.ReadHeader()) return;
    const jpeg_decompress_struct& piece = decoder.cinfo();
    if (piece.image_width != g_.width || piece.image_height != band_height ||
        piece.num_components != g_.num_components || piece.restart_interval != g_.interval || !Splittable(piece))
      return;
    if (!decoder.Start(g_)) return;
    const int32_t dropped = static_cast<int32_t>(first_mcu_row_ - start_mcu_row_) * g_.rows_per_mcu_row;
    const int32_t kept = g_.out_height - first_row_;
    if (piece.output_width != g_.output_width || piece.output_components != g_.output_components ||
        static_cast<int64_t>(piece.output_height) != int64_t{dropped} + kept)
      return;

    // Left uninitialised: every row is written before it is handed out.
    buffer_.reset(new uint8_t[static_cast<size_t>(kept) * g_.row_bytes]);
    // The rows above the band, made for the upsampling's context only, are
    // decoded into the band's first row and overwritten.
    for (int32_t i = 0; i < dropped; ++i)
      if (Stopping() || !decoder.ReadRow(buffer_.get())) return;
    for (int32_t i = 0; i < kept; ++i) {
      if (Stopping() || !decoder.ReadRow(buffer_.get() + static_cast<size_t>(i) * g_.row_bytes)) return;
      {
        std::lock_guard lock(mutex_);
        ready_ = i + 1;
      }
      made_.notify_all();
    }
  }

  const int fd_;
  const Geometry g_;
  const uint32_t start_mcu_row_, first_mcu_row_;
  const int32_t first_row_;
  std::unique_ptr<BorrowedCore> core_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::atomic<bool> abandon_{false};
  std::mutex mutex_;
  std::condition_variable made_;
  int32_t ready_ = 0;
  bool finished_ = false;
  std::thread thread_;  // last: starts once the rest is in place
};

RestartSplit::RestartSplit(int fd, j_decompress_ptr cinfo, RowReader read_main, const RestartSplitPolicy& policy)
    : fd_(fd),
      main_cinfo_(cinfo),
      read_main_(std::move(read_main)),
      policy_(policy),
      geometry_(std::make_unique<Geometry>()) {}

RestartSplit::~RestartSplit() = default;

std::unique_ptr<RestartSplit> RestartSplit::ForDecoder(int fd, j_decompress_ptr cinfo, RowReader read_main,
                                                       FastPath setting) {
  RestartSplitPolicy policy;
  switch (setting) {
    case FastPath::kOff: return nullptr;
    case FastPath::kAlways:
      policy.need_spare_core = false;
      policy.min_pixels = 0;
      break;
    case FastPath::kWhereExact: break;
  }
  return ForDecoder(fd, cinfo, std::move(read_main), policy);
}

std::unique_ptr<RestartSplit> RestartSplit::ForDecoder(int fd, j_decompress_ptr cinfo, RowReader read_main,
                                                       const RestartSplitPolicy& policy) {
  if (!Splittable(*cinfo) || cinfo->output_scanline != 0) return nullptr;
  if (int64_t{cinfo->image_width} * cinfo->image_height < policy.min_pixels) return nullptr;
  std::unique_ptr<RestartSplit> split(new RestartSplit(fd, cinfo, std::move(read_main), policy));
  Geometry& g = *split->geometry_;
  const bool interleaved = cinfo->num_components > 1;
  const uint32_t mcu_width = DCTSIZE * (interleaved ? cinfo->max_h_samp_factor : 1);
  g.mcu_height = DCTSIZE * (interleaved ? cinfo->max_v_samp_factor : 1);
  g.width = cinfo->image_width;
  g.height = cinfo->image_height;
  g.mcus_per_row = (g.width + mcu_width - 1) / mcu_width;
  g.mcu_rows = (g.height + g.mcu_height - 1) / g.mcu_height;
  g.interval = cinfo->restart_interval;
  g.step = g.interval / std::gcd(g.interval, g.mcus_per_row);
  // Each MCU row makes a whole number of rows at every DCT scale libjpeg
  // offers for a reduction; anything else is not split.
  if (g.mcu_height * cinfo->scale_num % cinfo->scale_denom != 0) return nullptr;
  g.rows_per_mcu_row = static_cast<int32_t>(g.mcu_height * cinfo->scale_num / cinfo->scale_denom);
  if (g.rows_per_mcu_row != (interleaved ? cinfo->max_v_samp_factor : 1) * cinfo->min_DCT_scaled_size) return nullptr;
  g.out_height = static_cast<int32_t>(cinfo->output_height);
  g.row_bytes = size_t{cinfo->output_width} * cinfo->output_components;
  g.scale_num = cinfo->scale_num;
  g.scale_denom = cinfo->scale_denom;
  g.jpeg_color_space = cinfo->jpeg_color_space;
  g.out_color_space = cinfo->out_color_space;
  g.dct_method = cinfo->dct_method;
  g.do_fancy_upsampling = cinfo->do_fancy_upsampling;
  g.do_block_smoothing = cinfo->do_block_smoothing;
  g.output_width = cinfo->output_width;
  g.output_components = cinfo->output_components;
  g.num_components = cinfo->num_components;
  g.max_memory = cinfo->mem->max_memory_to_use;
  return split;
}

size_t RestartSplit::MemoryEstimate(const jpeg_decompress_struct& cinfo, int reduction, FastPath setting) {
  const RestartSplitPolicy policy;
  if (setting == FastPath::kOff || !Splittable(cinfo)) return 0;
  if (setting == FastPath::kWhereExact && int64_t{cinfo.image_width} * cinfo.image_height < policy.min_pixels) return 0;
  const size_t width = (size_t{cinfo.image_width} + reduction - 1) / reduction;
  const size_t height = (size_t{cinfo.image_height} + reduction - 1) / reduction;
  const size_t components = cinfo.num_components == 4 ? 4 : 3;
  const auto band = static_cast<size_t>(static_cast<double>(width * height * components) * policy.helper_share);
  // The band's rows, and the helper decoder's own few rows of MCUs.
  return std::min(policy.max_buffer, band) + width * 4 * 2 * 2 * DCTSIZE;
}

void RestartSplit::MaybeStartBandDecoder() {
  const Geometry& g = *geometry_;
  // The file's decoder works an MCU row ahead of the rows it hands out (the
  // upsampling's context): the helper's band starts below that.
  const uint32_t reached = static_cast<uint32_t>(next_row_ / g.rows_per_mcu_row) + 2;
  if (reached >= g.mcu_rows) {
    gave_up_ = true;
    return;
  }
  const uint32_t left = g.mcu_rows - reached;
  auto band = static_cast<uint32_t>(std::lround(left * policy_.helper_share));
  const size_t bytes_per_mcu_row = g.row_bytes * static_cast<size_t>(g.rows_per_mcu_row);
  const size_t max_band = policy_.max_buffer / bytes_per_mcu_row;
  band = static_cast<uint32_t>(std::min<size_t>(band, max_band));
  uint32_t first = g.mcu_rows - band;
  // The helper starts at the interval that holds the MCU row above its band
  // and decodes the rows from there to its band for nothing: the band is
  // moved (by half an interval at most) to begin one row below an interval's
  // start, which leaves the one row of context the upsampling needs.
  if (g.step > 1) {
    uint32_t aligned = (first - 1 + g.step / 2) / g.step * g.step + 1;
    if (g.mcu_rows - aligned > max_band) aligned += g.step;
    if (aligned > reached && aligned < g.mcu_rows) first = aligned;
    band = g.mcu_rows - first;
  }
  const uint32_t start = (first - 1) / g.step * g.step;
  // A band of a few rows, or one that costs the helper more rows of context
  // than it hands out, is not worth a thread.
  if (band < 4 || first - start > band / 2) {
    gave_up_ = true;
    return;
  }
  std::unique_ptr<BorrowedCore> core;
  if (policy_.need_spare_core) {
    core = std::make_unique<BorrowedCore>();
    if (!*core) return;  // asked again at the next row
  }
  try {
    helper_ = std::make_unique<BandDecoder>(fd_, g, start, first, std::move(core));
  } catch (const std::system_error&) {
    gave_up_ = true;  // no thread to be had (a process limit): one core it is
  }
}

bool RestartSplit::ReadRow(uint8_t* row) {
  if (!helper_ && !gave_up_) MaybeStartBandDecoder();
  // Damage above the band that made the file's decoder resynchronise at a
  // marker could leave it out of step with the helper, which started at the
  // marker itself: after any warning the file's decoder goes on alone.
  if (helper_ && next_row_ == helper_->FirstRow() && main_cinfo_->err->num_warnings != 0) {
    helper_.reset();
    gave_up_ = true;
  }
  if (helper_ && next_row_ >= helper_->FirstRow()) {
    if (helper_->Take(next_row_ - helper_->FirstRow(), row)) {
      ++next_row_;
      ++helper_rows_;
      return true;
    }
    // The helper gave up: the file's decoder makes the band after all,
    // passing over the rows the helper has handed out.
    helper_.reset();
    gave_up_ = true;
    while (main_rows_ < next_row_) {
      if (!read_main_(row)) return false;
      ++main_rows_;
    }
  }
  if (!read_main_(row)) return false;
  ++main_rows_;
  ++next_row_;
  return true;
}

}  // namespace pixtrim::jpeg
