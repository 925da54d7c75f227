// JPEG files as bytes, for the tests and the fuzzer's seeds that craft
// damaged or unusual files: segments written by hand, and where a file's
// segments, scans and restart markers lie, found with the program's own
// segment reader (codec/jpeg/segments.h), so that a test walks a file as the
// decoder does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A marker segment: FF, the marker, the length, the payload.
std::string JpegSegment(uint8_t marker, const std::string& payload);

// One segment of a file, from the FF of its marker (the last, after fill
// bytes) to the end of its payload; for an SOS
// segment, also where its entropy-coded data ends (the next marker other
// than a restart marker).
struct SegmentPlace {
  int marker = 0;
  size_t begin = 0, end = 0;
  size_t data_end = 0;  // SOS only
};

// The file's segments from its start marker on, one right after the other
// (fill bytes allowed), up to the end-of-image marker (included) or the
// first thing that is not a segment.
std::vector<SegmentPlace> JpegSegments(const std::string& jpeg);

// Where the first segment of `marker` begins (its FF), or npos.
size_t FirstSegment(const std::string& jpeg, int marker);

// A scan of a file: where the run of Huffman tables right before it (if
// any; otherwise its SOS segment) and its SOS segment begin, where its
// entropy-coded data begins and ends.
struct ScanPlace {
  size_t tables, sos, data, end;
};
std::vector<ScanPlace> ScanPlaces(const std::string& jpeg);

// The offsets of the restart markers (of their FF) in the scans' data.
std::vector<size_t> RestartMarkers(const std::string& jpeg);

// The file with the width and height in its frame header replaced.
std::string WithFrameSize(std::string jpeg, int width, int height);

}  // namespace testing_support
