/*
 * Walks a JPEG stream from marker to marker, over memory or a file window refilled on demand.
 * PassNextFF finds an FF and MarkerAfterFF classifies what follows, loading more if the window
 * ends between them. NextSegment stops at the payload, which the caller must pass before the next
 * call, or its bytes are taken for markers.
 */
#include "codec/jpeg/syntax/segments.h"

#include <cstring>

#include "base/file_descriptor.h"

namespace pixtrim::jpeg {
namespace {

// A file's window: large enough that a camera's header and a restart
// interval or two come in one read.
constexpr size_t kWindowBytes = size_t{256} << 10;

}  // namespace

ByteReader::ByteReader(const uint8_t* data, size_t size) : data_(data), end_(size) {}

ByteReader::ByteReader(int fd, uint64_t offset) : data_(nullptr), fd_(fd), window_(kWindowBytes), base_(offset) {
  data_ = window_.data();
}

void ByteReader::Seek(uint64_t position) {
  if (fd_ < 0) {
    at_ = position < end_ ? static_cast<size_t>(position) : end_;
    return;
  }
  // The window's end counts as inside: the next read then loads what follows.
  if (position >= base_ && position <= base_ + end_) {
    at_ = static_cast<size_t>(position - base_);
    return;
  }
  // Nothing is read here; the emptied window makes the next read load from the new base.
  base_ = position;
  at_ = end_ = 0;
}

bool ByteReader::Load() {
  if (fd_ < 0) return false;
  // Added before end_ is cleared, so Position() still gives the stream's end after a failed read.
  base_ += end_;
  at_ = end_ = 0;
  const ssize_t got = ReadAt(fd_, window_.data(), window_.size(), base_);
  if (got <= 0) return false;
  end_ = static_cast<size_t>(got);
  return true;
}

bool ByteReader::PassNextFF() {
  for (;;) {
    if (at_ == end_ && !Load()) return false;
    const void* found = std::memchr(data_ + at_, 0xFF, end_ - at_);
    if (found != nullptr) {
      at_ = static_cast<size_t>(static_cast<const uint8_t*>(found) - data_) + 1;
      return true;
    }
    at_ = end_;
  }
}

int ByteReader::MarkerAfterFF() {
  int c;
  do c = Next();
  while (c == 0xFF);
  return c;
}

bool NextSegment(ByteReader& reader, Between between, Segment* segment) {
  int marker;
  for (;;) {
    if (between == Between::kNothing) {
      if (reader.Next() != 0xFF) return false;
    } else if (!reader.PassNextFF()) {
      return false;
    }
    marker = reader.MarkerAfterFF();
    if (marker < 0) return false;
    if (marker != 0) break;
    if (between == Between::kNothing) return false;  // FF 00 is data, not a marker
  }
  segment->marker = marker;
  // With FF FF D8 at offsets 10 to 12, Position() is 13 and this gives 11, the last FF.
  segment->ff = reader.Position() - 2;
  segment->length = 0;
  if (IsStandalone(marker)) return true;
  const int high = reader.Next(), low = reader.Next();
  if (low < 0) return false;
  segment->length = static_cast<unsigned>(high << 8 | low);
  // The length counts its own two bytes, so 2 means an empty payload.
  return segment->length >= 2;
}

uint64_t SkipScanData(ByteReader& reader) {
  for (;;) {
    if (!reader.PassNextFF()) return reader.Position();
    const uint64_t start = reader.Position() - 1;
    const int marker = reader.MarkerAfterFF();
    if (marker < 0) return reader.Position();
    if (marker != 0 && !IsRestart(marker)) {
      // The start may lie in a window already replaced; Seek then has it read again.
      reader.Seek(start);
      return start;
    }
  }
}

}  // namespace pixtrim::jpeg
