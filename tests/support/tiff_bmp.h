// TIFF and BMP fixtures for the tests and the fuzzer's seeds: TIFF written
// with libtiff in any of the forms pixtrim reads, TIFF laid out by hand for
// damaged and forged files, BMP made byte by byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A TIFF written with libtiff. `samples` holds width x height x (colours +
// alpha) values at `bits` (top row first); a palette image has one index a
// pixel into `palette` (16-bit RGB, 1 << bits entries).
struct TiffPicture {
  enum class Colour { kGray, kGrayInverted, kRgb, kPalette, kCmyk };
  Colour colour = Colour::kRgb;
  enum class Alpha { kNone, kAssociated, kUnassociated };
  Alpha alpha = Alpha::kNone;
  int width = 0, height = 0, bits = 8;
  std::vector<uint16_t> samples;
  std::vector<std::array<uint16_t, 3>> palette;
  int compression = 1;     // libtiff's COMPRESSION_ values; 7 (JPEG) stores RGB as YCbCr
  int tile = 0;            // tiles of tile x tile pixels (a multiple of 16); 0: strips
  int rows_per_strip = 0;  // 0: libtiff's choice
  bool planar = false;     // a plane a sample
  bool big_tiff = false;
  bool big_endian = false;
  std::string icc;  // TIFFTAG_ICCPROFILE
};
void WriteTiff(const std::string& path, const TiffPicture& picture);

// A classic TIFF laid out by hand, little-endian: a header, one directory
// and the data blocks after it, for files no writer makes (forged sizes,
// strips in the wrong place).
class HandTiff {
 public:
  // A tag of type SHORT (3) or LONG (4) with these values (in place of any
  // given before).
  void Tag(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values);
  // A tag that claims `count` values of `type` at `offset`, whatever the
  // file holds there.
  void Claim(uint16_t tag, uint16_t type, uint32_t count, uint32_t offset);
  // The grey image's tags other than the strips: width, height, bits,
  // samples, compression.
  void GreyHeader(uint32_t width, uint32_t height, int bits, int compression, uint32_t rows_per_strip);
  // Adds `data` as a strip of the file; the StripOffsets and StripByteCounts
  // tags are made from the strips, and `offset_shift` moves a strip's
  // recorded offset (past the end of the file, say).
  void Strip(const std::string& data, int64_t offset_shift = 0);
  std::string Bytes() const;

 private:
  struct Entry {
    uint16_t tag, type;
    std::vector<uint32_t> values;
    uint32_t claimed = 0, offset = 0;  // a claimed count, and where its values are said to be
  };
  std::vector<Entry> entries_;
  std::vector<std::string> strips_;
  std::vector<int64_t> shifts_;
};

// A BMP made byte by byte. `pixels` are width x height values, top row
// first: a palette index (1, 4 and 8 bits, RLE), the stored 16- or 32-bit
// value, or 0xRRGGBB for 24 bits.
struct BmpPicture {
  enum class Header { kCore, kOs2, kInfo, kV4, kV5 };
  Header header = Header::kInfo;
  int width = 0, height = 0, bits = 24;
  uint32_t compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields
  bool top_down = false;     // a negative height
  std::vector<uint32_t> pixels;
  std::vector<std::array<uint8_t, 3>> palette;  // RGB
  uint32_t colours_used = 0;                    // the header's count (0: the palette's size)
  std::array<uint32_t, 4> masks{};              // red, green, blue, alpha (bit fields)
  std::string icc;                              // V5: an embedded profile
  std::string rle;                              // RLE data as given (empty: encoded from `pixels`)
};
std::string EncodeBmp(const BmpPicture& picture);

// A picture's RLE8 or RLE4 data: runs where pixels repeat, literals
// between, an end of line after each stored row and an end of bitmap.
std::string EncodeRle(const BmpPicture& picture);

}  // namespace testing_support
