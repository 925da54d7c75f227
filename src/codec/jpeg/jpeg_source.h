// JPEG decoding with libjpeg-turbo, streamed a row at a time, with the
// decoder's own DCT-domain reduction (1/2, 1/4, 1/8).
#pragma once

#include <cstdio>
#include <memory>

#include "codec/image_source.h"
#include "codec/jpeg/fast_paths.h"

namespace pixtrim::jpeg {

// Takes ownership of `file`, a regular file whose bytes from the first on are
// a JPEG stream (read at offsets: its position does not matter).
// `fast_paths` are for the tests: the program takes each where it is exact.
std::unique_ptr<ImageSource> OpenJpegSource(FILE* file,
                                            const JpegFastPaths& fast_paths = JpegFastPathsFromEnvironment());

}  // namespace pixtrim::jpeg
