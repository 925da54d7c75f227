// The functions of libwebp that the WebP decoder calls, from the library
// opened on the first WebP file, so that the other runs do not map it.
// WebPInitDecoderConfig and WebPGetFeatures are inline wrappers in
// libwebp's header; their library functions are called here with the
// header's ABI version, as the wrappers do.
#pragma once

#include <webp/decode.h>

#include "codec/image_source.h"
#include "sys/shared_library.h"

#define PIXTRIM_WEBP_FUNCTIONS(X)  \
  X(WebPInitDecoderConfigInternal) \
  X(WebPGetFeaturesInternal)       \
  X(WebPIDecode)                   \
  X(WebPIUpdate)                   \
  X(WebPIDecGetRGB)                \
  X(WebPIDelete)                   \
  X(WebPFreeDecBuffer)

namespace pixtrim {

PIXTRIM_LIBRARY_TABLE(WebpLibrary, "libwebp.so.7", PIXTRIM_WEBP_FUNCTIONS)

// Throws SourceError ("WebP: cannot load libwebp.so.7: the system's
// reason") when the library or one of its functions is missing: every WebP
// file is then skipped with that line, and the other formats are read as
// ever.
inline const WebpLibrary& Webp() { return LibraryFunctions<WebpLibrary, SourceError>("WebP"); }

}  // namespace pixtrim
