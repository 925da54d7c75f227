// PNG decoding with libpng (content behind a .jpg name): any palette, grey,
// 16-bit or interlaced form comes out as 8-bit RGB with alpha premultiplied.
// A plain image streams a row at a time; an interlaced one is gathered into
// the reduced grid the resize needs. Opening refuses a header whose pixels
// the file's image data cannot honestly hold; chunks pixtrim does not use are
// skipped unread; a cut file keeps the rows that decoded.
#pragma once

#include <cstdio>
#include <memory>

#include "codec/image_source.h"

namespace pixtrim {

// Takes ownership of `file`, positioned at the start of a PNG stream.
std::unique_ptr<ImageSource> OpenPngSource(FILE* file);

}  // namespace pixtrim
