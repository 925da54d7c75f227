// HEIF (HEIC), AVIF and JPEG 2000 behind a .jpg name, end to end through the
// real binary. Each form is made at run time by its own encoder (heif-enc,
// avifenc, opj_compress) from a photo-like PNG, and decoded for reference
// by another program (heif-convert, avifdec, opj_decompress) into a PNG;
// pixtrim then resizes both the file and the reference, and the two outputs
// must agree. Hostile files (claimed sizes, tiles and items the bytes cannot
// pay for, cut files) get their exact skip line.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "support/fixtures.h"
#include "support/heif_grid.h"
#include "support/images.h"
#include "support/png_bytes.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

// Runs a tool through the shell, quietly; true when it succeeded.
bool Tool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A photo-like picture with its four quadrants in distinct colours, so that
// a swap of channels, a flip or a shift shows; `alpha` adds a horizontal
// ramp of transparency.
PngPicture Picture(int width, int height, int bit_depth, bool alpha, bool grey = false) {
  PngPicture picture;
  picture.width = width, picture.height = height, picture.bit_depth = bit_depth;
  picture.kind = grey ? (alpha ? PngPicture::Kind::kGrayAlpha : PngPicture::Kind::kGray)
                      : (alpha ? PngPicture::Kind::kRgba : PngPicture::Kind::kRgb);
  const Image quadrants = Quadrants(width, height);
  std::mt19937 random(7);
  const int max = (1 << bit_depth) - 1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* c = quadrants.At(x, y);
      auto sample = [&](int v) {
        const int noisy = std::clamp(v + static_cast<int>(random() % 21) - 10, 0, 255);
        return static_cast<uint16_t>((noisy * max + 127) / 255);
      };
      if (grey) {
        picture.samples.push_back(sample((c[0] * 3 + c[1] * 6 + c[2]) / 10));
      } else {
        for (int i = 0; i < 3; ++i) picture.samples.push_back(sample(c[i] * 3 / 4 + 32));
      }
      if (alpha) picture.samples.push_back(static_cast<uint16_t>(x * max / std::max(1, width - 1)));
    }
  return picture;
}

// The mean absolute difference of two images of one size, per sample.
double MeanDifference(const Image& a, const Image& b) {
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int{a.rgb[i]} - int{b.rgb[i]});
  return sum / static_cast<double>(a.rgb.size());
}

