// pixtrim's JPEG decoder run in process on one file, with a choice of fast
// paths: what it delivers (the decoded size and every RGB byte) or the
// reason it refuses the file. The tests and the differential fuzz target
// compare these outcomes between the fast paths and the plain decode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/jpeg/fast_paths.h"

namespace testing_support {

struct DecodeOutcome {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::string refusal;  // empty when decoded
  bool operator==(const DecodeOutcome&) const = default;
};

// The file at `path` opened as a JPEG, made ready for and decoded at
// 1/`reduction` as an image file is, with `fast_paths`.
DecodeOutcome DecodeJpegFile(const std::string& path, int reduction, const pixtrim::jpeg::JpegFastPaths& fast_paths);

// Every fast path off.
pixtrim::jpeg::JpegFastPaths PlainDecode();
// Each fast path as the program takes it.
pixtrim::jpeg::JpegFastPaths FastPathsWhereExact();
// Each fast path wherever it can be built, the proof not consulted.
pixtrim::jpeg::JpegFastPaths FastPathsAlways();

// "WxH, N bytes" or "refused: reason", for a failure message.
std::string Describe(const DecodeOutcome& outcome);

}  // namespace testing_support
