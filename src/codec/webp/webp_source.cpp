#include "codec/webp/webp_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/errors.h"
#include "base/file_descriptor.h"
#include "codec/alpha.h"
#include "codec/claims.h"
#include "codec/colour.h"
#include "codec/webp/webp_container.h"
#include "codec/webp/webp_library.h"
#include "sys/interrupt.h"

namespace pixtrim {
namespace {

// What a WebP may cost, and why (the README lists these figures).
//
// Any canvas up to this many pixels (8,192 x 8,192) is decoded, whatever
// its bytes: more than phones and cameras make. Less than PNG's allowance,
// because libwebp cannot be stopped inside the data it has been given: a
// lossless picture of one flat colour codes every pixel in no bits at all
// (38 bytes for these 67 megapixels), so it decodes whole from the first
// piece, in 2.4 s of one core, before Control-C can take effect.
constexpr uint64_t kFreePixels = uint64_t{1} << 26;

// Beyond that, every further pixel is paid for by the coded picture: 256
// pixels per byte. Photos from the benchmark corpus made by cwebp hold 4 to
// 98 pixels a byte at quality 80 (the smoothest, a stormy sky, 157 at
// quality 50 and 208 at 20), 0.7 to 2.1 lossless; only a picture of almost
// nothing (one colour: lossy at some 560 pixels a byte, lossless at
// millions) holds more, and beyond 67 megapixels it is refused. WebP's own
// limit is 16,383 x 16,383 pixels for a picture.
constexpr uint64_t kPixelsPerByte = 256;
constexpr Allowance kPixels{kFreePixels, kPixelsPerByte};

// A lossless picture's pixels whatever its bytes pay: a forged file can
// pad a picture of no bits with bytes it never reads, and the pixels
// decode at once as above; twice the free allowance bounds that to about
// 5 s.
constexpr uint64_t kMaxLosslessPixels = uint64_t{1} << 27;

// libwebp keeps the picture it decodes whole: the decoded rows (at the
// reduced size), and for a lossless picture its full-size ARGB pixels (4
// bytes each), for a lossy one with alpha its full-size alpha plane. A
// picture that needs more than this at the size asked is refused: the same
// ceiling as a progressive JPEG's coefficients.
constexpr uint64_t kMaxHoldBytes = uint64_t{1} << 30;

// An embedded profile above this size is ignored (the picture is read as
// sRGB): RGB profiles stay under two megabytes (see the PNG decoder).
constexpr uint64_t kMaxProfileBytes = uint64_t{4} << 20;

// The coded picture goes to libwebp in pieces, and the stop flag is looked
// at between them (libwebp offers no way to stop a decode it has been
// given data for). A piece holds about a megapixel's share of the data at
// most, so that a picture of almost nothing (a flat colour decodes at
// thousands of pixels a byte) is still fed a part at a time and a
// Control-C waits for one megapixel's decode at most.
//
// A lossy piece is also at most 16 KB, which a photo's decode gets through
// in a millisecond or two: libwebp picks a lossy picture up where it left
// off. A lossless one it resumes from its last check-point, up to 8 rows
// back, so it is fed the whole megapixel's share: in 16 KB pieces (three
// rows of a 4K photo) a 12 MB lossless photo was decoded 1.4 times over.
//
// The pieces are read into one buffer of the coded picture's size, which
// libwebp reads in place. Handed over piece by piece instead (WebPIAppend),
// it copies everything it was given into a new buffer a few kilobytes
// larger at every piece: a 12 MB lossless photo cost 4 GB of copying that
// way, a third of its decode.
constexpr size_t kLossyPieceBytes = size_t{16} << 10;
constexpr size_t kMinPieceBytes = 64;
constexpr uint64_t kPixelsPerPiece = uint64_t{1} << 20;

// Rows the data never reached are filled as libjpeg fills the blocks of a
// cut JPEG: mid-grey.
constexpr uint8_t kFill = 128;

// libwebp's working rows for a lossy picture (the macroblock caches, the
// loop filter's and the rescaler's rows), generously, per pixel of width.
constexpr size_t kLossyRowBytes = 160;

const char* StatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
    case VP8_STATUS_NOT_ENOUGH_DATA: return "file ends early";
    default: return "damaged picture data";
  }
}

