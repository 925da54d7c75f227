// The request and the directories of one run.
#pragma once

#include <cstdint>
#include <string>

#include "base/float80.h"

namespace pixtrim {

struct RunSettings {
  // Percentage of the original size; -1 when not given.
  Float80 Ratio = -1.0L;
  // Pixels; -1 when not given.
  int32_t TargetHeight = -1;
  int32_t TargetWidth = -1;
  // Empty means the current working directory; otherwise the value ends in a
  // separator, and entry names are simply appended.
  std::string SourceDir;
  std::string DestDir;
};

}  // namespace pixtrim
