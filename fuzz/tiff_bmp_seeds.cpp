/*
 * Makes small pictures in memory and writes each as a TIFF or BMP seed that shows one form or one
 * kind of damage. SmallTiff and SmallBmp fill a picture from fixed formulas, so that every run
 * gives the same samples, then let a callback change single properties before the tests' encoders
 * see it. False strip positions, claimed sizes and odd sample forms are put together tag by tag
 * with HandTiff instead. Each seed's name is its file name, so a name used twice would overwrite
 * the earlier seed.
 */
#include "tiff_bmp_seeds.h"

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <utility>

#include "seed_profiles.h"
#include "support/images.h"
#include "support/tiff_bmp.h"

namespace {

using testing_support::BmpPicture;
using testing_support::HandTiff;
using testing_support::TiffPicture;

// An existing file of that name is replaced. A path that cannot be opened throws, which leaves the
// seeds after it unwritten.
void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A small picture in `colour` at `bits`, with alpha when asked; samples
// follow a pattern that every row and column changes.
TiffPicture SmallTiff(TiffPicture::Colour colour, int bits, TiffPicture::Alpha alpha,
                      const std::function<void(TiffPicture&)>& change = {}) {
  TiffPicture t;
  // Neither side is a multiple of 16, so tiles of 16 need 3 across and 2 down, with only 5 columns
  // and 5 rows of picture in the last ones. At 1, 2 or 4 bits a row also ends inside a byte.
  t.colour = colour, t.bits = bits, t.alpha = alpha, t.width = 37, t.height = 21;
  const int colours = colour == TiffPicture::Colour::kRgb ? 3 : colour == TiffPicture::Colour::kCmyk ? 4 : 1;
  const int spp = colours + (alpha != TiffPicture::Alpha::kNone ? 1 : 0);
  const uint32_t top = (1u << bits) - 1;
  // One entry for each index a sample can hold. The last component climbs from 0 to 65535 at any
  // depth: at 2 bits it is 0, 21845, 43690, 65535.
  if (colour == TiffPicture::Colour::kPalette)
    for (uint32_t i = 0; i <= top; ++i)
      t.palette.push_back({static_cast<uint16_t>(i * 4099), static_cast<uint16_t>(65535 - i * 257),
                           static_cast<uint16_t>(i * 65535 / top)});
  // Samples are stored pixel by pixel, for planar pictures too. The product wraps as unsigned
  // arithmetic and the remainder keeps it within the depth: the first 8-bit sample is 15 *
  // 2654435761, wrapped to 1161830751, shifted to 9076802, which leaves 66.
  for (int y = 0; y < t.height; ++y)
    for (int x = 0; x < t.width; ++x)
      for (int s = 0; s < spp; ++s)
        t.samples.push_back(static_cast<uint16_t>(((x + 1) * (y + 3) * (s + 5) * 2654435761u >> 7) % (top + 1)));
  // Runs last, on the finished picture: a callback that changed the size or depth would have to
  // replace the samples as well.
  if (change) change(t);
  return t;
}

// The BMP counterpart of SmallTiff. At 13 pixels wide, a 24-bit row has 39 bytes and needs one
// byte of padding to reach a multiple of four.
BmpPicture SmallBmp(int bits, uint32_t compression, BmpPicture::Header header,
                    const std::function<void(BmpPicture&)>& change = {}) {
  BmpPicture b;
  b.width = 13, b.height = 9, b.bits = bits, b.compression = compression, b.header = header;
  if (bits <= 8)
    for (uint32_t i = 0; i < (1u << bits); ++i)
      b.palette.push_back({static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11)});
  // Shifting a 32-bit value by 32 is undefined, so the full mask is written out for that depth.
  const uint32_t top = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  // Dividing x by 3 and y by 2 repeats each value along a row and over two rows, which gives the
  // run-length forms real runs to code.
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) b.pixels.push_back(static_cast<uint32_t>((x / 3 + y / 2) * 2654435761u) & top);
  // Compression 3 takes its channel layout from masks: 5-6-5 for 16 bits, otherwise eight bits a
  // channel with alpha on top.
  if (compression == 3)
    b.masks = bits == 16 ? std::array<uint32_t, 4>{0xF800, 0x07E0, 0x001F, 0}
                         : std::array<uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  if (change) change(b);
  return b;
}

}  // namespace

