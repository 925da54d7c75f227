#include "codec/bmp/bmp_source.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/errors.h"
#include "base/file_descriptor.h"
#include "codec/alpha.h"
#include "codec/claims.h"
#include "codec/colour.h"
#include "sys/interrupt.h"

namespace pixtrim {
namespace {

// What a BMP may cost, and why (the README lists these figures).
//
// Any image up to this many pixels (11,585 x 11,585) is read whatever its
// bytes, as a PNG is: the rows a cut file lacks are filled, and producing
// them costs no more than decoding a PNG of that size.
constexpr uint64_t kFreePixels = uint64_t{1} << 27;

// Beyond that, uncompressed rows must all be in the file: their size is
// exact, so a header that claims more than the file holds is a forgery or a
// fragment. RLE data pays 64 pixels a byte, as PNG's data does: a run of two
// bytes paints up to 255 pixels, and a two-byte end of line or end of
// bitmap leaves the rest of a row, or of the image, black.
constexpr uint64_t kRlePixelsPerByte = 64;
constexpr Allowance kRlePixels{kFreePixels, kRlePixelsPerByte};

// The largest side read (libpng's default, which pixtrim keeps for PNG):
// wider than any real scan or panorama, and it bounds a row's buffers.
constexpr int64_t kMaxSide = 1000000;

// The largest image header there is (V5); a longer one is not a BMP header.
constexpr uint32_t kV5HeaderBytes = 124;

// An embedded profile above this size is ignored (the image is read as
// sRGB), as for PNG: a BMP's pixels are RGB, and RGB profiles stay under
// two megabytes.
constexpr uint32_t kMaxProfileBytes = uint32_t{4} << 20;

// Rows the file does not hold are filled as libjpeg fills a cut JPEG:
// mid-grey.
constexpr uint8_t kFill = 128;

// Rows of uncompressed data are read in pieces of about this size (several
// rows at a time, from the end of the file for a bottom-up image).
constexpr size_t kReadBytes = size_t{256} << 10;

// Compression methods.
constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5, kAlphaBitFields = 6;

// The V4/V5 colour space that says a profile is embedded ('MBED').
constexpr uint32_t kProfileEmbedded = 0x4D424544;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A channel of a 16- or 32-bit pixel: where its bits are and their 8-bit
// values. An empty field gives 0.
struct BitField {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t top = 0;  // the field's largest value

  explicit BitField(uint32_t m = 0) : mask(m), shift(m ? std::countr_zero(m) : 0), top(m >> shift) {}
  uint8_t Value(uint32_t pixel) const {
    if (top == 0) return 0;
    const uint32_t v = (pixel & mask) >> shift;
    if (top == 255) return static_cast<uint8_t>(v);
    return static_cast<uint8_t>((uint64_t{v} * 255 + top / 2) / top);
  }
};

// Reads forward from an offset through a buffer, for the walk over RLE data:
// a region's bytes are read in pieces of at most kReadBytes.
class ForwardReader {
 public:
  ForwardReader(int fd, uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  // Reading starts at `offset`; nothing at or after `limit` is read.
  void Seek(uint64_t offset, uint64_t limit) {
    offset_ = offset;
    limit_ = std::min(limit, file_size_);
    begin_ = end_ = 0;
  }
  uint64_t Offset() const { return offset_ + begin_; }

  // The next `count` bytes (at most 256), or nullptr where the region ends
  // first.
  const uint8_t* Take(size_t count) {
    if (end_ - begin_ < count) Refill();
    if (end_ - begin_ < count) return nullptr;
    const uint8_t* p = buffer_.data() + begin_;
    begin_ += count;
    return p;
  }

 private:
  void Refill() {
    CheckStop();
    offset_ += begin_;
    const size_t kept = end_ - begin_;
    if (kept > 0) std::memmove(buffer_.data(), buffer_.data() + begin_, kept);  // an empty buffer has no data yet
    begin_ = 0, end_ = kept;
    const uint64_t at = offset_ + kept;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, limit_ > at ? limit_ - at : 0));
    if (buffer_.size() < kept + want) buffer_.resize(kept + want);
    const ssize_t got = want ? ReadAt(fd_, buffer_.data() + kept, want, at) : 0;
    if (got < 0) throw SourceError(std::string("BMP: ") + std::strerror(errno));
    end_ += static_cast<size_t>(got);
  }

