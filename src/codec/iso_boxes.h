// The boxes HEIF and JPEG 2000 files are made of (the ISO base media file
// format and JP2 frame them alike): a 32-bit length, a four-letter type, a
// 64-bit length after it when the first is 1, the rest of the file when it
// is 0. Read with pread, so that a decoder's own stream position is left
// alone.
#pragma once

#include <cstdint>
#include <optional>

namespace pixtrim {

struct BoxHeader {
  uint64_t begin = 0;  // the box's first byte
  uint64_t body = 0;   // its contents' first byte
  uint64_t end = 0;    // past its last byte, never past the end given to ReadBoxHeader
  bool cut = false;    // its length runs past that end (a cut file)
  char type[4] = {};

  bool Is(const char* four) const;
};

// The header of the box at `offset` of the file `fd`, within [offset, end);
// nothing when no header fits there or it is malformed (a length shorter
// than its own header).
std::optional<BoxHeader> ReadBoxHeader(int fd, uint64_t offset, uint64_t end);

// The first box of `type` among those from `begin` to `end`, looking at no
// more than `max_boxes` of them: a file of countless empty boxes costs no
// more than that many reads.
std::optional<BoxHeader> FindBox(int fd, uint64_t begin, uint64_t end, const char* type, int max_boxes);

// Big-endian integers, as boxes store them.
inline uint32_t ReadBe32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint16_t ReadBe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace pixtrim
