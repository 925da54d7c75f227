#include "platform/jpeg_source.h"

#include <sys/stat.h>

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "platform/colour.h"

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

// The kinds of JPEG that libjpeg-turbo does not decode, named for a person
// from the error it gives; empty for any other error.
std::string UnsupportedKind(int code, int parameter) {
  if (code == JERR_BAD_PRECISION) return std::to_string(parameter) + "-bit JPEG is not supported";
  if (code != JERR_SOF_UNSUPPORTED && code != JERR_UNKNOWN_MARKER) return "";
  switch (parameter) {  // the marker
    case 0xC3: case 0xCB: return "lossless JPEG is not supported";
    case 0xC5: case 0xC6: case 0xC7: case 0xCD: case 0xCE: case 0xCF:
    case 0xDE: return "hierarchical JPEG is not supported";
    case 0xF7: return "JPEG-LS is not supported";
    default: return "";
  }
}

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
    // An embedded ICC profile comes in APP2 markers; other files pay nothing.
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xFFFF);
    if (!TryReadHeader()) Fail();
    width_ = static_cast<int32_t>(cinfo_.image_width);
    height_ = static_cast<int32_t>(cinfo_.image_height);
    RefuseForgedSize();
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
    switch (cinfo_.jpeg_color_space) {
      case JCS_CMYK:
      case JCS_YCCK:
        // Adobe's files (the only ones with the marker) store CMYK inverted.
        format_ = cinfo_.saw_Adobe_marker ? PixelFormat::kInvertedCmyk : PixelFormat::kCmyk;
        break;
      case JCS_GRAYSCALE: format_ = PixelFormat::kGray; break;
      default: format_ = PixelFormat::kRgb; break;
    }
    transform_ = ProfileTransform();
    const bool cmyk = BytesPerPixel(format_) == 4;
    // Grey goes through a profile as grey; otherwise libjpeg spreads it.
    cinfo_.out_color_space = cmyk ? JCS_CMYK : (transform_ && format_ == PixelFormat::kGray) ? JCS_GRAYSCALE : JCS_RGB;
    if (!TryStart()) Fail();
    decoded_width_ = static_cast<int32_t>(cinfo_.output_width);
    decoded_height_ = static_cast<int32_t>(cinfo_.output_height);
    if (cmyk) cmyk_row_.resize(static_cast<size_t>(decoded_width_) * 4);
  }

  void ReadRow(uint8_t* rgb) override {
    if (cmyk_row_.empty()) {
      if (!TryReadRow(rgb)) Fail();
      if (transform_) transform_->Apply(rgb, rgb, decoded_width_);
      return;
    }
    if (!TryReadRow(cmyk_row_.data())) Fail();
    if (transform_)
      transform_->Apply(cmyk_row_.data(), rgb, decoded_width_);
    else
      PlainCmykToRgb(cmyk_row_.data(), rgb, decoded_width_, format_ == PixelFormat::kInvertedCmyk);
  }

 private:
  [[noreturn]] void Fail() {
    const std::string unsupported = UnsupportedKind(errors_.pub.msg_code, errors_.pub.msg_parm.i[0]);
    if (!unsupported.empty()) throw SourceError(unsupported);
    if (errors_.pub.msg_code == JERR_NO_BACKING_STORE)
      throw SourceError("progressive JPEG too large to decode: " + SizeText());
    throw SourceError(errors_.message);
  }

  std::string SizeText() const { return std::to_string(width_) + " x " + std::to_string(height_) + " pixels"; }

  // A header can claim any size up to 65,535 x 65,535. Every block of a
  // Huffman-coded file takes at least one bit, so a file shorter than that
  // is cut short or forged: decoding would only invent pixels, for as long
  // as a real image of that size takes. (Arithmetic coding has no such
  // floor: a flat picture of any size fits in a few bytes.)
  void RefuseForgedSize() {
    if (cinfo_.arith_code) return;
    uint64_t blocks = 0;
    for (int c = 0; c < cinfo_.num_components; ++c)
      blocks += uint64_t{cinfo_.comp_info[c].width_in_blocks} * cinfo_.comp_info[c].height_in_blocks;
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0) return;
    if (static_cast<uint64_t>(st.st_size) * 8 < blocks)
      throw SourceError("file too short for " + SizeText() + ": cut short or damaged");
  }

  // The embedded profile's conversion to sRGB, if the pixels need one.
  std::shared_ptr<const ColourTransform> ProfileTransform() {
    JOCTET* profile = nullptr;
    unsigned size = 0;
    if (!TryReadProfile(&profile, &size)) return nullptr;
    std::shared_ptr<const ColourTransform> transform = ColourTransform::FromProfile(profile, size, format_);
    std::free(profile);
    return transform;
  }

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

  bool TryReadProfile(JOCTET** profile, unsigned* size) {
    if (setjmp(errors_.jump)) return false;
    return jpeg_read_icc_profile(&cinfo_, profile, size);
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
      errors_.pub.msg_code = 0;
      std::snprintf(errors_.message, sizeof errors_.message, "no more rows");
      return false;
    }
    return true;
  }

  FILE* file_;
  jpeg_decompress_struct cinfo_{};
  ErrorManager errors_{};
  bool created_ = false;
  bool multi_scan_ = false;
  PixelFormat format_ = PixelFormat::kRgb;
  std::shared_ptr<const ColourTransform> transform_;
  std::vector<uint8_t> cmyk_row_;
};

}  // namespace

std::unique_ptr<ImageSource> OpenJpegSource(FILE* file) {
  auto source = std::make_unique<JpegSource>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
