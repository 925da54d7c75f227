// Colour management with Little CMS 2: pixels that an embedded ICC profile
// describes are turned into the sRGB that the encoder writes (without a
// profile), a row at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pixtrim {

// The pixels a decoder delivers, as the profile describes them.
enum class PixelFormat {
  kGray,          // 1 byte
  kRgb,           // 3 bytes
  kCmyk,          // 4 bytes, 255 is full ink
  kInvertedCmyk,  // 4 bytes, 0 is full ink (Adobe's JPEGs)
};

int BytesPerPixel(PixelFormat format);

class ColourTransform {
 public:
  // The conversion of pixels in `format` through `profile` to sRGB, or
  // nothing when the pixels are to be taken as they are: no profile, one that
  // cannot be read or used, one made for another colour space than the
  // pixels', or one that is sRGB already (so sRGB files cost nothing).
  static std::shared_ptr<const ColourTransform> FromProfile(const uint8_t* profile, size_t size, PixelFormat format);

  ~ColourTransform();
  ColourTransform(const ColourTransform&) = delete;
  ColourTransform& operator=(const ColourTransform&) = delete;

  // Converts `count` pixels at `in` into count x 3 bytes of RGB at `out`.
  // `in` may be `out` (the row is converted where it lies). Safe to call
  // from several threads at once.
  void Apply(const uint8_t* in, uint8_t* out, int32_t count) const;

 private:
  struct MatrixShaper;
  ColourTransform(void* handle, std::unique_ptr<const MatrixShaper> shaper, PixelFormat format);

  void* handle_ = nullptr;  // cmsHTRANSFORM, unless the shaper does the work
  std::unique_ptr<const MatrixShaper> shaper_;
  PixelFormat format_;
};

// CMYK without a profile: each ink takes away its share of the light (the
// conversion that browsers apply to such files).
void PlainCmykToRgb(const uint8_t* cmyk, uint8_t* rgb, int32_t count, bool inverted);

}  // namespace pixtrim
