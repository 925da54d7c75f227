#include "codec/png/png_source.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "codec/alpha.h"
#include "codec/claims.h"
#include "codec/colour.h"
#include "sys/interrupt.h"

namespace pixtrim {
namespace {

// What a PNG may cost, and why (the README lists these figures).
//
// Deflate cannot pack more than 1032 bytes into one: image data shorter than
// that share of its rows is cut short or damaged.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Any image up to this many pixels (11,585 x 11,585) is decoded, whatever
// its bytes: more than any camera or phone makes, or a blank canvas of that
// size. The slowest form (16-bit RGBA with alpha) decodes it in under two
// seconds of one core.
constexpr uint64_t kFreePixels = uint64_t{1} << 27;

// Beyond that, every further pixel is paid for by the image data: 64
// pixels per compressed byte. Photos come to under 3 pixels a byte, posters
// and drawings with flat colour to some 35, a screenshot enlarged four
// times to 136, a 1-bit page of text at 1200 dpi to 1,285 (139 megapixels
// in 108 KB: still within the allowance). Deflate's
// longest runs of nothing, which a forged header needs, come to 129 pixels a
// byte in 16-bit RGBA, 1,030 in 8-bit grey and 8,250 in 1-bit: refused
// beyond 267, 143 and 135 megapixels, so the dearest of them costs about 3
// seconds of one core.
constexpr uint64_t kPixelsPerByte = 64;
constexpr Allowance kPixels{kFreePixels, kPixelsPerByte};

// An embedded profile above this size is ignored (the image is read as
// sRGB). sRGB's profile is 3 to 7 KB, Display P3's half a kilobyte, table
// profiles 150 to 430 KB, and the largest RGB printer profiles
// (three-dimensional tables for every rendering intent) stay under two
// megabytes; larger ones are CMYK, which a PNG cannot hold.
constexpr png_alloc_size_t kMaxProfileBytes = png_alloc_size_t{4} << 20;

// The largest side libpng reads (its own default): wider than any real scan
// or panorama, and the pixel rules above bound the area.
constexpr png_uint_32 kMaxSide = 1000000;

// Decoding that found no more data fills the rest as libjpeg fills the
// blocks of a cut JPEG: mid-grey.
constexpr uint8_t kFill = 128;

// How much image data libpng asks for at a time (its own default).
constexpr uint64_t kDataReadBytes = 8192;

// The chunks pixtrim reads besides the critical ones and tRNS (which libpng
// always handles): the colour information. Text, time, previews and unknown
// chunks are skipped unread: never inflated, never kept.
constexpr png_byte kUsedChunks[] = "gAMA\0sRGB\0iCCP";

// The seven passes of an interlaced image: where each starts and its steps.
constexpr int kPasses = 7;
constexpr int kPassX[kPasses] = {0, 4, 0, 2, 0, 1, 0}, kPassY[kPasses] = {0, 0, 4, 0, 2, 0, 1};
constexpr int kPassDx[kPasses] = {8, 8, 4, 4, 2, 2, 1}, kPassDy[kPasses] = {8, 8, 8, 4, 4, 2, 2};
// Once pass p is complete, pixel (x, y) is best shown by the decoded pixel
// at (x & ~kCoverX[p], y & ~kCoverY[p]).
constexpr int kCoverX[kPasses] = {7, 3, 3, 1, 1, 0, 0}, kCoverY[kPasses] = {7, 7, 3, 3, 1, 1, 0};

uint32_t PassCols(uint32_t width, int pass) { return (width + kPassDx[pass] - 1 - kPassX[pass]) / kPassDx[pass]; }
uint32_t PassRows(uint32_t height, int pass) { return (height + kPassDy[pass] - 1 - kPassY[pass]) / kPassDy[pass]; }

// The file's reads, and how a failure inside libpng is reported. libpng
// reports a fatal error through OnPngError, which must not return: the
// message is kept and the jump goes back to the wrapper that made the call.
// Each wrapper holds nothing with a destructor.
struct PngReadState {
  FILE* file = nullptr;
  uint64_t offset = 0, size = 0;  // where the reads are, and the file's size
  bool stopped = false;           // the batch was told to stop (Control-C)
  char message[200] = "";
};

extern "C" void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReadState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (an ancillary chunk with a bad checksum, a profile libpng
// distrusts or finds too large) are not errors, and are not printed.
extern "C" void OnPngWarning(png_structp, png_const_charp) {}

// Every read libpng makes (at most 8 KB of image data, which inflates to at
// most 8 MB) looks at the stop flag first, so Control-C ends even the
// longest decode, or a file of countless chunks, within a few milliseconds.
//
// libpng reads a whole piece of image data before inflating it, and a
// piece that runs past the end of a cut file would be lost whole: near the
// end, the pieces are made to stop exactly there, so that every byte the
// file holds is inflated before the read that finds nothing more.
extern "C" void ReadFromFile(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (StopRequested()) {
    state->stopped = true;
    png_error(png, "stopped");
  }
  if (std::fread(data, 1, length, state->file) != length)
    png_error(png, std::ferror(state->file) ? std::strerror(errno) : "file ends early");
  state->offset += length;
  uint64_t left = state->size > state->offset ? state->size - state->offset : 0;
  if (left >= kDataReadBytes) return;
  // Near the end: a file that grew since it was opened is read at full pace.
  struct stat st {};
  if (::fstat(::fileno(state->file), &st) == 0) state->size = static_cast<uint64_t>(st.st_size);
  left = state->size > state->offset ? state->size - state->offset : 0;
  png_set_compression_buffer_size(png, static_cast<size_t>(std::clamp<uint64_t>(left, 1, kDataReadBytes)));
}

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The bytes of image data (the consecutive IDAT chunks from `offset`, as far
// as the file holds them): the evidence the pixels are measured against. The
// count stops at `enough`: a large honest file is not walked to its end.
uint64_t ImageDataBytes(int fd, uint64_t offset, uint64_t file_size, uint64_t enough) {
  uint64_t bytes = 0;
  unsigned char header[8];
  while (bytes < enough && offset + 8 <= file_size && ::pread(fd, header, 8, static_cast<off_t>(offset)) == 8 &&
         std::memcmp(header + 4, "IDAT", 4) == 0) {
    const uint64_t length = BigEndian32(header);
    bytes += std::min(length, file_size - offset - 8);
    offset += 12 + length;
  }
  return bytes;
}

// Content behind a .jpg name: PNG in any of its forms. A plain image is
// streamed a row at a time; an interlaced one is gathered, pass by pass, into
// the reduced grid the resampler needs (box averages of 2, 4 or 8 pixels a
// side), which must fit the memory budget.
class PngSource final : public ImageSource {
 public:
  explicit PngSource(FILE* file) { read_state_.file = file; }

  ~PngSource() override {
    if (png_) png_destroy_read_struct(&png_, &info_, nullptr);
    std::fclose(read_state_.file);
  }

  void Open() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read_state_, OnPngError, OnPngWarning);
    if (png_ == nullptr) throw SourceError("PNG: cannot start the decoder");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) throw SourceError("PNG: cannot start the decoder");
    struct stat st {};
    if (::fstat(::fileno(read_state_.file), &st) == 0) read_state_.size = static_cast<uint64_t>(st.st_size);
    png_set_read_fn(png_, &read_state_, ReadFromFile);
    if (!TryReadInfo()) Fail();
    width_ = static_cast<int32_t>(png_get_image_width(png_, info_));
    height_ = static_cast<int32_t>(png_get_image_height(png_, info_));
    interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    stored_row_bytes_ = png_get_rowbytes(png_, info_) + 1;
    RefuseWhatTheBytesCannotHold();
  }

