#include "platform/png_source.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/colour.h"

namespace pixtrim {
namespace {

// An interlaced image is decoded whole; it must stay below 2^31 bytes.
constexpr uint64_t kMaxPixelBytes = (uint64_t{1} << 31) - 1;

// Deflate cannot pack more than 1032 bytes into one.
constexpr uint64_t kMaxDeflateRatio = 1032;

// libpng reports a fatal error through this handler, which must not return:
// the message is kept and the jump goes back to the wrapper that made the
// call. Each wrapper holds nothing with a destructor.
struct ErrorState {
  char message[200] = "";
};

extern "C" void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (an ancillary chunk with a bad checksum, a profile libpng
// distrusts) are not errors, and are not printed.
extern "C" void OnPngWarning(png_structp, png_const_charp) {}

extern "C" void ReadFromFile(png_structp png, png_bytep data, size_t length) {
  FILE* file = static_cast<FILE*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, file) == length) return;
  png_error(png, std::ferror(file) ? std::strerror(errno) : "file ends early");
}

// Content behind a .jpg name: PNG in any of its forms, streamed a row at a
// time unless interlaced.
class PngSource final : public ImageSource {
 public:
  explicit PngSource(FILE* file) : file_(file) {}

  ~PngSource() override {
    if (png_) png_destroy_read_struct(&png_, &info_, nullptr);
    std::fclose(file_);
  }

  void Open() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, OnPngError, OnPngWarning);
    if (png_ == nullptr) throw SourceError("PNG: cannot start the decoder");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) throw SourceError("PNG: cannot start the decoder");
    png_set_read_fn(png_, file_, ReadFromFile);
    if (!TryReadInfo()) Fail();
    width_ = static_cast<int32_t>(png_get_image_width(png_, info_));
    height_ = static_cast<int32_t>(png_get_image_height(png_, info_));
    interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    const uint64_t pixels = uint64_t{png_get_image_width(png_, info_)} * png_get_image_height(png_, info_);
    if (interlaced_ && pixels * 4 > kMaxPixelBytes) throw SourceError("image too large: " + SizeText());
    // The stored rows (before any transformation) must fit the file.
    struct stat st {};
    const uint64_t stored = pixels * png_get_channels(png_, info_) * png_get_bit_depth(png_, info_) / 8;
    if (::fstat(::fileno(file_), &st) == 0 && static_cast<uint64_t>(st.st_size) < stored / kMaxDeflateRatio)
      throw SourceError("file too short for " + SizeText() + ": cut short or damaged");
  }

  // Streaming needs a few rows; an interlaced image is held whole.
  size_t MemoryEstimate(int /*reduction*/) const override {
    const size_t row = static_cast<size_t>(width_) * 4;
    return interlaced_ ? row * static_cast<size_t>(height_) : row * 2;
  }

  void Start(int /*reduction*/) override {
    if (!TrySetUp()) Fail();
    decoded_width_ = width_;
    decoded_height_ = height_;
    channels_ = png_get_channels(png_, info_);
    const size_t row_bytes = png_get_rowbytes(png_, info_);
    if (interlaced_) {
      pixels_.resize(row_bytes * static_cast<size_t>(height_));
      std::vector<png_bytep> rows(static_cast<size_t>(height_));
      for (int32_t y = 0; y < height_; ++y) rows[y] = &pixels_[row_bytes * y];
      if (!TryReadImage(rows.data())) Fail();
    } else {
      pixels_.resize(row_bytes);
    }
  }

  void ReadRow(uint8_t* rgb) override {
    const uint8_t* row;
    if (interlaced_) {
      row = &pixels_[png_get_rowbytes(png_, info_) * static_cast<size_t>(next_row_++)];
    } else if (channels_ == 3) {
      if (!TryReadRow(rgb)) Fail();  // the common case: straight into place
      if (transform_) transform_->Apply(rgb, rgb, width_);
      return;
    } else {
      if (!TryReadRow(pixels_.data())) Fail();
      row = pixels_.data();
    }
    // The colour channels (grey, when a grey profile converts it) go to the
    // front of the output row, the profile converts them there, and any
    // alpha is applied last, as premultiplied.
    const int colours = channels_ <= 2 ? 1 : 3;
    const bool alpha = channels_ == 2 || channels_ == 4;
    for (int32_t x = 0; x < width_; ++x)
      std::memcpy(rgb + static_cast<size_t>(x) * colours, row + static_cast<size_t>(x) * channels_, colours);
    if (transform_) transform_->Apply(rgb, rgb, width_);
    if (!alpha) return;
    for (int32_t x = 0; x < width_; ++x, rgb += 3) {
      const unsigned a = row[static_cast<size_t>(x) * channels_ + channels_ - 1];
      rgb[0] = static_cast<uint8_t>((rgb[0] * a + 127) / 255);
      rgb[1] = static_cast<uint8_t>((rgb[1] * a + 127) / 255);
      rgb[2] = static_cast<uint8_t>((rgb[2] * a + 127) / 255);
    }
  }

 private:
  [[noreturn]] void Fail() { throw SourceError(std::string("PNG: ") + errors_.message); }

  std::string SizeText() const { return std::to_string(width_) + " x " + std::to_string(height_) + " pixels"; }

  bool TryReadInfo() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_info(png_, info_);
    return true;
  }

  // Every form becomes 8-bit grey or RGB, with or without alpha. An embedded
  // profile converts the colours to sRGB; without one, a gamma other than
  // sRGB's is corrected.
  bool TrySetUp() {
    if (setjmp(png_jmpbuf(png_))) return false;
    const bool grey = (png_get_color_type(png_, info_) & PNG_COLOR_MASK_COLOR) == 0;
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_size = 0;
    if (png_get_iCCP(png_, info_, &name, &compression, &profile, &profile_size) != 0)
      transform_ = ColourTransform::FromProfile(profile, profile_size, grey ? PixelFormat::kGray : PixelFormat::kRgb);
    else if (double file_gamma = 0; png_get_valid(png_, info_, PNG_INFO_sRGB) == 0 &&
                                     png_get_gAMA(png_, info_, &file_gamma) != 0)
      png_set_gamma(png_, PNG_DEFAULT_sRGB, file_gamma);
    png_set_expand(png_);
    png_set_scale_16(png_);
    if (grey && !transform_) png_set_gray_to_rgb(png_);
    png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    return true;
  }

  bool TryReadImage(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_image(png_, rows);
    return true;
  }

  bool TryReadRow(png_bytep row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row, nullptr);
    return true;
  }

  FILE* file_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  ErrorState errors_;
  bool interlaced_ = false;
  int channels_ = 0;
  std::shared_ptr<const ColourTransform> transform_;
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
