// PNG files made to cost time and memory, end to end through the real
// binary: each is refused with its reason or read quickly, in little memory,
// while honest large images, cut files and files with damaged checksums are
// still delivered. (Control-C inside a long decode: fault_test.cpp.)
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "support/fixtures.h"
#include "support/images.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The bytes of image data in a PNG (the program measures the pixels against
// them), and the program's way of writing a size.
uint64_t ImageDataBytes(const std::string& png) {
  uint64_t bytes = 0;
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t length = static_cast<uint8_t>(png[at]) << 24 | static_cast<uint8_t>(png[at + 1]) << 16 |
                            static_cast<uint8_t>(png[at + 2]) << 8 | static_cast<uint8_t>(png[at + 3]);
    if (png.compare(at + 4, 4, "IDAT") == 0) bytes += length;
    at += 12 + length;
  }
  return bytes;
}

std::string BombReason(uint32_t width, uint32_t height, const std::string& png) {
  const double bytes = static_cast<double>(ImageDataBytes(png));
  char size[32];
  std::snprintf(size, sizeof size, bytes < 1e6 ? "%.1f KB" : "%.1f MB", bytes < 1e6 ? bytes / 1e3 : bytes / 1e6);
  return "claims " + std::to_string(width) + " x " + std::to_string(height) + " pixels in " + size +
         ": refused as a decompression bomb";
}

const std::string kPalette =
    PngChunk("PLTE", std::string("\0\0\0\xff\xff\xff", 6)) + PngChunk("tRNS", std::string(1, '\0'));

// An 8-bit RGB PNG of `image`, made quickly (unfiltered, fastest deflate).
void WriteRgbPng(const std::string& path, const Image& image, bool interlaced) {
  static const int x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
  static const int dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
  std::string raw;
  for (int p = interlaced ? 0 : 6; p < 7; ++p) {
    const int left = interlaced ? x0[p] : 0, top = interlaced ? y0[p] : 0;
    const int step_x = interlaced ? dx[p] : 1, step_y = interlaced ? dy[p] : 1;
    if (left >= image.width) continue;
    for (int y = top; y < image.height; y += step_y) {
      raw += '\0';
      for (int x = left; x < image.width; x += step_x) raw.append(reinterpret_cast<const char*>(image.At(x, y)), 3);
    }
  }
  uLongf size = compressBound(raw.size());
  std::string data(size, '\0');
  compress2(reinterpret_cast<Bytef*>(data.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 1);
  data.resize(size);
  WriteFile(path, PngFile(PngHeader(static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height), 8, 2,
                                    interlaced),
                          "", data));
}

struct Timed {
  RunResult run;
  double seconds = 0;
  long peak_rss_kb = 0;
};

Timed RunTimed(const TempDir& dir, const Lines& args) {
  Timed timed;
  const Clock::time_point start = Clock::now();
  timed.run = RunPixtrimWatchingMemory(args, InDir(dir.path()), &timed.peak_rss_kb);
  timed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return timed;
}

// The .jpg entries of `dir` in the order the run will take them.
Lines JpegEntries(const TempDir& dir) {
  Lines names;
  for (const std::string& name : ListingOrder(dir.path()))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) names.push_back(name);
  return names;
}

// ---------------------------------------------------------------------------
// The runaways: each refused at its header or read in a moment, in one batch
// with a real photo, which is delivered. The time and memory bounds are
// generous: they catch a runaway (minutes and gigabytes before), not a
// slow machine.

