#include "platform/png_source.h"

#include <png.h>

#include <cstring>
#include <string>
#include <vector>

namespace pixtrim {
namespace {

// A decoded image must stay below 2^31 bytes of RGBA pixels.
constexpr uint64_t kMaxPixelBytes = (uint64_t{1} << 31) - 1;

class PngSource final : public ImageSource {
 public:
  explicit PngSource(FILE* file) : file_(file) {
    std::memset(&image_, 0, sizeof image_);
    image_.version = PNG_IMAGE_VERSION;
  }

  ~PngSource() override {
    png_image_free(&image_);
    std::fclose(file_);
  }

  void Open() {
    if (!png_image_begin_read_from_stdio(&image_, file_)) Fail();
    width_ = static_cast<int32_t>(image_.width);
    height_ = static_cast<int32_t>(image_.height);
    if (image_.width > INT32_MAX || image_.height > INT32_MAX ||
        uint64_t{image_.width} * image_.height * 4 > kMaxPixelBytes)
      throw SourceError("image too large: " + std::to_string(image_.width) + " x " +
                        std::to_string(image_.height) + " pixels");
  }

  void Start(int /*reduction*/) override {
    image_.format = PNG_FORMAT_RGBA;
    pixels_.resize(PNG_IMAGE_SIZE(image_));
    if (!png_image_finish_read(&image_, nullptr, pixels_.data(), 0, nullptr)) Fail();
    decoded_width_ = width_;
    decoded_height_ = height_;
  }

  void ReadRow(uint8_t* rgb) override {
    const uint8_t* p = &pixels_[static_cast<size_t>(next_row_++) * width_ * 4];
    for (int32_t x = 0; x < width_; ++x, p += 4, rgb += 3) {
      const unsigned a = p[3];
      rgb[0] = static_cast<uint8_t>((p[0] * a + 127) / 255);
      rgb[1] = static_cast<uint8_t>((p[1] * a + 127) / 255);
      rgb[2] = static_cast<uint8_t>((p[2] * a + 127) / 255);
    }
  }

 private:
  [[noreturn]] void Fail() { throw SourceError(std::string("PNG: ") + image_.message); }

  FILE* file_;
  png_image image_;
  std::vector<uint8_t> pixels_;
  int32_t next_row_ = 0;
};

}  // namespace

std::unique_ptr<ImageSource> OpenPngSource(FILE* file) {
  auto source = std::make_unique<PngSource>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
