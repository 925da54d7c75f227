// The run's batch: the default size, the two passes over the source
// directory, every JPEG entry through the per-image resize, the count line.
#pragma once

#include <string_view>

#include "app/run_settings.h"

namespace pixtrim {

// With no ratio, width or height asked for, the target width becomes 800 and
// the run says so.
void ApplyDefaultSize(RunSettings& settings);

// True when the entry name ends in ".jpeg" or ".jpg", in any case.
bool IsJpegName(std::string_view name);

// Lists the source directory twice and resizes every JPEG entry that the
// first pass saw; prints "<n> files processed.". Errors that end the batch
// propagate to the caller.
void RunBatch(const RunSettings& settings);

}  // namespace pixtrim