TEST(HostilePng, RunawaysAreRefusedOrReadQuicklyAndThePhotoBesideThemIsDelivered) {
  TempDir dir;
  // A small picture carrying a thousand compressed text chunks of 7.9 MB
  // each: skipped unread.
  const std::string text = PngChunk("zTXt", std::string("Comment\0\0", 9) + DeflatedZeros(7900000));
  std::string texts;
  for (int i = 0; i < 1000; ++i) texts += text;
  WriteFile(dir / "text_flood.jpg", ZeroPng(64, 64, 8, 0, false, texts));
  std::map<std::string, std::string> refused = {
      {"interlaced_palette.jpg", ZeroPng(23170, 23170, 1, 3, true, kPalette)},
      {"grey_65000.jpg", ZeroPng(65000, 65000, 8, 0)},
      {"palette_65000.jpg", ZeroPng(65000, 65000, 1, 3, false, kPalette)},
      {"rgba16_30000.jpg", ZeroPng(30000, 30000, 16, 6)},
  };
  std::map<std::string, std::string> reasons;
  for (const auto& [name, bytes] : refused) {
    WriteFile(dir / name, bytes);
    const uint32_t side = name == "interlaced_palette.jpg" ? 23170 : name == "rgba16_30000.jpg" ? 30000 : 65000;
    reasons[name] = BombReason(side, side, bytes);
  }
  WriteRgbPng(dir / "photo.jpg", NoisyQuadrants(640, 480, 1), false);
  const Lines order = JpegEntries(dir);

  const Timed timed = RunTimed(dir, {"-width", "320"});
  const RunResult& run = timed.run;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  Lines expected;
  for (const std::string& name : order) {
    expected.push_back("Processing File " + name);
    expected.push_back(reasons.count(name) ? "Skipped " + name + ": " + reasons[name]
                                           : "Saving file : " + name + "_s.jpg");
  }
  expected.push_back("2 files processed.");
  expected.push_back("Done.");
  ASSERT_GE(run.lines.size(), expected.size());
  EXPECT_EQ(Lines(run.lines.end() - static_cast<long>(expected.size()), run.lines.end()), expected);
  for (const auto& [name, bytes] : refused) EXPECT_FALSE(Exists(dir / (name + "_s.jpg"))) << name;
  const Image photo = ReadJpeg(dir / "photo.jpg_s.jpg");
  EXPECT_EQ(photo.width, 320);
  EXPECT_TRUE(Near(QuadrantMeans(photo)[0], 255, 0, 0, 12));
  const Image flood = ReadJpeg(dir / "text_flood.jpg_s.jpg");
  EXPECT_TRUE(Near(Mean(flood, 0, 0, flood.width, flood.height), 0, 0, 0, 2));
  EXPECT_LT(timed.seconds, 60) << "a runaway";
  EXPECT_LT(timed.peak_rss_kb, 256 * 1024) << "a runaway";
}

// The pixel allowance at its edge: a picture of nothing at the free limit
// (11,585 x 11,585) is decoded; a larger one with as few bytes is refused.
TEST(HostilePng, EveryImageUpToTheFreeAllowanceIsDecodedAndBeyondItTheBytesMustPay) {
  TempDir dir;
  WriteFile(dir / "free.jpg", ZeroPng(11585, 11585, 8, 0));
  const std::string beyond = ZeroPng(13000, 13000, 8, 0);
  WriteFile(dir / "beyond.jpg", beyond);
  const Lines order = JpegEntries(dir);
  const RunResult run = RunPixtrim({"-width", "100"}, InDir(dir.path()));
  Lines expected;
  for (const std::string& name : order) {
    expected.push_back("Processing File " + name);
    expected.push_back(name == "free.jpg" ? "Saving file : free.jpg_s.jpg"
                                          : "Skipped beyond.jpg: " + BombReason(13000, 13000, beyond));
  }
  expected.push_back("1 files processed.");
  expected.push_back("Done.");
  ASSERT_GE(run.lines.size(), expected.size());
  EXPECT_EQ(Lines(run.lines.end() - static_cast<long>(expected.size()), run.lines.end()), expected);
  const Image out = ReadJpeg(dir / "free.jpg_s.jpg");
  EXPECT_EQ(out.width, 100);
  EXPECT_TRUE(Near(Mean(out, 0, 0, 100, 100), 0, 0, 0, 1));
}

// ---------------------------------------------------------------------------
// Honest images: a 12-megapixel photo-like PNG, plain and interlaced, comes
// out with its picture, whatever the size asked (an interlaced one is
// gathered into a reduced grid when the output is small, held whole when not).

struct HonestRow {
  const char* name;
  bool interlaced;
  Lines args;
  int out_width;
};

void PrintTo(const HonestRow& row, std::ostream* os) { *os << row.name; }

class HonestPng : public ::testing::TestWithParam<HonestRow> {};

