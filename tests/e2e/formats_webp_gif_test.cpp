// WebP and GIF behind a .jpg name, end to end through the real binary. Each
// form is made at run time by the format's own tools (cwebp, img2webp,
// gif2webp, ImageMagick) or by hand, and pixtrim's output is compared with
// its output for a reference decode of the same file by another decoder
// (dwebp, webpmux, ImageMagick) written as PNG; hostile files get their
// exact skip lines, cut files keep what decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include "support/fixtures.h"
#include "support/hand_made.h"
#include "support/images.h"
#include "support/pictures.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

// Runs a shell command of the fixture tools; a failure fails the test.
void Sh(const std::string& command) {
  ASSERT_EQ(std::system(("set -e; " + command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Alpha falling from opaque at the left to transparent at the right, with
// a fully transparent band at the top.
std::vector<uint8_t> AlphaRamp(int width, int height, bool binary) {
  std::vector<uint8_t> alpha(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int a = y < height / 8 ? 0 : 255 - x * 255 / (width - 1);
      alpha[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(binary ? (a >= 128 ? 255 : 0) : a);
    }
  return alpha;
}

struct Difference {
  double mean = 0;
  int max = 0;
};

Difference Compare(const Image& a, const Image& b) {
  Difference d;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const int diff = std::abs(int{a.rgb[i]} - int{b.rgb[i]});
    d.mean += diff;
    d.max = std::max(d.max, diff);
  }
  d.mean /= static_cast<double>(a.rgb.size());
  return d;
}

// The .jpg entries of `dir` in the order the run will take them.
Lines JpegEntries(const TempDir& dir) {
  Lines names;
  for (const std::string& name : ListingOrder(dir.path()))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) names.push_back(name);
  return names;
}

// What a run over `dir` prints when each file gets the line `outcome` says
// ("" for saved, otherwise the skip reason).
Lines ExpectedLines(const TempDir& dir, const std::map<std::string, std::string>& reasons) {
  Lines lines = {"Quillmark version 2.3."};
  int saved = 0;
  for (const std::string& name : JpegEntries(dir)) {
    lines.push_back("Processing File " + name);
    const auto it = reasons.find(name);
    if (it == reasons.end() || it->second.empty()) {
      lines.push_back("Saving file : " + name + "_s.jpg");
      ++saved;
    } else {
      lines.push_back("Skipped " + name + ": " + it->second);
    }
  }
  lines.push_back(std::to_string(saved) + " files processed.");
  lines.push_back("Done.");
  return lines;
}

const std::vector<std::array<uint8_t, 3>> kFourColours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// Indices of the four colours in quadrants (with index `extra` in a band
// across the middle, when given).
std::vector<uint8_t> QuadrantIndices(int width, int height, int band = -1) {
  std::vector<uint8_t> indices(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      indices[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(
          band >= 0 && std::abs(y - height / 2) < height / 8 ? band : (y >= height / 2) * 2 + (x >= width / 2));
  return indices;
}

// ---------------------------------------------------------------------------
// Every form, compared with a reference decode of the same file written as
// a PNG: at 800 wide and at its own size, the two outputs are the same
// picture (libwebp against dwebp's own output, giflib against ImageMagick).

struct FormRow {
  const char* name;
  // Makes x.jpg (and anything the reference needs) in the directory, from
  // src.png (an RGB or RGBA photo-like picture) when the row asks for one.
  std::function<void(const TempDir&)> make;
  // Writes the reference decode of x.jpg as the PNG ref.jpg.
  std::string reference;
  int width, height;
  bool alpha;
  double max_mean_difference;  // between the two outputs, per channel
};

void PrintTo(const FormRow& row, std::ostream* os) { *os << row.name; }

class Forms : public ::testing::TestWithParam<FormRow> {};

TEST_P(Forms, MatchTheReferenceDecode) {
  const FormRow& row = GetParam();
  TempDir dir, work;
  WritePng(work / "src.png", NoisyQuadrants(row.width, row.height, 7),
           row.alpha ? AlphaRamp(row.width, row.height, false) : std::vector<uint8_t>{});
  WritePng(work / "second.png", Solid(row.width, row.height, 0, 128, 255));
  row.make(work);
  if (HasFatalFailure()) return;
  Sh("cd " + work.path() + " && cp x.jpg " + dir.path() + "/x.jpg && " + row.reference + " && cp ref.jpg " +
     dir.path() + "/ref.jpg");
  if (HasFatalFailure()) return;
  const Lines expected = ExpectedLines(dir, {});
  for (const Lines& args : {Lines{"-width", "800"}, Lines{"-ratio", "100"}}) {
    const RunResult run = RunPixtrim(args, InDir(dir.path()));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.lines, expected) << run.out;
    const Image out = ReadJpeg(dir / "x.jpg_s.jpg"), ref = ReadJpeg(dir / "ref.jpg_s.jpg");
    const int width = args[0] == "-width" ? 800 : row.width;
    ASSERT_EQ(out.width, width);
    ASSERT_EQ(out.height, args[0] == "-width" ? row.height * 800 / row.width : row.height);
    ASSERT_EQ(ref.width, out.width);
    ASSERT_EQ(ref.height, out.height);
    const Difference d = Compare(out, ref);
    EXPECT_LE(d.mean, row.max_mean_difference) << args[0] << " max " << d.max;
    ASSERT_TRUE(std::remove((dir / "x.jpg_s.jpg").c_str()) == 0 && std::remove((dir / "ref.jpg_s.jpg").c_str()) == 0);
  }
}

std::function<void(const TempDir&)> Tool(const std::string& command) {
  return [command](const TempDir& dir) { Sh("cd " + dir.path() + " && " + command); };
}

std::function<void(const TempDir&)> HandGif(GifPicture gif) {
  return [gif](const TempDir& dir) { WriteFile(dir / "x.jpg", EncodeGif(gif)); };
}

GifPicture OnScreen(bool interlaced, bool local, int transparent) {
  GifPicture gif;
  gif.screen_width = 1000, gif.screen_height = 700;
  (local ? gif.local_palette : gif.global_palette) = kFourColours;
  gif.left = 150, gif.top = 90, gif.width = 600, gif.height = 452;
  gif.interlaced = interlaced;
  gif.transparent = transparent;
  gif.indices = QuadrantIndices(gif.width, gif.height, transparent);
  return gif;
}

const std::string kDwebp = "dwebp -quiet -nodither x.jpg -o ref.jpg";
// ImageMagick's decode of the first frame, laid on its screen over
// transparency (which pixtrim's PNG path turns black, as the GIF path does).
const std::string kMagickFirstFrame = "convert 'x.jpg[0]' -background none -flatten png32:ref.jpg";

INSTANTIATE_TEST_SUITE_P(
    WebpGif, Forms,
    ::testing::Values(
        FormRow{"WebpLossy", Tool("cwebp -quiet -q 90 src.png -o x.jpg"), kDwebp, 960, 720, false, 0},
        FormRow{"WebpLossless", Tool("cwebp -quiet -lossless src.png -o x.jpg"), kDwebp, 960, 720, false, 0},
        FormRow{"WebpLossyAlpha", Tool("cwebp -quiet -q 90 -exact src.png -o x.jpg"), kDwebp, 960, 720, true, 0.05},
        FormRow{"WebpLosslessAlpha", Tool("cwebp -quiet -lossless -exact src.png -o x.jpg"), kDwebp, 960, 720, true,
                0.05},
        FormRow{"WebpOddSize", Tool("cwebp -quiet -q 80 src.png -o x.jpg"), kDwebp, 1001, 667, false, 0},
        // An animation: the first frame, as webpmux takes it out and dwebp
        // decodes it.
        FormRow{"WebpAnimatedLossy", Tool("img2webp -lossy src.png second.png -o x.jpg"),
                "webpmux -get frame 1 x.jpg -o f.webp && dwebp -quiet -nodither f.webp -o ref.jpg", 960, 720, false, 0},
        // gif2webp keeps a GIF's frame where it was on the screen, a canvas
        // larger than the frame: the reference is ImageMagick's GIF.
        FormRow{"WebpAnimatedFrameOnCanvas",
                [](const TempDir& dir) {
                  WriteFile(dir / "f.gif", EncodeGif(OnScreen(false, false, 3)));
                  Sh("cd " + dir.path() +
                     " && convert f.gif f.gif -loop 0 anim.gif && gif2webp -quiet anim.gif -o x.jpg");
                },
                "convert 'f.gif[0]' -background none -flatten png32:ref.jpg", 1000, 700, false, 0},
        FormRow{"GifFromImageMagick", Tool("convert src.png -colors 256 gif:x.jpg"), kMagickFirstFrame, 960, 720, false,
                0},
        FormRow{"GifInterlaced", Tool("convert src.png -colors 256 -interlace GIF gif:x.jpg"), kMagickFirstFrame, 960,
                720, false, 0},
        FormRow{"Gif87a", Tool("convert src.png -colors 16 gif87:x.jpg"), kMagickFirstFrame, 960, 720, false, 0},
        FormRow{"GifTransparent", Tool("convert src.png -channel A -threshold 50% +channel -colors 255 gif:x.jpg"),
                kMagickFirstFrame, 960, 720, true, 0},
        FormRow{"GifFrameOnScreenGlobalPalette", HandGif(OnScreen(false, false, -1)), kMagickFirstFrame, 1000, 700,
                false, 0},
        FormRow{"GifFrameOnScreenLocalPaletteTransparent", HandGif(OnScreen(false, true, 3)), kMagickFirstFrame, 1000,
                700, false, 0},
        FormRow{"GifInterlacedOnScreen", HandGif(OnScreen(true, true, -1)), kMagickFirstFrame, 1000, 700, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// An embedded ICC profile (Display P3, kept by cwebp from the PNG it coded)
// converts the colours to sRGB.

TEST(WebpProfile, ColoursComeOutInSrgb) {
  TempDir dir, work;
  const std::vector<std::array<uint8_t, 3>> colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 150, 100}};
  PngPicture png;
  png.width = 128, png.height = 32, png.icc = DisplayP3Profile();
  for (int y = 0; y < png.height; ++y)
    for (int x = 0; x < png.width; ++x)
      for (uint8_t v : colours[static_cast<size_t>(x * 4 / png.width)]) png.samples.push_back(v);
  WritePngPicture(work / "p3.png", png);
  Sh("cwebp -quiet -lossless -metadata icc " + work / "p3.png" + " -o " + dir / "p3.jpg");
  if (HasFatalFailure()) return;
  const RunResult run = RunPixtrim({"-ratio", "100"}, InDir(dir.path()));
  EXPECT_EQ(run.lines, (Lines{"Quillmark version 2.3.", "Processing File p3.jpg", "Saving file : p3.jpg_s.jpg",
                              "1 files processed.", "Done."}));
  const std::vector<Colour> means = StripeMeans(ReadJpeg(dir / "p3.jpg_s.jpg"), 4);
  for (size_t i = 0; i < colours.size(); ++i) {
    const std::array<uint8_t, 3> expected = ToSrgb(png.icc, colours[i][0], colours[i][1], colours[i][2]);
    EXPECT_TRUE(Near(means[i], expected[0], expected[1], expected[2], 4))
        << i << ": " << means[i].r << " " << means[i].g << " " << means[i].b;
  }
}

// ---------------------------------------------------------------------------
// A small output of a large lossy WebP is decoded at 1/8 of its size by
// libwebp's scaling: the picture is the one a full decode gives, and the
// full-size picture (23 MB of RGB) is never held.

TEST(WebpReduced, ASmallOutputOfALargePictureIsTheFullDecodesPictureInLittleMemory) {
  TempDir dir, ref, work;
  const Image big = NoisyQuadrants(3200, 2400, 3);  // as a PPM, which cwebp reads at once
  WriteFile(work / "big.ppm", "P6\n3200 2400\n255\n" + std::string(big.rgb.begin(), big.rgb.end()));
  Sh("cwebp -quiet -q 80 " + work / "big.ppm" + " -o " + dir / "big.jpg" + " && dwebp -quiet -nodither " +
     dir / "big.jpg" + " -o " + ref / "big.jpg");
  if (HasFatalFailure()) return;
  // The peak against a full-size decode's, measured alike (a sanitizer's
  // own memory is in both): the small output must not hold the picture.
  TempDir full_dest;
  long peak_kb = 0, full_peak_kb = 0;
  RunPixtrimWatchingMemory({"-ratio", "100", "-destdir", full_dest.path()},
                           InDir(dir.path()).SmallSanitizerQuarantine(), &full_peak_kb);
  const RunResult run =
      RunPixtrimWatchingMemory({"-width", "200"}, InDir(dir.path()).SmallSanitizerQuarantine(), &peak_kb);
  EXPECT_EQ(run.lines, (Lines{"Quillmark version 2.3.", "Processing File big.jpg", "Saving file : big.jpg_s.jpg",
                              "1 files processed.", "Done."}));
  // The picture is 3200 x 2400: 23 MB as RGB, which the full decode holds.
  EXPECT_GT(full_peak_kb - peak_kb, 12 * 1024)
      << "the full-size picture was held (" << peak_kb << " KB, full " << full_peak_kb << " KB)";
  const RunResult ref_run = RunPixtrim({"-width", "200"}, InDir(ref.path()));
  EXPECT_EQ(ref_run.exit_code, 0);
  const Image out = ReadJpeg(dir / "big.jpg_s.jpg"), full = ReadJpeg(ref / "big.jpg_s.jpg");
  ASSERT_EQ(out.width, 200);
  ASSERT_EQ(out.height, 150);
  ASSERT_EQ(full.width, 200);
  ASSERT_EQ(full.height, 150);
  const Difference d = Compare(out, full);
  EXPECT_LE(d.mean, 1.5) << "max " << d.max;
}

// ---------------------------------------------------------------------------
// Hostile and damaged files, in one batch with an honest one: each refused
// with its reason, or read with what it holds.

// `vp8l` (a whole VP8L chunk) claiming another size.
std::string WithVp8lSize(std::string vp8l, uint32_t width, uint32_t height) {
  const uint32_t old = static_cast<uint8_t>(vp8l[9]) | static_cast<uint8_t>(vp8l[10]) << 8 |
                       static_cast<uint8_t>(vp8l[11]) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(vp8l[12])) << 24;
  const uint32_t bits = (old & 0xF0000000u) | (width - 1) | (height - 1) << 14;
  return vp8l.substr(0, 9) + Little32(bits) + vp8l.substr(13);
}

std::string BytesText(size_t bytes) { return std::to_string(bytes) + " bytes"; }

TEST(HostileWebpGif, EachIsRefusedWithItsReasonOrReadWithWhatItHolds) {
  TempDir dir, work;
  WritePng(work / "dot.png", Solid(1, 1, 10, 20, 30));
  WritePng(work / "photo.png", NoisyQuadrants(640, 480, 5));
  Sh("cd " + work.path() +
     " && cwebp -quiet -lossless dot.png -o dot.webp && cwebp -quiet -q 90 photo.png -o photo.webp");
  if (HasFatalFailure()) return;
  const std::string dot = ReadFile(work / "dot.webp"), photo = ReadFile(work / "photo.webp");
  const std::string vp8l = dot.substr(12);  // the file's one chunk
  ASSERT_EQ(vp8l.compare(0, 4, "VP8L"), 0);

  std::map<std::string, std::string> files, reasons;
  auto add = [&](const std::string& name, const std::string& bytes, const std::string& reason) {
    files[name] = bytes;
    reasons[name] = reason;
  };
  add("webp_canvas_bomb.jpg",
      Riff(Vp8x(0x02, 16384, 16384) + WebpChunk("ANIM", std::string(6, '\0')) + Anmf(0, 0, 1, 1, vp8l)),
      "claims 16384 x 16384 pixels in " + BytesText(vp8l.size()) + ": refused as a decompression bomb");
  add("webp_picture_bomb.jpg", Riff(WithVp8lSize(vp8l, 16383, 16383)),
      "claims 16383 x 16383 pixels in " + BytesText(vp8l.size()) + ": refused as a decompression bomb");
  // Paid for by its bytes, but a lossless picture beyond 134 megapixels.
  add("webp_lossless_too_large.jpg",
      Riff(WebpChunk("VP8L", WithVp8lSize(vp8l, 12000, 12000).substr(8) + std::string(1300000, '\0'))),
      "lossless WebP too large: 12000 x 12000 pixels");
  // A lossy picture with alpha of 16383 x 16383, its bytes paid by a large
  // alpha chunk: libwebp would hold 1.07 GB of RGBA.
  std::string vp8 = photo.substr(12);
  ASSERT_EQ(vp8.compare(0, 4, "VP8 "), 0);
  vp8.replace(8 + 6, 4, Little16(16383) + Little16(16383));
  add("webp_too_large_to_hold.jpg",
      Riff(Vp8x(0x10, 16383, 16383) + WebpChunk("ALPH", std::string(1000000, '\0')) + vp8),
      "WebP too large to hold at this size: 16383 x 16383 pixels");
  add("webp_cut_in_header.jpg", photo.substr(0, 16), "WebP: file ends before the picture");
  add("webp_cut_in_frame_header.jpg", photo.substr(0, 24), "WebP: file ends early");
  add("webp_canvas_mismatch.jpg", Riff(Vp8x(0, 100, 100) + vp8l), "WebP: picture size differs from its canvas");
  std::string junk;
  for (int i = 0; i < 5000; ++i) junk += WebpChunk("JUNK", "");
  add("webp_chunk_flood.jpg", Riff(Vp8x(0, 1, 1) + junk + vp8l), "WebP: more than 4096 chunks before the picture");
  add("webp_cut.jpg", photo.substr(0, photo.size() / 2), "");

  GifPicture dot_gif;
  dot_gif.screen_width = 65535, dot_gif.screen_height = 65535;
  dot_gif.global_palette = kFourColours;
  dot_gif.width = 1, dot_gif.height = 1, dot_gif.indices = {1};
  add("gif_screen_bomb.jpg", EncodeGif(dot_gif),
      "claims 65535 x 65535 pixels in 4 bytes: refused as a decompression bomb");
  GifPicture short_gif = dot_gif;
  short_gif.screen_width = short_gif.screen_height = 10;
  short_gif.width = short_gif.height = 10, short_gif.indices.assign(100, 2);
  short_gif.claimed_width = short_gif.claimed_height = 10000;
  add("gif_lzw_short.jpg", EncodeGif(short_gif), "file too short for 10000 x 10000 pixels: cut short or damaged");
  GifPicture bare = short_gif;
  bare.claimed_width = bare.claimed_height = 0, bare.global_palette.clear();
  add("gif_no_palette.jpg", EncodeGif(bare), "GIF: no colour table");
  add("gif_no_picture.jpg", std::string("GIF89a\x10\0\x10\0\0\0\0;", 14), "GIF: no picture in the file");
  add("gif_cut_in_header.jpg", "GIF89a\x10", "GIF: file ends early");
  GifPicture plain;
  plain.screen_width = plain.width = 200, plain.screen_height = plain.height = 200;
  plain.global_palette = kFourColours, plain.indices = QuadrantIndices(200, 200);
  const std::string plain_bytes = EncodeGif(plain);
  add("gif_cut.jpg", plain_bytes.substr(0, plain_bytes.size() * 3 / 8), "");
  GifPicture interlaced = plain;
  interlaced.interlaced = true;
  const std::string interlaced_bytes = EncodeGif(interlaced);
  add("gif_cut_interlaced.jpg", interlaced_bytes.substr(0, interlaced_bytes.size() * 3 / 10), "");
  GifPicture bad_palette = plain;
  for (int y = 0; y < 200; ++y)
    for (int x = 100; x < 200; ++x) bad_palette.indices[static_cast<size_t>(y) * 200 + x] = 200;
  add("gif_index_beyond_palette.jpg", EncodeGif(bad_palette), "");

  for (const auto& [name, bytes] : files) WriteFile(dir / name, bytes);
  const Lines expected = ExpectedLines(dir, reasons);
  const RunResult run = RunPixtrim({"-ratio", "100"}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.lines, expected);
  for (const auto& [name, reason] : reasons) EXPECT_EQ(Exists(dir / (name + "_s.jpg")), reason.empty()) << name;

  // A cut lossy picture keeps its top rows; the rest is mid-grey.
  const Image webp_cut = ReadJpeg(dir / "webp_cut.jpg_s.jpg");
  ASSERT_EQ(webp_cut.width, 640);
  EXPECT_TRUE(Near(Mean(webp_cut, 40, 20, 280, 100), 250, 5, 5, 12));
  EXPECT_TRUE(Near(Mean(webp_cut, 0, 440, 640, 480), 128, 128, 128, 2));
  // A cut plain GIF: the same.
  const Image gif_cut = ReadJpeg(dir / "gif_cut.jpg_s.jpg");
  EXPECT_TRUE(Near(Mean(gif_cut, 10, 10, 90, 60), 255, 0, 0, 3));
  EXPECT_TRUE(Near(Mean(gif_cut, 10, 10, 90, 60), 255, 0, 0, 3));
  EXPECT_TRUE(Near(Mean(gif_cut, 0, 160, 200, 200), 128, 128, 128, 2));
  // A cut interlaced GIF whose first passes came whole shows them, as a
  // viewer shows a picture still loading.
  const std::vector<Colour> interlaced_means = QuadrantMeans(ReadJpeg(dir / "gif_cut_interlaced.jpg_s.jpg"));
  EXPECT_TRUE(Near(interlaced_means[0], 255, 0, 0, 3));
  EXPECT_TRUE(Near(interlaced_means[1], 0, 255, 0, 3));
  EXPECT_TRUE(Near(interlaced_means[2], 0, 0, 255, 3));
  EXPECT_TRUE(Near(interlaced_means[3], 255, 255, 255, 3));
  // Indices beyond the palette are black.
  const std::vector<Colour> bad_means = QuadrantMeans(ReadJpeg(dir / "gif_index_beyond_palette.jpg_s.jpg"));
  EXPECT_TRUE(Near(bad_means[0], 255, 0, 0, 3));
  EXPECT_TRUE(Near(bad_means[1], 0, 0, 0, 3));
  EXPECT_TRUE(Near(bad_means[2], 0, 0, 255, 3));
  EXPECT_TRUE(Near(bad_means[3], 0, 0, 0, 3));
}

}  // namespace
