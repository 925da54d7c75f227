/*
 * Carries one image from its opened source to a finished JPEG, one row at a time: the encoder is
 * handed rows that come from the resampler, or straight from the decoder when no scaling is
 * needed. One plan holds the box, the painted rectangle and the reduction, and both the memory
 * estimate and the rendering read it. It starts as the image's own size, and FitIntoBox replaces
 * it, so that call has to precede both. Rendering gives up the source, so a job can be rendered
 * once.
 */
#include "app/render_job.h"

#include <cmath>
#include <new>
#include <vector>

#include "base/errors.h"
#include "app/sizes.h"
#include "codec/image_source.h"
#include "sys/interrupt.h"
#include "codec/jpeg/libjpeg/writer.h"
#include "image/resample.h"

namespace pixtrim {
// Members are initialised in their declared order, and this list relies on it: the sizes are read
// through source_, and PlanDrawing then reads the sizes.
RenderJob::RenderJob(std::unique_ptr<ImageSource> source)
    : source_(std::move(source)),
      width_(source_->Width()),
      height_(source_->Height()),
      drawing_(PlanDrawing(std::nullopt)) {}

// Defined here because unique_ptr needs the complete ImageSource to delete it, and the header only
// declares that class.
RenderJob::~RenderJob() = default;

std::unique_ptr<RenderJob> RenderJob::Open(const std::string& path, std::string* reason) {
  try {
    return std::unique_ptr<RenderJob>(new RenderJob(OpenImageSource(path)));
  } catch (const SourceError& error) {
    *reason = error.what();
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  return nullptr;
}

void RenderJob::FitIntoBox(int32_t width, int32_t height) {
  drawing_ = PlanDrawing(std::make_pair(width, height));
  try {
    source_->Prepare(drawing_.reduction);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

bool RenderJob::CanSave(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= jpeg::kMaxJpegSide && height <= jpeg::kMaxJpegSide;
}

SaveResult RenderJob::RenderToFile(const std::string& path) {
  SaveResult result;
  try {
    // The result owns the file from the start, so the handlers below can discard a partly written
    // one.
    result.file = OutputFile(path);
    Render(result.file);
    // Closing stays inside the try block, so that a SinkError raised by it also counts as a failed
    // write.
    result.file.Close();
  } catch (const SourceError& error) {
    result.file.Discard();
    result.status = SaveResult::Status::kReadFailed;
    result.reason = error.what();
  } catch (const SinkError& error) {
    result.file.Discard();
    result.status = SaveResult::Status::kWriteFailed;
    result.reason = error.what();
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  return result;
}

RenderJob::Drawing RenderJob::PlanDrawing(std::optional<std::pair<int32_t, int32_t>> box) const {
  Drawing plan;
  plan.box_width = box ? box->first : width_;
  plan.box_height = box ? box->second : height_;
  plan.place = box ? PlaceImage(width_, height_, plan.box_width, plan.box_height)
                   : Placement{plan.box_width, plan.box_height, 0, 0, width_, height_};
  plan.scaled = plan.place.width != width_ || plan.place.height != height_;
  // A 4000x3000 source in a 400x300 box, with reductions up to 8, gets 4: 8 would leave 500
  // decoded columns, under twice the 400 painted, while 4 leaves 1000x750. An image that keeps its
  // size is decoded in full.
  plan.reduction = plan.scaled ? ChooseReduction(width_, height_, source_->MaxReduction(), plan.place) : 1;
  return plan;
}

size_t RenderJob::MemoryEstimate() const {
  const Drawing& plan = drawing_;
  size_t bytes =
      source_->MemoryEstimate(plan.reduction) + jpeg::JpegWriter::MemoryEstimate(plan.box_width, plan.box_height);
  if (plan.scaled) {
    // The quotient keeps its fraction: a width of 1001 at reduction 4 spans 250.25 decoded pixels,
    // held in 251 columns. The scale is worked out from the exact span, the buffer size from the
    // rounded one.
    const double decoded_width = static_cast<double>(width_) / plan.reduction;
    bytes += Resampler::MemoryEstimate(static_cast<size_t>(std::ceil(decoded_width)), decoded_width / plan.place.width);
  }
  return bytes;
}

void RenderJob::Render(OutputFile& file) {
  const Drawing& plan = drawing_;
  const Placement& place = plan.place;
  const int32_t box_width = plan.box_width, box_height = plan.box_height;
  const int reduction = plan.reduction;
  source_->Start(reduction);

  // The stop check is made for input rows as well, since a strong reduction reads many of them for
  // a single output row.
  auto read_row = [this](uint8_t* row) {
    CheckStop();
    source_->ReadRow(row);
  };
  std::unique_ptr<Resampler> resampler;
  if (plan.scaled) {
    resampler = std::make_unique<Resampler>(
        source_->DecodedWidth(), source_->DecodedHeight(), static_cast<double>(width_) / reduction,
        static_cast<double>(height_) / reduction, place.width, place.height, read_row);
  }

  jpeg::JpegWriter writer(file.fd(), box_width, box_height);
  const std::vector<uint8_t> black(static_cast<size_t>(box_width) * 3, 0);
  // Starts out black, and only the painted span is overwritten, so the side margins stay black
  // from row to row.
  std::vector<uint8_t> row(black);
  uint8_t* painted = row.data() + static_cast<size_t>(place.x) * 3;
  for (int32_t y = 0; y < box_height; ++y) {
    // Every output row, whatever it reads: a large enlargement makes
    // hundreds of output rows from one input row, each up to 65,500 pixels.
    CheckStop();
    if (y < place.y || y >= place.y + place.height) {
      writer.WriteRow(black.data());
      continue;
    }
    if (resampler)
      resampler->NextRow(painted);
    else
      read_row(painted);
    writer.WriteRow(row.data());
  }
  // Every row has been read: the decoder's memory (a progressive JPEG's
  // coefficients, a whole HEIF picture) is given back before the encoder's
  // last pass, where the encoder holds the image's coefficients, and the
  // rows it held to choose its tables, at once.
  resampler.reset();
  // Released after the resampler, whose row callback reads from it. From here on MemoryEstimate
  // and FitIntoBox must not be called, as both use the source.
  source_.reset();
  writer.Finish();
}

}  // namespace pixtrim