TEST_P(HonestPng, IsResizedWithItsPicture) {
  const HonestRow& row = GetParam();
  TempDir dir;
  WriteRgbPng(dir / "big.jpg", NoisyQuadrants(4000, 3000, 2), row.interlaced);
  const RunResult run = RunPixtrim(row.args, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GE(run.lines.size(), 4u);
  EXPECT_EQ(Lines(run.lines.end() - 4, run.lines.end()),
            (Lines{"Processing File big.jpg", "Saving file : big.jpg_s.jpg", "1 files processed.", "Done."}));
  const Image out = ReadJpeg(dir / "big.jpg_s.jpg");
  EXPECT_EQ(out.width, row.out_width);
  EXPECT_EQ(out.height, row.out_width * 3 / 4);
  const std::vector<Colour> means = QuadrantMeans(out);
  // The noise is clamped at 0 and 255, which lifts the dark channels a little.
  EXPECT_TRUE(Near(means[0], 250, 5, 5, 8));
  EXPECT_TRUE(Near(means[1], 5, 250, 5, 8));
  EXPECT_TRUE(Near(means[2], 5, 5, 250, 8));
  EXPECT_TRUE(Near(means[3], 250, 250, 250, 8));
}

INSTANTIATE_TEST_SUITE_P(Png, HonestPng,
                         ::testing::Values(HonestRow{"Plain", false, {}, 800},
                                           HonestRow{"InterlacedReducedBy8", true, {"-width", "200"}, 200},
                                           HonestRow{"InterlacedReducedBy4", true, {"-width", "400"}, 400},
                                           HonestRow{"InterlacedReducedBy2", true, {}, 800},
                                           HonestRow{"InterlacedWhole", true, {"-width", "2400"}, 2400}));

// An interlaced image that would need more than the memory budget whole is
// refused with its reason, not held.
TEST(HostilePng, AnInterlacedImageTooLargeToHoldAtTheSizeAskedIsRefused) {
  TempDir dir;
  WriteFile(dir / "wide.jpg", ZeroPng(6000, 4000, 8, 2, true));
  const RunResult run = RunPixtrim({"-ratio", "100"}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GE(run.lines.size(), 4u);
  EXPECT_EQ(Lines(run.lines.end() - 4, run.lines.end()),
            (Lines{"Processing File wide.jpg",
                   "Skipped wide.jpg: interlaced PNG too large to hold at this size: 6000 x 4000 pixels",
                   "0 files processed.", "Done."}));
  EXPECT_EQ(Entries(dir.path()), Lines{"wide.jpg"});
}

// ---------------------------------------------------------------------------
// What is readable is read: a cut PNG keeps the rows that decoded and the
// rest is mid-grey, as libjpeg fills a cut JPEG; an interlaced one cut in
// its last pass is whole at half the detail; damaged checksums do not lose
// the picture.

// The image data's share `fraction` kept, the rest of the file cut off.
std::string CutInData(const std::string& png, double fraction) {
  const size_t first = png.find("IDAT") - 4, last_end = png.rfind("IEND") - 4;
  return png.substr(0, first + static_cast<size_t>(static_cast<double>(last_end - first) * fraction));
}

TEST(CutPng, KeepsTheRowsThatDecodedAndFillsTheRestWithGrey) {
  TempDir dir, scratch;
  WriteRgbPng(scratch / "p.png", NoisyQuadrants(400, 300, 3), false);
  WriteFile(dir / "cut.jpg", CutInData(ReadFile(scratch / "p.png"), 0.5));
  const RunResult run = RunPixtrim({"-width", "0"}, InDir(dir.path()));
  ASSERT_GE(run.lines.size(), 4u);
  EXPECT_EQ(Lines(run.lines.end() - 4, run.lines.end()),
            (Lines{"Processing File cut.jpg", "Saving file : cut.jpg_s.jpg", "1 files processed.", "Done."}));
  const Image out = ReadJpeg(dir / "cut.jpg_s.jpg");
  ASSERT_EQ(out.width, 400);
  ASSERT_EQ(out.height, 300);
  // About half the rows: the top quadrants whole, the bottom grey.
  EXPECT_TRUE(Near(Mean(out, 20, 20, 180, 130), 250, 5, 5, 8));
  EXPECT_TRUE(Near(Mean(out, 220, 20, 380, 130), 5, 250, 5, 8));
  EXPECT_TRUE(Near(Mean(out, 0, 200, 400, 300), 128, 128, 128, 2));
}

TEST(CutPng, AnInterlacedOneCutInItsLastPassKeepsTheWholePicture) {
  TempDir dir, scratch;
  WriteRgbPng(scratch / "p.png", NoisyQuadrants(400, 300, 4), true);
  const std::string png = ReadFile(scratch / "p.png");
  WriteFile(dir / "late.jpg", CutInData(png, 0.7));    // in the seventh pass: every other row
  WriteFile(dir / "early.jpg", CutInData(png, 0.01));  // in the first pass: its top rows
  const RunResult run = RunPixtrim({"-width", "0"}, InDir(dir.path()));
  EXPECT_EQ(run.lines.back(), "Done.");
  EXPECT_EQ(run.lines[run.lines.size() - 2], "2 files processed.");
  const Image late = ReadJpeg(dir / "late.jpg_s.jpg");
  ASSERT_EQ(late.width, 400);
  const std::vector<Colour> means = QuadrantMeans(late);
  EXPECT_TRUE(Near(means[0], 250, 5, 5, 10));
  EXPECT_TRUE(Near(means[1], 5, 250, 5, 10));
  EXPECT_TRUE(Near(means[2], 5, 5, 250, 10));
  EXPECT_TRUE(Near(means[3], 250, 250, 250, 10));
  const Image early = ReadJpeg(dir / "early.jpg_s.jpg");
  ASSERT_EQ(early.width, 400);
  EXPECT_TRUE(Near(Mean(early, 20, 0, 180, 8), 250, 5, 5, 30)) << "the first pass's top rows, enlarged";
  EXPECT_TRUE(Near(Mean(early, 0, 200, 400, 300), 128, 128, 128, 2));
}

// A bad checksum: on a text chunk or on the colour information the chunk is
// dropped; on the image data the bytes are used as they are.
TEST(CutPng, DamagedChecksumsStillGiveThePicture) {
  TempDir dir, scratch;
  WriteRgbPng(scratch / "p.png", Quadrants(96, 64), false);
  const std::string png = ReadFile(scratch / "p.png");
  const size_t data = png.find("IDAT") - 4;
  auto with_bad_crc = [](std::string chunk) {
    chunk.back() = static_cast<char>(chunk.back() ^ 0x55);
    return chunk;
  };
  const std::string text = with_bad_crc(PngChunk("tEXt", std::string("Title\0x", 7)));
  const std::string gamma = with_bad_crc(PngChunk("gAMA", BigEndian32(100000)));  // linear, if it were used
  WriteFile(dir / "text.jpg", png.substr(0, data) + text + png.substr(data));
  WriteFile(dir / "gamma.jpg", png.substr(0, data) + gamma + png.substr(data));
  std::string idat = png;
  const uint32_t length = static_cast<uint8_t>(png[data]) << 24 | static_cast<uint8_t>(png[data + 1]) << 16 |
                          static_cast<uint8_t>(png[data + 2]) << 8 | static_cast<uint8_t>(png[data + 3]);
  idat[data + 8 + length] = static_cast<char>(idat[data + 8 + length] ^ 0x55);
  WriteFile(dir / "data.jpg", idat);
  const RunResult run = RunPixtrim({"-width", "0"}, InDir(dir.path()));
  EXPECT_EQ(run.lines[run.lines.size() - 2], "3 files processed.");
  for (const char* name : {"text.jpg", "gamma.jpg", "data.jpg"}) {
    const Image out = ReadJpeg(dir / (std::string(name) + "_s.jpg"));
    const std::vector<Colour> means = QuadrantMeans(out);
    EXPECT_TRUE(Near(means[0], 255, 0, 0, 6)) << name;
    EXPECT_TRUE(Near(means[3], 255, 255, 255, 6)) << name;
  }
}

// An embedded profile beyond the cap is ignored (read as sRGB) rather than
// inflated and parsed: Display P3 padded to 5 MB would otherwise convert.
TEST(CutPng, AProfileBeyondTheCapIsIgnored) {
  TempDir dir;
  std::string profile = DisplayP3Profile();
  const std::string small = profile;
  profile.resize(5 << 20, '\0');
  for (int i = 0; i < 4; ++i) profile[i] = BigEndian32(static_cast<uint32_t>(profile.size()))[i];
  PngPicture png;
  png.width = 64, png.height = 64;
  for (int i = 0; i < 64 * 64; ++i) png.samples.insert(png.samples.end(), {0, 200, 0});
  png.icc = profile;
  WritePngPicture(dir / "padded.jpg", png);
  png.icc = small;
  WritePngPicture(dir / "small.jpg", png);
  const RunResult run = RunPixtrim({"-width", "0"}, InDir(dir.path()));
  EXPECT_EQ(run.lines[run.lines.size() - 2], "2 files processed.");
  EXPECT_TRUE(Near(Mean(ReadJpeg(dir / "padded.jpg_s.jpg"), 8, 8, 56, 56), 0, 200, 0, 3));
  const std::array<uint8_t, 3> p3 = ToSrgb(small, 0, 200, 0);
  EXPECT_TRUE(Near(Mean(ReadJpeg(dir / "small.jpg_s.jpg"), 8, 8, 56, 56), p3[0], p3[1], p3[2], 3))
      << "the small profile still converts";
}

}  // namespace
