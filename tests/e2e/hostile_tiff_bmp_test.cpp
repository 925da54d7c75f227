// TIFF and BMP files made to cost time and memory, or damaged, end to end
// through the real binary: each is refused with its exact reason or read
// quickly in little memory; what a cut or misdirected file holds is kept and
// the rest filled; BMP's palette, bit field and RLE corner cases give what
// browsers show; Control-C ends a long TIFF decode at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "support/fixtures.h"
#include "support/images.h"
#include "support/run.h"
#include "support/tiff_bmp.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The program's way of writing a size.
std::string SizeText(uint64_t bytes) {
  char text[32];
  if (bytes < 1000)
    std::snprintf(text, sizeof text, "%u bytes", static_cast<unsigned>(bytes));
  else
    std::snprintf(text, sizeof text, bytes < 1000000 ? "%.1f KB" : "%.1f MB",
                  static_cast<double>(bytes) / (bytes < 1000000 ? 1e3 : 1e6));
  return text;
}

std::string BombReason(uint32_t width, uint32_t height, uint64_t data) {
  return "claims " + std::to_string(width) + " x " + std::to_string(height) + " pixels in " + SizeText(data) +
         ": refused as a decompression bomb";
}

// Runs pixtrim over `dir`, whose .jpg files each end as `outcomes` says
// (the reason of a skipped one, or "" for one saved), and checks every line
// after the banner, in the order the run takes the files.
RunResult RunExpecting(const TempDir& dir, const Lines& args, const std::map<std::string, std::string>& outcomes,
                       long* peak_kb = nullptr) {
  Lines expected;
  int saved = 0;
  for (const std::string& name : ListingOrder(dir.path())) {
    if (!outcomes.count(name)) continue;
    const std::string& reason = outcomes.at(name);
    expected.push_back("Processing File " + name);
    expected.push_back(reason.empty() ? "Saving file : " + name + "_s.jpg" : "Skipped " + name + ": " + reason);
    saved += reason.empty();
  }
  expected.push_back(std::to_string(saved) + " files processed.");
  expected.push_back("Done.");
  RunResult run =
      peak_kb ? RunPixtrimWatchingMemory(args, InDir(dir.path()), peak_kb) : RunPixtrim(args, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_GE(run.lines.size(), expected.size());
  if (run.lines.size() >= expected.size()) {
    EXPECT_EQ(Lines(run.lines.end() - static_cast<long>(expected.size()), run.lines.end()), expected);
  }
  for (const auto& [name, reason] : outcomes) {
    if (!reason.empty()) {
      EXPECT_FALSE(Exists(dir / (name + "_s.jpg"))) << name;
    }
  }
  return run;
}

// A grey TIFF whose strips are deflated zeros: tiny files for any size.
std::string ZeroTiff(uint32_t width, uint32_t height, uint32_t rows_per_strip) {
  HandTiff tiff;
  tiff.GreyHeader(width, height, 8, 8, rows_per_strip);
  for (uint32_t y = 0; y < height; y += rows_per_strip)
    tiff.Strip(DeflatedZeros(uint64_t{width} * std::min(rows_per_strip, height - y)));
  return tiff.Bytes();
}

// The bytes of its strips, which the program measures the pixels against.
uint64_t StripBytes(uint32_t width, uint32_t height, uint32_t rows_per_strip) {
  uint64_t bytes = 0;
  for (uint32_t y = 0; y < height; y += rows_per_strip)
    bytes += DeflatedZeros(uint64_t{width} * std::min(rows_per_strip, height - y)).size();
  return bytes;
}

// A grey picture of four 16-row strips, each its own shade.
HandTiff FourStrips() {
  HandTiff tiff;
  tiff.GreyHeader(64, 64, 8, 1, 16);
  return tiff;
}
const uint8_t kShades[4] = {40, 90, 160, 220};

// ---------------------------------------------------------------------------
// TIFF

TEST(HostileTiff, RunawaysAreRefusedAtTheirHeaderAndThePhotoBesideThemIsDelivered) {
  TempDir dir;
  std::map<std::string, std::string> outcomes;
  {  // LZW claiming 3.6 gigapixels in 100 bytes
    HandTiff tiff;
    tiff.GreyHeader(60000, 60000, 8, 5, 60000);
    tiff.Strip(std::string(100, '\x80'));
    WriteFile(dir / "lzw.jpg", tiff.Bytes());
    outcomes["lzw.jpg"] = BombReason(60000, 60000, 100);
  }
  {  // uncompressed, past the free allowance, with a hundredth of its rows
    HandTiff tiff;
    tiff.GreyHeader(12000, 12000, 8, 1, 12000);
    tiff.Strip(std::string(1440000, '\x7f'));
    WriteFile(dir / "raw.jpg", tiff.Bytes());
    outcomes["raw.jpg"] = BombReason(12000, 12000, 1440000);
  }
  {  // 900,000 strips whose arrays the file cannot hold
    HandTiff tiff;
    tiff.GreyHeader(16, 900000, 8, 1, 1);
    tiff.Claim(273, 4, 900000, 8);
    tiff.Claim(279, 4, 900000, 8);
    const std::string bytes = tiff.Bytes();
    WriteFile(dir / "strips.jpg", bytes);
    outcomes["strips.jpg"] = "TIFF: claims 900000 strips in " + SizeText(bytes.size()) + ": damaged";
  }
  {  // forms not read
    HandTiff tiff;
    tiff.GreyHeader(8, 8, 32, 1, 8);
    tiff.Tag(339, 3, {3});
    tiff.Strip(std::string(256, '\0'));
    WriteFile(dir / "float.jpg", tiff.Bytes());
    outcomes["float.jpg"] = "TIFF: floating-point samples are not read";
  }
  {
    HandTiff tiff;
    tiff.GreyHeader(8, 8, 8, 1, 8);
    tiff.Tag(277, 3, {60000});
    tiff.Strip(std::string(64, '\0'));
    WriteFile(dir / "samples.jpg", tiff.Bytes());
    outcomes["samples.jpg"] = "TIFF: 60000 samples a pixel are not read";
  }
  WriteFile(dir / "nodir.jpg", std::string("II*\0\xff\xff\0\0", 8) + std::string(64, '\0'));
  outcomes["nodir.jpg"] = "TIFF: Can not read TIFF directory count";
  TiffPicture photo;
  photo.width = 320, photo.height = 240, photo.compression = 5;
  const Pixels pixels = Photo(320, 240);
  photo.samples.assign(pixels.data.begin(), pixels.data.end());
  WriteTiff(dir / "photo.jpg", photo);
  outcomes["photo.jpg"] = "";
  long peak_kb = 0;
  const Clock::time_point start = Clock::now();
  RunExpecting(dir, {"-width", "160"}, outcomes, &peak_kb);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30) << "a runaway";
  EXPECT_LT(peak_kb, 256 * 1024) << "a runaway";
  EXPECT_EQ(ReadJpeg(dir / "photo.jpg_s.jpg").width, 160);
}

