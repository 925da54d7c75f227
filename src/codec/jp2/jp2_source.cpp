#include "codec/jp2/jp2_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/file_descriptor.h"
#include "codec/alpha.h"
#include "codec/claims.h"
#include "codec/colour.h"
#include "codec/iso_boxes.h"
#include "codec/jp2/jp2_library.h"
#include "sys/interrupt.h"

namespace pixtrim {
namespace {

// What a JPEG 2000 file may cost, and why (the README lists these figures).
//
// OpenJPEG decodes into 32-bit samples, every component whole, and holds
// the codestream's data of the tile it decodes. Below half size its tile
// buffers are those of the level above the chosen one (at 1/4 it holds the
// image at 1/2; at full and half size the full image). Measured peaks
// (/usr/bin/time -v, a 4000 x 3000 RGB photo, one tile and 512 x 512
// tiles, less the program without an image): 148 MB at full and half size,
// 39 MB at 1/4, 15.5 MB at 1/8: 4 bytes a sample of that level, and some
// 6 MB besides.
constexpr uint64_t kBytesPerSample = 4;

// No image is decoded that would take more than this (the JPEG decoder's
// cap on a progressive file's coefficients): 89 megapixels of RGB at full
// size, more at a reduced one.
constexpr uint64_t kMaxDecodeBytes = uint64_t{1} << 30;

// Any image up to this many decoded pixels (5,792 x 5,792) is decoded
// whatever its bytes; beyond that, every further pixel is paid for by the
// codestream: 64 pixels a byte. Photos hold 1 to 10 pixels a byte at full
// size, scans of text some tens; an empty codestream (every code-block left
// out) takes a byte for thousands of pixels, and the wavelet transform
// still runs over all of them at some 30 megapixels a second.
constexpr uint64_t kFreePixels = uint64_t{1} << 25;
constexpr uint64_t kPixelsPerByte = 64;
constexpr Allowance kPixels{kFreePixels, kPixelsPerByte};

// Tiles: each needs at least its tile-part header (a start-of-tile marker
// segment of 12 bytes and a start-of-data marker of 2) in the codestream,
// and OpenJPEG keeps a record of some 1.2 KB for each component of each
// tile before it reads any: tiles times components are held to this, 20 MB
// of records (a 100-megapixel scan in 256 x 256 tiles has 4,600 of them).
constexpr uint64_t kMinTileBytes = 14;
constexpr uint64_t kMaxTileComponents = 16384;

// Components: a picture has up to 4 (grey, RGB or CMYK, and alpha); more
// are accepted up to this number and decoded with the rest (the first are
// shown), as OpenJPEG decodes every one.
constexpr uint32_t kMaxComponents = 16;

// The largest side OpenJPEG is given: any real scan is narrower, and the
// pixel rules above bound the area.
constexpr uint32_t kMaxSide = 1u << 20;

// An embedded profile above this size is ignored (the image is read as
// sRGB), as in a PNG.
constexpr uint32_t kMaxProfileBytes = uint32_t{4} << 20;

// The top-level boxes of a JP2 file looked through for the codestream: the
// signature, the file type, the header, and a few of metadata.
constexpr int kMaxBoxesLookedAt = 64;

// How much OpenJPEG asks for at a time.
constexpr size_t kReadBytes = size_t{64} << 10;

constexpr unsigned char kJp2Signature[] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr unsigned char kCodestreamStart[] = {0xFF, 0x4F, 0xFF, 0x51};

// The size marker segment after the start of codestream: the reference
// grid, the tiles and each component's sample depth and subsampling.
struct ImageSize {
  uint32_t x1 = 0, y1 = 0, x0 = 0, y0 = 0;  // the image area on the grid
  uint32_t tile_w = 0, tile_h = 0, tile_x0 = 0, tile_y0 = 0;
  uint32_t components = 0;
  std::vector<uint32_t> dx, dy;

  uint64_t Tiles() const {
    return uint64_t{(x1 - tile_x0 + tile_w - 1) / tile_w} * ((y1 - tile_y0 + tile_h - 1) / tile_h);
  }
};

uint32_t CeilDiv(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b - 1) / b); }

