// RenderJob: one image known by its header until it is saved. Loading reads the
// size only; FitIntoBox plans how the image goes into its box; RenderToFile
// runs the whole pipeline (decode, reduced in the decoder where that loses
// nothing, resample, encode) rows at a time into a temporary file beside the
// output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/sizes.h"
#include "sys/output_file.h"

namespace pixtrim {

class ImageSource;

// What a save came to. On success `file` holds the complete output, still
// under its temporary name until it is committed.
struct SaveResult {
  enum class Status { kSaved, kReadFailed, kWriteFailed };
  Status status = Status::kSaved;
  std::string reason;  // for a failure: a short text for a person
  OutputFile file;
};

class RenderJob {
 public:
  // Opens the file and reads its header. Returns nothing, with `reason` set,
  // when the file cannot be read or is not an image the decoders know.
  static std::unique_ptr<RenderJob> Open(const std::string& path, std::string* reason);

  ~RenderJob();

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // The image is to become width x height pixels: the source fitted into
  // that box without enlarging, centred, black around it. Plans the drawing
  // and lets the source prepare for the reduction it decodes at.
  void FitIntoBox(int32_t width, int32_t height);

  // The memory that saving the image will take, in bytes: what the decoder
  // holds at the reduction it will use, the resampler and the encoder.
  size_t MemoryEstimate() const;

  // Whether a JPEG of that size can be written.
  static bool CanSave(int64_t width, int64_t height);

  // Decodes, resamples and encodes the image as JPEG into a temporary file
  // beside `path`. Raises only errors that end the batch (EControlC,
  // EOutOfMemory).
  SaveResult RenderToFile(const std::string& path);

 private:
  // How the image will be drawn into its box and decoded.
  struct Drawing {
    int32_t box_width = 0, box_height = 0;
    Placement place;
    bool scaled = false;
    int reduction = 1;
  };

  explicit RenderJob(std::unique_ptr<ImageSource> source);
  // The drawing into a box of that size; none: the image at its own size.
  Drawing PlanDrawing(std::optional<std::pair<int32_t, int32_t>> box) const;
  void Render(OutputFile& file);

  std::unique_ptr<ImageSource> source_;  // let go once rendered
  int32_t width_, height_;
  Drawing drawing_;  // planned once the box is known
};

}  // namespace pixtrim
