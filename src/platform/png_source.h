// PNG decoding with libpng (content behind a .jpg name). The whole image is
// decoded at once; any palette, grey, 16-bit or interlaced form comes out as
// 8-bit RGB with alpha premultiplied.
#pragma once

#include <cstdio>
#include <memory>

#include "platform/image_source.h"

namespace pixtrim {

// Takes ownership of `file`, positioned at the start of a PNG stream.
std::unique_ptr<ImageSource> OpenPngSource(FILE* file);

}  // namespace pixtrim