  int fd_;
  uint64_t file_size_;
  uint64_t offset_ = 0, limit_ = 0;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;
};

// One RLE command: a run of one index, literal indexes, or an escape.
struct RleCommand {
  enum Kind { kRun, kLiteral, kEndOfLine, kEndOfBitmap, kDelta, kCut } kind = kCut;
  int count = 0;                     // pixels of a run or literal
  uint8_t value = 0;                 // a run's byte (two 4-bit indexes in RLE4)
  const uint8_t* literal = nullptr;  // a literal's bytes
  int dx = 0, dy = 0;                // a delta's move
};

RleCommand NextRleCommand(ForwardReader& reader, bool rle4) {
  RleCommand command;
  const uint8_t* p = reader.Take(2);
  if (p == nullptr) return command;  // the data ends: cut
  if (p[0] > 0) {
    command.kind = RleCommand::kRun, command.count = p[0], command.value = p[1];
  } else if (p[1] == 0) {
    command.kind = RleCommand::kEndOfLine;
  } else if (p[1] == 1) {
    command.kind = RleCommand::kEndOfBitmap;
  } else if (p[1] == 2) {
    const uint8_t* d = reader.Take(2);
    if (d == nullptr) return command;
    command.kind = RleCommand::kDelta, command.dx = d[0], command.dy = d[1];
  } else {
    // Literal indexes, padded to a whole number of 16-bit words.
    const int count = p[1];
    const size_t bytes = rle4 ? (static_cast<size_t>(count) + 1) / 2 : static_cast<size_t>(count);
    command.literal = reader.Take((bytes + 1) & ~size_t{1});
    if (command.literal == nullptr) return command;
    command.kind = RleCommand::kLiteral, command.count = count;
  }
  return command;
}

// Where a stored row's RLE data starts and ends, and the column it starts
// at (a delta may enter a row midway).
struct RleRow {
  uint64_t start = 0;
  uint32_t length = 0;
  uint32_t x = 0;
  bool entered = false;
};

class BmpSource final : public ImageSource {
 public:
  explicit BmpSource(FILE* file) : file_(file), fd_(::fileno(file)), row_reader_(fd_, 0) {}
  ~BmpSource() override { std::fclose(file_); }

