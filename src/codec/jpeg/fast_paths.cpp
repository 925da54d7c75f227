#include "codec/jpeg/fast_paths.h"

#include <cstdlib>
#include <string_view>

namespace pixtrim {
namespace {

FastPath Setting(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return FastPath::kWhereExact;
  const std::string_view text(value);
  if (text == "off") return FastPath::kOff;
  if (text == "always") return FastPath::kAlways;
  return FastPath::kWhereExact;
}

}  // namespace

JpegFastPaths JpegFastPathsFromEnvironment() {
  JpegFastPaths paths;
  paths.leave_out_scans = Setting("PIXTRIM_TEST_LEAVE_OUT_SCANS");
  paths.dc_stream = Setting("PIXTRIM_TEST_DC_STREAM");
  paths.restart_split = Setting("PIXTRIM_TEST_RESTART_SPLIT");
  paths.entropy_decoder = Setting("PIXTRIM_TEST_ENTROPY_DECODER");
  paths.whole_scans = Setting("PIXTRIM_TEST_WHOLE_SCANS");
  return paths;
}

}  // namespace pixtrim