  int MaxReduction() const override { return interlaced_ ? 8 : 1; }

  // libpng holds two stored rows (the row and the one above, for the
  // filters), the decoded row comes to at most 4 bytes a pixel; an
  // interlaced image adds its grid, unless that is too large to hold and the
  // image will be refused.
  size_t MemoryEstimate(int reduction) const override {
    const size_t rows = 2 * stored_row_bytes_ + static_cast<size_t>(width_) * 4 * 2;
    const size_t grid = interlaced_ ? GridBytes(reduction) : 0;
    return grid <= kDecodeMemoryBudget ? rows + grid : rows;
  }

  void Start(int reduction) override {
    reduction_ = interlaced_ ? reduction : 1;
    decoded_width_ = (width_ + reduction_ - 1) / reduction_;
    decoded_height_ = (height_ + reduction_ - 1) / reduction_;
    if (interlaced_ && GridBytes(reduction_) > kDecodeMemoryBudget)
      throw SourceError("interlaced PNG too large to hold at this size: " + SizeText());
    if (!TrySetUp()) Fail();
    channels_ = png_get_channels(png_, info_);
    pixels_.resize(png_get_rowbytes(png_, info_));
    if (interlaced_) GatherPasses();
  }

  void ReadRow(uint8_t* rgb) override {
    if (interlaced_) return GridRow(next_row_++, rgb);
    if (cut_) {
      std::memset(rgb, kFill, static_cast<size_t>(width_) * 3);
      return;
    }
    if (channels_ == 3) {  // the common case: straight into place
      if (!TryReadRow(rgb)) return Cut(rgb);
      if (transform_) transform_->Apply(rgb, rgb, width_);
    } else {
      if (!TryReadRow(pixels_.data())) return Cut(rgb);
      ToRgb(pixels_.data(), rgb, width_);
    }
    ++next_row_;
  }

