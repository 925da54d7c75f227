#include "codec/tiff/tiff_source.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/byte_size.h"
#include "base/errors.h"
#include "base/file_descriptor.h"
#include "codec/alpha.h"
#include "codec/claims.h"
#include "codec/colour.h"
#include "codec/tiff/tiff_library.h"
#include "sys/interrupt.h"

namespace pixtrim {
namespace {

// What a TIFF may cost, and why (the README lists these figures).
//
// Any image up to this many pixels (11,585 x 11,585) is read whatever its
// bytes, as a PNG is: more than any camera or scanner makes in one page, and
// the slowest form (16-bit RGBA through LZW) decodes it in a few seconds of
// one core.
constexpr uint64_t kFreePixels = uint64_t{1} << 27;

// Beyond that, every further pixel is paid for by the image data the file
// holds: 64 pixels a byte, as for PNG. LZW's longest strings come to some
// 2,700 bytes a code and deflate's runs to 1,032 bytes a byte, so a forged
// header could otherwise claim thousands of pixels a byte.
constexpr uint64_t kPixelsPerByte = 64;
constexpr Allowance kPixels{kFreePixels, kPixelsPerByte};

// Two codecs cannot expand that far, and their ceiling is the tighter rule:
// uncompressed data holds exactly its own bytes (every stored byte must be in
// the file), and a PackBits run of two bytes expands to at most 128.
uint64_t MaxExpansion(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    default: return 0;  // no ceiling below the pixel rule
  }
}

// The largest side read (libpng's default, which pixtrim keeps for PNG):
// wider than any real scan or panorama, and it bounds a row's buffers.
constexpr uint32_t kMaxSide = 1000000;

// The most samples a pixel read: CMYK with alpha and a few more extra
// samples. A header can claim 65,535, which would make each row's buffers
// thousands of times larger than its pixels.
constexpr int kMaxSamples = 16;

// libtiff allocates nothing larger than this at once: the strip and tile
// offset arrays (8 bytes an entry in memory, so 4 million strips), a
// compressed strip read whole, a tag's data such as an ICC profile. Beyond
// it libtiff refuses the file with its own reason.
constexpr tmsize_t kMaxSingleAlloc = static_cast<tmsize_t>(kDecodeMemoryBudget);

// A strip or tile that could not be read is filled as libjpeg fills the
// blocks of a cut JPEG: mid-grey.
constexpr uint8_t kFill = 128;

// Every buffer a row is unpacked from has this much beyond its end, so that
// reading a packed sample may look at the two bytes after it.
constexpr size_t kSlack = 4;

// The file's reads (at offsets, so that libtiff's seeks cost nothing) and
// what libtiff reports: its first error is kept as the reason, warnings are
// dropped, nothing reaches stderr.
struct TiffIo {
  int fd = -1;
  uint64_t offset = 0, size = 0;
  bool stopped = false;  // the batch was told to stop (Control-C)
  std::string message;
};

extern "C" tmsize_t ReadProc(thandle_t handle, void* data, tmsize_t length) {
  auto* io = static_cast<TiffIo*>(handle);
  if (StopRequested()) {
    io->stopped = true;
    return -1;
  }
  if (length < 0) return -1;
  const ssize_t got = ReadAt(io->fd, data, static_cast<size_t>(length), io->offset);
  if (got < 0) return -1;
  io->offset += static_cast<uint64_t>(got);
  return got;
}

extern "C" tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

extern "C" toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* io = static_cast<TiffIo*>(handle);
  if (whence == SEEK_CUR)
    offset += io->offset;
  else if (whence == SEEK_END)
    offset += io->size;
  io->offset = offset;
  return offset;
}

extern "C" int CloseProc(thandle_t) { return 0; }
extern "C" toff_t SizeProc(thandle_t handle) { return static_cast<TiffIo*>(handle)->size; }
extern "C" int MapProc(thandle_t, void**, toff_t*) { return 0; }
extern "C" void UnmapProc(thandle_t, void*, toff_t) {}

