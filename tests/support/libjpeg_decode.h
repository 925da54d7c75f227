// libjpeg-turbo's own decode of a file, the reference that pixtrim's
// decoder and its outputs are held against: one decoder, over bytes in
// memory or a file, at any scale and output colour space, with or without
// block smoothing. Errors are thrown; warnings are counted, not printed, as
// the program counts them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace testing_support {

// libjpeg's error exit for the tests' own coders: the message, thrown (the
// files are the tests' own; exceptions through libjpeg are acceptable here,
// as Debian builds it with unwind tables).
[[noreturn]] void ThrowJpegError(j_common_ptr cinfo);

struct LibjpegOptions {
  int reduction = 1;  // decoded at 1/reduction
  J_COLOR_SPACE out = JCS_RGB;
  bool block_smoothing = true;  // libjpeg's default
  bool save_markers = false;    // COM and APP1 to APP15, into cinfo().marker_list
};

// A file named by its path (to tell it from bytes in memory).
struct JpegFile {
  std::string path;
};

class LibjpegDecoder {
 public:
  // The header read and the options set; `bytes` must outlive the decoder.
  LibjpegDecoder(const std::string& bytes, const LibjpegOptions& options = {});
  LibjpegDecoder(const JpegFile& file, const LibjpegOptions& options = {});
  ~LibjpegDecoder();
  LibjpegDecoder(const LibjpegDecoder&) = delete;
  LibjpegDecoder& operator=(const LibjpegDecoder&) = delete;

  jpeg_decompress_struct& cinfo() { return cinfo_; }
  FILE* file() const { return file_; }  // null for bytes in memory
  long warnings() const { return errors_.num_warnings; }

  void Start() { jpeg_start_decompress(&cinfo_); }
  // The next output row (after Start); false past the last.
  bool ReadRow(uint8_t* row);
  // Start, every row, finish: output_width x output_components bytes a row.
  std::vector<uint8_t> DecodeAll();

 private:
  void Begin(const LibjpegOptions& options);

  jpeg_decompress_struct cinfo_{};
  jpeg_error_mgr errors_{};
  FILE* file_ = nullptr;
};

// libjpeg's decode of every scan of `bytes`.
std::vector<uint8_t> DecodeWithLibjpeg(const std::string& bytes, const LibjpegOptions& options = {});

// The DCT size libjpeg gives each component at 1/`reduction`.
std::vector<int> ScaledDctSizes(const std::string& bytes, int reduction);

}  // namespace testing_support