// The pixel allowance at its edge: deflated zeros at the free limit (11,585
// x 11,585) are decoded; a larger picture with as few bytes is refused.
TEST(HostileTiff, EveryImageUpToTheFreeAllowanceIsDecodedAndBeyondItTheBytesMustPay) {
  TempDir dir;
  WriteFile(dir / "free.jpg", ZeroTiff(11585, 11585, 1024));
  const std::string beyond = ZeroTiff(13000, 13000, 1024);
  WriteFile(dir / "beyond.jpg", beyond);
  RunExpecting(dir, {"-width", "100"},
               {{"free.jpg", ""}, {"beyond.jpg", BombReason(13000, 13000, StripBytes(13000, 13000, 1024))}});
  const Image out = ReadJpeg(dir / "free.jpg_s.jpg");
  EXPECT_EQ(out.width, 100);
  EXPECT_TRUE(Near(Mean(out, 0, 0, 100, 100), 0, 0, 0, 1));
}

// A strip whose offset points past the end of the file is filled grey and
// the others are kept; with every strip there, the file has no picture.
TEST(HostileTiff, AStripPastTheEndIsFilledGreyAndTheRestKept) {
  TempDir dir;
  HandTiff one = FourStrips(), all = FourStrips();
  for (int s = 0; s < 4; ++s) {
    const std::string data(64 * 16, static_cast<char>(kShades[s]));
    one.Strip(data, s == 2 ? 1000000 : 0);
    all.Strip(data, 1000000);
  }
  WriteFile(dir / "one.jpg", one.Bytes());
  WriteFile(dir / "all.jpg", all.Bytes());
  RunExpecting(dir, {"-ratio", "100"},
               {{"one.jpg", ""}, {"all.jpg", "file too short for 64 x 64 pixels: cut short or damaged"}});
  const Image out = ReadJpeg(dir / "one.jpg_s.jpg");
  for (int s = 0; s < 4; ++s) {
    const double v = s == 2 ? 128 : kShades[s];
    EXPECT_TRUE(Near(Mean(out, 4, s * 16 + 3, 60, s * 16 + 13), v, v, v, 2)) << "strip " << s;
  }
}