// Content behind a .jpg name: WebP in any of its forms. The decoded picture
// (reduced, for a lossy picture without alpha) is held by libwebp as it
// decodes; rows are taken from it as soon as they are there, so reading,
// decoding and resizing go on together.
class WebpSource final : public ImageSource {
 public:
  explicit WebpSource(FILE* file) : file_(file) {}

  ~WebpSource() override {
    if (decoder_ != nullptr) lib_->WebPIDelete(decoder_);
    if (lib_ != nullptr) lib_->WebPFreeDecBuffer(&config_.output);
    std::fclose(file_);
  }

  void Open() {
    lib_ = &Webp();
    if (!lib_->WebPInitDecoderConfigInternal(&config_, WEBP_DECODER_ABI_VERSION))
      throw SourceError("WebP: cannot start the decoder");
    struct stat st {};
    if (::fstat(Fd(), &st) != 0) throw SourceError(std::strerror(errno));
    layout_ = ReadWebpLayout(Fd(), static_cast<uint64_t>(st.st_size));
    ReadFeatures();
    RefuseWhatTheBytesCannotHold();
    ReadProfile();
  }

  // Reduced decoding is libwebp's scaling, a box average over whole pixels
  // only where each decoded pixel stands for exactly reduction x reduction
  // stored ones: a picture that fills its canvas, whose sides the reduction
  // divides. Alpha is left out: libwebp would average the colours apart from
  // their alpha, where the resize averages premultiplied pixels.
  int MaxReduction() const override {
    if (alpha_ || !FillsCanvas()) return 1;
    for (int d = 8; d > 1; d /= 2)
      if (width_ % d == 0 && height_ % d == 0) return d;
    return 1;
  }

  size_t MemoryEstimate(int reduction) const override { return static_cast<size_t>(HoldBytes(reduction)); }