// The file as OpenJPEG reads it: every read looks at the stop flag first,
// so Control-C ends the reading of any codestream, between tiles too.
struct ReadState {
  FILE* file = nullptr;
  bool stopped = false;
  char message[200] = "";
};

OPJ_SIZE_T ReadFromFile(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* state = static_cast<ReadState*>(user);
  if (StopRequested()) {
    state->stopped = true;
    return static_cast<OPJ_SIZE_T>(-1);
  }
  const size_t got = std::fread(buffer, 1, size, state->file);
  return got == 0 ? static_cast<OPJ_SIZE_T>(-1) : got;
}

OPJ_OFF_T SkipInFile(OPJ_OFF_T count, void* user) {
  auto* state = static_cast<ReadState*>(user);
  return ::fseeko(state->file, static_cast<off_t>(count), SEEK_CUR) == 0 ? count : -1;
}

OPJ_BOOL SeekInFile(OPJ_OFF_T position, void* user) {
  auto* state = static_cast<ReadState*>(user);
  return ::fseeko(state->file, static_cast<off_t>(position), SEEK_SET) == 0;
}

// The first error is kept for the reason line (those after it only say
// what it stopped); warnings and information are not printed.
void KeepMessage(const char* message, void* user) {
  auto* state = static_cast<ReadState*>(user);
  if (state->message[0] != '\0') return;
  std::snprintf(state->message, sizeof state->message, "%s", message);
  // OpenJPEG ends its messages with a line feed.
  const size_t length = std::strlen(state->message);
  if (length > 0 && state->message[length - 1] == '\n') state->message[length - 1] = '\0';
}
void IgnoreMessage(const char*, void*) {}

class Jp2Source final : public ImageSource {
 public:
  explicit Jp2Source(FILE* file) { read_.file = file; }

  ~Jp2Source() override {
    if (image_) lib_->opj_image_destroy(image_);
    if (codec_) lib_->opj_destroy_codec(codec_);
    if (stream_) lib_->opj_stream_destroy(stream_);
    if (read_.file) std::fclose(read_.file);
  }

  void Open() {
    struct stat st {};
    if (::fstat(::fileno(read_.file), &st) == 0) file_size_ = static_cast<uint64_t>(st.st_size);
    unsigned char head[sizeof kJp2Signature] = {};
    const bool jp2 = ReadAt(::fileno(read_.file), head, sizeof head, 0) == sizeof head &&
                     std::memcmp(head, kJp2Signature, sizeof head) == 0;
    // The codestream: the file itself, or a JP2 file's contiguous codestream
    // box, whose size marker segment is weighed before OpenJPEG sees it.
    uint64_t codestream = 0, codestream_end = file_size_;
    if (jp2) {
      const std::optional<BoxHeader> box = FindBox(::fileno(read_.file), 0, file_size_, "jp2c", kMaxBoxesLookedAt);
      if (!box) throw SourceError("JPEG 2000: no codestream in the file");
      codestream = box->body, codestream_end = box->end;
    }
    ReadImageSize(codestream);
    RefuseWhatTheBytesCannotHold(codestream_end - codestream);
    // Even the smallest decode any codestream allows (at 1/8) must be paid
    // for, before OpenJPEG reads the header's other parts.
    RefuseDecodedPixels(8);

    lib_ = &OpenJpeg();
    codec_ = lib_->opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    if (codec_ == nullptr) throw SourceError("JPEG 2000: cannot start the decoder");
    lib_->opj_set_error_handler(codec_, KeepMessage, &read_);
    lib_->opj_set_warning_handler(codec_, IgnoreMessage, nullptr);
    lib_->opj_set_info_handler(codec_, IgnoreMessage, nullptr);
    opj_dparameters_t parameters;
    lib_->opj_set_default_decoder_parameters(&parameters);
    if (!lib_->opj_setup_decoder(codec_, &parameters)) Fail();
    // A codestream cut short is refused with OpenJPEG's reason. Its
    // partial decoding (of what a cut codestream holds) reads out of bounds
    // on damaged data in OpenJPEG 2.5.0 (Debian 12's; found by the fuzzer,
    // and opj_decompress -allow-partial does the same), so it stays off.
    lib_->opj_decoder_set_strict_mode(codec_, OPJ_TRUE);
    stream_ = lib_->opj_stream_create(kReadBytes, OPJ_TRUE);
    if (stream_ == nullptr) throw SourceError("JPEG 2000: cannot start the decoder");
    lib_->opj_stream_set_user_data(stream_, &read_, nullptr);
    lib_->opj_stream_set_user_data_length(stream_, file_size_);
    lib_->opj_stream_set_read_function(stream_, ReadFromFile);
    lib_->opj_stream_set_skip_function(stream_, SkipInFile);
    lib_->opj_stream_set_seek_function(stream_, SeekInFile);
    if (!lib_->opj_read_header(stream_, codec_, &image_)) Fail();
    if (image_->numcomps == 0 || image_->comps[0].w == 0 || image_->comps[0].h == 0) Fail();
    width_ = static_cast<int32_t>(image_->comps[0].w);
    height_ = static_cast<int32_t>(image_->comps[0].h);
    levels_ = ResolutionLevels();
  }

