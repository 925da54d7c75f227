#include "codec/jpeg/scans_needed.h"

#include <algorithm>

#include "codec/jpeg/coefficients_read.h"
#include "codec/jpeg/syntax/zigzag.h"

namespace pixtrim::jpeg {

std::vector<bool> ScansNeeded(const JpegLayout& layout, const std::vector<int>& scaled_sizes) {
  std::vector<bool> needed(layout.scans.size(), true);
  if (!layout.progressive || !layout.complete || scaled_sizes.size() != layout.components.size()) return needed;
  auto band = [](const JpegScan& scan) {
    uint64_t mask = 0;
    for (int k = scan.ss; k <= std::min(scan.se, 63); ++k) mask |= uint64_t{1} << kNaturalOrder[k];
    return mask;
  };
  // Only an AC scan of one known component, with a sane band, can go.
  auto droppable = [](const JpegScan& scan) {
    return scan.components.size() == 1 && scan.ss > 0 && scan.ss <= scan.se && scan.se <= 63;
  };
  for (size_t i = 0; i < layout.scans.size(); ++i) {
    const JpegScan& scan = layout.scans[i];
    if (!droppable(scan)) continue;
    const int size = scaled_sizes[static_cast<size_t>(scan.components[0])];
    needed[i] = (band(scan) & CoefficientsRead(size)) != 0;
  }
  // A refinement scan decodes against the coefficients earlier scans left
  // in its band (which are zero, which not), so every earlier scan of its
  // component that touches its band stays with it. Going backwards, a scan
  // kept this way has its own earlier scans kept in turn.
  for (size_t i = layout.scans.size(); i-- > 0;) {
    const JpegScan& scan = layout.scans[i];
    if (!needed[i] || !droppable(scan) || scan.ah == 0) continue;
    for (size_t j = 0; j < i; ++j) {
      const JpegScan& earlier = layout.scans[j];
      if (!droppable(earlier)) continue;
      if (earlier.components[0] == scan.components[0] && (band(earlier) & band(scan)) != 0) needed[j] = true;
    }
  }
  return needed;
}

}  // namespace pixtrim::jpeg