  void Open() {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) file_size_ = static_cast<uint64_t>(st.st_size);
    row_reader_ = ForwardReader(fd_, file_size_);
    uint8_t head[14 + kV5HeaderBytes + 16] = {};
    const ssize_t got = ReadAt(fd_, head, sizeof head, 0);
    if (got < 0) throw SourceError(std::string("BMP: ") + std::strerror(errno));
    const uint32_t header_bytes = Le32(head + 14);
    if (header_bytes != 12 && (header_bytes < 16 || header_bytes > kV5HeaderBytes))
      throw SourceError("BMP: unknown header of " + std::to_string(header_bytes) + " bytes");
    if (static_cast<uint64_t>(got) < 14 + header_bytes) throw SourceError("BMP: file too short for its header");
    const uint8_t* h = head + 14;
    int64_t width = 0, height = 0;
    uint32_t compression = kRgb, colours_used = 0;
    // OS/2 2.x headers are 16 to 64 bytes other than the Windows sizes;
    // their compression 3 and 4 are Huffman and RLE24, not bit fields.
    const bool os2 =
        header_bytes == 12 || (header_bytes < 108 && header_bytes != 40 && header_bytes != 52 && header_bytes != 56);
    if (header_bytes == 12) {
      width = Le16(h + 4), height = Le16(h + 6), bits_ = Le16(h + 10);
    } else {
      width = static_cast<int32_t>(Le32(h + 4)), height = static_cast<int32_t>(Le32(h + 8)), bits_ = Le16(h + 14);
      if (header_bytes >= 20) compression = Le32(h + 16);
      if (header_bytes >= 36) colours_used = Le32(h + 32);
    }
    if (os2 && (compression == 3 || compression == 4))
      throw SourceError(compression == 3 ? "BMP: Huffman compression is not read"
                                         : "BMP: RLE24 compression is not read");
    if (compression == kJpeg || compression == kPng)
      throw SourceError(compression == kJpeg ? "BMP: embedded JPEG data is not read"
                                             : "BMP: embedded PNG data is not read");
    if (compression > kAlphaBitFields)
      throw SourceError("BMP: compression " + std::to_string(compression) + " is not read");
    compression_ = compression;
    top_down_ = height < 0;
    height = top_down_ ? -height : height;
    if (width <= 0 || height == 0) throw SourceError("BMP: no pixels");
    if (width > kMaxSide || height > kMaxSide)
      throw SourceError("BMP: " + PixelSizeText(static_cast<int32_t>(width), static_cast<int32_t>(height)) +
                        ", a side beyond " + std::to_string(kMaxSide));
    width_ = static_cast<int32_t>(width), height_ = static_cast<int32_t>(height);
    const bool rle = compression == kRle8 || compression == kRle4;
    const bool fields = compression == kBitFields || compression == kAlphaBitFields;
    const bool valid_depth = rle ? bits_ == (compression == kRle8 ? 8 : 4)
                             : fields
                                 ? bits_ == 16 || bits_ == 32
                                 : bits_ == 1 || bits_ == 4 || bits_ == 8 || bits_ == 16 || bits_ == 24 || bits_ == 32;
    if (!valid_depth)
      throw SourceError("BMP: " + std::to_string(bits_) + "-bit pixels are not read with this compression");
    uint64_t palette_at = 14 + uint64_t{header_bytes};
    if (fields) {
      // Since V2 the fields are in the header; after the 40-byte one they
      // follow it.
      const uint8_t* masks = h + 40;
      if (header_bytes < 52) palette_at += compression == kAlphaBitFields ? 16 : 12;
      SetFields(Le32(masks), Le32(masks + 4), Le32(masks + 8),
                compression == kAlphaBitFields || header_bytes >= 56 ? Le32(masks + 12) : 0);
    } else if (bits_ == 16) {
      SetFields(0x7C00, 0x03E0, 0x001F, 0);
    } else if (bits_ == 32) {
      SetFields(0xFF0000, 0xFF00, 0xFF, 0);  // the fourth byte is padding
    }
    if (bits_ <= 8) ReadPalette(palette_at, header_bytes == 12 ? 3 : 4, colours_used);
    const uint64_t stated = Le32(head + 10);
    const uint64_t palette_end = palette_at + (bits_ <= 8 ? palette_entries_ * (header_bytes == 12 ? 3u : 4u) : 0);
    data_at_ = stated >= 14 + header_bytes ? stated : palette_end;
    if (header_bytes >= 124 && Le32(h + 56) == kProfileEmbedded)
      ReadProfile(14 + uint64_t{Le32(h + 112)}, Le32(h + 116));
    row_bytes_ = (static_cast<uint64_t>(width_) * bits_ + 31) / 32 * 4;
    RefuseWhatTheBytesCannotHold(rle);
  }

  // Uncompressed: a piece of rows and the row's values. RLE: where each
  // stored row starts and a row's data.
  size_t MemoryEstimate(int /*reduction*/) const override {
    const size_t w = static_cast<size_t>(width_);
    if (Rle()) return static_cast<size_t>(height_) * sizeof(RleRow) + kReadBytes * 2 + w * 4;
    return std::max<size_t>(kReadBytes, static_cast<size_t>(row_bytes_)) + w * 4;
  }