// A cut file keeps the strips it holds whole, and the strip the cut runs
// through is lost with the rest (libtiff reads a strip whole or not at all):
// they are grey, as a cut PNG's rows are.
TEST(HostileTiff, ACutFileKeepsItsWholeStrips) {
  TempDir dir;
  HandTiff tiff;
  tiff.GreyHeader(64, 64, 8, 1, 4);
  for (int s = 0; s < 16; ++s) tiff.Strip(std::string(64 * 4, static_cast<char>(s < 8 ? 60 : 200)));
  const std::string bytes = tiff.Bytes();
  const size_t data_at = bytes.size() - 64 * 64;
  WriteFile(dir / "cut.jpg", bytes.substr(0, data_at + 64 * 64 * 55 / 100));
  RunExpecting(dir, {"-ratio", "100"}, {{"cut.jpg", ""}});
  const Image out = ReadJpeg(dir / "cut.jpg_s.jpg");
  ASSERT_EQ(out.width, 64);
  EXPECT_TRUE(Near(Mean(out, 0, 0, 64, 30), 60, 60, 60, 2));
  EXPECT_TRUE(Near(Mean(out, 0, 34, 64, 64), 128, 128, 128, 2));
}

// A CMYK file with a printer's profile goes through the profile; without
// one, the inks are taken plainly.
TEST(TiffColour, CmykWithAndWithoutItsProfile) {
  TempDir dir;
  const std::vector<std::vector<uint8_t>> inks = {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}};
  const Pixels stripes = Stripes(160, 40, inks);
  TiffPicture t;
  t.colour = TiffPicture::Colour::kCmyk, t.width = 160, t.height = 40;
  t.samples.assign(stripes.data.begin(), stripes.data.end());
  WriteTiff(dir / "plain.jpg", t);
  t.icc = CmykProfile();
  WriteTiff(dir / "profiled.jpg", t);
  RunExpecting(dir, {"-ratio", "100"}, {{"plain.jpg", ""}, {"profiled.jpg", ""}});
  const std::vector<Colour> plain = StripeMeans(ReadJpeg(dir / "plain.jpg_s.jpg"), 4);
  const std::vector<Colour> profiled = StripeMeans(ReadJpeg(dir / "profiled.jpg_s.jpg"), 4);
  const double expected_plain[4][3] = {{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {0, 0, 0}};
  const Ink ink[4] = {Ink::kCyan, Ink::kMagenta, Ink::kYellow, Ink::kBlack};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(
        Near(plain[static_cast<size_t>(i)], expected_plain[i][0], expected_plain[i][1], expected_plain[i][2], 4))
        << i;
    const std::array<uint8_t, 3> c = InkColour(ink[i]);
    EXPECT_TRUE(Near(profiled[static_cast<size_t>(i)], c[0], c[1], c[2], 6)) << i;
  }
}

// ---------------------------------------------------------------------------
// BMP

