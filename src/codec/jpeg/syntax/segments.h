// One reader of a JPEG stream's segments, over bytes in memory or a file
// read through a window: the marker walk that the layout (layout.h), the DC
// stream (dc_stream.h) and the restart split (restart_split.h) share, each
// with the strictness it needs between segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/jpeg/syntax/markers.h"

namespace pixtrim::jpeg {

// A big-endian 16-bit field.
inline unsigned Be16(const uint8_t* p) { return (unsigned{p[0]} << 8) | p[1]; }

// A cursor over a JPEG stream: bytes in memory, or a file read from an
// offset with pread through a buffer of its own (which leaves the
// descriptor's position alone, so that it can run beside another reader).
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size);
  ByteReader(int fd, uint64_t offset);

  uint64_t Position() const { return base_ + at_; }  // the stream offset of the next byte
  // Moves to stream offset `position` (in memory, at most its size).
  void Seek(uint64_t position);

  // The bytes at hand from Position() on, and moving past some of them.
  const uint8_t* Data() const { return data_ + at_; }
  size_t Available() const { return end_ - at_; }
  void Advance(size_t count) { at_ += count; }
  // Brings in the bytes that follow the ones at hand; false at the end of
  // the stream or on a read error (in memory: always false).
  bool Load();

  // The next byte, or -1 at the end.
  int Next() {
    if (at_ == end_ && !Load()) return -1;
    return data_[at_++];
  }
  // Moves just past the next FF byte; false at the end.
  bool PassNextFF();
  // After an FF: the byte that makes it a marker (fill FF bytes passed
  // over), 0 for a stuffed data byte, -1 at the end.
  int MarkerAfterFF();

 private:
  const uint8_t* data_;
  int fd_ = -1;
  std::vector<uint8_t> window_;  // a file's bytes at hand
  uint64_t base_ = 0;            // the stream offset of data_[0]
  size_t at_ = 0, end_ = 0;
};

// What may come before a segment's marker.
enum class Between {
  kAnything,  // as libjpeg reads: any bytes before the next marker are passed over
  kNothing,   // the marker right where the last segment ended (fill FF bytes allowed)
};

struct Segment {
  int marker = 0;
  uint64_t ff = 0;      // the stream offset of the FF just before the marker code
  unsigned length = 0;  // the length field (2 or more); 0 for a standalone marker
};

// Reads the next marker and, unless it stands alone, its length field: the
// reader is left at the segment's first byte after the length. False at the
// end of the stream, for a length under 2, and (kNothing) for anything but
// a marker where the last segment ended.
bool NextSegment(ByteReader& reader, Between between, Segment* segment);

// Moves past entropy-coded data to the next marker other than a restart
// marker and returns the stream offset of its first FF (the first of a run
// of fill bytes), where the reader is left; at the end of the stream, its
// size.
uint64_t SkipScanData(ByteReader& reader);

}  // namespace pixtrim::jpeg