  int MaxReduction() const override { return 1 << std::min(levels_, 3); }

  // The decoded image, every component at the chosen level, unless that is
  // too large to decode and the image will be refused.
  size_t MemoryEstimate(int reduction) const override {
    const uint64_t bytes = DecodeBytes(reduction);
    return static_cast<size_t>(bytes <= kMaxDecodeBytes ? bytes : 0);
  }

  // OpenJPEG reads a tile's data and decodes it in one call for the whole
  // image: Control-C ends it at the next read (each tile, each 64 KB); the
  // decoding of one tile after its last read runs to its end: a 12-megapixel
  // RGB tile took 4 s here (on a loaded machine), so the most a small file
  // is allowed (33 megapixels) some 11 s, and the largest single tile
  // admitted at all (89 megapixels of RGB, paid for by 880 KB) about 30 s.
  void Start(int reduction) override {
    int factor = 0;
    while ((1 << factor) < reduction && factor < std::min(levels_, 3)) ++factor;
    reduction = 1 << factor;
    decoded_width_ = (width_ + reduction - 1) / reduction;
    decoded_height_ = (height_ + reduction - 1) / reduction;
    RefuseDecodedPixels(reduction);
    CheckStop();
    if (!lib_->opj_set_decoded_resolution_factor(codec_, static_cast<OPJ_UINT32>(factor))) Fail();
    if (!lib_->opj_decode(codec_, stream_, image_) || !lib_->opj_end_decompress(codec_, stream_)) Fail();
    CheckStop();
    lib_->opj_stream_destroy(stream_), stream_ = nullptr;
    lib_->opj_destroy_codec(codec_), codec_ = nullptr;
    std::fclose(read_.file), read_.file = nullptr;
    PlanComponents();
  }

  void ReadRow(uint8_t* rgb) override {
    const int32_t y = next_row_++;
    for (size_t i = 0; i < planes_.size(); ++i) ScaleRow(planes_[i], y, &row_[i * static_cast<size_t>(decoded_width_)]);
    const size_t w = static_cast<size_t>(decoded_width_);
    const uint8_t* c0 = row_.data();
    switch (colours_) {
      case 1:
        if (transform_) {
          transform_->Apply(c0, rgb, decoded_width_);
        } else {
          for (size_t x = 0; x < w; ++x) std::memset(rgb + 3 * x, c0[x], 3);
        }
        break;
      case 3:
        if (ycc_) {
          YccToRgb(rgb);
        } else {
          for (size_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) rgb[3 * x + c] = row_[c * w + x];
          if (transform_) transform_->Apply(rgb, rgb, decoded_width_);
        }
        break;
      case 4:
        for (size_t x = 0; x < w; ++x)
          for (int c = 0; c < 4; ++c) cmyk_[4 * x + c] = row_[c * w + x];
        if (transform_)
          transform_->Apply(cmyk_.data(), rgb, decoded_width_);
        else
          PlainCmykToRgb(cmyk_.data(), rgb, decoded_width_, false);
        break;
    }
    if (alpha_) PremultiplyRgb(rgb, &row_[static_cast<size_t>(colours_) * w], 1, decoded_width_);
  }

