// The marker codes of a JPEG stream (the byte after FF) and what kind of
// segment each begins.
#pragma once

#include <cstdint>

namespace pixtrim::jpeg {

constexpr int kSof0 = 0xC0, kSof1 = 0xC1, kSof2 = 0xC2, kDht = 0xC4, kJpg = 0xC8, kSof10 = 0xCA, kDac = 0xCC;
constexpr int kRst0 = 0xD0, kRst7 = 0xD7, kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDqt = 0xDB, kDri = 0xDD;
constexpr int kApp0 = 0xE0, kApp15 = 0xEF, kCom = 0xFE, kTem = 0x01;

inline bool IsRestart(int marker) { return marker >= kRst0 && marker <= kRst7; }
// Markers without a length: TEM, the restart markers, SOI and EOI.
inline bool IsStandalone(int marker) { return marker == kTem || (marker >= kRst0 && marker <= kEoi); }
// Start-of-frame markers: C0-CF but for DHT, JPG and DAC.
inline bool IsFrame(int marker) {
  return marker >= kSof0 && marker <= 0xCF && marker != kDht && marker != kJpg && marker != kDac;
}
// The progressive frames (the hierarchical kinds are refused later).
inline bool IsProgressiveFrame(int marker) { return marker == kSof2 || marker == kSof10; }
// The arithmetic-coded frames: C9 on.
inline bool IsArithmeticFrame(int marker) { return marker > kJpg; }
// APPn and COM: what a decoder may pass over.
inline bool IsMetadata(int marker) { return (marker >= kApp0 && marker <= kApp15) || marker == kCom; }

// The markers that end a scan where libjpeg ends it too, whatever it has
// made of the data: those of the tables, the next scan, metadata and the
// end of the image. (libjpeg's restart handling skips any marker below SOF0
// as garbage; other decoders' markers are errors.)
inline bool BeginsSegment(int marker) {
  return marker == kSos || marker == kDht || marker == kDqt || marker == kDri || marker == kEoi || IsMetadata(marker);
}

}  // namespace pixtrim::jpeg