void WriteTiffSeeds(const std::string& dir) {
  using C = TiffPicture::Colour;
  using A = TiffPicture::Alpha;
  auto write = [&](const std::string& name, const TiffPicture& t) {
    testing_support::WriteTiff(dir + "/tiff-" + name + ".tif", t);
  };
  write("rgb8", SmallTiff(C::kRgb, 8, A::kNone));
  write("rgb8-lzw-be", SmallTiff(C::kRgb, 8, A::kNone, [](auto& t) { t.compression = 5, t.big_endian = true; }));
  write("rgb8-deflate-tiles", SmallTiff(C::kRgb, 8, A::kNone, [](auto& t) { t.compression = 8, t.tile = 16; }));
  write("rgb8-packbits-bigtiff",
        SmallTiff(C::kRgb, 8, A::kNone, [](auto& t) { t.compression = 32773, t.big_tiff = true; }));
  write("rgb8-jpeg", SmallTiff(C::kRgb, 8, A::kNone, [](auto& t) { t.compression = 7; }));
  // The 21 rows make five strips a plane, the last of a single row.
  write("rgb16-planes", SmallTiff(C::kRgb, 16, A::kNone, [](auto& t) { t.planar = true, t.rows_per_strip = 5; }));
  write("rgba16-planes-tiles", SmallTiff(C::kRgb, 16, A::kUnassociated, [](auto& t) { t.planar = true, t.tile = 16; }));
  write("rgba8-associated", SmallTiff(C::kRgb, 8, A::kAssociated, [](auto& t) { t.compression = 5; }));
  write("grey1-fax4", SmallTiff(C::kGrayInverted, 1, A::kNone, [](auto& t) { t.compression = 4; }));
  write("grey4", SmallTiff(C::kGray, 4, A::kNone));
  write("grey16-packbits", SmallTiff(C::kGray, 16, A::kUnassociated, [](auto& t) { t.compression = 32773; }));
  write("palette8", SmallTiff(C::kPalette, 8, A::kNone, [](auto& t) { t.compression = 5; }));
  write("palette2-tiles", SmallTiff(C::kPalette, 2, A::kNone, [](auto& t) { t.tile = 16; }));
  write("cmyk8", SmallTiff(C::kCmyk, 8, A::kNone));
  write("cmyk8-profile", SmallTiff(C::kCmyk, 8, A::kAssociated, [](auto& t) { t.icc = seed_profiles::Cmyk(); }));
  // By hand: a strip past the end of the file, and strips the file is too
  // short for.
  HandTiff past;
  past.GreyHeader(16, 8, 8, 1, 2);
  // Each strip holds two rows of 16 bytes. Only strip 1 is displaced, so there is good data before
  // and after it.
  for (int s = 0; s < 4; ++s) past.Strip(std::string(32, static_cast<char>(s * 60)), s == 1 ? 100000 : 0);
  WriteBytes(dir + "/tiff-strip-past-end.tif", past.Bytes());
  HandTiff many;
  // One row a strip makes 5000 strips. The offsets (273) and byte counts (279) each claim 5000
  // four-byte values, 20000 bytes a table, though no strip is added.
  many.GreyHeader(4, 5000, 8, 1, 1);
  many.Claim(273, 4, 5000, 8);
  many.Claim(279, 4, 5000, 8);
  WriteBytes(dir + "/tiff-many-strips.tif", many.Bytes());
  // By hand: a small grey page with one change each, every one a header
  // that pixtrim refuses for its own reason (bytes that cannot pay for the
  // pixels claimed, sample and colour forms it does not read).
  const std::pair<const char*, std::function<void(HandTiff&)>> refused[] = {
      {"lzw-bomb", [](HandTiff& t) { t.GreyHeader(60000, 60000, 8, 5, 60000); }},
      {"raw-bomb", [](HandTiff& t) { t.GreyHeader(12000, 12000, 8, 1, 12000); }},
      {"side-too-long", [](HandTiff& t) { t.Tag(256, 4, {0x7FFFFFFF}); }},
      {"float", [](HandTiff& t) { t.Tag(258, 3, {32}), t.Tag(339, 3, {3}); }},
      {"signed", [](HandTiff& t) { t.Tag(339, 3, {2}); }},
      {"32-bit", [](HandTiff& t) { t.Tag(258, 3, {32}); }},
      {"many-samples", [](HandTiff& t) { t.Tag(277, 3, {60000}); }},
      {"rgb-one-sample", [](HandTiff& t) { t.Tag(262, 3, {2}); }},
      {"inks", [](HandTiff& t) { t.Tag(262, 3, {5}), t.Tag(277, 3, {4}), t.Tag(332, 3, {2}); }},
      {"ycbcr-raw", [](HandTiff& t) { t.Tag(262, 3, {6}), t.Tag(277, 3, {3}); }},
      {"lab", [](HandTiff& t) { t.Tag(262, 3, {8}); }},
      {"palette-without-map", [](HandTiff& t) { t.Tag(262, 3, {3}); }},
  };
  for (const auto& [name, change] : refused) {
    HandTiff tiff;
    tiff.GreyHeader(16, 8, 8, 1, 8);
    change(tiff);
    // These 128 bytes fill the unchanged 16 x 8 page exactly, so the change alone is at odds with
    // them; raw-bomb claims 144000000 bytes against the same data.
    tiff.Strip(std::string(128, '\x40'));
    WriteBytes(dir + "/tiff-refused-" + name + ".tif", tiff.Bytes());
  }
}

