// The callbacks every libjpeg decoder of pixtrim installs alike: the file's
// own decoder (jpeg_source.cpp) and the helper that decodes a band of it on
// another core (jpeg_restart.cpp).
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace pixtrim {

// libjpeg reports a fatal error through error_exit, which must not return:
// OnJpegFatalError keeps the message and jumps back to the wrapper that made
// the call. Each wrapper holds nothing with a destructor, so the jump skips
// no clean-up. `pub` comes first: libjpeg's pointer is this manager's.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Sets up `errors` for a decoder: fatal errors jump, warnings are counted.
void InstallJpegErrors(JpegErrorManager& errors, jpeg_decompress_struct& cinfo);

extern "C" {
// Warnings (a truncated file, corrupt data the decoder works around) are not
// errors: the decoder still delivers the image. They are counted in
// cinfo->err->num_warnings and never printed.
void CountJpegWarning(j_common_ptr cinfo, int level);

// A source manager's init_source and term_source, where there is nothing to
// do.
void JpegSourceNothingToDo(j_decompress_ptr cinfo);

// A source manager's skip_input_data, through its own fill_input_buffer.
void SkipJpegInput(j_decompress_ptr cinfo, long count);
}

}  // namespace pixtrim