 private:
  [[noreturn]] void Fail() {
    if (read_state_.stopped) throw EControlC();
    throw SourceError(std::string("PNG: ") + read_state_.message);
  }

  // A header can claim up to a million pixels a side. The time spent on an
  // image follows its pixels, so the pixels it claims must follow its bytes:
  // first what deflate can hold at all, then what an honest image holds.
  void RefuseWhatTheBytesCannotHold() {
    // libpng has just read the first image data chunk's length and type.
    if (read_state_.offset < 8 + 8) return;
    const uint64_t pixels = uint64_t{static_cast<uint32_t>(width_)} * static_cast<uint32_t>(height_);
    const uint64_t floor = StoredBytes() / kMaxDeflateRatio;
    const uint64_t paid = kPixels.BytesNeeded(pixels);
    const uint64_t data =
        ImageDataBytes(::fileno(read_state_.file), read_state_.offset - 8, read_state_.size, std::max(floor, paid));
    if (data < floor) throw SourceError(CutShortReason(SizeText()));
    if (!kPixels.Pays(pixels, data)) throw SourceError(BombReason(SizeText(), data));
  }

  // The inflated size of the image data: every row (of every pass) with its
  // filter byte.
  uint64_t StoredBytes() const {
    const uint64_t bits = uint64_t{png_get_channels(png_, info_)} * png_get_bit_depth(png_, info_);
    const uint32_t w = static_cast<uint32_t>(width_), h = static_cast<uint32_t>(height_);
    if (!interlaced_) return uint64_t{h} * (1 + (uint64_t{w} * bits + 7) / 8);
    uint64_t bytes = 0;
    for (int p = 0; p < kPasses; ++p)
      if (PassCols(w, p) > 0) bytes += uint64_t{PassRows(h, p)} * (1 + (uint64_t{PassCols(w, p)} * bits + 7) / 8);
    return bytes;
  }

  // The grid of an interlaced image at `reduction`: a byte a state at full
  // size, otherwise a 16-bit sum (8 x 8 x 255 fits).
  size_t GridBytes(int reduction) const {
    const size_t cells = static_cast<size_t>((width_ + reduction - 1) / reduction) *
                         static_cast<size_t>((height_ + reduction - 1) / reduction);
    return cells * 3 * (reduction == 1 ? 1 : 2);
  }