  void Start(int /*reduction*/) override {
    decoded_width_ = width_, decoded_height_ = height_;
    alpha_.resize(static_cast<size_t>(width_));
    if (Rle()) IndexRleRows();
  }

  void ReadRow(uint8_t* rgb) override {
    const int32_t y = next_row_++;
    const uint32_t stored = static_cast<uint32_t>(top_down_ ? y : height_ - 1 - y);
    if (Rle()) return DecodeRleRow(stored, rgb);
    const uint8_t* row = StoredRow(stored);
    if (row == nullptr) return (void)std::memset(rgb, kFill, static_cast<size_t>(width_) * 3);
    ToRgb(row, rgb);
  }

 private:
  bool Rle() const { return compression_ == kRle8 || compression_ == kRle4; }

  void SetFields(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    // Bits beyond the pixel's own (a V4 header's alpha field left at
    // 0xFF000000 in a 16-bit file) cannot be set: they are dropped.
    const uint32_t within = bits_ == 32 ? 0xFFFFFFFFu : (1u << bits_) - 1;
    r &= within, g &= within, b &= within, a &= within;
    if ((r & g) || (r & b) || (g & b) || ((r | g | b) & a)) throw SourceError("BMP: bit fields overlap");
    red_ = BitField(r), green_ = BitField(g), blue_ = BitField(b), alpha_field_ = BitField(a);
    has_alpha_ = a != 0;
  }

  // The palette as far as the file holds it; entries it lacks, and indexes
  // beyond it, are black (as in Chromium's and Firefox's decoders).
  void ReadPalette(uint64_t at, unsigned entry_bytes, uint32_t used) {
    const uint32_t most = 1u << bits_;
    palette_entries_ = used == 0 || used > most ? most : used;
    std::vector<uint8_t> raw(size_t{palette_entries_} * entry_bytes);
    const ssize_t got = ReadAt(fd_, raw.data(), raw.size(), at);
    const size_t whole = got > 0 ? static_cast<size_t>(got) / entry_bytes : 0;
    palette_.assign(256 * 3, 0);
    for (size_t i = 0; i < whole; ++i) {
      palette_[i * 3] = raw[i * entry_bytes + 2];
      palette_[i * 3 + 1] = raw[i * entry_bytes + 1];
      palette_[i * 3 + 2] = raw[i * entry_bytes];
    }
  }

  void ReadProfile(uint64_t at, uint32_t size) {
    if (size == 0 || size > kMaxProfileBytes || at >= file_size_ || size > file_size_ - at) return;
    std::vector<uint8_t> profile(size);
    if (ReadAt(fd_, profile.data(), size, at) != static_cast<ssize_t>(size)) return;
    transform_ = ColourTransform::FromProfile(profile.data(), size, PixelFormat::kRgb);
  }

  // Uncompressed rows have an exact size: beyond the free allowance every
  // row must be in the file. RLE data pays for its pixels as PNG's does. A
  // file without one row's data is not an image.
  void RefuseWhatTheBytesCannotHold(bool rle) {
    const uint64_t data = file_size_ > data_at_ ? file_size_ - data_at_ : 0;
    if (data < (rle ? 2 : row_bytes_)) throw SourceError(CutShortReason(SizeText()));
    const uint64_t pixels = uint64_t{static_cast<uint32_t>(width_)} * static_cast<uint32_t>(height_);
    if (pixels <= kFreePixels) return;
    const bool unpaid = rle ? !kRlePixels.Pays(pixels, data) : row_bytes_ * static_cast<uint64_t>(height_) > data;
    if (unpaid) throw SourceError(BombReason(SizeText(), data));
  }

