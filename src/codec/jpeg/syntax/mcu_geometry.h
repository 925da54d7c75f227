// Where a frame's 8 x 8 blocks lie: each component's own blocks, and the
// MCUs an interleaved scan codes (max_h x max_v pixels' worth of blocks
// each, padding blocks included at the right and bottom edges).
#pragma once

#include <algorithm>
#include <cstdint>

namespace pixtrim::jpeg {

inline uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

struct McuGeometry {
  // `components`: anything with sampling factors h and v (at least 1).
  template <class Components>
  McuGeometry(uint64_t frame_width, uint64_t frame_height, const Components& components)
      : width(frame_width), height(frame_height) {
    for (const auto& c : components) {
      max_h = std::max(max_h, c.h);
      max_v = std::max(max_v, c.v);
    }
    mcu_columns = CeilDiv(width, 8 * uint64_t(max_h));
    mcu_rows = CeilDiv(height, 8 * uint64_t(max_v));
  }

  // The blocks of a component of sampling factors h and v across and down
  // its own area: what a scan of that component alone codes.
  uint64_t BlockColumns(int h) const { return CeilDiv(CeilDiv(width * uint64_t(h), uint64_t(max_h)), 8); }
  uint64_t BlockRows(int v) const { return CeilDiv(CeilDiv(height * uint64_t(v), uint64_t(max_v)), 8); }

  uint64_t width = 0, height = 0;
  int max_h = 1, max_v = 1;
  uint64_t mcu_columns = 0, mcu_rows = 0;
};

}  // namespace pixtrim::jpeg
