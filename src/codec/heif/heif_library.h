// The functions of libheif that the HEIF decoder calls, from the library
// opened on the first HEIF or AVIF file: libheif brings the HEVC and AV1
// decoders and encoders with it (x265, aom, dav1d, de265), which, mapped at
// the program's start, would cost every run some 3.3 MiB of memory.
#pragma once

#include <libheif/heif.h>

#include "codec/image_source.h"
#include "sys/shared_library.h"

#define PIXTRIM_HEIF_FUNCTIONS(X)                 \
  X(heif_context_alloc)                           \
  X(heif_context_free)                            \
  X(heif_context_set_maximum_image_size_limit)    \
  X(heif_context_read_from_reader)                \
  X(heif_context_get_primary_image_handle)        \
  X(heif_image_handle_get_ispe_width)             \
  X(heif_image_handle_get_ispe_height)            \
  X(heif_image_handle_get_luma_bits_per_pixel)    \
  X(heif_image_handle_get_chroma_bits_per_pixel)  \
  X(heif_image_handle_has_alpha_channel)          \
  X(heif_image_handle_is_premultiplied_alpha)     \
  X(heif_image_handle_get_color_profile_type)     \
  X(heif_image_handle_get_raw_color_profile_size) \
  X(heif_image_handle_get_raw_color_profile)      \
  X(heif_image_handle_release)                    \
  X(heif_decoding_options_alloc)                  \
  X(heif_decoding_options_free)                   \
  X(heif_decode_image)                            \
  X(heif_image_get_width)                         \
  X(heif_image_get_height)                        \
  X(heif_image_get_plane_readonly)                \
  X(heif_image_get_bits_per_pixel_range)          \
  X(heif_image_release)

namespace pixtrim {

PIXTRIM_LIBRARY_TABLE(HeifLibrary, "libheif.so.1", PIXTRIM_HEIF_FUNCTIONS)

// Throws SourceError ("HEIF: cannot load libheif.so.1: the system's
// reason") when the library or one of its functions is missing: every
// HEIF and AVIF file is then skipped with that line, and the other formats
// are read as ever.
inline const HeifLibrary& Heif() { return LibraryFunctions<HeifLibrary, SourceError>("HEIF"); }

}  // namespace pixtrim
