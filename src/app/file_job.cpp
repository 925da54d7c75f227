/*
 * Takes one file through PlanFile, RenderFile and CommitFile, in that order, with everything they
 * learn kept in the FileJob. A failure in the first two steps is stored as a skip reason or an
 * exception, and surfaces only at the commit. A set image means there is still something to
 * render.
 */
#include "app/file_job.h"

#include "app/render_job.h"
#include "sys/console.h"
#include "base/errors.h"
#include "app/sizes.h"

namespace pixtrim {

// Defined here, where RenderJob is complete: the header only declares it, and destroying the
// unique_ptr needs the full type.
FileJob::FileJob() = default;
FileJob::FileJob(FileJob&&) noexcept = default;
FileJob& FileJob::operator=(FileJob&&) noexcept = default;
FileJob::~FileJob() = default;

namespace {

void Plan(FileJob& file, const RunSettings& settings) {
  std::string reason;
  std::unique_ptr<RenderJob> image = RenderJob::Open(file.source_path, &reason);
  if (!image) {
    file.skip_reason = reason;
    return;
  }
  NewSize size = ComputeNewSize(settings, image->Width(), image->Height());
  // Checked before the sizes are narrowed to 32 bits below.
  if (!RenderJob::CanSave(size.width, size.height)) {
    file.skip_reason = "no JPEG can be " + std::to_string(size.width) + " x " + std::to_string(size.height) + " pixels";
    return;
  }
  if (size.rule != NewSize::Rule::kKeep)
    image->FitIntoBox(static_cast<int32_t>(size.width), static_cast<int32_t>(size.height));
  file.announce_saving = true;
  // Both figures are read before the move below empties the local pointer.
  file.memory = image->MemoryEstimate();
  file.pixels = int64_t{image->Width()} * image->Height();
  file.image = std::move(image);
}

void Render(FileJob& file) {
  SaveResult saved = file.image->RenderToFile(file.output_path);
  file.image.reset();  // the decoder's memory goes as soon as the file is written
  switch (saved.status) {
    case SaveResult::Status::kSaved: file.output = std::move(saved.file); break;
    case SaveResult::Status::kReadFailed:
      // A source that fails while decoding gets only its "Skipped" line; a failed write keeps the
      // "Saving file" line before it.
      file.announce_saving = false;
      file.skip_reason = saved.reason;
      break;
    case SaveResult::Status::kWriteFailed:
      file.skip_reason = "cannot write " + file.output_path + ": " + saved.reason;
      break;
  }
}

// Runs one step, keeping an error that ends the batch for the commit.
template <typename Step>
void Guarded(FileJob& file, Step step) {
  try {
    step();
  } catch (...) {
    // Memory and temporary output are let go at once, since the commit may come much later. The
    // stored exception can be rethrown on another thread.
    file.image.reset();
    file.output.Discard();
    file.error = std::current_exception();
  }
}

}  // namespace

FileJob PlanFile(const std::string& source_path, const std::string& output_path, const RunSettings& settings) {
  FileJob file;
  file.source_path = source_path;
  file.output_path = output_path;
  Guarded(file, [&] { Plan(file, settings); });
  return file;
}

void RenderFile(FileJob& file) {
  if (file.image) Guarded(file, [&] { Render(file); });
}

bool CommitFile(FileJob& file) {
  if (file.announce_saving) PrintLine("Saving file : " + file.output_path);
  if (file.error) {
    file.output.Discard();
    std::rethrow_exception(file.error);
  }
  // An empty reason stands for success, so each failure must set a text that is not empty. A
  // failed rename becomes a skip, not an end to the batch.
  if (file.skip_reason.empty()) {
    std::string failure = file.output.Commit();
    if (failure.empty()) return true;
    file.skip_reason = "cannot write " + file.output_path + ": " + failure;
  }
  PrintLine("Skipped " + file.source_path + ": " + file.skip_reason);
  return false;
}

}  // namespace pixtrim
