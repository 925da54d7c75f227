/*
 * Builds JPEG segments and finds where the parts of a JPEG file lie. JpegSegments walks the file
 * from segment to segment, and the other searches work from its list of offsets, so bytes inside a
 * payload that look like a marker are not taken for one.
 */
#include "support/jpeg_bytes.h"

#include <stdexcept>

#include "codec/jpeg/segments.h"

namespace testing_support {

namespace jpeg = pixtrim::jpeg;

std::string JpegSegment(uint8_t marker, const std::string& payload) {
  // The length counts its own two bytes: a payload of 300 gives 302, stored as 01 2E. The payload
  // can therefore have at most 65533 bytes.
  const size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         payload;
}

std::vector<SegmentPlace> JpegSegments(const std::string& bytes) {
  jpeg::ByteReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<SegmentPlace> segments;
  jpeg::Segment segment;
  while (NextSegment(reader, jpeg::Between::kNothing, &segment)) {
    SegmentPlace place;
    place.marker = segment.marker;
    place.begin = static_cast<size_t>(segment.ff);
    // The length field follows the two marker bytes: a segment at 20 with length 16 ends at 38.
    if (segment.length > 0) reader.Seek(segment.ff + 2 + segment.length);
    place.end = static_cast<size_t>(reader.Position());
    if (segment.marker == jpeg::kSos) place.data_end = static_cast<size_t>(jpeg::SkipScanData(reader));
    segments.push_back(place);
    if (segment.marker == jpeg::kEoi) break;
  }
  return segments;
}

size_t FirstSegment(const std::string& bytes, int marker) {
  for (const SegmentPlace& segment : JpegSegments(bytes))
    if (segment.marker == marker) return segment.begin;
  return std::string::npos;
}

std::vector<ScanPlace> ScanPlaces(const std::string& bytes) {
  std::vector<ScanPlace> scans;
  size_t tables = 0;
  int previous = 0;
  for (const SegmentPlace& segment : JpegSegments(bytes)) {
    // Keeps the start of an unbroken run: DHTs at 100 and 130, then an SOS at 160, give 100.
    // Another segment in between, such as a DRI, makes `tables` the SOS's own offset.
    if (segment.marker == jpeg::kDht && previous != jpeg::kDht) tables = segment.begin;
    if (segment.marker == jpeg::kSos)
      scans.push_back({previous == jpeg::kDht ? tables : segment.begin, segment.begin, segment.end, segment.data_end});
    previous = segment.marker;
  }
  return scans;
}

std::vector<size_t> RestartMarkers(const std::string& bytes) {
  std::vector<size_t> at;
  for (const ScanPlace& scan : ScanPlaces(bytes))
    for (size_t i = scan.data; i + 1 < scan.end; ++i)
      if (bytes[i] == '\xFF' && jpeg::IsRestart(static_cast<uint8_t>(bytes[i + 1]))) at.push_back(i);
  return at;
}

std::string WithFrameSize(std::string bytes, int width, int height) {
  for (const SegmentPlace& segment : JpegSegments(bytes))
    if (jpeg::IsFrame(segment.marker) && segment.end >= segment.begin + 9) {
      // Marker, length and precision take 5 bytes; then come height and width, high byte first:
      // width 4000 is 0F A0 at 7 and 8.
      const size_t at = segment.begin;
      bytes[at + 5] = static_cast<char>(height >> 8), bytes[at + 6] = static_cast<char>(height);
      bytes[at + 7] = static_cast<char>(width >> 8), bytes[at + 8] = static_cast<char>(width);
      return bytes;
    }
  throw std::runtime_error("no frame header");
}

}  // namespace testing_support
