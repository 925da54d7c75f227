// A baseline JPEG's restart intervals decoded on a spare core.
//
// Huffman decoding is serial: each code starts where the previous one ends,
// so one decoder cannot go faster than one core. A restart marker ends that
// chain (the DC predictions and the bit buffer start afresh after it), so
// the data after any marker decodes without what came before. When the file
// has restart markers at MCU-row boundaries and a core is idle, a helper
// thread decodes the bottom of the picture from such a marker while the
// file's own decoder decodes the top, and the rows are handed out in order.
//
// The helper's decoder sees a small JPEG of its own: the file's tables and
// frame header with the height of its band, the scan header, the band's
// entropy-coded data with its markers renumbered from RST0, and an EOI. It
// decodes with the same output settings as the file's decoder and starts one
// MCU row above its band (more when markers are further apart): the fancy
// chroma upsampling of the band's first rows reads the chroma row above,
// which the band alone would not have, and the rows that context makes are
// dropped. Its band ends at the picture's end, where the file's decoder ends
// too, so each row it hands out is byte for byte the one the file's decoder
// would have made.
//
// Anything unusual (a warning from the helper's decoder, markers out of
// order, a header it does not expect, a stop request) ends the helper, and
// the file's decoder decodes those rows itself, warnings and errors as
// always: the helper can only make the same rows sooner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include <jpeglib.h>

#include "codec/jpeg/fast_paths.h"

namespace pixtrim::jpeg {

// When a file is split.
struct RestartSplitPolicy {
  // Split only while a worker of the batch is idle, and take its core.
  bool need_spare_core = true;
  // Smaller pictures decode in a few milliseconds: a thread and a second
  // read of the file's start would cost more than they save.
  int64_t min_pixels = int64_t{1} << 21;
  // The helper's band is held at the decoded size until the file's decoder
  // reaches it. A quarter of the batch's 64 MiB budget: it holds half of a
  // 9600 x 6400 photo decoded at 1/4, as for 800 wide (5.9 MB); at 1/2 or
  // full size the band is smaller rather than the memory larger.
  size_t max_buffer = size_t{16} << 20;
  // The share of the rows left that the band decoder takes. The file's
  // decoder also feeds the resampler and the writer; the band decoder reads
  // the data above its band to find its marker, decodes a row of context and
  // fills its buffer's fresh pages. Half each ends the two threads together
  // (docs/measurements.md).
  double helper_share = 0.5;
};

class RestartSplit {
 public:
  // Reads the decoder's next row into its argument; false on a fatal error
  // (the decoder keeps the message).
  using RowReader = std::function<bool(uint8_t*)>;

  // For `cinfo`, which has started decompressing the file open as `fd` and
  // has delivered no row yet; `read_main` reads its next row. Null when the
  // file cannot be split: not a single-scan Huffman file, no restart
  // interval, too small, or `setting` off. Set to always (for the tests) it
  // splits any file that can be, without waiting for an idle core, so that
  // the tests compare both paths on any machine.
  static std::unique_ptr<RestartSplit> ForDecoder(int fd, j_decompress_ptr cinfo, RowReader read_main,
                                                  FastPath setting);
  static std::unique_ptr<RestartSplit> ForDecoder(int fd, j_decompress_ptr cinfo, RowReader read_main,
                                                  const RestartSplitPolicy& policy);

  // The bytes a split may hold beside the decoder at `reduction` (for the
  // batch's memory estimate); `cinfo` has read the header.
  static size_t MemoryEstimate(const jpeg_decompress_struct& cinfo, int reduction, FastPath setting);

  // Ends the helper (promptly: it looks between rows) and waits for it.
  ~RestartSplit();
  RestartSplit(const RestartSplit&) = delete;
  RestartSplit& operator=(const RestartSplit&) = delete;

  // The next row of the picture, from whichever decoder has it; false when
  // the file's decoder fails.
  bool ReadRow(uint8_t* row);

  // Rows handed out so far that the helper decoded (for tests).
  int32_t HelperRows() const { return helper_rows_; }

  struct Geometry;
  class BandDecoder;

 private:
  RestartSplit(int fd, j_decompress_ptr cinfo, RowReader read_main, const RestartSplitPolicy& policy);
  void MaybeStartBandDecoder();

  const int fd_;
  const j_decompress_ptr main_cinfo_;
  const RowReader read_main_;
  const RestartSplitPolicy policy_;
  std::unique_ptr<Geometry> geometry_;
  std::unique_ptr<BandDecoder> helper_;
  bool gave_up_ = false;   // no helper will start for this file
  int32_t next_row_ = 0;   // the next row to hand out
  int32_t main_rows_ = 0;  // rows the file's decoder has made
  int32_t helper_rows_ = 0;
};

}  // namespace pixtrim::jpeg
