#include "codec/jpeg/pruning_proof.h"

#include <array>
#include <vector>

#include "codec/jpeg/syntax/markers.h"
#include "codec/jpeg/syntax/scan_rules.h"
#include "codec/jpeg/syntax/zigzag.h"

namespace pixtrim::jpeg {

bool LeavingOutScansIsExact(const JpegLayout& layout) {
  if (!layout.has_frame || !layout.progressive || layout.arithmetic || !layout.complete || !layout.tables_well_formed)
    return false;
  const size_t count = layout.components.size();
  if (count == 0 || count > 4) return false;
  for (size_t a = 0; a < count; ++a)
    for (size_t b = a + 1; b < count; ++b)
      if (layout.components[a].id == layout.components[b].id) return false;
  // The precision each coefficient has been sent at, per component: -1
  // before any scan, else the Al of the last scan that brought it (libjpeg's
  // coef_bits).
  std::vector<std::array<int, kBlockCoefficients>> precision(count);
  for (std::array<int, kBlockCoefficients>& bits : precision) bits.fill(-1);
  for (const JpegScan& scan : layout.scans) {
    const std::vector<int>& components = scan.components;
    if (!scan.header_exact || components.empty() || !scan.tables_accepted) return false;
    if (!BeginsSegment(scan.end_marker)) return false;
    for (size_t a = 0; a < components.size(); ++a)
      for (size_t b = a + 1; b < components.size(); ++b)
        if (components[a] == components[b]) return false;
    // The parameters libjpeg refuses outright, and the MCU it cannot hold.
    if (ScanParametersRefused(scan.ss, scan.se, scan.ah, scan.al, static_cast<int>(components.size()))) return false;
    if (scan.blocks_in_mcu > kMaxBlocksInMcu) return false;
    // The order it warns about: AC terms before their DC term, a band sent
    // again at a precision other than the one reached.
    for (int index : components) {
      int* sent = precision[static_cast<size_t>(index)].data();
      if (!FollowsProgression(sent, scan.ss, scan.se, scan.ah)) return false;
      AdvanceProgression(sent, scan.ss, scan.se, scan.al);
    }
  }
  // No block smoothing in the whole decode.
  for (const std::array<int, kBlockCoefficients>& bits : precision)
    for (int k = 1; k <= 9; ++k)
      if (bits[static_cast<size_t>(k)] != 0) return false;
  return true;
}

}  // namespace pixtrim::jpeg
