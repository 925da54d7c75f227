/*
 * Walks a file's boxes from header to header, reading 8 or 16 bytes of each and skipping its
 * contents.
 */
#include "codec/iso_boxes.h"

#include <cstring>

#include "base/file_descriptor.h"

namespace pixtrim {

bool BoxHeader::Is(const char* four) const { return std::memcmp(type, four, 4) == 0; }

std::optional<BoxHeader> ReadBoxHeader(int fd, uint64_t offset, uint64_t end) {
  unsigned char bytes[16];
  if (offset + 8 > end || ReadAt(fd, bytes, 8, offset) != 8) return std::nullopt;
  BoxHeader box;
  box.begin = offset;
  box.body = offset + 8;
  std::memcpy(box.type, bytes + 4, 4);
  uint64_t length = ReadBe32(bytes);
  if (length == 1) {
    if (offset + 16 > end || ReadAt(fd, bytes + 8, 8, offset + 8) != 8) return std::nullopt;
    length = uint64_t{ReadBe32(bytes + 8)} << 32 | ReadBe32(bytes + 12);
    box.body = offset + 16;
  } else if (length == 0) {
    length = end - offset;
  }
  // The length counts the header too, so an accepted box spans at least 8 bytes and FindBox moves
  // forward.
  if (length < box.body - offset) return std::nullopt;
  // Subtracting avoids wrapping offset + length: at offset 100 with end 150, length 80 exceeds 50,
  // so the box ends at 150.
  box.cut = length > end - offset;
  box.end = box.cut ? end : offset + length;
  return box;
}

std::optional<BoxHeader> FindBox(int fd, uint64_t begin, uint64_t end, const char* type, int max_boxes) {
  for (int i = 0; i < max_boxes; ++i) {
    std::optional<BoxHeader> box = ReadBoxHeader(fd, begin, end);
    // An unreadable header also ends the search, as the next box's start is then unknown.
    if (!box || box->Is(type)) return box;
    begin = box->end;
  }
  return std::nullopt;
}

}  // namespace pixtrim