 private:
  // One component as it is shown: its samples, and how to reach them from
  // the output's grid.
  struct Plane {
    const opj_image_comp_t* comp = nullptr;
    uint32_t max = 255;  // the largest sample
    int32_t offset = 0;  // added to signed samples
  };

  [[noreturn]] void Fail() const {
    if (read_.stopped) throw EControlC();
    throw SourceError(std::string("JPEG 2000: ") +
                      (read_.message[0] ? read_.message : "the codestream cannot be decoded"));
  }

  void ReadImageSize(uint64_t at) {
    const int fd = ::fileno(read_.file);
    unsigned char bytes[42];
    if (ReadAt(fd, bytes, sizeof bytes, at) != sizeof bytes || std::memcmp(bytes, kCodestreamStart, 4) != 0)
      throw SourceError("JPEG 2000: the codestream does not begin with its size");
    size_.x1 = ReadBe32(bytes + 8), size_.y1 = ReadBe32(bytes + 12);
    size_.x0 = ReadBe32(bytes + 16), size_.y0 = ReadBe32(bytes + 20);
    size_.tile_w = ReadBe32(bytes + 24), size_.tile_h = ReadBe32(bytes + 28);
    size_.tile_x0 = ReadBe32(bytes + 32), size_.tile_y0 = ReadBe32(bytes + 36);
    size_.components = ReadBe16(bytes + 40);
    if (size_.x1 <= size_.x0 || size_.y1 <= size_.y0 || size_.tile_w == 0 || size_.tile_h == 0 ||
        size_.tile_x0 > size_.x0 || size_.tile_y0 > size_.y0 || size_.components == 0)
      throw SourceError("JPEG 2000: the image size is not valid");
    if (size_.components > kMaxComponents)
      throw SourceError("JPEG 2000: " + std::to_string(size_.components) + " components: too many to decode");
    unsigned char comps[3 * kMaxComponents];
    const size_t comp_bytes = 3 * size_t{size_.components};
    if (ReadAt(fd, comps, comp_bytes, at + sizeof bytes) != static_cast<ssize_t>(comp_bytes))
      throw SourceError("JPEG 2000: the image size is not valid");
    for (uint32_t c = 0; c < size_.components; ++c) {
      if (comps[3 * c + 1] == 0 || comps[3 * c + 2] == 0) throw SourceError("JPEG 2000: the image size is not valid");
      size_.dx.push_back(comps[3 * c + 1]);
      size_.dy.push_back(comps[3 * c + 2]);
    }
    width_ = static_cast<int32_t>(
        std::min<uint64_t>(CeilDiv(size_.x1, size_.dx[0]) - CeilDiv(size_.x0, size_.dx[0]), INT32_MAX));
    height_ = static_cast<int32_t>(
        std::min<uint64_t>(CeilDiv(size_.y1, size_.dy[0]) - CeilDiv(size_.y0, size_.dy[0]), INT32_MAX));
    if (static_cast<uint32_t>(width_) > kMaxSide || static_cast<uint32_t>(height_) > kMaxSide)
      throw SourceError("JPEG 2000: " + SizeText() + ": too large to decode");
  }

  // The tiles and the smallest decode the size claims, weighed against the
  // codestream's bytes before OpenJPEG allocates anything for them.
  void RefuseWhatTheBytesCannotHold(uint64_t bytes) {
    codestream_bytes_ = bytes;
    const uint64_t tiles = size_.Tiles();
    if (tiles * size_.components > kMaxTileComponents || tiles > bytes / kMinTileBytes)
      throw SourceError(BombReason(std::to_string(tiles) + " tiles", bytes));
  }

