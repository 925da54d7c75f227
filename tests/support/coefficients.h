// A JPEG file's DCT coefficients as libjpeg's jpeg_read_coefficients gives
// them, read with libjpeg's own entropy decoder or with pixtrim's
// progressive one (codec/jpeg/entropy/progressive_entropy.h), and the two
// compared coefficient by coefficient; and its pixels, decoded by libjpeg
// with pixtrim's entropy decoder in its slot. The unit tables use it; the
// differential fuzz target can too (add tests/support/coefficients.cpp to
// its sources and call FirstCoefficientDifference on each input).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/jpeg/entropy/progressive_entropy.h"

namespace testing_support {

// How our decoder is to take the scans: all in libjpeg's slot, or decoded
// whole off libjpeg's path (progressive_entropy.h) on the reading thread
// alone or with a second thread.
enum class WholeScanThreads { kNone, kOne, kTwo };

struct Coefficients {
  // Per component, its blocks row by row over libjpeg's whole array (padded
  // to whole MCUs), 64 values each in natural order.
  std::vector<std::vector<int16_t>> blocks;
  std::vector<int> width_in_blocks;  // of each array, padding included
  std::string error;                 // libjpeg's message when it refused the file
  long warnings = 0;
  long progress_calls = 0;  // libjpeg's calls of the progress monitor
  // With our decoder asked for: whether it took the file, and whether it
  // handed it back (then `blocks` and `error` mean nothing).
  bool attached = false;
  bool irregular = false;
  int scans_taken_whole = 0;
  std::string irregular_reason;
};

// `jpeg` read with libjpeg's entropy decoder (no path) or ours on `path`.
// With `pieces` > 0 the source hands the bytes out in pieces of 1 to
// `pieces` bytes, sizes varying, as a reader of byte ranges or a small
// buffer does: stuffed bytes, markers and eight-byte reads then straddle
// the pieces' ends. At the end it warns and gives an EOI, as libjpeg's
// readers and pixtrim's do.
Coefficients ReadCoefficients(const std::string& jpeg, std::optional<pixtrim::jpeg::EntropyPath> path,
                              size_t pieces = 0, WholeScanThreads whole = WholeScanThreads::kNone);

// The file read both ways: "" when ours gives libjpeg's coefficients,
// refusal, warning count and (in libjpeg's slot) progress calls, or says "irregular" (the caller would then
// decode the plain way); otherwise the first difference, described. `ours`,
// when given, receives our decoder's reading.
std::string FirstCoefficientDifference(const std::string& jpeg, pixtrim::jpeg::EntropyPath path,
                                       Coefficients* ours = nullptr, size_t pieces = 0,
                                       WholeScanThreads whole = WholeScanThreads::kNone);

// Where our decoder goes into libjpeg's slot for a decode to pixels: at
// libjpeg's first progress call (jpeg_start_decompress reads every scan
// before the first row), or right after jpeg_start_decompress in
// buffered-image mode; or not at all.
enum class AttachAt { kNone, kProgress, kBufferedImage };

struct EntropyRgb {
  std::vector<uint8_t> rgb;
  bool decoded = false;  // false: libjpeg gave up, with `error`
  std::string error;
  bool attached = false;  // our decoder took the file and did not hand it back
  pixtrim::jpeg::EntropyPath path = pixtrim::jpeg::EntropyPath::kPortable;
};

// `jpeg` decoded by libjpeg to RGB at 1/`scale`, our decoder attached as
// `at` says, on `path` (none: the program's own choice).
EntropyRgb DecodeRgbWithOurEntropy(const std::string& jpeg, int scale, AttachAt at,
                                   std::optional<pixtrim::jpeg::EntropyPath> path);

}  // namespace testing_support
