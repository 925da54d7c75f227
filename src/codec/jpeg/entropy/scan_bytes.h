// Where the scans' bytes can be read again, for the entropy decoder's
// whole scans (whole_scans.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

#include <jpeglib.h>

namespace pixtrim::jpeg {

// A scan's entropy-coded data in the stream libjpeg reads: from its first
// byte to the first FF of the marker that follows it, and that marker.
struct ScanExtent {
  uint64_t begin = 0, end = 0;
  int end_marker = 0;
};

// Where the scans' data can be read again, from any thread.
class ScanBytes {
 public:
  virtual ~ScanBytes() = default;
  // The scan whose data libjpeg's source hands out next (libjpeg has just
  // read its header), or nothing where it cannot tell.
  virtual std::optional<ScanExtent> Locate(j_decompress_ptr cinfo) = 0;
  // Moves libjpeg's source to the extent's end: its next byte is the FF of
  // the marker after the data.
  virtual void Skip(j_decompress_ptr cinfo, const ScanExtent& extent) = 0;
  // Copies up to `count` bytes from `offset`; fewer only where the data ends
  // or cannot be read. Called from any thread.
  virtual size_t Read(uint64_t offset, uint8_t* out, size_t count) const = 0;
};

struct WholeScanOptions {
  ScanBytes* bytes = nullptr;  // none: every scan in the slot
  // Asked as scans are queued and between scans while they are decoded,
  // until it says yes: whether a second thread may decode beside the
  // caller's (a core that would otherwise wait).
  std::function<bool()> second_core;
};

}  // namespace pixtrim::jpeg
