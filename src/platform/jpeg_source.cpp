#include "platform/jpeg_source.h"

#include <csetjmp>
#include <vector>

#include <jpeglib.h>

namespace pixtrim {
namespace {

// libjpeg reports a fatal error through error_exit, which must not return.
// We jump back to the wrapper that made the call; each wrapper holds nothing
// with a destructor, so the jump skips no clean-up.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void OnFatalError(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

// Warnings (a truncated file, corrupt data the decoder works around) are not
// errors: the decoder still delivers the image.
extern "C" void OnMessage(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

// Coefficient buffers for progressive or multi-scan files larger than this are
// refused, rather than letting a forged header ask for gigabytes.
constexpr long kMaxDecoderMemory = 1L << 30;

class JpegSource final : public ImageSource {
 public:
  explicit JpegSource(FILE* file) : file_(file) {
    cinfo_.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = OnFatalError;
    errors_.pub.emit_message = OnMessage;
  }

  // Reads the header; a failure leaves the object to its owner to destroy.
  void Open() {
    if (!TryCreate()) Fail();
    created_ = true;
    cinfo_.mem->max_memory_to_use = kMaxDecoderMemory;
    jpeg_stdio_src(&cinfo_, file_);
    if (!TryReadHeader()) Fail();
    width_ = static_cast<int32_t>(cinfo_.image_width);
    height_ = static_cast<int32_t>(cinfo_.image_height);
  }

  ~JpegSource() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
    std::fclose(file_);
  }

  int MaxReduction() const override { return 8; }

  // A progressive or multi-scan file holds every coefficient of the image
  // until its last scan; a baseline file needs only a few rows of blocks.
  size_t MemoryEstimate(int reduction) const override {
    size_t bytes = 0;
    if (multi_scan_) {
      for (int c = 0; c < cinfo_.num_components; ++c) {
        const jpeg_component_info& comp = cinfo_.comp_info[c];
        bytes += size_t{comp.width_in_blocks} * comp.height_in_blocks * DCTSIZE2 * sizeof(JCOEF);
      }
    }
    const size_t decoded_width = (static_cast<size_t>(width_) + reduction - 1) / reduction;
    return bytes + decoded_width * 4 * 2 * 2 * DCTSIZE;  // two rows of MCUs, sampled and converted
  }

  void Start(int reduction) override {
    cinfo_.scale_num = 1;
    cinfo_.scale_denom = static_cast<unsigned>(reduction);
    cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    cinfo_.out_color_space = cmyk_ ? JCS_CMYK : JCS_RGB;
    if (!TryStart()) Fail();
    decoded_width_ = static_cast<int32_t>(cinfo_.output_width);
    decoded_height_ = static_cast<int32_t>(cinfo_.output_height);
    if (cmyk_) cmyk_row_.resize(static_cast<size_t>(decoded_width_) * 4);
  }

  void ReadRow(uint8_t* rgb) override {
    if (!cmyk_) {
      if (!TryReadRow(rgb)) Fail();
      return;
    }
    if (!TryReadRow(cmyk_row_.data())) Fail();
    CmykToRgb(cmyk_row_.data(), rgb);
  }

 private:
  [[noreturn]] void Fail() { throw SourceError(errors_.message); }

  bool TryCreate() {
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    return true;
  }

  bool TryReadHeader() {
    if (setjmp(errors_.jump)) return false;
    jpeg_read_header(&cinfo_, TRUE);
    multi_scan_ = jpeg_has_multiple_scans(&cinfo_);
    return true;
  }

  bool TryStart() {
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    return true;
  }

  bool TryReadRow(uint8_t* row) {
    if (setjmp(errors_.jump)) return false;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo_, rows, 1) != 1) {
      // Only possible past the last row; the caller never asks for it.
      std::snprintf(errors_.message, sizeof errors_.message, "no more rows");
      return false;
    }
    return true;
  }

  // Without a profile: the plain complement conversion. Files with an Adobe
  // marker store CMYK inverted, as Photoshop writes it.
  void CmykToRgb(const uint8_t* cmyk, uint8_t* rgb) const {
    const bool inverted = cinfo_.saw_Adobe_marker;
    for (int32_t x = 0; x < decoded_width_; ++x, cmyk += 4, rgb += 3) {
      unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      rgb[0] = static_cast<uint8_t>((c * k + 127) / 255);
      rgb[1] = static_cast<uint8_t>((m * k + 127) / 255);
      rgb[2] = static_cast<uint8_t>((y * k + 127) / 255);
    }
  }

  FILE* file_;
  jpeg_decompress_struct cinfo_{};
  ErrorManager errors_{};
  bool created_ = false;
  bool cmyk_ = false;
  bool multi_scan_ = false;
  std::vector<uint8_t> cmyk_row_;
};

}  // namespace

std::unique_ptr<ImageSource> OpenJpegSource(FILE* file) {
  auto source = std::make_unique<JpegSource>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
