// The functions of libtiff that the TIFF decoder calls, from the library
// opened on the first TIFF file: libtiff brings its coders with it (zstd,
// LZMA, LERC, JBIG, libdeflate, libwebp), some 0.65 MiB of memory that
// every run would start with if it were linked.
#pragma once

#include <tiffio.h>

#include "codec/image_source.h"
#include "sys/shared_library.h"

#define PIXTRIM_TIFF_FUNCTIONS(X)         \
  X(TIFFSetErrorHandler)                  \
  X(TIFFSetWarningHandler)                \
  X(TIFFOpenOptionsAlloc)                 \
  X(TIFFOpenOptionsFree)                  \
  X(TIFFOpenOptionsSetMaxSingleMemAlloc)  \
  X(TIFFOpenOptionsSetErrorHandlerExtR)   \
  X(TIFFOpenOptionsSetWarningHandlerExtR) \
  X(TIFFClientOpenExt)                    \
  X(TIFFClose)                            \
  X(TIFFGetField)                         \
  X(TIFFGetFieldDefaulted)                \
  X(TIFFSetField)                         \
  X(TIFFIsTiled)                          \
  X(TIFFIsBigTIFF)                        \
  X(TIFFNumberOfTiles)                    \
  X(TIFFNumberOfStrips)                   \
  X(TIFFGetStrileOffsetWithErr)           \
  X(TIFFGetStrileByteCountWithErr)        \
  X(TIFFComputeTile)                      \
  X(TIFFTileSize64)                       \
  X(TIFFTileRowSize64)                    \
  X(TIFFScanlineSize64)                   \
  X(TIFFStripSize64)                      \
  X(TIFFReadScanline)                     \
  X(TIFFReadEncodedTile)                  \
  X(TIFFReadEncodedStrip)

namespace pixtrim {

PIXTRIM_LIBRARY_TABLE(TiffLibrary, "libtiff.so.6", PIXTRIM_TIFF_FUNCTIONS)

// Throws SourceError ("TIFF: cannot load libtiff.so.6: the system's
// reason") when the library or one of its functions is missing: every TIFF
// file is then skipped with that line, and the other formats are read as
// ever.
inline const TiffLibrary& Tiff() { return LibraryFunctions<TiffLibrary, SourceError>("TIFF"); }

}  // namespace pixtrim