// Resizes the one file `x.jpg` of `dir`, checking every line; returns the
// output.
Image ResizeOne(const TempDir& dir, const Lines& args) {
  const RunResult run = RunPixtrim(args, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const Lines tail = {"Processing File x.jpg", "Saving file : x.jpg_s.jpg", "1 files processed.", "Done."};
  EXPECT_GE(run.lines.size(), tail.size()) << run.out;
  if (run.lines.size() >= tail.size()) {
    EXPECT_EQ(Lines(run.lines.end() - 4, run.lines.end()), tail) << run.out;
  }
  Image out = ReadJpeg(dir / "x.jpg_s.jpg");
  std::remove((dir / "x.jpg_s.jpg").c_str());  // the next run starts afresh
  return out;
}

struct FormRow {
  const char* name;
  int width, height, bit_depth;
  bool alpha, grey;
  bool profile;  // the source carries a Display P3 profile, which the file embeds
  // Makes x.jpg from src.png, then ref.png from x.jpg (in the directory).
  const char* encode;
  const char* reference;
  double tolerance;  // mean difference of the two outputs, per sample
};

// Lossy encoders at high quality; the outputs differ only by what the two
// decoders round differently and, for JPEG 2000 reduced on load, by the
// wavelet's low-pass image against the resampler's own reduction.
const FormRow kForms[] = {
    {"heic_rgb", 1200, 800, 8, false, false, false, "heif-enc -q 90 src.png -o x.jpg", "heif-convert x.jpg ref.png",
     1.5},
    {"heic_alpha", 1000, 700, 8, true, false, false, "heif-enc -q 90 src.png -o x.jpg", "heif-convert x.jpg ref.png",
     1.5},
    {"heic_10bit", 900, 600, 16, false, false, false, "heif-enc -b 10 -q 90 src.png -o x.jpg",
     "heif-convert x.jpg ref.png", 1.5},
    {"heic_odd_size", 1001, 667, 8, false, false, false, "heif-enc -q 90 src.png -o x.jpg",
     "heif-convert x.jpg ref.png", 1.5},
    {"heic_grey", 900, 600, 8, false, true, false, "heif-enc -q 90 src.png -o x.jpg", "heif-convert x.jpg ref.png",
     1.5},
    {"heic_display_p3", 900, 600, 8, false, false, true, "heif-enc -q 90 src.png -o x.jpg",
     "heif-convert x.jpg ref.png", 1.5},
    {"avif_rgb", 1200, 800, 8, false, false, false, "avifenc -d 8 --min 0 --max 12 src.png x.jpg",
     "avifdec x.jpg ref.png", 1.5},
    {"avif_10bit", 900, 600, 16, false, false, false, "avifenc -d 10 --min 0 --max 12 src.png x.jpg",
     "avifdec -d 8 x.jpg ref.png", 1.5},
    {"avif_12bit_alpha", 900, 600, 16, true, false, false, "avifenc -d 12 --min 0 --max 12 src.png x.jpg",
     "avifdec -d 8 x.jpg ref.png", 1.5},
    {"avif_display_p3", 900, 600, 8, false, false, true, "avifenc -d 8 --min 0 --max 12 src.png x.jpg",
     "avifdec x.jpg ref.png", 1.5},
    {"jp2_rgb", 1600, 1000, 8, false, false, false, "opj_compress -i src.png -o x.jp2 -r 10 && mv x.jp2 x.jpg",
     "cp x.jpg x.jp2 && opj_decompress -i x.jp2 -o ref.png", 2.5},
    {"j2k_codestream", 1600, 1000, 8, false, false, false, "opj_compress -i src.png -o x.j2k -r 10 && mv x.j2k x.jpg",
     "cp x.jpg x.j2k && opj_decompress -i x.j2k -o ref.png", 2.5},
    {"jp2_tiles", 1700, 1100, 8, false, false, false, "opj_compress -i src.png -o x.jp2 -t 256,256 && mv x.jp2 x.jpg",
     "cp x.jpg x.jp2 && opj_decompress -i x.jp2 -o ref.png", 2.5},
    {"jp2_offset_odd", 1601, 999, 8, false, false, false, "opj_compress -i src.png -o x.jp2 -d 3,5 && mv x.jp2 x.jpg",
     "cp x.jpg x.jp2 && opj_decompress -i x.jp2 -o ref.png", 2.5},
    {"jp2_two_levels", 1600, 1000, 8, false, false, false, "opj_compress -i src.png -o x.jp2 -n 3 && mv x.jp2 x.jpg",
     "cp x.jpg x.jp2 && opj_decompress -i x.jp2 -o ref.png", 2.5},
    {"jp2_grey", 1600, 1000, 8, false, true, false, "opj_compress -i src.png -o x.jp2 && mv x.jp2 x.jpg",
     "cp x.jpg x.jp2 && opj_decompress -i x.jp2 -o ref.png", 2.5},
    {"jp2_16bit", 1200, 800, 16, false, false, false, "opj_compress -i src.png -o x.jp2 && mv x.jp2 x.jpg",
     "cp x.jpg x.jp2 && opj_decompress -i x.jp2 -o ref.png", 2.5},
    {"jp2_alpha", 1200, 800, 8, true, false, false, "opj_compress -i src.png -o x.jp2 && mv x.jp2 x.jpg",
     "cp x.jpg x.jp2 && opj_decompress -i x.jp2 -o ref.png", 2.5},
};

class FormsTest : public ::testing::TestWithParam<FormRow> {};

TEST_P(FormsTest, MatchesAnotherDecoderAtBothSizes) {
  const FormRow& row = GetParam();
  TempDir work;
  PngPicture source = Picture(row.width, row.height, row.bit_depth, row.alpha, row.grey);
  if (row.profile) source.icc = DisplayP3Profile();
  WritePngPicture(work / "src.png", source);
  ASSERT_TRUE(Tool("cd " + work.path() + " && " + row.encode)) << row.encode;
  ASSERT_TRUE(Tool("cd " + work.path() + " && " + row.reference)) << row.reference;
  TempDir file_dir, reference_dir;
  WriteFile(file_dir / "x.jpg", ReadFile(work / "x.jpg"));
  WriteFile(reference_dir / "x.jpg", ReadFile(work / "ref.png"));
  for (const Lines& args : {Lines{"-width", "800"}, Lines{"-ratio", "100"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Image out = ResizeOne(file_dir, args);
    const Image reference = ResizeOne(reference_dir, args);
    ASSERT_EQ(out.width, reference.width);
    ASSERT_EQ(out.height, reference.height);
    if (args[0] == "-ratio") {
      EXPECT_EQ(out.width, row.width);
      EXPECT_EQ(out.height, row.height);
    }
    EXPECT_LE(MeanDifference(out, reference), row.tolerance);
    if (row.profile) {
      // Converted from Display P3: the red quadrant as Little CMS makes it,
      // well away from the stored values (223, 32, 32); lossy coding of
      // the noise moves the mean a few levels.
      const std::array<uint8_t, 3> red = ToSrgb(DisplayP3Profile(), 223, 32, 32);
      const Colour mean = QuadrantMeans(out)[0];
      EXPECT_TRUE(Near(mean, red[0], red[1], red[2], 10)) << mean.r << " " << mean.g << " " << mean.b << ", expected "
                                                          << int{red[0]} << " " << int{red[1]} << " " << int{red[2]};
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, FormsTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<FormRow>& info) { return std::string(info.param.name); });

// --- Grids, as phones write them ---

// A phone's kind of picture: a grid of 256 x 256 tiles, the last column and
// row cropped by the grid's size, decoded as heif-convert decodes it and
// with every tile in its place.
TEST(HeifGridTest, TilesPastedInPlace) {
  constexpr int kTile = 256, kColumns = 3, kRows = 2, kWidth = 700, kHeight = 480;
  TempDir work;
  const PngPicture picture = Picture(kColumns * kTile, kRows * kTile, 8, false);
  std::vector<CodedTile> tiles;
  for (int row = 0; row < kRows; ++row)
    for (int column = 0; column < kColumns; ++column) {
      PngPicture tile = picture;
      tile.width = tile.height = kTile;
      tile.samples.clear();
      for (int y = 0; y < kTile; ++y)
        for (int x = 0; x < kTile; ++x)
          for (int c = 0; c < 3; ++c)
            tile.samples.push_back(
                picture.samples[(static_cast<size_t>(row * kTile + y) * picture.width + column * kTile + x) * 3 + c]);
      WritePngPicture(work / "tile.png", tile);
      ASSERT_TRUE(Tool("cd " + work.path() + " && heif-enc -q 90 tile.png -o tile.heic"));
      tiles.push_back(TileOf(ReadFile(work / "tile.heic")));
    }
  TempDir file_dir, reference_dir;
  WriteFile(file_dir / "x.jpg", GridHeic(tiles, kColumns, kRows, kTile, kTile, kWidth, kHeight));
  WriteFile(work / "grid.heic", ReadFile(file_dir / "x.jpg"));
  ASSERT_TRUE(Tool("cd " + work.path() + " && heif-convert grid.heic ref.png"));
  WriteFile(reference_dir / "x.jpg", ReadFile(work / "ref.png"));
  for (const Lines& args : {Lines{"-width", "350"}, Lines{"-ratio", "100"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Image out = ResizeOne(file_dir, args);
    const Image reference = ResizeOne(reference_dir, args);
    ASSERT_EQ(out.width, args[0] == "-ratio" ? kWidth : 350);
    ASSERT_EQ(out.width, reference.width);
    ASSERT_EQ(out.height, reference.height);
    EXPECT_LE(MeanDifference(out, reference), 1.5);
    // The source's quadrants (red, green, blue, white under noise, as
    // Picture scales them) are where the tiles put them: the picture's
    // middle is at (384, 256), cropped to 700 x 480.
    const double scale = static_cast<double>(out.width) / kWidth;
    const int mx = static_cast<int>(384 * scale), my = static_cast<int>(256 * scale);
    const Colour top_left = Mean(out, 0, 0, mx - 4, my - 4),
                 bottom_right = Mean(out, mx + 4, my + 4, out.width, out.height);
    EXPECT_TRUE(Near(top_left, 255 * 3 / 4 + 32, 32, 32, 12)) << top_left.r << " " << top_left.g << " " << top_left.b;
    EXPECT_TRUE(Near(bottom_right, 255 * 3 / 4 + 32, 255 * 3 / 4 + 32, 255 * 3 / 4 + 32, 12));
  }
}

// --- Hostile files ---

// A small real file made by `encode` from a picture, as bytes.
std::string Encoded(const std::string& encode, int width = 64, int height = 48) {
  TempDir work;
  WritePngPicture(work / "src.png", Picture(width, height, 8, false));
  EXPECT_TRUE(Tool("cd " + work.path() + " && " + encode)) << encode;
  return ReadFile(work / "x.jpg");
}

// Overwrites the field `offset` bytes from the type of every box `box` of
// `bytes` with `value`.
std::string Patched(std::string bytes, const std::string& box, size_t offset, const std::string& value) {
  size_t at = bytes.find(box);
  EXPECT_NE(at, std::string::npos) << box;
  for (; at != std::string::npos; at = bytes.find(box, at + 4)) bytes.replace(at + offset, value.size(), value);
  return bytes;
}

// A raw codestream's start and size marker segment: one tile of the whole
// image unless tiles are given, 8-bit components without subsampling.
std::string CodestreamSize(uint32_t width, uint32_t height, uint32_t tile_width, uint32_t tile_height,
                           uint32_t components) {
  std::string siz = BigEndian16(0) + BigEndian32(width) + BigEndian32(height) + BigEndian32(0) + BigEndian32(0) +
                    BigEndian32(tile_width) + BigEndian32(tile_height) + BigEndian32(0) + BigEndian32(0) +
                    BigEndian16(components);
  for (uint32_t c = 0; c < components; ++c) siz += std::string("\x07\x01\x01", 3);
  return std::string("\xFF\x4F\xFF\x51", 4) + BigEndian16(static_cast<uint32_t>(siz.size())) + siz;
}

std::string ByteText(size_t bytes) {
  char text[32];
  if (bytes < 1000)
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  else
    std::snprintf(text, sizeof text, bytes < 1000000 ? "%.1f KB" : "%.1f MB",
                  static_cast<double>(bytes) / (bytes < 1000000 ? 1e3 : 1e6));
  return text;
}

struct HostileRow {
  const char* name;
  std::string (*make)();
  // The reason after "Skipped x.jpg: ", or "saved" for a file that is
  // resized, given the file's bytes.
  std::string (*outcome)(const std::string& bytes);
};

const std::string kHeicEncode = "heif-enc -q 50 src.png -o x.jpg";
const std::string kJp2Encode = "opj_compress -i src.png -o x.jp2 && mv x.jp2 x.jpg";

const HostileRow kHostile[] = {
    // A small HEIC whose image size property claims 30000 x 30000.
    {"heic_claims_gigapixel",
     [] { return Patched(Encoded(kHeicEncode), "ispe", 8, BigEndian32(30000) + BigEndian32(30000)); },
     [](const std::string& bytes) {
       return "claims 30000 x 30000 pixels in " + ByteText(bytes.size()) + ": refused as a decompression bomb";
     }},
    // Paid for by its bytes (a 6 MB free box), but too large to hold.
    {"heic_too_large_to_hold",
     [] {
       return Patched(Encoded(kHeicEncode), "ispe", 8, BigEndian32(20000) + BigEndian32(20000)) +
              BigEndian32(8 + 6000000) + "free" + std::string(6000000, '\0');
     },
     [](const std::string&) { return std::string("HEIF image too large to decode: 20000 x 20000 pixels"); }},
    // An item list claiming 50,000 items in a few kilobytes.
    {"heic_countless_items", [] { return Patched(Encoded(kHeicEncode), "iinf", 8, BigEndian16(50000)); },
     [](const std::string& bytes) {
       return "claims 50000 images and tiles in " + ByteText(bytes.size()) + ": refused as a decompression bomb";
     }},
    // A grid of 2,000 small tiles, each a coded image of its own.
    {"heic_grid_of_2000_tiles",
     [] {
       const CodedTile tile = TileOf(Encoded(kHeicEncode, 64, 64));
       return GridHeic(std::vector<CodedTile>(2000, tile), 50, 40, 64, 64, 3200, 2560);
     },
     [](const std::string& bytes) {
       return "claims 2001 images and tiles in " + ByteText(bytes.size()) + ": refused as a decompression bomb";
     }},
    // Cut in the middle of the coded image.
    {"heic_cut",
     [] {
       const std::string heic = Encoded(kHeicEncode, 320, 240);
       return heic.substr(0, heic.size() * 2 / 3);
     },
     [](const std::string&) {
       return std::string(
           "HEIF: Invalid input: Unexpected end of file: Extent in iloc box references data outside "
           "of file bounds (points to file position 358)");
     }},
    // The file-type box and nothing else.
    {"heic_no_metadata", [] { return BigEndian32(24) + "ftypheic" + BigEndian32(0) + "mif1heic"; },
     [](const std::string&) { return std::string("HEIF: ") + "Invalid input: No 'meta' box"; }},
    // A codestream of a few bytes claiming 60000 x 60000 pixels.
    {"j2k_claims_gigapixel", [] { return CodestreamSize(60000, 60000, 60000, 60000, 3) + std::string("\xFF\xD9", 2); },
     [](const std::string& bytes) {
       return "claims 60000 x 60000 pixels in " + ByteText(bytes.size()) + ": refused as a decompression bomb";
     }},
    // Tiles of one pixel: 100 x 100 of them.
    {"j2k_countless_tiles", [] { return CodestreamSize(100, 100, 1, 1, 3) + std::string("\xFF\xD9", 2); },
     [](const std::string& bytes) {
       return "claims 10000 tiles in " + ByteText(bytes.size()) + ": refused as a decompression bomb";
     }},
    {"j2k_many_components", [] { return CodestreamSize(64, 64, 64, 64, 300) + std::string("\xFF\xD9", 2); },
     [](const std::string&) { return std::string("JPEG 2000: 300 components: too many to decode"); }},
    {"j2k_no_size", [] { return std::string("\xFF\x4F\xFF\x51\x00\x02", 6); },
     [](const std::string&) { return std::string("JPEG 2000: the codestream does not begin with its size"); }},
    // A JP2 signature and file type, but no codestream box.
    {"jp2_no_codestream",
     [] {
       return std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + BigEndian32(20) + "ftypjp2 " + BigEndian32(0) + "jp2 ";
     },
     [](const std::string&) { return std::string("JPEG 2000: no codestream in the file"); }},
    // A JPEG 2000 file cut short: OpenJPEG's partial decoding is not
    // used (it reads out of bounds on damaged data).
    {"jp2_cut",
     [] {
       const std::string jp2 = Encoded(kJp2Encode, 320, 240);
       return jp2.substr(0, jp2.size() * 2 / 3);
     },
     [](const std::string&) {
       return std::string("JPEG 2000: Tile part length size inconsistent with stream length");
     }},
};

class HostileTest : public ::testing::TestWithParam<HostileRow> {};

TEST_P(HostileTest, RefusedWithItsReason) {
  const HostileRow& row = GetParam();
  const std::string bytes = row.make();
  TempDir dir;
  WriteFile(dir / "x.jpg", bytes);
  const RunResult run = RunPixtrim({"-width", "200"}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const std::string outcome = row.outcome(bytes);
  ASSERT_GE(run.lines.size(), 4u) << run.out;
  const Lines tail(run.lines.end() - 4, run.lines.end());
  if (outcome == "saved") {
    EXPECT_EQ(tail, (Lines{"Processing File x.jpg", "Saving file : x.jpg_s.jpg", "1 files processed.", "Done."}));
    EXPECT_EQ(ReadJpeg(dir / "x.jpg_s.jpg").width, 200);
  } else {
    EXPECT_EQ(tail, (Lines{"Processing File x.jpg", "Skipped x.jpg: " + outcome, "0 files processed.", "Done."}));
    EXPECT_EQ(Entries(dir.path()), Lines{"x.jpg"});
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileTest, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileRow>& info) { return std::string(info.param.name); });

// --- libheif, OpenJPEG, libtiff and libwebp, opened on the first file that needs them ---

struct LibraryRow {
  const char* name;
  const char* libraries;  // PIXTRIM_TEST_LIBRARIES: "" for the system's own
  // The reasons the two HEIF files, the two JPEG 2000 files, the TIFF and
  // the WebP file are skipped with, "" when they are resized.
  const char* heif_reason;
  const char* jp2_reason;
  const char* tiff_reason = "";
  const char* webp_reason = "";
};

const LibraryRow kLibraryRows[] = {
    // Two workers may meet their first HEIF (and JPEG 2000) file at once.
    {"all_loaded", "", "", ""},
    {"libheif_missing", "libheif.so.1=libpixtrim-absent.so.1",
     "HEIF: cannot load libpixtrim-absent.so.1: cannot open shared object file: No such file or directory", ""},
    // A library of that name that is not OpenJPEG: its functions are missing.
    {"openjpeg_without_its_functions", "libopenjp2.so.7=libc.so.6", "",
     "JPEG 2000: cannot load libc.so.6: undefined symbol: opj_create_decompress"},
    {"both_missing", "libheif.so.1=libpixtrim-absent.so.1,libopenjp2.so.7=libpixtrim-absent.so.7",
     "HEIF: cannot load libpixtrim-absent.so.1: cannot open shared object file: No such file or directory",
     "JPEG 2000: cannot load libpixtrim-absent.so.7: cannot open shared object file: No such file or directory"},
    {"tiff_and_webp_missing", "libtiff.so.6=libpixtrim-absent.so.6,libwebp.so.7=libc.so.6", "", "",
     "TIFF: cannot load libpixtrim-absent.so.6: cannot open shared object file: No such file or directory",
     "WebP: cannot load libc.so.6: undefined symbol: WebPInitDecoderConfigInternal"},
};

class LazyLibraryTest : public ::testing::TestWithParam<LibraryRow> {};

// A library that cannot be loaded skips the files of its format with the
// reason, every time it is met, and leaves every other file as it was.
TEST_P(LazyLibraryTest, MissingLibrarySkipsOnlyItsFormat) {
  const LibraryRow& row = GetParam();
  TempDir dir;
  const std::string heic = Encoded(kHeicEncode), jp2 = Encoded(kJp2Encode);
  WriteFile(dir / "h1.jpg", heic);
  WriteFile(dir / "h2.jpg", heic);
  WriteFile(dir / "j1.jpg", jp2);
  WriteFile(dir / "j2.jpg", jp2);
  WriteFile(dir / "t.jpg", Encoded("convert src.png -compress lzw x.tif && mv x.tif x.jpg"));
  WriteFile(dir / "w.jpg", Encoded("cwebp -quiet -q 80 src.png -o x.jpg"));
  WriteJpeg(dir / "p.jpg", Quadrants(640, 480));
  WritePng(dir / "q.jpg", Quadrants(640, 480));
  const std::map<std::string, std::string> reasons = {{"h1.jpg", row.heif_reason},
                                                      {"h2.jpg", row.heif_reason},
                                                      {"j1.jpg", row.jp2_reason},
                                                      {"j2.jpg", row.jp2_reason},
                                                      {"t.jpg", row.tiff_reason},
                                                      {"w.jpg", row.webp_reason},
                                                      {"p.jpg", ""},
                                                      {"q.jpg", ""}};
  RunOptions options = InDir(dir.path());
  if (row.libraries[0] != '\0') options.Env("PIXTRIM_TEST_LIBRARIES", row.libraries);
  const RunResult run = RunPixtrim({"-width", "200"}, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");

  Lines expected = {"Quillmark version 2.3."}, outputs;
  int saved = 0;
  for (const std::string& name : ListingOrder(dir.path())) {
    const auto it = reasons.find(name);
    if (it == reasons.end()) continue;
    expected.push_back("Processing File " + name);
    if (it->second.empty()) {
      expected.push_back("Saving file : " + name + "_s.jpg");
      outputs.push_back(name + "_s.jpg");
      ++saved;
    } else {
      expected.push_back("Skipped " + name + ": " + it->second);
    }
  }
  expected.push_back(std::to_string(saved) + " files processed.");
  expected.push_back("Done.");
  EXPECT_EQ(run.lines, expected) << run.out;

  Lines entries = outputs;
  for (const auto& [name, reason] : reasons) entries.push_back(name);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(Entries(dir.path()), entries);
  for (const std::string& output : outputs) EXPECT_EQ(ReadJpeg(dir / output).width, 200) << output;
}

INSTANTIATE_TEST_SUITE_P(Libraries, LazyLibraryTest, ::testing::ValuesIn(kLibraryRows),
                         [](const ::testing::TestParamInfo<LibraryRow>& info) { return std::string(info.param.name); });

// A run over JPEG and PNG files maps none of libheif, OpenJPEG, libtiff
// and libwebp, nor the coders they bring (they would cost every run 4 MiB):
// what the
// program's memory holds, read from the running process.
TEST(LazyLibraries, JpegAndPngRunMapsNoneOfThem) {
  TempDir dir;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) WriteJpeg(dir / name, Quadrants(2400, 1600));
  WritePng(dir / "d.jpg", Quadrants(1200, 800));
  std::string maps;
  RunOptions options = InDir(dir.path());
  // At every output while the run goes on (once it has ended, nothing).
  options.on_output = [&maps](pid_t pid, const std::string&) {
    maps += ReadFile("/proc/" + std::to_string(pid) + "/maps");
  };
  const RunResult run = RunPixtrim({"-width", "200"}, options);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines.end()[-2], "4 files processed.") << run.out;
  // The libraries the program links are seen.
  EXPECT_NE(maps.find("/libjpeg.so"), std::string::npos) << maps;
  for (const char* library : {"libheif.so", "libopenjp2.so", "libde265.so", "libx265.so", "libaom.so", "libdav1d.so",
                              "libtiff.so", "libwebp.so", "libzstd.so", "libLerc.so"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
}

}  // namespace
