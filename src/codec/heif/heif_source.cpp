#include "codec/heif/heif_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/file_descriptor.h"
#include "codec/alpha.h"
#include "codec/claims.h"
#include "codec/colour.h"
#include "codec/heif/heif_library.h"
#include "codec/iso_boxes.h"
#include "sys/interrupt.h"

namespace pixtrim {
namespace {

// What a HEIF or AVIF file may cost, and why (the README lists these
// figures).
//
// libheif decodes the whole image in one call and pixtrim holds the result,
// so the memory is the image's: a grid is pasted into full-size planes (a
// byte a sample, two above 8 bits), then converted into the interleaved
// RGB(A) the rows are read from, each decoder's own picture beside them.
// A single coded image (most AVIF files) also has the decoder's own frame
// and the conversion's planes. Measured peaks of single images (/usr/bin/time
// -v, the whole run less the program without an image): 8-bit RGB 8.0 bytes
// a pixel (a 4000 x 3000 photo: 96 MB), with alpha 10.0, 10-bit 20.7
// (6000 x 4000: 498 MB); the estimate rounds these up. A grid holds its
// full-size planes and the interleaved copy, with one small tile decoder
// per thread, so the same figures bound it (from libheif's code; a large
// grid was not measured).
constexpr uint64_t kBytesPerPixel8 = 9, kBytesPerPixel8Alpha = 11, kBytesPerPixelHigh = 22;

// No image is decoded that would take more than this (half as much again
// as the JPEG decoder's cap on a progressive file's coefficients, so that a
// 48-megapixel 10-bit photo passes): 178 megapixels of 8-bit RGB, 73 of
// 10-bit; the batch decodes such an image alone.
constexpr uint64_t kMaxDecodeBytes = uint64_t{3} << 29;

// Any image up to this many pixels (5,792 x 5,792) is decoded whatever its
// bytes: a 1 KB file can make the decoder take 300 MB (8-bit) to 740 MB
// (10-bit), and some seconds. Beyond that, every further pixel is paid for
// by the file: 64 pixels a byte. Phone photos hold 3 to 15 pixels a byte
// (a 48-megapixel one needs 230 KB to pass), flat drawings some hundreds, a
// forged file of empty tiles tens of thousands.
constexpr uint64_t kFreePixels = uint64_t{1} << 25;
constexpr uint64_t kPixelsPerByte = 64;
constexpr Allowance kPixels{kFreePixels, kPixelsPerByte};

// The widest and tallest image libheif is let read (its own default).
constexpr int kMaxSide = 32768;

// Items (images, tiles, metadata) in the file: up to 1,024 whatever the
// file's size, beyond that one for each 4 KB. A grid of tiles is an item a
// tile and libheif starts a decoder for each: phones write 48 to 192 tiles
// of 512 x 512 (20 to 100 KB each) and a few items more; thousands of empty
// tiles would cost a decoder's start each for nothing.
constexpr uint64_t kFreeItems = 1024;
constexpr uint64_t kBytesPerItem = 4096;

// An embedded profile above this size is ignored (the image is read as
// sRGB), as in a PNG.
constexpr size_t kMaxProfileBytes = size_t{4} << 20;

// The boxes looked through for the item list: the top-level boxes before
// the metadata (a file-type box, sometimes a free box or two) and the
// metadata's own (a handler, the primary item, locations, the list).
constexpr int kMaxBoxesLookedAt = 64;

// The brands of the file-type box that mark a still image or sequence
// libheif reads: HEVC-coded (heic, heix, hevc, hevx, heim, heis and the
// multi-image forms), AV1-coded (avif, avis) and the general image brands.
constexpr char kBrands[][5] = {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm",
                               "hevs", "mif1", "msf1", "mif2", "avif", "avis"};

bool IsHeifBrand(const uint8_t* p) {
  return std::any_of(std::begin(kBrands), std::end(kBrands),
                     [p](const char* brand) { return std::memcmp(p, brand, 4) == 0; });
}

// The file as libheif reads it. libheif 1.15 asserts that reading an
// item's data never fails (the process would abort), so a read always
// succeeds: once Control-C has come, or the file could not give the bytes
// (it shrank, or the disk failed), it gives zeros, which the decoder
// rejects at once, and the failure is reported when libheif returns.
// Every read looks at the stop flag first, so Control-C ends reading the
// metadata, or a grid between two tiles.
struct ReadState {
  FILE* file = nullptr;
  int64_t size = 0;
  bool stopped = false;
  int error = 0;  // errno of a read that failed, or -1 for a short one
};

int64_t GetPosition(void* user) { return ::ftello(static_cast<ReadState*>(user)->file); }

int Read(void* data, size_t size, void* user) {
  auto* state = static_cast<ReadState*>(user);
  if (StopRequested()) state->stopped = true;
  const size_t got = state->stopped || state->error ? 0 : std::fread(data, 1, size, state->file);
  if (got < size) {
    std::memset(static_cast<uint8_t*>(data) + got, 0, size - got);
    if (!state->stopped && !state->error) state->error = std::ferror(state->file) ? errno : -1;
  }
  return 0;
}

int Seek(int64_t position, void* user) {
  auto* state = static_cast<ReadState*>(user);
  if (::fseeko(state->file, static_cast<off_t>(position), SEEK_SET) != 0 && !state->error) state->error = errno;
  return 0;
}

heif_reader_grow_status WaitForFileSize(int64_t target, void* user) {
  return target <= static_cast<ReadState*>(user)->size ? heif_reader_grow_status_size_reached
                                                       : heif_reader_grow_status_size_beyond_eof;
}

const heif_reader kReader = {1, GetPosition, Read, Seek, WaitForFileSize};

// The number of items the file's metadata lists (its item information
// box), 0 where the boxes are not found: libheif then refuses the file.
uint64_t ItemCount(int fd, uint64_t file_size) {
  const std::optional<BoxHeader> meta = FindBox(fd, 0, file_size, "meta", kMaxBoxesLookedAt);
  if (!meta) return 0;
  const std::optional<BoxHeader> list = FindBox(fd, meta->body + 4, meta->end, "iinf", kMaxBoxesLookedAt);
  unsigned char head[8];
  if (!list || list->body + 8 > list->end || ReadAt(fd, head, 8, list->body) != 8) return 0;
  return head[0] == 0 ? ReadBe16(head + 4) : ReadBe32(head + 4);
}

class HeifSource final : public ImageSource {
 public:
  explicit HeifSource(FILE* file) { read_.file = file; }