  void Start(int reduction) override {
    reduction_ = reduction <= MaxReduction() ? reduction : 1;
    decoded_width_ = width_ / reduction_;
    decoded_height_ = height_ / reduction_;
    if (HoldBytes(reduction_) > kMaxHoldBytes) throw SourceError("WebP too large to hold at this size: " + SizeText());
    config_.output.colorspace = alpha_ ? MODE_RGBA : MODE_RGB;
    if (reduction_ > 1) {
      config_.options.use_scaling = 1;
      config_.options.scaled_width = decoded_width_;
      config_.options.scaled_height = decoded_height_;
    }
    decoder_ = lib_->WebPIDecode(nullptr, 0, &config_);
    if (decoder_ == nullptr) throw SourceError("WebP: cannot start the decoder");
    const uint64_t pixels = uint64_t{static_cast<uint32_t>(frame_width_)} * static_cast<uint32_t>(frame_height_);
    const uint64_t share = std::max<uint64_t>(layout_.DataBytes() * kPixelsPerPiece / pixels, kMinPieceBytes);
    piece_bytes_ = static_cast<size_t>(lossless_ ? share : std::min<uint64_t>(share, kLossyPieceBytes));
    // Not zeroed: only the pages the file's bytes are read into are touched.
    coded_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(layout_.DataBytes()));
  }

  void ReadRow(uint8_t* rgb) override {
    const int32_t y = next_row_++ - frame_y_ / reduction_;
    const size_t row_bytes = static_cast<size_t>(decoded_width_) * 3;
    if (y < 0 || y >= frame_height_ / reduction_) {  // the canvas around a frame is transparent
      std::memset(rgb, 0, row_bytes);
      return;
    }
    while (decoded_rows_ <= y && !ended_) Feed();
    if (y >= decoded_rows_) {
      std::memset(rgb, kFill, row_bytes);
      return;
    }
    if (!FillsCanvas()) std::memset(rgb, 0, row_bytes);
    const uint8_t* row = rows_ + static_cast<size_t>(y) * static_cast<size_t>(stride_);
    uint8_t* out = rgb + static_cast<size_t>(frame_x_ / reduction_) * 3;
    const int32_t count = frame_width_ / reduction_;
    if (alpha_) {
      for (int32_t x = 0; x < count; ++x) std::memcpy(out + size_t(x) * 3, row + size_t(x) * 4, 3);
    } else {
      std::memcpy(out, row, static_cast<size_t>(count) * 3);
    }
    if (transform_) transform_->Apply(out, out, count);
    if (alpha_) PremultiplyRgb(out, row + 3, 4, count);
  }

 private:
  int Fd() const { return ::fileno(file_); }

  bool FillsCanvas() const {
    return frame_x_ == 0 && frame_y_ == 0 && frame_width_ == width_ && frame_height_ == height_;
  }

  // The picture's size and kind, from the start of its VP8 or VP8L chunk,
  // and where it sits on the canvas.
  void ReadFeatures() {
    const WebpLayout::Range& coded = layout_.data.back();
    uint8_t head[64];
    const size_t want = static_cast<size_t>(std::min<uint64_t>(coded.size, sizeof head));
    const ssize_t got = ReadAt(Fd(), head, want, coded.offset);
    if (got < 0) throw SourceError(std::strerror(errno));
    WebPBitstreamFeatures features;
    const VP8StatusCode status =
        lib_->WebPGetFeaturesInternal(head, static_cast<size_t>(got), &features, WEBP_DECODER_ABI_VERSION);
    if (status != VP8_STATUS_OK) throw SourceError(std::string("WebP: ") + StatusText(status));
    lossless_ = features.format == 2;
    alpha_ = layout_.has_alpha_chunk || (lossless_ && features.has_alpha);
    frame_width_ = features.width, frame_height_ = features.height;
    if (!layout_.extended) {
      width_ = frame_width_, height_ = frame_height_;
      return;
    }
    width_ = layout_.canvas_width, height_ = layout_.canvas_height;
    if (layout_.animated) {
      frame_x_ = layout_.frame_x, frame_y_ = layout_.frame_y;
      if (frame_width_ != layout_.frame_width || frame_height_ != layout_.frame_height ||
          int64_t{frame_x_} + frame_width_ > width_ || int64_t{frame_y_} + frame_height_ > height_)
        throw SourceError("WebP: first frame does not fit its canvas");
    } else if (frame_width_ != width_ || frame_height_ != height_) {
      throw SourceError("WebP: picture size differs from its canvas");
    }
  }

  // The canvas can claim up to 16 million pixels a side. The time spent on a
  // file follows the canvas's pixels, so they must follow its coded bytes.
  void RefuseWhatTheBytesCannotHold() const {
    const uint64_t pixels = uint64_t{static_cast<uint32_t>(width_)} * static_cast<uint32_t>(height_);
    const uint64_t data = layout_.DataBytes();
    const uint64_t picture = uint64_t{static_cast<uint32_t>(frame_width_)} * static_cast<uint32_t>(frame_height_);
    if (!kPixels.Pays(pixels, data)) throw SourceError(BombReason(SizeText(), data));
    if (lossless_ && picture > kMaxLosslessPixels)
      throw SourceError("lossless WebP too large: " + PixelSizeText(frame_width_, frame_height_));
  }

  void ReadProfile() {
    const WebpLayout::Range& range = layout_.profile;
    if (range.size == 0 || range.size > kMaxProfileBytes) return;
    std::vector<uint8_t> profile(static_cast<size_t>(range.size));
    if (ReadAt(Fd(), profile.data(), profile.size(), range.offset) != static_cast<ssize_t>(profile.size())) return;
    transform_ = ColourTransform::FromProfile(profile.data(), profile.size(), PixelFormat::kRgb);
  }

  // What decoding holds at `reduction`: the coded picture (read into a
  // buffer that libwebp decodes from), the decoded rows, and the full-size pixels
  // or alpha plane a lossless or alpha picture keeps.
  uint64_t HoldBytes(int reduction) const {
    const uint64_t w = static_cast<uint32_t>(frame_width_), h = static_cast<uint32_t>(frame_height_);
    uint64_t bytes = layout_.DataBytes() + (w / reduction) * (h / reduction) * (alpha_ ? 4 : 3);
    if (lossless_)
      bytes += w * h * 4;
    else
      bytes += w * kLossyRowBytes + (layout_.has_alpha_chunk ? w * h : 0);
    return bytes;
  }

  // Gives libwebp the next piece of the coded picture and takes note of the
  // rows it has decoded. The data ends at the end of the picture, at the
  // end of the file, or where libwebp finds it broken.
  void Feed() {
    if (StopRequested()) throw EControlC();
    size_t got = 0;
    while (got == 0 && range_ < layout_.data.size()) {
      const WebpLayout::Range& range = layout_.data[range_];
      const uint64_t left = range.size - range_done_;
      const ssize_t read =
          ReadAt(Fd(), coded_.get() + coded_bytes_, static_cast<size_t>(std::min<uint64_t>(left, piece_bytes_)),
                 range.offset + range_done_);
      if (read < 0) throw SourceError(std::strerror(errno));
      got = static_cast<size_t>(read);
      range_done_ += got;
      coded_bytes_ += got;
      if (got == 0 || range_done_ == range.size) ++range_, range_done_ = 0;
    }
    const VP8StatusCode status =
        got == 0 ? VP8_STATUS_NOT_ENOUGH_DATA : lib_->WebPIUpdate(decoder_, coded_.get(), coded_bytes_);
    int last_y = 0, width = 0, height = 0, stride = 0;
    uint8_t* rows = lib_->WebPIDecGetRGB(decoder_, &last_y, &width, &height, &stride);
    if (rows != nullptr && last_y > decoded_rows_) {
      rows_ = rows, stride_ = stride;
      decoded_rows_ = std::min(last_y, frame_height_ / reduction_);
    }
    if (status == VP8_STATUS_SUSPENDED) return;
    ended_ = true;
    // A file of which not one row decodes is not a picture.
    if (decoded_rows_ == 0) throw SourceError(std::string("WebP: ") + StatusText(status));
  }

  FILE* file_;
  WebpLayout layout_;
  const WebpLibrary* lib_ = nullptr;
  WebPDecoderConfig config_{};
  WebPIDecoder* decoder_ = nullptr;
  bool lossless_ = false, alpha_ = false;
  int32_t frame_x_ = 0, frame_y_ = 0, frame_width_ = 0, frame_height_ = 0;
  std::shared_ptr<const ColourTransform> transform_;
  int reduction_ = 1;
  std::unique_ptr<uint8_t[]> coded_;  // the coded picture, as far as it has been read
  size_t coded_bytes_ = 0;
  size_t piece_bytes_ = 0;
  size_t range_ = 0;         // the range of the coded picture being fed
  uint64_t range_done_ = 0;  // and how much of it has gone
  const uint8_t* rows_ = nullptr;
  int stride_ = 0;
  int32_t decoded_rows_ = 0;  // rows of the frame decoded so far
  int32_t next_row_ = 0;      // the canvas row ReadRow gives next
  bool ended_ = false;
};

}  // namespace

bool LooksLikeWebp(const uint8_t* head, size_t size) {
  return size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

std::unique_ptr<ImageSource> OpenWebpSource(FILE* file) {
  auto source = std::make_unique<WebpSource>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
