// The RIFF container of a WebP file, walked by its chunk headers alone: where
// the first picture's coded data lies (a still image's, or an animation's
// first frame), where that picture sits on the canvas, and where the colour
// profile is. Nothing else is read: metadata, later frames and unknown
// chunks cost a header read each, whatever their size.
#pragma once

#include <cstdint>
#include <vector>

namespace pixtrim {

struct WebpLayout {
  struct Range {
    uint64_t offset = 0, size = 0;
  };
  // Set by a VP8X header (extended format); otherwise the canvas is the
  // picture's own size, which only its bitstream tells.
  bool extended = false;
  bool animated = false;
  int32_t canvas_width = 0, canvas_height = 0;
  // An animation's first frame: its place and size on the canvas.
  int32_t frame_x = 0, frame_y = 0, frame_width = 0, frame_height = 0;
  // The coded picture as libwebp reads it: the ALPH chunk when there is one,
  // then the VP8 or VP8L chunk, each with its chunk header, as far as the
  // file holds them.
  std::vector<Range> data;
  bool has_alpha_chunk = false;
  Range profile;  // the ICCP chunk's payload; size 0: none

  uint64_t DataBytes() const {
    uint64_t bytes = 0;
    for (const Range& range : data) bytes += range.size;
    return bytes;
  }
};

// Walks the chunks of the WebP file `fd` of `file_size` bytes. Throws
// SourceError for a file that holds no picture or whose container is broken.
WebpLayout ReadWebpLayout(int fd, uint64_t file_size);

}  // namespace pixtrim
