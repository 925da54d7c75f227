// One JPEG entry of the batch: load it, size it from the run's request and its
// own size, resize it, write the new JPEG.
//
// The work is split in two so that it can run ahead of the console: Prepare
// does everything that takes time and prints nothing; Commit prints the
// file's lines and makes its output permanent, in listing order.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/output_file.h"
#include "run_settings.h"

namespace pixtrim {

// The new size of an image of width x height under the run's request.
struct NewSize {
  enum class Rule { kScale, kBox, kKeep };  // by the ratio, into a box, not resized
  Rule rule = Rule::kKeep;
  int64_t width = 0, height = 0;
};

// Raises EZeroDivide, EOverflow or EInvalidOp where the arithmetic does.
NewSize ComputeNewSize(const RunSettings& settings, int32_t width, int32_t height);

struct PreparedFile {
  std::string source_path, output_path;
  bool announce_saving = false;   // the "Saving file : " line is due
  std::string skip_reason;        // the file is skipped with this reason
  OutputFile output;              // the complete output under a temporary name
  std::exception_ptr error;       // an error that ends the batch
};

PreparedFile PrepareFile(const std::string& source_path, const std::string& output_path,
                         const RunSettings& settings);

// Prints what became of the file and renames its output into place. Returns
// true when the file counts as processed; rethrows an error that ends the
// batch.
bool CommitFile(PreparedFile& file);

}  // namespace pixtrim
