/*
 * Gives libjpeg decoders their error handling, by longjmp and a warning count, and source
 * callbacks that skip input by draining and refilling the buffer.
 */
#include "codec/jpeg/libjpeg_glue.h"

#include <algorithm>
#include <cstddef>

namespace pixtrim {
namespace {

extern "C" void OnJpegFatalError(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

}  // namespace

void InstallJpegErrors(JpegErrorManager& errors, jpeg_decompress_struct& cinfo) {
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = OnJpegFatalError;
  errors.pub.emit_message = CountJpegWarning;
}

extern "C" void CountJpegWarning(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

extern "C" void JpegSourceNothingToDo(j_decompress_ptr) {}

extern "C" void SkipJpegInput(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* src = cinfo->src;
  // With 100 bytes buffered and a count of 250, this takes 100, refills, then goes on for the
  // other 150; zero or less does nothing.
  while (count > 0) {
    // The refill must supply at least one byte, or count would never fall.
    if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);
    const size_t skip = std::min(static_cast<size_t>(count), src->bytes_in_buffer);
    src->next_input_byte += skip;
    src->bytes_in_buffer -= skip;
    count -= static_cast<long>(skip);
  }
}

}  // namespace pixtrim
