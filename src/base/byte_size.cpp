/*
 * Formats a byte count, choosing the unit from the exact value before rounding: 999 stays "999
 * bytes", 1000 becomes "1.0 KB".
 */
#include "base/byte_size.h"

#include <cstdio>

namespace pixtrim {

std::string ByteSizeText(uint64_t bytes) {
  char text[32];
  if (bytes < 1000)
    std::snprintf(text, sizeof text, "%u bytes", static_cast<unsigned>(bytes));
  else if (bytes < 1000000)
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1e3);
  else
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace pixtrim