  // Decoded pixels (channels_ per pixel, 8 bits) to RGB: the colour channels
  // (grey, when a grey profile converts it) go to the front, the profile
  // converts them there, and any alpha is applied last, as premultiplied.
  void ToRgb(const uint8_t* row, uint8_t* rgb, int32_t count) const {
    const int colours = channels_ <= 2 ? 1 : 3;
    const bool alpha = channels_ == 2 || channels_ == 4;
    if (channels_ != colours || rgb != row)
      for (int32_t x = 0; x < count; ++x)
        std::memmove(rgb + static_cast<size_t>(x) * colours, row + static_cast<size_t>(x) * channels_, colours);
    if (transform_) transform_->Apply(rgb, rgb, count);
    if (alpha) PremultiplyRgb(rgb, row + channels_ - 1, channels_, count);
  }

  // The data ended or broke at this row: what decoded is kept and the rest
  // is filled, as libjpeg does with a cut JPEG; a file of which not one row
  // decodes is not an image.
  void Cut(uint8_t* rgb) {
    if (read_state_.stopped) throw EControlC();
    if (next_row_ == 0) Fail();
    cut_ = true;
    std::memset(rgb, kFill, static_cast<size_t>(width_) * 3);
  }

  // Reads every pass of an interlaced image into the grid. Each pass comes
  // as a small image of its own (libpng's interlace handling, which would
  // need the whole image, is off).
  void GatherPasses() {
    const uint32_t w = static_cast<uint32_t>(width_), h = static_cast<uint32_t>(height_);
    if (reduction_ == 1)
      grid8_.assign(static_cast<size_t>(w) * h * 3, 0);
    else
      grid16_.assign(static_cast<size_t>(decoded_width_) * static_cast<size_t>(decoded_height_) * 3, 0);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * 3);
    for (int p = 0; p < kPasses; ++p) {
      const uint32_t cols = PassCols(w, p), rows = PassRows(h, p);
      if (cols == 0 || rows == 0) continue;  // no data in the file either
      for (uint32_t r = 0; r < rows; ++r) {
        CheckStop();
        if (!TryReadRow(pixels_.data())) {
          if (read_state_.stopped) throw EControlC();
          if (p == 0 && r == 0) Fail();
          cut_pass_ = p, cut_row_ = r;
          return;
        }
        ToRgb(pixels_.data(), rgb.data(), static_cast<int32_t>(cols));
        const uint32_t y = kPassY[p] + r * kPassDy[p];
        for (uint32_t i = 0; i < cols; ++i) {
          const uint32_t x = kPassX[p] + i * kPassDx[p];
          const uint8_t* from = &rgb[size_t{i} * 3];
          if (reduction_ == 1) {
            std::memcpy(&grid8_[(size_t{y} * w + x) * 3], from, 3);
          } else {
            uint16_t* cell = &grid16_[(size_t{y / reduction_} * decoded_width_ + x / reduction_) * 3];
            cell[0] = static_cast<uint16_t>(cell[0] + from[0]);
            cell[1] = static_cast<uint16_t>(cell[1] + from[1]);
            cell[2] = static_cast<uint16_t>(cell[2] + from[2]);
          }
        }
      }
    }
  }

  // Whether pixel (x, y) came before the point where the data ended.
  bool Decoded(uint32_t x, uint32_t y) const {
    const int p = PassOf(x, y);
    return p < cut_pass_ || (p == cut_pass_ && (y - kPassY[p]) / kPassDy[p] < cut_row_);
  }

  static int PassOf(uint32_t x, uint32_t y) {
    for (int p = 0; p < kPasses; ++p)
      if ((x & (kPassDx[p] - 1)) == static_cast<uint32_t>(kPassX[p]) &&
          (y & (kPassDy[p] - 1)) == static_cast<uint32_t>(kPassY[p]))
        return p;
    return kPasses - 1;
  }

