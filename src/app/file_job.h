// One JPEG entry of the batch, its job from the listing to the output: load
// it, size it from the run's request and its own size, resize it, write the
// new JPEG.
//
// The work is split so that it can run ahead of the console: Plan reads the
// header and applies the size rules (cheap), Render decodes, resizes and
// encodes into a temporary file (the costly part, on any thread), and Commit
// prints the file's lines and makes its output permanent, in listing order.
// None but Commit prints anything.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "sys/output_file.h"
#include "app/run_settings.h"

namespace pixtrim {

class RenderJob;

struct FileJob {
  FileJob();
  FileJob(FileJob&&) noexcept;
  FileJob& operator=(FileJob&&) noexcept;
  ~FileJob();

  std::string source_path, output_path;
  std::unique_ptr<RenderJob> image;  // loaded and sized, until rendered
  size_t memory = 0;                 // what rendering will take, in bytes
  int64_t pixels = 0;                // the source's size: how much work rendering is
  bool announce_saving = false;      // the "Saving file : " line is due
  std::string skip_reason;           // the file is skipped with this reason
  OutputFile output;                 // the complete output under a temporary name
  std::exception_ptr error;          // an error that ends the batch
};

FileJob PlanFile(const std::string& source_path, const std::string& output_path, const RunSettings& settings);

// Renders a planned file (nothing to do when planning already skipped it).
void RenderFile(FileJob& file);

// Prints what became of the file and renames its output into place. Returns
// true when the file counts as processed; rethrows an error that ends the
// batch.
bool CommitFile(FileJob& file);

}  // namespace pixtrim
