// libjpeg's fatal errors and warnings, as pixtrim's decompressors and its
// writer take them.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace pixtrim::jpeg {

// libjpeg reports a fatal error through error_exit, which must not return:
// the manager keeps the message and jumps back into the guarded call.
// `pub` comes first: libjpeg's pointer is this manager's.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Sets up `errors` for a decompressor or compressor: fatal errors jump,
// warnings are counted (in pub.num_warnings), never printed.
void InstallJpegErrors(JpegErrorManager& errors, jpeg_decompress_struct& cinfo);
void InstallJpegErrors(JpegErrorManager& errors, jpeg_compress_struct& cinfo);

}  // namespace pixtrim::jpeg