  // The mean of the decoded pixels of cell (cx, cy); false when it has none.
  bool CellMean(uint32_t cx, uint32_t cy, uint8_t* out) const {
    const uint32_t d = static_cast<uint32_t>(reduction_), w = static_cast<uint32_t>(width_);
    const uint32_t x0 = cx * d, y0 = cy * d;
    const uint32_t x1 = std::min(x0 + d, w), y1 = std::min(y0 + d, static_cast<uint32_t>(height_));
    uint32_t count = (x1 - x0) * (y1 - y0);
    if (cut_pass_ < kPasses) {
      count = 0;
      for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) count += Decoded(x, y);
      if (count == 0) return false;
    }
    if (d == 1) {
      std::memcpy(out, &grid8_[(size_t{y0} * w + x0) * 3], 3);
      return true;
    }
    const uint16_t* sums = &grid16_[(size_t{cy} * decoded_width_ + cx) * 3];
    for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((sums[c] + count / 2) / count);
    return true;
  }

  // One row of the grid. Where the data ended, a cell with no decoded pixel
  // shows the pixel that covers it in the pass that was cut, or else in the
  // last complete one (as a viewer shows an image still loading), and
  // mid-grey where none does.
  void GridRow(int32_t cy, uint8_t* rgb) const {
    const uint32_t d = static_cast<uint32_t>(reduction_);
    for (int32_t cx = 0; cx < decoded_width_; ++cx, rgb += 3) {
      if (CellMean(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy), rgb)) continue;
      std::memset(rgb, kFill, 3);
      for (int p = cut_pass_; p >= 0 && p >= cut_pass_ - 1; --p) {
        const uint32_t x = (static_cast<uint32_t>(cx) * d) & ~static_cast<uint32_t>(kCoverX[p]);
        const uint32_t y = (static_cast<uint32_t>(cy) * d) & ~static_cast<uint32_t>(kCoverY[p]);
        if (Decoded(x, y) && CellMean(x / d, y / d, rgb)) break;
      }
    }
  }

  // libpng's limits, set before anything is read: chunks pixtrim does not
  // use are skipped unread, a profile beyond the cap is ignored, and no
  // chunk is kept in memory.
  void SetLimits() {
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_AS_DEFAULT, kUsedChunks, 3);
    png_set_chunk_cache_max(png_, 1);
    png_set_chunk_malloc_max(png_, kMaxProfileBytes);
    png_set_user_limits(png_, kMaxSide, kMaxSide);
    // A bad checksum in an ancillary chunk drops that chunk; in the image
    // data the bytes are used as they are: damage then shows where it is
    // (and deflate's own checks end the data where it breaks), rather than
    // losing every row after a flipped bit in a checksum.
    png_set_crc_action(png_, PNG_CRC_QUIET_USE, PNG_CRC_WARN_DISCARD);
  }

  bool TryReadInfo() {
    if (setjmp(png_jmpbuf(png_))) return false;
    SetLimits();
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
    if (png_get_iCCP(png_, info_, &name, &compression, &profile, &profile_size) != 0 &&
        profile_size <= kMaxProfileBytes)
      transform_ = ColourTransform::FromProfile(profile, profile_size, grey ? PixelFormat::kGray : PixelFormat::kRgb);
    else if (double file_gamma = 0;
             png_get_valid(png_, info_, PNG_INFO_sRGB) == 0 && png_get_gAMA(png_, info_, &file_gamma) != 0)
      png_set_gamma(png_, PNG_DEFAULT_sRGB, file_gamma);
    png_set_expand(png_);
    png_set_scale_16(png_);
    if (grey && !transform_) png_set_gray_to_rgb(png_);
    png_read_update_info(png_, info_);
    return true;
  }

  bool TryReadRow(png_bytep row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row, nullptr);
    return true;
  }

  PngReadState read_state_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  bool interlaced_ = false;
  size_t stored_row_bytes_ = 0;
  int reduction_ = 1;
  int channels_ = 0;
  std::shared_ptr<const ColourTransform> transform_;
  std::vector<uint8_t> pixels_;  // one decoded row (or pass row), before RGB
  int32_t next_row_ = 0;
  bool cut_ = false;              // a plain image's data ended; the rest is filled
  std::vector<uint8_t> grid8_;    // interlaced at full size
  std::vector<uint16_t> grid16_;  // interlaced, reduced: sums of each cell
  int cut_pass_ = kPasses;        // an interlaced image's data ended here
  uint32_t cut_row_ = 0;
};

}  // namespace

std::unique_ptr<ImageSource> OpenPngSource(FILE* file) {
  auto source = std::make_unique<PngSource>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
