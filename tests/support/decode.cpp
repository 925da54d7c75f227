/*
 * Turns one JPEG file into a plain value, either pixels with their size or a refusal text, so that
 * two decodes can be compared with ==. The source is opened, prepared and started before its size
 * is read, and that size fixes the buffer the rows are then read into. A standard exception on the
 * way becomes the refusal. The remaining functions build the fast-path choices a caller can pass
 * in and word an outcome for a message.
 */
#include "support/decode.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "codec/image_source.h"
#include "codec/jpeg/jpeg_source.h"

namespace testing_support {

DecodeOutcome DecodeJpegFile(const std::string& path, int reduction, const pixtrim::jpeg::JpegFastPaths& fast_paths) {
  DecodeOutcome outcome;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    outcome.refusal = "cannot open " + path;
    return outcome;
  }
  try {
    std::unique_ptr<pixtrim::ImageSource> source = pixtrim::jpeg::OpenJpegSource(file, fast_paths);
    source->Prepare(reduction);
    source->Start(reduction);
    outcome.width = source->DecodedWidth();
    outcome.height = source->DecodedHeight();
    const size_t row = static_cast<size_t>(outcome.width) * 3;
    outcome.rgb.resize(row * static_cast<size_t>(outcome.height));
    for (int32_t y = 0; y < outcome.height; ++y) source->ReadRow(&outcome.rgb[row * static_cast<size_t>(y)]);
  } catch (const std::exception& error) {
    // Drops the size and the rows already delivered, so two refusals for the same reason compare
    // equal however far each decode got.
    outcome = DecodeOutcome{};
    outcome.refusal = error.what();
    // An empty refusal marks success, so without this text the failure would pass for a decoded
    // 0x0 picture.
    if (outcome.refusal.empty()) outcome.refusal = "(an error without a message)";
  }
  return outcome;
}

pixtrim::jpeg::JpegFastPaths PlainDecode() {
  using pixtrim::jpeg::FastPath;
  return {FastPath::kOff, FastPath::kOff, FastPath::kOff, FastPath::kOff, FastPath::kOff};
}

pixtrim::jpeg::JpegFastPaths FastPathsWhereExact() {
  // The restart split and the second thread of whole scans, as the program
  // takes them, need a large file and an idle core; forced, they are taken
  // on any file they can be, and stay exact.
  using pixtrim::jpeg::FastPath;
  return {FastPath::kWhereExact, FastPath::kWhereExact, FastPath::kAlways, FastPath::kWhereExact, FastPath::kAlways};
}

pixtrim::jpeg::JpegFastPaths FastPathsAlways() {
  using pixtrim::jpeg::FastPath;
  return {FastPath::kAlways, FastPath::kAlways, FastPath::kAlways, FastPath::kAlways, FastPath::kAlways};
}

std::string Describe(const DecodeOutcome& outcome) {
  if (!outcome.refusal.empty()) return "refused: " + outcome.refusal;
  return std::to_string(outcome.width) + "x" + std::to_string(outcome.height) + ", " +
         std::to_string(outcome.rgb.size()) + " bytes";
}

}  // namespace testing_support
