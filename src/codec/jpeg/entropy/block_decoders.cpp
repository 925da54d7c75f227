/*
 * Closes a restart interval or a scan: an EOB run still pending fails, then the marker must follow
 * the data at once.
 */
#include "codec/jpeg/entropy/block_decoders.h"

#include "codec/jpeg/syntax/markers.h"

namespace pixtrim::jpeg {

void TakeRestartMarker(Reader& r, ScanState& s, int expected) {
  if (s.eobrun) Fail(r.feed, "an EOB run past its restart interval");
  if (MarkerAfterData(r, "bytes before a restart marker") != kRst0 + expected)
    Fail(r.feed, "a restart marker out of place");
  r.Reset();
  // DC prediction starts again from zero; eobrun is already zero here.
  for (int& dc : s.last_dc) dc = 0;
}

int MarkerAfterScan(Reader& r, const ScanState& s) {
  if (s.eobrun) Fail(r.feed, "an EOB run past the scan's end");
  return MarkerAfterData(r, "bytes between a scan's data and the next marker");
}

}  // namespace pixtrim::jpeg