BmpPicture Solid24(int width, int height, uint32_t rgb) {
  BmpPicture b;
  b.width = width, b.height = height, b.bits = 24;
  b.pixels.assign(static_cast<size_t>(width) * height, rgb);
  return b;
}

TEST(HostileBmp, ForgedAndBrokenHeadersAreRefusedWithTheirReason) {
  TempDir dir;
  std::map<std::string, std::string> outcomes;
  auto header = [](int32_t width, int32_t height, int bits, uint32_t compression, uint32_t header_size) {
    BmpPicture b;
    b.width = 1, b.height = 1, b.bits = bits, b.compression = compression;
    b.pixels = {0};
    if (bits <= 8) b.palette.assign(size_t{1} << bits, {0, 0, 0});
    std::string bytes = EncodeBmp(b);
    for (int i = 0; i < 4; ++i) {
      bytes[static_cast<size_t>(18 + i)] = static_cast<char>(static_cast<uint32_t>(width) >> (8 * i));
      bytes[static_cast<size_t>(22 + i)] = static_cast<char>(static_cast<uint32_t>(height) >> (8 * i));
      bytes[static_cast<size_t>(14 + i)] = static_cast<char>(header_size >> (8 * i));
    }
    return bytes;
  };
  {  // 24-bit, 60000 x 60000, with a row and a bit
    std::string bytes = header(60000, 60000, 24, 0, 40);
    bytes.resize(54 + 200000, '\x40');
    WriteFile(dir / "bomb24.jpg", bytes);
    outcomes["bomb24.jpg"] = BombReason(60000, 60000, 200000);
  }
  {  // RLE8 whose whole data is an end of bitmap
    BmpPicture b;
    b.width = 1, b.height = 1, b.bits = 8, b.compression = 1, b.rle = std::string("\0\1", 2);
    b.palette.assign(256, {0, 0, 0});
    std::string bytes = EncodeBmp(b);
    for (int i = 0; i < 4; ++i) {
      bytes[static_cast<size_t>(18 + i)] = static_cast<char>(60000u >> (8 * i));
      bytes[static_cast<size_t>(22 + i)] = static_cast<char>(60000u >> (8 * i));
    }
    WriteFile(dir / "rle.jpg", bytes);
    outcomes["rle.jpg"] = BombReason(60000, 60000, 2);
  }
  WriteFile(dir / "header.jpg", header(10, 10, 24, 0, 1000000));
  outcomes["header.jpg"] = "BMP: unknown header of 1000000 bytes";
  WriteFile(dir / "empty.jpg", header(0, 10, 24, 0, 40));
  outcomes["empty.jpg"] = "BMP: no pixels";
  WriteFile(dir / "wide.jpg", header(2000000, 1, 24, 0, 40));
  outcomes["wide.jpg"] = "BMP: 2000000 x 1 pixels, a side beyond 1000000";
  {
    std::string bytes = header(100, 100, 24, 0, 40);
    bytes.resize(54 + 100);  // not one row of 300 bytes
    WriteFile(dir / "short.jpg", bytes);
    outcomes["short.jpg"] = "file too short for 100 x 100 pixels: cut short or damaged";
  }
  {
    BmpPicture b;
    b.width = 4, b.height = 4, b.bits = 16, b.compression = 3, b.masks = {0xF800, 0x0FE0, 0x001F, 0};
    b.pixels.assign(16, 0);
    WriteFile(dir / "overlap.jpg", EncodeBmp(b));
    outcomes["overlap.jpg"] = "BMP: bit fields overlap";
  }
  WriteFile(dir / "depth.jpg", header(4, 4, 2, 0, 40));
  outcomes["depth.jpg"] = "BMP: 2-bit pixels are not read with this compression";
  WriteFile(dir / "photo.jpg", EncodeBmp(Solid24(64, 48, 0x20C040)));
  outcomes["photo.jpg"] = "";
  long peak_kb = 0;
  RunExpecting(dir, {"-width", "32"}, outcomes, &peak_kb);
  EXPECT_LT(peak_kb, 256 * 1024);
  EXPECT_TRUE(Near(Mean(ReadJpeg(dir / "photo.jpg_s.jpg"), 4, 4, 28, 20), 0x20, 0xC0, 0x40, 3));
}