void WriteBmpSeeds(const std::string& dir) {
  using H = BmpPicture::Header;
  auto write = [&](const std::string& name, const BmpPicture& b) {
    WriteBytes(dir + "/bmp-" + name + ".bmp", testing_support::EncodeBmp(b));
  };
  write("rgb24", SmallBmp(24, 0, H::kInfo));
  write("rgb24-top-down", SmallBmp(24, 0, H::kInfo, [](auto& b) { b.top_down = true; }));
  write("rgb32", SmallBmp(32, 0, H::kInfo));
  write("rgba32-v5", SmallBmp(32, 3, H::kV5));
  write("rgb16", SmallBmp(16, 0, H::kInfo));
  write("rgb16-565-v4", SmallBmp(16, 3, H::kV4));
  write("rgb16-565", SmallBmp(16, 3, H::kInfo));
  write("palette8", SmallBmp(8, 0, H::kInfo));
  // The pixel indices run from 0 to 8, so many point past the three colours left.
  write("palette4-short", SmallBmp(4, 0, H::kInfo, [](auto& b) { b.colours_used = 3, b.palette.resize(3); }));
  write("palette1", SmallBmp(1, 0, H::kInfo));
  write("rle8", SmallBmp(8, 1, H::kInfo));
  write("rle4", SmallBmp(4, 2, H::kInfo));
  write("rle8-top-down", SmallBmp(8, 1, H::kInfo, [](auto& b) { b.top_down = true; }));
  // The explicit length keeps the zero bytes inside the literal; without it the string would end
  // at the first one, after two bytes.
  write("rle8-escapes", SmallBmp(8, 1, H::kInfo, [](auto& b) {
          b.rle = std::string("\x05\x01\0\x02\x03\x02\x04\x02\0\0\0\x03\x01\x02\x03\0\0\x01", 18);
        }));
  write("rle8-cut", SmallBmp(8, 1, H::kInfo, [](auto& b) { b.rle = std::string("\x05\x01\0\0\x03", 5); }));
  write("core8", SmallBmp(8, 0, H::kCore));
  write("core24", SmallBmp(24, 0, H::kCore));
  write("os2-24", SmallBmp(24, 0, H::kOs2));
  write("v5-profile", SmallBmp(24, 0, H::kV5, [](auto& b) { b.icc = seed_profiles::WideRgb(); }));
  // Green widened to 0x0FE0 shares bit 0x0800 with red.
  write("overlapping-fields", SmallBmp(16, 3, H::kInfo, [](auto& b) { b.masks = {0xF800, 0x0FE0, 0x001F, 0}; }));
  std::string cut = testing_support::EncodeBmp(SmallBmp(24, 0, H::kInfo));
  WriteBytes(dir + "/bmp-cut.bmp", cut.substr(0, cut.size() / 2));
}
