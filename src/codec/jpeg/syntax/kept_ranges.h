// The bytes of a stream that remain when some of its scans are left out.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/jpeg/syntax/layout.h"

namespace pixtrim::jpeg {

// Bytes [begin, end) of a stream.
struct ByteRange {
  uint64_t begin = 0, end = 0;
};

// The byte ranges of a stream of `size` bytes that remain when the scans
// not `needed` are left out, in order.
std::vector<ByteRange> KeptRanges(uint64_t size, const JpegLayout& layout, const std::vector<bool>& needed);

}  // namespace pixtrim::jpeg