// A cut bottom-up file holds the bottom of its picture: the top rows are
// grey; a cut top-down one the reverse.
TEST(HostileBmp, ACutFileKeepsItsRowsAndFillsTheRestGrey) {
  TempDir dir;
  BmpPicture up = Solid24(64, 64, 0xC02020), down = up;
  down.top_down = true;
  const std::string up_bytes = EncodeBmp(up), down_bytes = EncodeBmp(down);
  WriteFile(dir / "up.jpg", up_bytes.substr(0, 54 + 64 * 3 * 40));
  WriteFile(dir / "down.jpg", down_bytes.substr(0, 54 + 64 * 3 * 40));
  RunExpecting(dir, {"-ratio", "100"}, {{"up.jpg", ""}, {"down.jpg", ""}});
  const Image u = ReadJpeg(dir / "up.jpg_s.jpg"), d = ReadJpeg(dir / "down.jpg_s.jpg");
  EXPECT_TRUE(Near(Mean(u, 0, 0, 64, 20), 128, 128, 128, 2));
  EXPECT_TRUE(Near(Mean(u, 0, 28, 64, 64), 0xC0, 0x20, 0x20, 3));
  EXPECT_TRUE(Near(Mean(d, 0, 0, 64, 36), 0xC0, 0x20, 0x20, 3));
  EXPECT_TRUE(Near(Mean(d, 0, 44, 64, 64), 128, 128, 128, 2));
}

// Indexes beyond the palette are black (as in Chromium and Firefox); an
// empty bit field gives 0 for its channel; the fourth byte of a plain
// 32-bit pixel is padding, not alpha.
TEST(HostileBmp, PaletteAndBitFieldCorners) {
  TempDir dir;
  BmpPicture pal;
  pal.width = 96, pal.height = 32, pal.bits = 8, pal.colours_used = 2;
  pal.palette = {{255, 0, 0}, {0, 255, 0}};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 96; ++x) pal.pixels.push_back(static_cast<uint32_t>(x / 32 == 2 ? 200 : x / 32));
  WriteFile(dir / "palette.jpg", EncodeBmp(pal));
  BmpPicture fields;
  fields.width = 32, fields.height = 32, fields.bits = 16, fields.compression = 3,
  fields.masks = {0xF800, 0x07E0, 0, 0};
  fields.pixels.assign(32 * 32, 0xFFFF);
  WriteFile(dir / "fields.jpg", EncodeBmp(fields));
  BmpPicture padded;
  padded.width = 32, padded.height = 32, padded.bits = 32;
  padded.pixels.assign(32 * 32, 0x00408020);  // the fourth byte 0: would be transparent
  WriteFile(dir / "padded.jpg", EncodeBmp(padded));
  RunExpecting(dir, {"-ratio", "100"}, {{"palette.jpg", ""}, {"fields.jpg", ""}, {"padded.jpg", ""}});
  const std::vector<Colour> stripes = StripeMeans(ReadJpeg(dir / "palette.jpg_s.jpg"), 3);
  EXPECT_TRUE(Near(stripes[0], 255, 0, 0, 4));
  EXPECT_TRUE(Near(stripes[1], 0, 255, 0, 4));
  EXPECT_TRUE(Near(stripes[2], 0, 0, 0, 4));
  EXPECT_TRUE(Near(Mean(ReadJpeg(dir / "fields.jpg_s.jpg"), 4, 4, 28, 28), 255, 255, 0, 3));
  EXPECT_TRUE(Near(Mean(ReadJpeg(dir / "padded.jpg_s.jpg"), 4, 4, 28, 28), 0x40, 0x80, 0x20, 3));
}