extern "C" int OnTiffError(TIFF*, void* user_data, const char*, const char* format, va_list args) {
  auto* io = static_cast<TiffIo*>(user_data);
  if (io->message.empty()) {
    char text[240];
    std::vsnprintf(text, sizeof text, format, args);
    // Many messages begin with the file's name, which is the "TIFF" given
    // to libtiff: the reason carries that word once.
    io->message = std::strncmp(text, "TIFF: ", 6) == 0 ? text + 6 : text;
  }
  return 1;
}

extern "C" int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff's process-wide handlers print to stderr; they are silenced once,
// so that a message libtiff raises without a file's own handler (none is
// known) is not printed either.
void SilenceGlobalHandlers(const TiffLibrary& lib) {
  static const bool silenced = [&lib] {
    lib.TIFFSetErrorHandler(nullptr);
    lib.TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)silenced;
}

// Sample `index` of a row of packed `bits`-bit samples, the first in the
// high bits of each byte (libtiff has already put 16-bit samples in the
// machine's order and bits in the normal fill order).
inline uint32_t PackedSample(const uint8_t* row, uint64_t index, int bits) {
  if (bits == 8) return row[index];
  if (bits == 16) {
    uint16_t v;
    std::memcpy(&v, row + index * 2, 2);
    return v;
  }
  const uint64_t bit = index * static_cast<uint64_t>(bits);
  const uint8_t* p = row + bit / 8;
  const uint32_t window = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  return (window >> (24 - bits - static_cast<int>(bit % 8))) & ((1u << bits) - 1);
}

// The colours a TIFF stores, as read here.
enum class Form { kGray, kGrayInverted, kRgb, kPalette, kCmyk };

class TiffSource final : public ImageSource {
 public:
  explicit TiffSource(FILE* file) : file_(file) {}

  ~TiffSource() override {
    if (tif_) lib_->TIFFClose(tif_);
    std::fclose(file_);
  }