  ~HeifSource() override {
    ReleaseFile();
    if (image_) lib_->heif_image_release(image_);
    std::fclose(read_.file);
  }

  void Open() {
    struct stat st {};
    if (::fstat(::fileno(read_.file), &st) == 0) read_.size = st.st_size;
    const uint64_t file_size = static_cast<uint64_t>(read_.size);
    const uint64_t items = ItemCount(::fileno(read_.file), file_size);
    if (items > kFreeItems && items - kFreeItems > file_size / kBytesPerItem)
      throw SourceError(BombReason(std::to_string(items) + " images and tiles", file_size));
    lib_ = &Heif();
    context_ = lib_->heif_context_alloc();
    if (context_ == nullptr) throw SourceError("HEIF: cannot start the decoder");
    lib_->heif_context_set_maximum_image_size_limit(context_, kMaxSide);
    Check(lib_->heif_context_read_from_reader(context_, &kReader, &read_, nullptr));
    CheckRead();
    Check(lib_->heif_context_get_primary_image_handle(context_, &handle_));
    // The stored size: libheif's own size is the one after rotation and
    // cropping, which are not applied.
    width_ = lib_->heif_image_handle_get_ispe_width(handle_);
    height_ = lib_->heif_image_handle_get_ispe_height(handle_);
    if (width_ <= 0 || height_ <= 0) throw SourceError("HEIF: the image has no size");
    bits_ = std::max({lib_->heif_image_handle_get_luma_bits_per_pixel(handle_),
                      lib_->heif_image_handle_get_chroma_bits_per_pixel(handle_), 8});
    alpha_ = lib_->heif_image_handle_has_alpha_channel(handle_) != 0;
    premultiplied_ = alpha_ && lib_->heif_image_handle_is_premultiplied_alpha(handle_) != 0;
    RefuseWhatTheBytesCannotHold();
    ReadProfile();
  }

