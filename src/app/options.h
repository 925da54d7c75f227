// The command line: options read once, left to right, into RunSettings.
#pragma once

#include <string>
#include <vector>

#include "app/run_settings.h"

namespace pixtrim {

enum class ParseResult { kContinue, kEndRun };

// Reads the arguments (the program's own name excluded) into `settings`. May
// print notices, the help text or the source-directory message, and create
// the destination directory. Returns kEndRun when the run must end at once
// (help text, missing source directory). Raises EConvertError for a value
// that does not convert.
ParseResult ParseOptions(const std::vector<std::string>& args, RunSettings& settings);

}  // namespace pixtrim
