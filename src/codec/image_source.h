// A decoder as an image file sees it: the header on opening, then RGB rows from
// the top, optionally reduced in the decoder itself (a JPEG's DCT scaling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace pixtrim {

// The source cannot be read or decoded; the message says why, for a person.
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The memory the batch lets decoding take at once (app/memory_budget.h
// admits files against it). A decoder that would have to hold more than
// this of one image at a time, beyond its rows, refuses the image.
constexpr size_t kDecodeMemoryBudget = size_t{64} << 20;

// "W x H pixels": a stored size, as the decoders' reasons give it.
inline std::string PixelSizeText(int32_t width, int32_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

class ImageSource {
 public:
  virtual ~ImageSource() = default;

  // The stored pixel grid (orientation metadata is not applied).
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // The largest reduction (1, 2, 4 or 8) the decoder can apply itself.
  virtual int MaxReduction() const { return 1; }

  // The memory decoding at `reduction` takes, in bytes (by default the whole
  // image, as for formats decoded at once).
  virtual size_t MemoryEstimate(int /*reduction*/) const {
    return static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
  }

  // Told the reduction decoding will start at, before its memory is
  // estimated, so that the decoder can get ready for it.
  virtual void Prepare(int /*reduction*/) {}

  // Starts decoding, reduced by `reduction`; the decoded size is then
  // DecodedWidth() x DecodedHeight() (the reduced size rounded up).
  virtual void Start(int reduction) = 0;
  int32_t DecodedWidth() const { return decoded_width_; }
  int32_t DecodedHeight() const { return decoded_height_; }

  // The next decoded row: DecodedWidth() x 3 bytes of 8-bit RGB, any alpha
  // already applied as premultiplied (transparent is black).
  virtual void ReadRow(uint8_t* rgb) = 0;

 protected:
  std::string SizeText() const { return PixelSizeText(width_, height_); }

  int32_t width_ = 0, height_ = 0;
  int32_t decoded_width_ = 0, decoded_height_ = 0;
};

// Opens the file for reading and reads its header; the content (not the
// name) decides the format. Throws SourceError.
std::unique_ptr<ImageSource> OpenImageSource(const std::string& path);

}  // namespace pixtrim