  void Open() {
    lib_ = &Tiff();
    SilenceGlobalHandlers(*lib_);
    io_.fd = ::fileno(file_);
    struct stat st {};
    if (::fstat(io_.fd, &st) == 0) io_.size = static_cast<uint64_t>(st.st_size);
    TIFFOpenOptions* options = lib_->TIFFOpenOptionsAlloc();
    if (options == nullptr) throw SourceError("TIFF: cannot start the decoder");
    lib_->TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxSingleAlloc);
    lib_->TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, &io_);
    lib_->TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, &io_);
    // "D": the strip and tile arrays are read when first used, after their
    // count has been measured against the file.
    tif_ = lib_->TIFFClientOpenExt("TIFF", "rD", &io_, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                   UnmapProc, options);
    lib_->TIFFOpenOptionsFree(options);
    if (tif_ == nullptr) Fail();
    ReadForm();
    RefuseWhatTheBytesCannotHold();
    PlanBands();
  }

  // libtiff's strip or tile arrays (8 bytes an entry, two arrays) and the
  // largest compressed strip or tile it reads whole; the band of decoded
  // strips or tiles; the row in samples and as colours.
  size_t MemoryEstimate(int /*reduction*/) const override {
    const size_t w = static_cast<size_t>(width_);
    return static_cast<size_t>(striles_) * 16 + static_cast<size_t>(largest_strile_) + band_bytes_ +
           w * static_cast<size_t>(samples_) * 2 + plane_row_bytes_ * static_cast<size_t>(planes_) + w * 8 +
           lut_.size() + palette_.size();
  }

  void Start(int /*reduction*/) override {
    decoded_width_ = width_;
    decoded_height_ = height_;
    SetUpColour();
    samples_row_.resize(static_cast<size_t>(width_) * static_cast<size_t>(samples_));
    colours_.resize(static_cast<size_t>(width_) * 4);
    if (alpha_channel_ >= 0) alpha_.resize(static_cast<size_t>(width_));
    if (tiled_ || planes_ > 1) {
      band_.resize(static_cast<size_t>(planes_));
      for (auto& plane : band_) plane.resize(band_bytes_ / static_cast<size_t>(planes_) + kSlack);
      if (tiled_) joined_.resize(static_cast<size_t>(planes_) * plane_row_bytes_ + kSlack);
      plane_rows_.resize(static_cast<size_t>(planes_));
    } else {
      band_.assign(1, std::vector<uint8_t>(plane_row_bytes_ + kSlack));
    }
  }

  void ReadRow(uint8_t* rgb) override {
    const uint32_t y = static_cast<uint32_t>(next_row_++);
    const size_t out_bytes = static_cast<size_t>(width_) * 3;
    if (tiled_ || planes_ > 1) {
      if (y >= band_end_) LoadBand(y);
      if (band_failed_) return (void)std::memset(rgb, kFill, out_bytes);
      const uint32_t in_band = y - band_top_;
      for (int p = 0; p < planes_; ++p) plane_rows_[static_cast<size_t>(p)] = BandRow(p, in_band);
      Convert(plane_rows_.data(), rgb);
      for (size_t t = 0; t < failed_tiles_.size(); ++t) {
        if (!failed_tiles_[t]) continue;
        const size_t x0 = t * tile_width_, x1 = std::min<size_t>(x0 + tile_width_, static_cast<size_t>(width_));
        std::memset(rgb + x0 * 3, kFill, (x1 - x0) * 3);
      }
      return;
    }
    // Strips of interleaved samples: a row at a time. A strip that fails is
    // filled to its end; libtiff starts afresh at the next one.
    if (y < skip_until_) return (void)std::memset(rgb, kFill, out_bytes);
    if (lib_->TIFFReadScanline(tif_, band_[0].data(), y, 0) < 0) {
      if (io_.stopped) throw EControlC();
      if (y == 0) Fail();
      skip_until_ = (y / rows_per_strip_ + 1) * rows_per_strip_;
      return (void)std::memset(rgb, kFill, out_bytes);
    }
    const uint8_t* row = band_[0].data();
    Convert(&row, rgb);
  }

 private:
  [[noreturn]] void Fail() {
    if (io_.stopped) throw EControlC();
    throw SourceError("TIFF: " + (io_.message.empty() ? std::string("cannot be read") : io_.message));
  }

  template <typename T>
  T Field(uint32_t tag, T fallback) const {
    T value = fallback;
    return lib_->TIFFGetFieldDefaulted(tif_, tag, &value) == 1 ? value : fallback;
  }

  // The page's size and how its samples are stored and meant; what is not
  // read here is refused with its reason.
  void ReadForm() {
    uint32_t w = 0, h = 0;
    lib_->TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    lib_->TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    if (w == 0 || h == 0) throw SourceError("TIFF: no pixels");
    if (w > kMaxSide || h > kMaxSide)
      throw SourceError("TIFF: " +
                        PixelSizeText(static_cast<int32_t>(std::min<uint32_t>(w, INT32_MAX)),
                                      static_cast<int32_t>(std::min<uint32_t>(h, INT32_MAX))) +
                        ", a side beyond " + std::to_string(kMaxSide));
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    bits_ = Field<uint16_t>(TIFFTAG_BITSPERSAMPLE, 1);
    samples_ = Field<uint16_t>(TIFFTAG_SAMPLESPERPIXEL, 1);
    compression_ = Field<uint16_t>(TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    const uint16_t format = Field<uint16_t>(TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
      throw SourceError(format == SAMPLEFORMAT_IEEEFP ? "TIFF: floating-point samples are not read"
                                                      : "TIFF: signed samples are not read");
    if (bits_ < 1 || bits_ > 16) throw SourceError("TIFF: " + std::to_string(bits_) + "-bit samples are not read");
    if (samples_ < 1 || samples_ > kMaxSamples)
      throw SourceError("TIFF: " + std::to_string(samples_) + " samples a pixel are not read");
    uint16_t photometric = 0;
    if (lib_->TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
      photometric = samples_ >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    int colours = 1;
    switch (photometric) {
      case PHOTOMETRIC_MINISBLACK: form_ = Form::kGray; break;
      case PHOTOMETRIC_MINISWHITE: form_ = Form::kGrayInverted; break;
      case PHOTOMETRIC_RGB: form_ = Form::kRgb, colours = 3; break;
      case PHOTOMETRIC_PALETTE: form_ = Form::kPalette; break;
      case PHOTOMETRIC_SEPARATED:
        if (Field<uint16_t>(TIFFTAG_INKSET, INKSET_CMYK) != INKSET_CMYK)
          throw SourceError("TIFF: inks other than CMYK are not read");
        form_ = Form::kCmyk, colours = 4;
        break;
      case PHOTOMETRIC_YCBCR:
        // libjpeg turns JPEG's own YCbCr into RGB; other YCbCr is rare.
        if (compression_ != COMPRESSION_JPEG) throw SourceError("TIFF: YCbCr without JPEG compression is not read");
        lib_->TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        form_ = Form::kRgb, colours = 3;
        break;
      default: throw SourceError("TIFF: colour form " + std::to_string(photometric) + " is not read");
    }
    if (samples_ < colours)
      throw SourceError("TIFF: " + std::to_string(samples_) + " samples a pixel for its colour form");
    colours_per_pixel_ = colours;
    if (form_ == Form::kPalette && bits_ > 8 && bits_ != 16) throw SourceError("TIFF: damaged palette");
    // Alpha is the first extra sample, when it says it is alpha; an
    // unspecified extra sample is left out.
    uint16_t extras = 0;
    uint16_t* types = nullptr;
    if (samples_ > colours && lib_->TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extras, &types) == 1 && extras > 0 &&
        (types[0] == EXTRASAMPLE_ASSOCALPHA || types[0] == EXTRASAMPLE_UNASSALPHA)) {
      alpha_channel_ = colours;
      associated_ = types[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    planes_ = Field<uint16_t>(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE ? samples_ : 1;
    tiled_ = lib_->TIFFIsTiled(tif_) != 0;
    striles_ = tiled_ ? lib_->TIFFNumberOfTiles(tif_) : lib_->TIFFNumberOfStrips(tif_);
  }

  // A header can claim up to a million pixels a side and millions of strips.
  // The arrays that list the strips must be in the file, and the pixels must
  // follow the bytes of data that the strips really have in it.
  void RefuseWhatTheBytesCannotHold() {
    const uint64_t entry = lib_->TIFFIsBigTIFF(tif_) ? 8 : 4;
    const char* unit = tiled_ ? " tiles" : " strips";
    if (striles_ == 0 || uint64_t{striles_} * entry * 2 > io_.size)
      throw SourceError("TIFF: claims " + std::to_string(striles_) + unit + " in " + ByteSizeText(io_.size) +
                        ": damaged");
    uint64_t data = 0;
    for (uint32_t s = 0; s < striles_; ++s) {
      if ((s & 0xFFFF) == 0) CheckStop();
      int err = 0;
      const uint64_t offset = lib_->TIFFGetStrileOffsetWithErr(tif_, s, &err);
      const uint64_t count = err == 0 ? lib_->TIFFGetStrileByteCountWithErr(tif_, s, &err) : 0;
      if (err != 0) Fail();
      const uint64_t held = offset < io_.size ? std::min(count, io_.size - offset) : 0;
      data += held;
      largest_strile_ = std::max(largest_strile_, held);
    }
    if (data == 0) throw SourceError(CutShortReason(SizeText()));
    const uint64_t pixels = uint64_t{static_cast<uint32_t>(width_)} * static_cast<uint32_t>(height_);
    if (pixels <= kFreePixels) return;
    const uint64_t stored = uint64_t{static_cast<uint32_t>(height_)} *
                            ((uint64_t{static_cast<uint32_t>(width_)} * samples_ * bits_ + 7) / 8);
    const uint64_t ratio = MaxExpansion(compression_);
    if (!kPixels.Pays(pixels, data) || (ratio != 0 && stored > data * ratio))
      throw SourceError(BombReason(SizeText(), data));
  }

  // How the rows will be read: interleaved strips a row at a time; tiles,
  // or strips with a plane a sample, a band (a row of tiles, a strip) at a
  // time, which must fit the memory budget.
  void PlanBands() {
    if (tiled_) {
      uint32_t tw = 0, th = 0;
      lib_->TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
      lib_->TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
      if (tw == 0 || th == 0) throw SourceError("TIFF: damaged tiles");
      tile_width_ = tw, band_rows_ = th;
      tiles_across_ = (static_cast<uint32_t>(width_) + tw - 1) / tw;
      tile_bytes_ = lib_->TIFFTileSize64(tif_);
      tile_row_bytes_ = lib_->TIFFTileRowSize64(tif_);
      plane_row_bytes_ = static_cast<size_t>(tile_row_bytes_ * tiles_across_);
      const uint64_t band = uint64_t{tiles_across_} * tile_bytes_ * static_cast<uint64_t>(planes_);
      if (tile_bytes_ == 0 || band > kDecodeMemoryBudget)
        throw SourceError("TIFF tiles too large to hold a row of them: " + SizeText());
      band_bytes_ = static_cast<size_t>(band);
      return;
    }
    rows_per_strip_ =
        std::min<uint32_t>(Field<uint32_t>(TIFFTAG_ROWSPERSTRIP, UINT32_MAX), static_cast<uint32_t>(height_));
    if (rows_per_strip_ == 0) throw SourceError("TIFF: damaged strips");
    plane_row_bytes_ = static_cast<size_t>(lib_->TIFFScanlineSize64(tif_));
    if (plane_row_bytes_ == 0) Fail();
    if (planes_ == 1) return;
    band_rows_ = rows_per_strip_;
    const uint64_t band = lib_->TIFFStripSize64(tif_) * static_cast<uint64_t>(planes_);
    if (band == 0 || band > kDecodeMemoryBudget) throw SourceError("TIFF strips too large to hold one: " + SizeText());
    band_bytes_ = static_cast<size_t>(band);
  }

  // The 8-bit value of every sample value (16-bit samples as PNG's are
  // reduced, to the nearest), the colour map, and the profile's conversion.
  void SetUpColour() {
    const uint32_t top = (1u << bits_) - 1;
    lut_.resize(size_t{top} + 1);
    for (uint32_t v = 0; v <= top; ++v) lut_[v] = static_cast<uint8_t>((v * 255 + top / 2) / top);
    if (form_ == Form::kPalette) {
      uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (lib_->TIFFGetField(tif_, TIFFTAG_COLORMAP, &r, &g, &b) != 1)
        throw SourceError("TIFF: palette image without a palette");
      const size_t entries = size_t{1} << bits_;
      // Some writers store 8-bit values in the 16-bit map; libtiff's own
      // tools take a map with no value above 255 as such.
      bool eight = true;
      for (size_t i = 0; i < entries && eight; ++i) eight = r[i] < 256 && g[i] < 256 && b[i] < 256;
      palette_.resize(entries * 3);
      for (size_t i = 0; i < entries; ++i) {
        const uint16_t rgb[3] = {r[i], g[i], b[i]};
        for (int c = 0; c < 3; ++c)
          palette_[i * 3 + static_cast<size_t>(c)] =
              static_cast<uint8_t>(eight ? rgb[c] : (uint32_t{rgb[c]} * 255 + 32767) / 65535);
      }
    }
    uint32_t size = 0;
    void* profile = nullptr;
    if (form_ != Form::kGrayInverted && lib_->TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &size, &profile) == 1 && size > 0)
      transform_ = ColourTransform::FromProfile(static_cast<const uint8_t*>(profile), size,
                                                form_ == Form::kGray   ? PixelFormat::kGray
                                                : form_ == Form::kCmyk ? PixelFormat::kCmyk
                                                                       : PixelFormat::kRgb);
  }

  const uint8_t* BandRow(int plane, uint32_t in_band) {
    const std::vector<uint8_t>& band = band_[static_cast<size_t>(plane)];
    if (!tiled_) return band.data() + in_band * plane_row_bytes_;
    // A row of tiles: the tiles' rows side by side make the image's row.
    uint8_t* joined = joined_.data() + static_cast<size_t>(plane) * plane_row_bytes_;
    for (uint32_t t = 0; t < tiles_across_; ++t)
      std::memcpy(joined + t * tile_row_bytes_, band.data() + t * tile_bytes_ + in_band * tile_row_bytes_,
                  static_cast<size_t>(tile_row_bytes_));
    return joined;
  }

  // Decodes the band of rows that holds row `y`: a row of tiles (a tile that
  // fails is filled grey) or a strip of every plane (a strip that fails
  // fills the band). Nothing of the first band decoding: not an image.
  void LoadBand(uint32_t y) {
    band_top_ = y / band_rows_ * band_rows_;
    band_end_ = band_top_ + band_rows_;
    band_failed_ = false;
    size_t failures = 0;
    if (tiled_) {
      failed_tiles_.assign(tiles_across_, false);
      for (int p = 0; p < planes_; ++p)
        for (uint32_t t = 0; t < tiles_across_; ++t) {
          CheckStop();
          const uint32_t tile = lib_->TIFFComputeTile(tif_, t * tile_width_, band_top_, 0, static_cast<uint16_t>(p));
          uint8_t* into = band_[static_cast<size_t>(p)].data() + t * tile_bytes_;
          if (lib_->TIFFReadEncodedTile(tif_, tile, into, static_cast<tmsize_t>(tile_bytes_)) < 0) {
            if (io_.stopped) throw EControlC();
            failures += !failed_tiles_[t];
            failed_tiles_[t] = true;
          }
        }
      if (band_top_ == 0 && failures == tiles_across_) Fail();
      return;
    }
    const uint32_t strips_per_plane = striles_ / static_cast<uint32_t>(planes_);
    for (int p = 0; p < planes_ && !band_failed_; ++p) {
      CheckStop();
      const uint32_t strip = static_cast<uint32_t>(p) * strips_per_plane + band_top_ / band_rows_;
      std::vector<uint8_t>& into = band_[static_cast<size_t>(p)];
      if (lib_->TIFFReadEncodedStrip(tif_, strip, into.data(), static_cast<tmsize_t>(into.size() - kSlack)) < 0) {
        if (io_.stopped) throw EControlC();
        if (band_top_ == 0) Fail();
        band_failed_ = true;
      }
    }
  }

  // One row's samples (`rows`: a row of each plane) to RGB: the colours are
  // gathered, the profile converts them, and alpha is applied last. Colours
  // stored already premultiplied are used as they are, unless a conversion
  // must see them straight.
  void Convert(const uint8_t* const* rows, uint8_t* rgb) {
    const int32_t w = width_;
    const int spp = samples_;
    uint16_t* s = samples_row_.data();
    if (planes_ == 1) {
      // The common depths a loop each, the packed ones sample by sample.
      const size_t count = static_cast<size_t>(w) * static_cast<size_t>(spp);
      if (bits_ == 8) {
        std::copy_n(rows[0], count, s);
      } else if (bits_ == 16) {
        std::memcpy(s, rows[0], count * 2);
      } else {
        for (size_t i = 0; i < count; ++i) s[i] = static_cast<uint16_t>(PackedSample(rows[0], i, bits_));
      }
    } else {
      for (int c = 0; c < spp; ++c)
        for (int32_t x = 0; x < w; ++x)
          s[static_cast<size_t>(x) * spp + c] =
              static_cast<uint16_t>(PackedSample(rows[c], static_cast<uint64_t>(x), bits_));
    }
    const int colours = colours_per_pixel_;
    uint8_t* col = colours_.data();
    for (int32_t x = 0; x < w; ++x) {
      const uint16_t* px = s + static_cast<size_t>(x) * spp;
      uint8_t* out = col + static_cast<size_t>(x) * colours;
      if (form_ == Form::kPalette) {
        out = col + static_cast<size_t>(x) * 3;
        std::memcpy(out, &palette_[size_t{px[0]} * 3], 3);
        continue;
      }
      for (int c = 0; c < colours; ++c) out[c] = lut_[px[c]];
      if (form_ == Form::kGrayInverted) out[0] = static_cast<uint8_t>(255 - out[0]);
    }
    const int stride = form_ == Form::kPalette ? 3 : colours;
    bool premultiply = false;
    if (alpha_channel_ >= 0) {
      for (int32_t x = 0; x < w; ++x)
        alpha_[static_cast<size_t>(x)] = lut_[s[static_cast<size_t>(x) * spp + alpha_channel_]];
      premultiply = !associated_ || transform_ || form_ == Form::kCmyk;
      if (associated_ && premultiply) Unpremultiply(col, stride, w);
    }
    if (transform_) {
      transform_->Apply(col, rgb, w);
    } else if (form_ == Form::kCmyk) {
      PlainCmykToRgb(col, rgb, w, false);
    } else if (stride == 1) {
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* out = rgb + static_cast<size_t>(x) * 3;
        out[0] = out[1] = out[2] = col[x];
      }
    } else {
      std::memcpy(rgb, col, static_cast<size_t>(w) * 3);
    }
    if (premultiply) PremultiplyRgb(rgb, alpha_.data(), 1, w);
  }

  // Straight colours from premultiplied ones, for a conversion that needs
  // them (a profile, or CMYK's inks); multiplied again afterwards.
  void Unpremultiply(uint8_t* col, int stride, int32_t w) const {
    for (int32_t x = 0; x < w; ++x) {
      const unsigned a = alpha_[static_cast<size_t>(x)];
      uint8_t* c = col + static_cast<size_t>(x) * stride;
      for (int i = 0; i < stride; ++i)
        c[i] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (c[i] * 255u + a / 2) / a));
    }
  }

  FILE* file_;
  TiffIo io_;
  const TiffLibrary* lib_ = nullptr;
  TIFF* tif_ = nullptr;
  Form form_ = Form::kGray;
  int bits_ = 8, samples_ = 1, colours_per_pixel_ = 1, planes_ = 1;
  uint16_t compression_ = COMPRESSION_NONE;
  int alpha_channel_ = -1;   // the sample holding alpha, if any
  bool associated_ = false;  // colours stored premultiplied
  bool tiled_ = false;
  uint32_t striles_ = 0;         // strips or tiles
  uint64_t largest_strile_ = 0;  // compressed, as far as the file holds it
  uint32_t rows_per_strip_ = 1, tile_width_ = 0, tiles_across_ = 0, band_rows_ = 1;
  uint64_t tile_bytes_ = 0, tile_row_bytes_ = 0;
  size_t plane_row_bytes_ = 0;  // a row of one plane (all samples when interleaved)
  size_t band_bytes_ = 0;
  std::vector<uint8_t> lut_, palette_;
  std::shared_ptr<const ColourTransform> transform_;
  std::vector<std::vector<uint8_t>> band_;  // a plane each
  std::vector<uint8_t> joined_;             // a row of tiles, side by side, a plane each
  std::vector<const uint8_t*> plane_rows_;  // the row being converted, a plane each
  std::vector<bool> failed_tiles_;
  uint32_t band_top_ = 0, band_end_ = 0;
  bool band_failed_ = false;
  uint32_t skip_until_ = 0;  // rows of a failed strip
  std::vector<uint16_t> samples_row_;
  std::vector<uint8_t> colours_, alpha_;
  int32_t next_row_ = 0;
};

}  // namespace

bool LooksLikeTiff(const uint8_t* head, size_t size) {
  if (size < 4) return false;
  const bool little = head[0] == 'I' && head[1] == 'I' && head[3] == 0;
  const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0;
  const uint8_t version = little ? head[2] : big ? head[3] : 0;
  return version == 42 || version == 43;  // classic, BigTIFF
}

std::unique_ptr<ImageSource> OpenTiffSource(FILE* file) {
  auto source = std::make_unique<TiffSource>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
