// TIFF and BMP behind a .jpg name, end to end through the real binary: every
// form each format takes comes out as ImageMagick decodes the same file (its
// decode saved as PNG and resized by pixtrim beside it), at 800 wide and at
// full size; hostile files are refused with their reason or read in little
// time and memory; cut and damaged files keep what they hold.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/fixtures.h"
#include "support/images.h"
#include "support/run.h"
#include "support/tiff_bmp.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Larger than the 800 wide output, which the program never enlarges to.
constexpr int kWidth = 960, kHeight = 720;

// The four lines a one-file run ends with.
Lines OneFile(const std::string& name, const std::string& outcome) {
  return {"Processing File " + name, outcome,
          outcome.rfind("Saving", 0) == 0 ? "1 files processed." : "0 files processed.", "Done."};
}
Lines Saved(const std::string& name) { return OneFile(name, "Saving file : " + name + "_s.jpg"); }

Lines LastLines(const RunResult& run, size_t count) {
  if (run.lines.size() < count) return run.lines;
  return Lines(run.lines.end() - static_cast<long>(count), run.lines.end());
}

// One file alone in a directory, resized; its output read back. With the
// plain encoder (libjpeg's quality 85): what is compared is the decoders,
// and the rows' tolerances count libjpeg's JPEG differences at quality 85.
struct Outcome {
  RunResult run;
  Image image;
};
Outcome ResizeAlone(const std::string& bytes, const Lines& args, const std::string& name = "x.jpg") {
  TempDir dir;
  WriteFile(dir / name, bytes);
  Outcome outcome;
  outcome.run = RunPixtrim(args, InDir(dir.path()).Env("PIXTRIM_TEST_ENCODER", "plain"));
  if (Exists(dir / (name + "_s.jpg"))) outcome.image = ReadJpeg(dir / (name + "_s.jpg"));
  return outcome;
}

// ImageMagick's decode of `path`, as a PNG file's bytes ("" when it has
// none). The pixels are taken as sRGB unless a profile says otherwise:
// ImageMagick would write a gamma of its own (from an OS/2 header's zeroed
// fields, a gamma of 0).
std::string ReferencePng(const std::string& path) {
  TempDir scratch;
  const std::string command =
      "convert '" + path + "' -define png:exclude-chunks=gAMA,cHRM '" + (scratch / "ref.png") + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "";
  return ReadFile(scratch / "ref.png");
}

double MeanDifference(const Image& a, const Image& b) {
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int{a.rgb[i]} - int{b.rgb[i]});
  return sum / static_cast<double>(a.rgb.size());
}

uint8_t Luma(const uint8_t* rgb) { return static_cast<uint8_t>((rgb[0] * 77 + rgb[1] * 150 + rgb[2] * 29) >> 8); }

// ---------------------------------------------------------------------------
// TIFF forms, written with libtiff from a photo-like picture.

enum class Content { kRgb, kGray, kBilevel, kPalette, kCmyk };

