// The functions of OpenJPEG that the JPEG 2000 decoder calls, from the
// library opened on the first JPEG 2000 file, so that the other runs do not
// map it.
#pragma once

#include <openjpeg.h>

#include "codec/image_source.h"
#include "sys/shared_library.h"

#define PIXTRIM_JP2_FUNCTIONS(X)        \
  X(opj_create_decompress)              \
  X(opj_destroy_codec)                  \
  X(opj_set_error_handler)              \
  X(opj_set_warning_handler)            \
  X(opj_set_info_handler)               \
  X(opj_set_default_decoder_parameters) \
  X(opj_setup_decoder)                  \
  X(opj_decoder_set_strict_mode)        \
  X(opj_stream_create)                  \
  X(opj_stream_destroy)                 \
  X(opj_stream_set_user_data)           \
  X(opj_stream_set_user_data_length)    \
  X(opj_stream_set_read_function)       \
  X(opj_stream_set_skip_function)       \
  X(opj_stream_set_seek_function)       \
  X(opj_read_header)                    \
  X(opj_get_cstr_info)                  \
  X(opj_destroy_cstr_info)              \
  X(opj_set_decoded_resolution_factor)  \
  X(opj_decode)                         \
  X(opj_end_decompress)                 \
  X(opj_image_destroy)

namespace pixtrim {

PIXTRIM_LIBRARY_TABLE(Jp2Library, "libopenjp2.so.7", PIXTRIM_JP2_FUNCTIONS)

// Throws SourceError ("JPEG 2000: cannot load libopenjp2.so.7: the system's
// reason") when the library or one of its functions is missing: every
// JPEG 2000 file is then skipped with that line, and the other formats are
// read as ever.
inline const Jp2Library& OpenJpeg() { return LibraryFunctions<Jp2Library, SourceError>("JPEG 2000"); }

}  // namespace pixtrim