  // Stored row `row` (0 is the first in the file), or nullptr where the
  // file ends before it does. Rows are read a piece at a time, forward for
  // a top-down image and backward for a bottom-up one, as they are asked for.
  const uint8_t* StoredRow(uint32_t row) {
    if (data_at_ + (uint64_t{row} + 1) * row_bytes_ > file_size_) return nullptr;
    if (row < piece_first_ || row >= piece_first_ + piece_rows_) {
      CheckStop();
      const uint32_t rows = static_cast<uint32_t>(std::max<uint64_t>(1, kReadBytes / row_bytes_));
      const uint32_t first = top_down_ ? row : (row + 1 > rows ? row + 1 - rows : 0);
      const uint32_t count = std::min(rows, static_cast<uint32_t>(height_) - first);
      piece_.resize(static_cast<size_t>(count * row_bytes_));
      const ssize_t got = ReadAt(fd_, piece_.data(), piece_.size(), data_at_ + first * row_bytes_);
      if (got < 0) throw SourceError(std::string("BMP: ") + std::strerror(errno));
      piece_first_ = first;
      piece_rows_ = static_cast<uint32_t>(static_cast<uint64_t>(got) / row_bytes_);
      if (row >= piece_first_ + piece_rows_) {
        piece_rows_ = 0;
        return nullptr;
      }
    }
    return piece_.data() + (row - piece_first_) * row_bytes_;
  }