  // The decoded pixels at `reduction` must follow the codestream's bytes,
  // and the decoded image must fit in the memory one decode may take.
  void RefuseDecodedPixels(int reduction) const {
    const uint32_t r = static_cast<uint32_t>(reduction);
    const uint64_t pixels =
        uint64_t{CeilDiv(static_cast<uint32_t>(width_), r)} * CeilDiv(static_cast<uint32_t>(height_), r);
    if (!kPixels.Pays(pixels, codestream_bytes_)) throw SourceError(BombReason(SizeText(), codestream_bytes_));
    if (DecodeBytes(reduction) > kMaxDecodeBytes)
      throw SourceError("JPEG 2000 image too large to decode at this size: " + SizeText());
  }

  // What decoding at `reduction` holds: every component at the level above
  // it (see kBytesPerSample), and the codestream's data.
  uint64_t DecodeBytes(int reduction) const {
    uint64_t samples = 0;
    const uint32_t r = static_cast<uint32_t>(std::max(1, reduction / 2));
    for (uint32_t c = 0; c < size_.components; ++c) {
      const uint64_t w = CeilDiv(CeilDiv(size_.x1, size_.dx[c]), r) - CeilDiv(CeilDiv(size_.x0, size_.dx[c]), r);
      const uint64_t h = CeilDiv(CeilDiv(size_.y1, size_.dy[c]), r) - CeilDiv(CeilDiv(size_.y0, size_.dy[c]), r);
      samples += w * h;
    }
    return samples * kBytesPerSample + codestream_bytes_;
  }

  // The decomposition levels every component has (the main header's; a
  // tile that has fewer makes a reduced decode fail).
  int ResolutionLevels() const {
    opj_codestream_info_v2_t* info = lib_->opj_get_cstr_info(codec_);
    if (info == nullptr) return 0;
    uint32_t levels = 32;
    for (uint32_t c = 0; c < info->nbcomps && info->m_default_tile_info.tccp_info; ++c)
      levels = std::min(levels, info->m_default_tile_info.tccp_info[c].numresolutions);
    lib_->opj_destroy_cstr_info(&info);
    return levels == 32 || levels == 0 ? 0 : static_cast<int>(levels) - 1;
  }

  // What the decoded components show: grey, RGB, YCC or CMYK, and alpha.
  void PlanComponents() {
    std::vector<const opj_image_comp_t*> colours;
    const opj_image_comp_t* alpha = nullptr;
    for (uint32_t c = 0; c < image_->numcomps; ++c) {
      const opj_image_comp_t& comp = image_->comps[c];
      if (comp.data == nullptr || comp.w == 0 || comp.h == 0)
        throw SourceError("JPEG 2000: a component did not decode");
      if (comp.alpha != 0) {
        if (!alpha) alpha = &comp;
      } else {
        colours.push_back(&comp);
      }
    }
    if (colours.empty()) throw SourceError("JPEG 2000: no colour component");
    const bool cmyk = image_->color_space == OPJ_CLRSPC_CMYK && colours.size() >= 4;
    colours_ = cmyk ? 4 : colours.size() >= 3 ? 3 : 1;
    // Two components without a channel definition: grey and alpha.
    if (!alpha && colours.size() == 2) alpha = colours[1];
    alpha_ = alpha != nullptr;
    ycc_ = colours_ == 3 && image_->color_space == OPJ_CLRSPC_SYCC;
    for (int c = 0; c < colours_; ++c) planes_.push_back(MakePlane(colours[static_cast<size_t>(c)]));
    if (alpha) planes_.push_back(MakePlane(alpha));
    row_.resize(planes_.size() * static_cast<size_t>(decoded_width_));
    cmyk_.resize(colours_ == 4 ? 4 * static_cast<size_t>(decoded_width_) : 0);
    if (image_->icc_profile_buf && image_->icc_profile_len > 0 && image_->icc_profile_len <= kMaxProfileBytes &&
        !ycc_) {
      const PixelFormat format = colours_ == 1   ? PixelFormat::kGray
                                 : colours_ == 3 ? PixelFormat::kRgb
                                                 : PixelFormat::kCmyk;
      transform_ = ColourTransform::FromProfile(image_->icc_profile_buf, image_->icc_profile_len, format);
    }
  }

