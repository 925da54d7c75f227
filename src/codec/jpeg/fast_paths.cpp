/*
 * Builds the decoder's settings from environment variables: a helper maps one variable's text to a
 * three-way choice, and the builder calls it for each path, then tests the portable flag by
 * itself.
 */
#include "codec/jpeg/fast_paths.h"

#include <cstdlib>
#include <string_view>

namespace pixtrim::jpeg {
namespace {

FastPath Setting(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return FastPath::kWhereExact;
  const std::string_view text(value);
  // The match is exact and case-sensitive, so "OFF" ends at the default below.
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
  const char* portable = std::getenv("PIXTRIM_TEST_ENTROPY_PORTABLE");
  // The null test comes first, since a string_view must not be built from a null pointer.
  paths.entropy_portable = portable != nullptr && std::string_view(portable) == "1";
  return paths;
}

}  // namespace pixtrim::jpeg