  // A stored row of pixels to RGB, colours converted by the profile and
  // alpha applied last.
  void ToRgb(const uint8_t* row, uint8_t* rgb) {
    const int32_t w = width_;
    switch (bits_) {
      case 1:
      case 4:
      case 8: {
        const int per_byte = 8 / bits_;
        const unsigned mask = (1u << bits_) - 1;
        for (int32_t x = 0; x < w; ++x) {
          const int shift = (per_byte - 1 - x % per_byte) * bits_;
          const unsigned index = (row[x / per_byte] >> shift) & mask;
          std::memcpy(rgb + static_cast<size_t>(x) * 3, &palette_[index * 3], 3);
        }
        break;
      }
      case 24:
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t* p = row + static_cast<size_t>(x) * 3;
          uint8_t* out = rgb + static_cast<size_t>(x) * 3;
          out[0] = p[2], out[1] = p[1], out[2] = p[0];
        }
        break;
      default:
        for (int32_t x = 0; x < w; ++x) {
          const uint32_t v =
              bits_ == 16 ? Le16(row + static_cast<size_t>(x) * 2) : Le32(row + static_cast<size_t>(x) * 4);
          uint8_t* out = rgb + static_cast<size_t>(x) * 3;
          out[0] = red_.Value(v), out[1] = green_.Value(v), out[2] = blue_.Value(v);
          if (has_alpha_) alpha_[static_cast<size_t>(x)] = alpha_field_.Value(v);
        }
    }
    if (transform_) transform_->Apply(rgb, rgb, w);
    if (has_alpha_) PremultiplyRgb(rgb, alpha_.data(), 1, w);
  }

  // Walks the RLE data once, without painting, to find where each stored
  // row's data starts and ends. Rows no command reaches stay black (browsers
  // leave them transparent); rows after the data is cut short are grey.
  void IndexRleRows() {
    rows_.assign(static_cast<size_t>(height_), RleRow{});
    ForwardReader reader(fd_, file_size_);
    reader.Seek(data_at_, UINT64_MAX);
    const uint32_t h = static_cast<uint32_t>(height_);
    uint32_t y = 0;
    auto enter = [&](uint32_t row, uint32_t x) {
      if (row < h) rows_[row] = RleRow{reader.Offset(), 0, x, true};
    };
    auto leave = [&](uint32_t row) {
      if (row < h)
        rows_[row].length = static_cast<uint32_t>(std::min<uint64_t>(reader.Offset() - rows_[row].start, UINT32_MAX));
    };
    enter(0, 0);
    uint64_t x = 0;
    while (y < h) {
      const RleCommand c = NextRleCommand(reader, compression_ == kRle4);
      if (c.kind == RleCommand::kCut) {
        leave(y);
        cut_from_ = y + 1;
        return;
      }
      if (c.kind == RleCommand::kRun || c.kind == RleCommand::kLiteral) x += static_cast<uint64_t>(c.count);
      if (c.kind == RleCommand::kDelta) x += static_cast<uint64_t>(c.dx);
      if (c.kind == RleCommand::kEndOfBitmap) return leave(y);
      if (c.kind == RleCommand::kEndOfLine || (c.kind == RleCommand::kDelta && c.dy > 0)) {
        leave(y);
        y += c.kind == RleCommand::kEndOfLine ? 1 : static_cast<uint32_t>(c.dy);
        if (c.kind == RleCommand::kEndOfLine) x = 0;
        enter(y, static_cast<uint32_t>(std::min<uint64_t>(x, UINT32_MAX)));
      }
    }
  }

  // Paints stored row `row` from its own data: runs and literals at their
  // columns (what falls beyond the row is dropped), indexes through the
  // palette, unpainted pixels black.
  void DecodeRleRow(uint32_t row, uint8_t* rgb) {
    const size_t bytes = static_cast<size_t>(width_) * 3;
    if (row >= cut_from_) return (void)std::memset(rgb, kFill, bytes);
    std::memset(rgb, 0, bytes);
    const RleRow& at = rows_[row];
    if (!at.entered) return;
    const bool rle4 = compression_ == kRle4;
    ForwardReader& reader = row_reader_;
    reader.Seek(at.start, at.start + at.length);
    uint64_t x = at.x;
    auto paint = [&](unsigned index) {
      if (x < static_cast<uint64_t>(width_)) std::memcpy(rgb + x * 3, &palette_[index * 3], 3);
      ++x;
    };
    for (;;) {
      const RleCommand c = NextRleCommand(reader, rle4);
      if (c.kind == RleCommand::kRun) {
        for (int i = 0; i < c.count && x < static_cast<uint64_t>(width_); ++i)
          paint(rle4 ? (i % 2 == 0 ? c.value >> 4 : c.value & 15) : c.value);
      } else if (c.kind == RleCommand::kLiteral) {
        for (int i = 0; i < c.count && x < static_cast<uint64_t>(width_); ++i)
          paint(rle4 ? (i % 2 == 0 ? c.literal[i / 2] >> 4 : c.literal[i / 2] & 15) : c.literal[i]);
      } else if (c.kind == RleCommand::kDelta && c.dy == 0) {
        x += static_cast<uint64_t>(c.dx);
      } else {
        break;
      }
    }
    if (transform_) transform_->Apply(rgb, rgb, width_);
  }

  FILE* file_;
  int fd_;
  uint64_t file_size_ = 0;
  int bits_ = 0;
  uint32_t compression_ = kRgb;
  bool top_down_ = false;
  uint64_t data_at_ = 0, row_bytes_ = 0;
  uint32_t palette_entries_ = 0;
  std::vector<uint8_t> palette_;  // 256 RGB entries, black beyond the file's
  BitField red_, green_, blue_, alpha_field_;
  bool has_alpha_ = false;
  std::shared_ptr<const ColourTransform> transform_;
  std::vector<uint8_t> piece_;  // uncompressed rows read at once
  uint32_t piece_first_ = 0, piece_rows_ = 0;
  std::vector<RleRow> rows_;
  ForwardReader row_reader_;        // a row's RLE data
  uint32_t cut_from_ = UINT32_MAX;  // stored rows from here on: the RLE data ended
  std::vector<uint8_t> alpha_;
  int32_t next_row_ = 0;
};

}  // namespace

bool LooksLikeBmp(const uint8_t* head, size_t size) {
  return size >= 18 && head[0] == 'B' && head[1] == 'M' && Le32(head + 14) >= 12;
}

std::unique_ptr<ImageSource> OpenBmpSource(FILE* file) {
  auto source = std::make_unique<BmpSource>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