  Plane MakePlane(const opj_image_comp_t* comp) const {
    Plane plane;
    plane.comp = comp;
    const uint32_t prec = std::clamp<uint32_t>(comp->prec, 1, 31);
    plane.max = prec >= 32 ? UINT32_MAX : (uint32_t{1} << prec) - 1;
    plane.offset = comp->sgnd ? static_cast<int32_t>(uint32_t{1} << (prec - 1)) : 0;
    return plane;
  }

  // Row `y` of the output grid from `plane`, reduced to 8 bits as PNG's
  // samples are (to the nearest of the 256 levels). A component smaller
  // than the grid (subsampled chroma; one a pixel short where the image's
  // offset on the reference grid rounds the other way) is spread over it,
  // each output pixel taking the sample that covers it.
  void ScaleRow(const Plane& plane, int32_t y, uint8_t* out) const {
    const opj_image_comp_t& comp = *plane.comp;
    const uint64_t w = static_cast<uint32_t>(decoded_width_), h = static_cast<uint32_t>(decoded_height_);
    const uint64_t sy = std::min<uint64_t>(uint64_t{static_cast<uint32_t>(y)} * comp.h / h, comp.h - 1);
    const OPJ_INT32* samples = comp.data + sy * comp.w;
    const uint64_t max = plane.max, half = max / 2;
    for (uint64_t x = 0; x < w; ++x) {
      const uint64_t sx = comp.w == w ? x : std::min<uint64_t>(x * comp.w / w, comp.w - 1);
      const int64_t v = std::clamp<int64_t>(int64_t{samples[sx]} + plane.offset, 0, static_cast<int64_t>(max));
      out[x] = static_cast<uint8_t>((static_cast<uint64_t>(v) * 255 + half) / max);
    }
  }

  // sYCC (full-range BT.601, the JP2 colour space of most digital camera
  // files) to RGB, from the row's 8-bit samples.
  void YccToRgb(uint8_t* rgb) const {
    const size_t w = static_cast<size_t>(decoded_width_);
    for (size_t x = 0; x < w; ++x) {
      const double luma = row_[x], cb = row_[w + x] - 128.0, cr = row_[2 * w + x] - 128.0;
      const double rgb_values[3] = {luma + 1.402 * cr, luma - 0.344136 * cb - 0.714136 * cr, luma + 1.772 * cb};
      for (int c = 0; c < 3; ++c)
        rgb[3 * x + c] = static_cast<uint8_t>(std::clamp(std::lround(rgb_values[c]), 0L, 255L));
    }
  }

  ReadState read_;
  uint64_t file_size_ = 0, codestream_bytes_ = 0;
  ImageSize size_;
  const Jp2Library* lib_ = nullptr;  // set before anything of OpenJPEG's is held
  opj_codec_t* codec_ = nullptr;
  opj_stream_t* stream_ = nullptr;
  opj_image_t* image_ = nullptr;
  int levels_ = 0;
  int colours_ = 3;
  bool alpha_ = false, ycc_ = false;
  std::vector<Plane> planes_;
  std::vector<uint8_t> row_;   // each plane's row, 8-bit, one after the other
  std::vector<uint8_t> cmyk_;  // a CMYK row, interleaved
  std::shared_ptr<const ColourTransform> transform_;
  int32_t next_row_ = 0;
};

}  // namespace

bool LooksLikeJp2(const uint8_t* head, size_t size) {
  return (size >= sizeof kJp2Signature && std::memcmp(head, kJp2Signature, sizeof kJp2Signature) == 0) ||
         (size >= sizeof kCodestreamStart && std::memcmp(head, kCodestreamStart, sizeof kCodestreamStart) == 0);
}

std::unique_ptr<ImageSource> OpenJp2Source(FILE* file) {
  auto source = std::make_unique<Jp2Source>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
