/*
 * Copies the stream around dropped scans as ranges, so tables between scans stay; needs scans in
 * stream order.
 */
#include "codec/jpeg/syntax/kept_ranges.h"

namespace pixtrim::jpeg {

std::vector<ByteRange> KeptRanges(uint64_t size, const JpegLayout& layout, const std::vector<bool>& needed) {
  std::vector<ByteRange> ranges;
  uint64_t from = 0;
  for (size_t i = 0; i < layout.scans.size(); ++i) {
    if (needed[i]) continue;
    const JpegScan& scan = layout.scans[i];
    // Adjoining dropped scans leave no empty range: without [100, 200) and [200, 300), [0, 100)
    // precedes 300.
    if (scan.begin > from) ranges.push_back({from, scan.begin});
    from = scan.end;
  }
  if (size > from) ranges.push_back({from, size});
  return ranges;
}

}  // namespace pixtrim::jpeg
