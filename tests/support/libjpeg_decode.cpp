/*
 * Decodes JPEG files with libjpeg, from memory or from disk. Both constructors set up error
 * handling and a source, then call Begin, which reads the header and applies the options; after
 * that come Start and ReadRow, or DecodeAll for the whole picture. libjpeg's errors are thrown,
 * while its warnings only add to a count.
 */
#include "support/libjpeg_decode.h"

#include <stdexcept>

namespace testing_support {
namespace {

void CountWarning(j_common_ptr cinfo, int level) {
  // Negative levels are warnings; the others are trace messages, dropped here.
  if (level < 0) ++cinfo->err->num_warnings;
}

}  // namespace

void ThrowJpegError(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  throw std::runtime_error(message);
}

LibjpegDecoder::LibjpegDecoder(const std::string& bytes, const LibjpegOptions& options) {
  cinfo_.err = jpeg_std_error(&errors_);
  // jpeg_std_error fills in all the handlers, so the replacements have to follow it.
  errors_.error_exit = ThrowJpegError;
  errors_.emit_message = CountWarning;
  jpeg_create_decompress(&cinfo_);
  jpeg_mem_src(&cinfo_, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  Begin(options);
}

LibjpegDecoder::LibjpegDecoder(const JpegFile& file, const LibjpegOptions& options)
    : file_(std::fopen(file.path.c_str(), "rb")) {
  if (file_ == nullptr) throw std::runtime_error("cannot open " + file.path);
  cinfo_.err = jpeg_std_error(&errors_);
  errors_.error_exit = ThrowJpegError;
  errors_.emit_message = CountWarning;
  jpeg_create_decompress(&cinfo_);
  jpeg_stdio_src(&cinfo_, file_);
  Begin(options);
}

void LibjpegDecoder::Begin(const LibjpegOptions& options) {
  // The constructor has not ended: the destructor would not run.
  try {
    // Markers must be asked for before the header is read; 0xFFFF exceeds the longest payload, so
    // each is kept whole.
    if (options.save_markers) {
      jpeg_save_markers(&cinfo_, JPEG_COM, 0xFFFF);
      for (int m = 1; m < 16; ++m) jpeg_save_markers(&cinfo_, JPEG_APP0 + m, 0xFFFF);
    }
    jpeg_read_header(&cinfo_, TRUE);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo_);
    if (file_ != nullptr) std::fclose(file_);
    throw;
  }
  // Set after jpeg_read_header, which resets these fields to defaults.
  cinfo_.scale_num = 1;
  cinfo_.scale_denom = static_cast<unsigned>(options.reduction);
  cinfo_.out_color_space = options.out;
  cinfo_.do_block_smoothing = options.block_smoothing ? TRUE : FALSE;
}

LibjpegDecoder::~LibjpegDecoder() {
  jpeg_destroy_decompress(&cinfo_);
  if (file_ != nullptr) std::fclose(file_);
}

bool LibjpegDecoder::ReadRow(uint8_t* row) {
  JSAMPROW rows[1] = {row};
  // Past the last row libjpeg returns 0 and also raises a warning, which warnings() then includes.
  return jpeg_read_scanlines(&cinfo_, rows, 1) == 1;
}

std::vector<uint8_t> LibjpegDecoder::DecodeAll() {
  // Start works out the output size used below. It works once per decoder, as the header is not
  // read again.
  Start();
  const size_t row = static_cast<size_t>(cinfo_.output_width) * cinfo_.output_components;
  std::vector<uint8_t> out(row * cinfo_.output_height);
  while (cinfo_.output_scanline < cinfo_.output_height) ReadRow(&out[row * cinfo_.output_scanline]);
  jpeg_finish_decompress(&cinfo_);
  return out;
}

std::vector<uint8_t> DecodeWithLibjpeg(const std::string& bytes, const LibjpegOptions& options) {
  return LibjpegDecoder(bytes, options).DecodeAll();
}

std::vector<int> ScaledDctSizes(const std::string& bytes, int reduction) {
  LibjpegDecoder decoder(bytes, {reduction});
  // Gives the sizes without decoding. Components can differ: at reduction 2 a 4:2:0 file gives 4,
  // 8, 8, since its chroma is already at half size.
  jpeg_calc_output_dimensions(&decoder.cinfo());
  std::vector<int> sizes;
  for (int c = 0; c < decoder.cinfo().num_components; ++c)
    sizes.push_back(decoder.cinfo().comp_info[c].DCT_scaled_size);
  return sizes;
}

}  // namespace testing_support