  size_t MemoryEstimate(int /*reduction*/) const override { return static_cast<size_t>(DecodeBytes()); }

  // libheif decodes the whole image in one call, which cannot be stopped
  // from outside: Control-C ends it between the tiles of a grid (at the
  // read of the next one) and is looked at before and after. A single image
  // runs to its end: a 12-megapixel 8-bit photo took 2.3 s here (on a
  // loaded machine), so the most a small file is allowed (33 megapixels)
  // takes some 6 s, and the largest image admitted at all (178 megapixels,
  // paid for by 2.3 MB) about half a minute.
  void Start(int /*reduction*/) override {
    CheckStop();
    decoded_width_ = width_, decoded_height_ = height_;
    heif_decoding_options* options = lib_->heif_decoding_options_alloc();
    options->ignore_transformations = 1;
    options->convert_hdr_to_8bit = 0;
    const heif_chroma chroma = bits_ > 8
                                   ? (alpha_ ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                   : (alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    const heif_error error = lib_->heif_decode_image(handle_, &image_, heif_colorspace_RGB, chroma, options);
    lib_->heif_decoding_options_free(options);
    Check(error);  // before the context goes: the message is the context's
    ReleaseFile();
    CheckRead();
    CheckStop();
    if (lib_->heif_image_get_width(image_, heif_channel_interleaved) != width_ ||
        lib_->heif_image_get_height(image_, heif_channel_interleaved) != height_)
      throw SourceError("HEIF: the decoded image is not the size its header gives");
    int stride = 0;
    pixels_ = lib_->heif_image_get_plane_readonly(image_, heif_channel_interleaved, &stride);
    if (pixels_ == nullptr) throw SourceError("HEIF: the decoder gave no pixels");
    stride_ = static_cast<size_t>(stride);
    const int range = lib_->heif_image_get_bits_per_pixel_range(image_, heif_channel_interleaved);
    max_ = bits_ > 8 ? (1u << std::clamp(range, 9, 16)) - 1 : 255;
    alpha_row_.resize(alpha_ ? static_cast<size_t>(width_) : 0);
  }

  void ReadRow(uint8_t* rgb) override {
    const uint8_t* row = pixels_ + stride_ * static_cast<size_t>(next_row_++);
    const int channels = alpha_ ? 4 : 3;
    const size_t count = static_cast<size_t>(width_);
    if (bits_ > 8) {
      // Samples of up to 16 bits, little-endian, reduced to 8 as PNG's are:
      // to the nearest of the 256 levels.
      const uint32_t max = max_, half = max_ / 2;
      for (size_t x = 0; x < count; ++x, row += 2 * channels) {
        for (int c = 0; c < 3; ++c) rgb[3 * x + c] = static_cast<uint8_t>((Sample(row + 2 * c) * 255 + half) / max);
        if (alpha_) alpha_row_[x] = static_cast<uint8_t>((Sample(row + 6) * 255 + half) / max);
      }
    } else if (alpha_) {
      for (size_t x = 0; x < count; ++x, row += 4) {
        std::memcpy(rgb + 3 * x, row, 3);
        alpha_row_[x] = row[3];
      }
    } else {
      std::memcpy(rgb, row, count * 3);
    }
    if (transform_) transform_->Apply(rgb, rgb, width_);
    // Colours stored premultiplied are already laid over black.
    if (alpha_ && !premultiplied_) PremultiplyRgb(rgb, alpha_row_.data(), 1, width_);
  }

 private:
  // A sample beyond its range (a damaged stream) counts as the range's top.
  uint32_t Sample(const uint8_t* p) const { return std::min<uint32_t>(p[0] | p[1] << 8, max_); }

  uint64_t DecodeBytes() const {
    const uint64_t per_pixel = bits_ > 8 ? kBytesPerPixelHigh : alpha_ ? kBytesPerPixel8Alpha : kBytesPerPixel8;
    return uint64_t{static_cast<uint32_t>(width_)} * static_cast<uint32_t>(height_) * per_pixel;
  }

  // The pixels an image claims must follow its bytes, and the whole image
  // must fit in the memory one decode may take.
  void RefuseWhatTheBytesCannotHold() const {
    const uint64_t pixels = uint64_t{static_cast<uint32_t>(width_)} * static_cast<uint32_t>(height_);
    const uint64_t file_size = static_cast<uint64_t>(read_.size);
    if (!kPixels.Pays(pixels, file_size)) throw SourceError(BombReason(SizeText(), file_size));
    if (DecodeBytes() > kMaxDecodeBytes) throw SourceError("HEIF image too large to decode: " + SizeText());
  }

  // An ICC profile (not the colour codes that most files give instead,
  // which are taken as sRGB) converts the colours to sRGB.
  void ReadProfile() {
    const heif_color_profile_type type = lib_->heif_image_handle_get_color_profile_type(handle_);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return;
    const size_t size = lib_->heif_image_handle_get_raw_color_profile_size(handle_);
    if (size == 0 || size > kMaxProfileBytes) return;
    std::vector<uint8_t> profile(size);
    if (lib_->heif_image_handle_get_raw_color_profile(handle_, profile.data()).code != heif_error_Ok) return;
    transform_ = ColourTransform::FromProfile(profile.data(), profile.size(), PixelFormat::kRgb);
  }

  // What the file's structure took: once the image is decoded, only it is
  // kept.
  void ReleaseFile() {
    if (handle_) lib_->heif_image_handle_release(handle_);
    if (context_) lib_->heif_context_free(context_);
    handle_ = nullptr, context_ = nullptr;
  }

  // What a read that gave zeros in place of the file's bytes means.
  void CheckRead() const {
    if (read_.stopped) throw EControlC();
    if (read_.error > 0) throw SourceError(std::string("HEIF: ") + std::strerror(read_.error));
    if (read_.error < 0) throw SourceError("HEIF: file ends early");
  }

  void Check(const heif_error& error) const {
    if (error.code == heif_error_Ok) return;
    CheckRead();
    std::string message = error.message;
    // A reason is one line.
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    throw SourceError("HEIF: " + message);
  }

  ReadState read_;
  const HeifLibrary* lib_ = nullptr;  // set before anything of libheif's is held
  heif_context* context_ = nullptr;
  heif_image_handle* handle_ = nullptr;
  heif_image* image_ = nullptr;
  int bits_ = 8;
  bool alpha_ = false, premultiplied_ = false;
  std::shared_ptr<const ColourTransform> transform_;
  const uint8_t* pixels_ = nullptr;
  size_t stride_ = 0;
  uint32_t max_ = 255;
  std::vector<uint8_t> alpha_row_;
  int32_t next_row_ = 0;
};

}  // namespace

bool LooksLikeHeif(const uint8_t* head, size_t size) {
  if (size < 12 || std::memcmp(head + 4, "ftyp", 4) != 0) return false;
  if (IsHeifBrand(head + 8)) return true;
  // Otherwise a compatible brand (after the minor version) may name one.
  const size_t end = std::min<size_t>(size, ReadBe32(head));
  for (size_t at = 16; at + 4 <= end; at += 4)
    if (IsHeifBrand(head + at)) return true;
  return false;
}

std::unique_ptr<ImageSource> OpenHeifSource(FILE* file) {
  auto source = std::make_unique<HeifSource>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