// RLE escapes: an end of line, a delta that skips to another row and
// column, a delta along a row, a literal, the end of the bitmap; pixels no
// command paints are black (browsers leave them transparent). Cut short, the
// rows the data never reached are grey.
TEST(HostileBmp, RleEscapesPaintWhereTheySayAndACutStreamFillsGrey) {
  TempDir dir;
  BmpPicture b;
  b.width = 128, b.height = 64, b.bits = 8, b.compression = 1;
  b.palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const std::string eol("\0\0", 2);
  std::string bottom, second, third, top;
  for (int r = 0; r < 16; ++r) bottom += std::string("\x80\x01", 2) + eol;  // 128 red
  for (int r = 0; r < 15; ++r) second += std::string("\x20\x02", 2) + eol;  // 32 green
  second += std::string("\x20\x02\0\x02\x20\x01", 6);  // and a delta of (32, 1): on to column 64 of the next row
  third = std::string("\x40\x03", 2) + eol;            // 64 blue
  for (int r = 1; r < 16; ++r) third += std::string("\0\x02\x40\0\x40\x03", 6) + eol;  // a delta of (64, 0), 64 blue
  for (int r = 0; r < 16; ++r) {
    top += std::string("\0\x60", 2);  // a literal of 96: red, green, blue
    for (int i = 0; i < 96; ++i) top += static_cast<char>(1 + i / 32);
    top += r < 15 ? eol : std::string("\0\x01", 2);
  }
  b.rle = bottom + second + third + top;
  WriteFile(dir / "escapes.jpg", EncodeBmp(b));
  b.rle = bottom + second.substr(0, 2);
  WriteFile(dir / "cut.jpg", EncodeBmp(b));
  RunExpecting(dir, {"-ratio", "100"}, {{"escapes.jpg", ""}, {"cut.jpg", ""}});
  // The middle of each 32 x 16 block of the picture, top row first.
  auto block = [](const Image& image, int bx, int by) {
    return Mean(image, bx * 32 + 6, by * 16 + 4, bx * 32 + 26, by * 16 + 12);
  };
  const Image e = ReadJpeg(dir / "escapes.jpg_s.jpg");
  ASSERT_EQ(e.width, 128);
  const uint32_t expected[4][4] = {
      {0xFF0000, 0x00FF00, 0x0000FF, 0},
      {0, 0, 0x0000FF, 0x0000FF},
      {0x00FF00, 0, 0, 0},
      {0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000},
  };
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint32_t c = expected[y][x];
      EXPECT_TRUE(Near(block(e, x, y), c >> 16, (c >> 8) & 0xFF, c & 0xFF, 6)) << x << "," << y;
    }
  const Image cut = ReadJpeg(dir / "cut.jpg_s.jpg");
  EXPECT_TRUE(Near(Mean(cut, 0, 0, 128, 44), 128, 128, 128, 2));
  EXPECT_TRUE(Near(Mean(cut, 0, 52, 128, 64), 255, 0, 0, 6));
}

// A V5 header's embedded profile converts the colours; a V4 header's
// sRGB is taken as it is.
TEST(BmpColour, AnEmbeddedProfileConvertsTheColours) {
  TempDir dir;
  BmpPicture b = Solid24(32, 32, 0x00C800);
  b.header = BmpPicture::Header::kV5;
  b.icc = DisplayP3Profile();
  WriteFile(dir / "p3.jpg", EncodeBmp(b));
  b.header = BmpPicture::Header::kV4;
  b.icc.clear();
  WriteFile(dir / "srgb.jpg", EncodeBmp(b));
  RunExpecting(dir, {"-ratio", "100"}, {{"p3.jpg", ""}, {"srgb.jpg", ""}});
  const std::array<uint8_t, 3> p3 = ToSrgb(DisplayP3Profile(), 0, 200, 0);
  EXPECT_TRUE(Near(Mean(ReadJpeg(dir / "p3.jpg_s.jpg"), 4, 4, 28, 28), p3[0], p3[1], p3[2], 3));
  EXPECT_TRUE(Near(Mean(ReadJpeg(dir / "srgb.jpg_s.jpg"), 4, 4, 28, 28), 0, 200, 0, 3));
}

}  // namespace