TiffPicture TiffOf(Content content, int bits, TiffPicture::Alpha alpha = TiffPicture::Alpha::kNone) {
  const Pixels photo = Photo(kWidth, kHeight);
  TiffPicture t;
  t.width = kWidth, t.height = kHeight, t.bits = bits, t.alpha = alpha;
  t.colour = content == Content::kRgb       ? TiffPicture::Colour::kRgb
             : content == Content::kPalette ? TiffPicture::Colour::kPalette
             : content == Content::kCmyk    ? TiffPicture::Colour::kCmyk
                                            : TiffPicture::Colour::kGray;
  const uint32_t top = (1u << bits) - 1;
  if (content == Content::kPalette)
    for (uint32_t i = 0; i <= top; ++i)
      t.palette.push_back({static_cast<uint16_t>(i * 65535 / top), static_cast<uint16_t>(65535 - i * 65535 / top),
                           static_cast<uint16_t>((i * 7919) % 65536)});
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* p = const_cast<Pixels&>(photo).At(x, y);
      std::vector<uint32_t> v8;  // 8-bit values
      switch (content) {
        case Content::kRgb: v8 = {p[0], p[1], p[2]}; break;
        case Content::kGray: v8 = {Luma(p)}; break;
        case Content::kBilevel: v8 = {Luma(p) > 128 ? 255u : 0u}; break;
        case Content::kPalette: v8 = {Luma(p)}; break;
        case Content::kCmyk: {
          const uint32_t k = std::min({255 - p[0], 255 - p[1], 255 - p[2]}) / 2u;
          v8 = {255u - p[0] - k, 255u - p[1] - k, 255u - p[2] - k, k};
          break;
        }
      }
      const uint32_t a8 = static_cast<uint32_t>(x * 255 / (kWidth - 1));
      for (uint32_t v : v8) {
        if (alpha == TiffPicture::Alpha::kAssociated) v = (v * a8 + 127) / 255;
        // 8-bit values at the picture's depth; 16-bit ones with low bits
        // that rounding must see.
        const uint32_t scaled = content == Content::kPalette ? v * top / 255
                                : bits == 16                 ? v * 257 + (x * 31 + y * 17) % 128
                                                             : v * top / 255;
        t.samples.push_back(static_cast<uint16_t>(std::min(scaled, top)));
      }
      if (alpha != TiffPicture::Alpha::kNone)
        t.samples.push_back(static_cast<uint16_t>(bits == 16 ? a8 * 257 : a8 * top / 255));
    }
  return t;
}

TiffPicture With(TiffPicture t, const std::function<void(TiffPicture&)>& change) {
  change(t);
  return t;
}

// ---------------------------------------------------------------------------
// BMP forms, made byte by byte from the same picture.

BmpPicture BmpOf(int bits, uint32_t compression = 0, BmpPicture::Header header = BmpPicture::Header::kInfo) {
  const Pixels photo = Photo(kWidth, kHeight);
  BmpPicture b;
  b.width = kWidth, b.height = kHeight, b.bits = bits, b.compression = compression, b.header = header;
  if (bits <= 8) {
    const uint32_t entries = 1u << bits;
    for (uint32_t i = 0; i < entries; ++i)
      b.palette.push_back({static_cast<uint8_t>(i * 255 / (entries - 1)),
                           static_cast<uint8_t>(255 - i * 255 / (entries - 1)), static_cast<uint8_t>((i * 97) % 256)});
  }
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* p = const_cast<Pixels&>(photo).At(x, y);
      uint32_t v = 0;
      if (bits <= 8) {
        // Flat areas as well as detail, so that RLE has runs to make.
        v = (y / 10 % 2 == 0 ? Luma(p) / 32 * 32 : Luma(p)) >> (8 - bits);
      } else if (bits == 16) {
        v = compression == 3 ? (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3
                             : (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | p[2] >> 3;
      } else if (bits == 24) {
        v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      } else {
        const uint32_t a = compression == 3 ? static_cast<uint32_t>(x * 255 / (kWidth - 1)) : 0;
        v = a << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      }
      b.pixels.push_back(v);
    }
  if (compression == 3 && bits == 16) b.masks = {0xF800, 0x07E0, 0x001F, 0};
  if (compression == 3 && bits == 32) b.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  return b;
}

BmpPicture With(BmpPicture b, const std::function<void(BmpPicture&)>& change) {
  change(b);
  return b;
}

struct FormRow {
  const char* name;
  std::function<std::string(const std::string& scratch)> bytes;  // the file's bytes
  double tolerance;  // the mean difference from the reference, in 8-bit levels
};

void PrintTo(const FormRow& row, std::ostream* os) { *os << row.name; }

std::function<std::string(const std::string&)> Tiff(TiffPicture t) {
  return [t](const std::string& scratch) {
    WriteTiff(scratch + "/made.tif", t);
    return ReadFile(scratch + "/made.tif");
  };
}
std::function<std::string(const std::string&)> Bmp(BmpPicture b) {
  return [b](const std::string&) { return EncodeBmp(b); };
}

class TiffBmpForms : public ::testing::TestWithParam<FormRow> {};

// Each form at 800 wide (reduced) and at full size, against ImageMagick's
// decode of the same file: the same lines, the same size, the same pixels
// within the row's tolerance (the two decoders' rounding of 16-bit samples,
// palettes and CMYK, and JPEG's own differences).
TEST_P(TiffBmpForms, MatchImageMagicksDecode) {
  const FormRow& row = GetParam();
  TempDir scratch;
  const std::string bytes = row.bytes(scratch.path());
  WriteFile(scratch / "file", bytes);
  const std::string reference = ReferencePng(scratch / "file");
  ASSERT_FALSE(reference.empty()) << "ImageMagick cannot read it";
  for (const Lines& args : {Lines{"-width", "800"}, Lines{"-ratio", "100"}}) {
    const Outcome ours = ResizeAlone(bytes, args);
    const Outcome theirs = ResizeAlone(reference, args);
    EXPECT_EQ(ours.run.exit_code, 0);
    EXPECT_EQ(ours.run.err, "");
    EXPECT_EQ(LastLines(ours.run, 4), Saved("x.jpg")) << args[0];
    ASSERT_EQ(ours.image.width, args[0] == "-width" ? 800 : kWidth) << args[0];
    ASSERT_EQ(ours.image.height, theirs.image.height);
    EXPECT_LE(MeanDifference(ours.image, theirs.image), row.tolerance) << args[0];
  }
}

using A = TiffPicture::Alpha;
using H = BmpPicture::Header;

INSTANTIATE_TEST_SUITE_P(
    Tiff, TiffBmpForms,
    ::testing::Values(
        FormRow{"Rgb8Uncompressed", Tiff(TiffOf(Content::kRgb, 8)), 0.5},
        FormRow{"Rgb8LzwBigEndian",
                Tiff(With(TiffOf(Content::kRgb, 8), [](auto& t) { t.compression = 5, t.big_endian = true; })), 0.5},
        FormRow{"Rgb8DeflateTiles",
                Tiff(With(TiffOf(Content::kRgb, 8), [](auto& t) { t.compression = 8, t.tile = 64; })), 0.5},
        FormRow{"Rgb8PackBitsBigTiff",
                Tiff(With(TiffOf(Content::kRgb, 8), [](auto& t) { t.compression = 32773, t.big_tiff = true; })), 0.5},
        FormRow{"Rgb8BigTiffBigEndianTiles",
                Tiff(With(TiffOf(Content::kRgb, 8), [](auto& t) { t.big_tiff = t.big_endian = true, t.tile = 32; })),
                0.5},
        FormRow{"Rgb8Jpeg", Tiff(With(TiffOf(Content::kRgb, 8), [](auto& t) { t.compression = 7; })), 1.0},
        FormRow{"Rgb16Deflate", Tiff(With(TiffOf(Content::kRgb, 16), [](auto& t) { t.compression = 8; })), 0.6},
        FormRow{"Rgb16BigEndianLzw",
                Tiff(With(TiffOf(Content::kRgb, 16), [](auto& t) { t.compression = 5, t.big_endian = true; })), 0.6},
        FormRow{"Rgb8Planes",
                Tiff(With(TiffOf(Content::kRgb, 8),
                          [](auto& t) { t.planar = true, t.compression = 5, t.rows_per_strip = 7; })),
                0.5},
        FormRow{"Rgba16PlanesTiles",
                Tiff(With(TiffOf(Content::kRgb, 16, A::kUnassociated), [](auto& t) { t.planar = true, t.tile = 48; })),
                0.6},
        FormRow{"Grey8Lzw", Tiff(With(TiffOf(Content::kGray, 8), [](auto& t) { t.compression = 5; })), 0.5},
        FormRow{"Grey16PackBits", Tiff(With(TiffOf(Content::kGray, 16), [](auto& t) { t.compression = 32773; })), 0.6},
        FormRow{"Grey8MinIsWhite",
                Tiff(With(TiffOf(Content::kGray, 8), [](auto& t) { t.colour = TiffPicture::Colour::kGrayInverted; })),
                0.5},
        FormRow{"Bilevel1Bit", Tiff(TiffOf(Content::kBilevel, 1)), 0.5},
        FormRow{"Bilevel1BitFax",
                Tiff(With(TiffOf(Content::kBilevel, 1),
                          [](auto& t) { t.colour = TiffPicture::Colour::kGrayInverted, t.compression = 4; })),
                0.5},
        FormRow{"GreyAlpha8", Tiff(TiffOf(Content::kGray, 8, A::kUnassociated)), 0.6},
        FormRow{"Palette8Lzw", Tiff(With(TiffOf(Content::kPalette, 8), [](auto& t) { t.compression = 5; })), 1.5},
        FormRow{"Palette4", Tiff(TiffOf(Content::kPalette, 4)), 1.0},
        FormRow{"Palette1Tiles", Tiff(With(TiffOf(Content::kPalette, 1), [](auto& t) { t.tile = 16; })), 1.0},
        FormRow{"Cmyk8", Tiff(TiffOf(Content::kCmyk, 8)), 1.0},
        FormRow{"Cmyk16Lzw", Tiff(With(TiffOf(Content::kCmyk, 16), [](auto& t) { t.compression = 5; })), 1.0},
        FormRow{"RgbaUnassociated",
                Tiff(With(TiffOf(Content::kRgb, 8, A::kUnassociated), [](auto& t) { t.compression = 5; })), 0.6},
        FormRow{"RgbaAssociated",
                Tiff(With(TiffOf(Content::kRgb, 8, A::kAssociated), [](auto& t) { t.compression = 8; })), 0.8},
        FormRow{"Rgb8DisplayP3", Tiff(With(TiffOf(Content::kRgb, 8), [](auto& t) { t.icc = DisplayP3Profile(); })),
                1.0}));

INSTANTIATE_TEST_SUITE_P(
    Bmp, TiffBmpForms,
    ::testing::Values(
        FormRow{"Rgb24BottomUp", Bmp(BmpOf(24)), 0.5},
        FormRow{"Rgb24TopDown", Bmp(With(BmpOf(24), [](auto& b) { b.top_down = true; })), 0.5},
        FormRow{"Rgb32", Bmp(BmpOf(32)), 0.5}, FormRow{"Rgba32V5BitFields", Bmp(BmpOf(32, 3, H::kV5)), 0.6},
        FormRow{"Rgb16Default555", Bmp(BmpOf(16)), 1.0}, FormRow{"Rgb16BitFields565", Bmp(BmpOf(16, 3)), 1.0},
        FormRow{"Rgb16BitFields565V4", Bmp(BmpOf(16, 3, H::kV4)), 1.0}, FormRow{"Palette8", Bmp(BmpOf(8)), 0.5},
        FormRow{"Palette8TopDown", Bmp(With(BmpOf(8), [](auto& b) { b.top_down = true; })), 0.5},
        FormRow{"Palette4", Bmp(BmpOf(4)), 0.5}, FormRow{"Palette1", Bmp(BmpOf(1)), 0.5},
        FormRow{"Rle8", Bmp(BmpOf(8, 1)), 0.5}, FormRow{"Rle4", Bmp(BmpOf(4, 2)), 0.5},
        FormRow{"Os2Core8", Bmp(BmpOf(8, 0, H::kCore)), 0.5}, FormRow{"Os2Core24", Bmp(BmpOf(24, 0, H::kCore)), 0.5},
        FormRow{"Os2Header64", Bmp(BmpOf(24, 0, H::kOs2)), 0.5}, FormRow{"V5Rgb24", Bmp(BmpOf(24, 0, H::kV5)), 0.5}));

}  // namespace
