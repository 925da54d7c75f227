// What cameras, phones, scanners and editors write, end to end through the
// real binary: embedded colour profiles, CMYK and YCCK, grey, every JPEG
// coding and chroma layout, extreme shapes, PNG in all its forms behind a
// .jpg name, JPEG kinds the decoder cannot take, forged sizes and damaged
// files. Each case checks the lines printed, the output's size and pixels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>

#include "support/fixtures.h"
#include "support/images.h"
#include "support/jpeg_bytes.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;
using Rgb = std::array<uint8_t, 3>;

// Runs pixtrim on a directory holding the one file `name` and returns the
// output, after checking the lines of a file that was saved; `peak_kb`, if
// given, gets pixtrim's peak memory.
Image ResizeOne(const TempDir& dir, const std::string& name, const Lines& args, long* peak_kb = nullptr) {
  // The memory-watching runner is used only when the caller asks for a peak; both runners get the
  // same arguments and directory, so the checks below hold for either.
  RunResult run =
      peak_kb ? RunPixtrimWatchingMemory(args, InDir(dir.path()), peak_kb) : RunPixtrim(args, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const Lines tail = {"Processing File " + name, "Saving file : " + name + "_s.jpg", "1 files processed.", "Done."};
  // These are EXPECT checks because the function returns a value, and gtest's ASSERT macros only
  // work in functions returning void. The size test below therefore has to be repeated as a plain
  // `if`, or `end() - 4` would point before the start of a short output.
  EXPECT_GE(run.lines.size(), tail.size());
  if (run.lines.size() >= tail.size()) {
    // Only the last four lines are compared. What is printed before them depends on the arguments,
    // so a run with defaults can share this helper with one that passes -ratio.
    EXPECT_EQ(Lines(run.lines.end() - 4, run.lines.end()), tail) << run.out;
  }
  return ReadJpeg(dir / (name + "_s.jpg"));
}

// The .jpg entries of `dir` in the order the run will take them.
Lines JpegEntries(const TempDir& dir) {
  // Call this after the inputs are written and before the run. Called later, the list would also
  // hold the _s.jpg outputs, which end in .jpg too.
  Lines names;
  for (const std::string& name : ListingOrder(dir.path()))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) names.push_back(name);
  return names;
}

// Compares region by region, each channel within `tolerance`. The ASSERT on the sizes leaves only
// this helper, not the test that called it, but it does keep the loop from reading past the
// shorter list.
void ExpectColours(const std::vector<Colour>& actual, const std::vector<Rgb>& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Colour& c = actual[i];
    EXPECT_TRUE(Near(c, expected[i][0], expected[i][1], expected[i][2], tolerance))
        << "region " << i << ": " << c.r << " " << c.g << " " << c.b << ", expected " << int{expected[i][0]} << " "
        << int{expected[i][1]} << " " << int{expected[i][2]};
  }
}

// Turns each colour into one stripe of three 8-bit samples, the form Stripes takes. Grey and CMYK
// tests build their stripes by hand with one and four samples instead.
std::vector<std::vector<uint8_t>> AsStripes(const std::vector<Rgb>& colours) {
  std::vector<std::vector<uint8_t>> stripes;
  for (const Rgb& c : colours) stripes.push_back({c[0], c[1], c[2]});
  return stripes;
}

// ---------------------------------------------------------------------------
// Embedded ICC profiles: converted to sRGB, and the output carries none.

enum class Container { kJpeg, kPng };

// One embedded-profile case. `profile` is a function rather than the bytes, so a profile is built
// when its test runs, not while the parameter table is set up. `converted` says whether the
// colours must change or come out as they went in.
struct ProfileRow {
  const char* name;
  Container container;
  std::string (*profile)();  // nullptr: no profile
  bool converted;
};

// gtest finds this by argument type, so a failing case prints its name instead of a dump of the
// struct's bytes. The other row types below have one for the same reason.
void PrintTo(const ProfileRow& row, std::ostream* os) { *os << row.name; }

// Bytes that are no ICC profile at all. The picture must still be saved, with its colours left as
// they are.
std::string NotAProfile() { return std::string(500, 'x'); }

class Profiles : public ::testing::TestWithParam<ProfileRow> {};

// Writes three stripes with or without a profile, halves the picture and compares the stripe
// means. Where a conversion is due, the expected colours come from ToSrgb on the same profile;
// otherwise they are the source colours themselves.
TEST_P(Profiles, ColoursComeOutInSrgb) {
  const ProfileRow& row = GetParam();
  // Colours inside sRGB, well away from where a conversion would clip them.
  const std::vector<Rgb> source = {{200, 60, 60}, {60, 180, 90}, {70, 90, 200}};
  // An empty string stands for no profile, both in the writers and in the expected values.
  // Choosing by the pointer matters, since calling a null one would crash the test.
  const std::string icc = row.profile ? row.profile() : "";
  std::vector<Rgb> expected = source;
  if (row.converted) {
    for (Rgb& c : expected) c = ToSrgb(icc, c[0], c[1], c[2]);
    // The largest change in one channel must exceed 12, while the comparison at the end allows 5.
    // Without this guard, a profile close to sRGB would let the test pass even if pixtrim ignored
    // it.
    int largest = 0;
    for (size_t i = 0; i < source.size(); ++i)
      for (int ch = 0; ch < 3; ++ch) largest = std::max(largest, std::abs(expected[i][ch] - source[i][ch]));
    ASSERT_GT(largest, 12) << "the profile should make a visible difference";
  }
  TempDir dir;
  const Pixels pixels = Stripes(192, 64, AsStripes(source));
  if (row.container == Container::kJpeg) {
    JpegCoding coding;
    coding.icc = icc;
    WriteJpeg(dir / "p.jpg", pixels, coding);
  } else {
    // The file is a PNG although its name ends in .jpg, so these rows also check that the format
    // is told from the content.
    PngPicture png;
    png.width = pixels.width, png.height = pixels.height;
    png.samples.assign(pixels.data.begin(), pixels.data.end());
    png.icc = icc;
    WritePngPicture(dir / "p.jpg", png);
  }
  // Half of 192 x 64 is 96 x 32, which leaves each of the three stripes 32 pixels wide.
  const Image out = ResizeOne(dir, "p.jpg", {"-ratio", "50"});
  ASSERT_EQ(out.width, 96);
  ASSERT_EQ(out.height, 32);
  ExpectColours(StripeMeans(out, 3), expected, 5);
  // ICC profiles travel in APP2 segments, so a count of 0 over APP1 to APP15 rules one out. APP0,
  // where the JFIF header lives, is outside the count.
  EXPECT_EQ(ReadJpegInfo(dir / "p.jpg_s.jpg").markers_app1_to_15, 0) << "the output carries no profile";
}

// Three kinds of profile must leave the colours alone: sRGB itself, bytes that are no profile, and
// a grey profile on a colour picture, whose colour space does not fit the data. The captureless
// lambda converts to the plain function pointer that the row holds.
INSTANTIATE_TEST_SUITE_P(Embedded, Profiles,
                         ::testing::Values(ProfileRow{"JpegWithout", Container::kJpeg, nullptr, false},
                                           ProfileRow{"JpegSrgb", Container::kJpeg, SrgbProfile, false},
                                           ProfileRow{"JpegDisplayP3", Container::kJpeg, DisplayP3Profile, true},
                                           ProfileRow{"JpegAdobeRgb", Container::kJpeg, AdobeRgbProfile, true},
                                           ProfileRow{"JpegNotAProfile", Container::kJpeg, NotAProfile, false},
                                           ProfileRow{"JpegGreyProfileOnColour", Container::kJpeg,
                                                      [] { return GrayProfile(1.8); }, false},
                                           ProfileRow{"PngWithout", Container::kPng, nullptr, false},
                                           ProfileRow{"PngSrgb", Container::kPng, SrgbProfile, false},
                                           ProfileRow{"PngDisplayP3", Container::kPng, DisplayP3Profile, true},
                                           ProfileRow{"PngAdobeRgb", Container::kPng, AdobeRgbProfile, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// CMYK and YCCK: through the embedded profile, or by the plain complement.

struct CmykRow {
  const char* name;
  JpegCoding::Space space;  // kDefault (CMYK) or kYcck
  bool adobe;               // Adobe's marker, and its inverted values
  bool profile;
};

void PrintTo(const CmykRow& row, std::ostream* os) { *os << row.name; }

class Cmyk : public ::testing::TestWithParam<CmykRow> {};

// Stores six ink stripes in the row's coding and checks the colours they come out in. The expected
// values depend only on `profile`, so the plain, inverted and YCCK files must agree with one
// another.
TEST_P(Cmyk, InksComeOutInTheirColours) {
  const CmykRow& row = GetParam();
  // Paper, full cyan, magenta, yellow and black, half black.
  const std::vector<std::vector<uint8_t>> inks = {{0, 0, 0, 0},   {255, 0, 0, 0}, {0, 255, 0, 0},
                                                  {0, 0, 255, 0}, {0, 0, 0, 255}, {0, 0, 0, 128}};
  // Adobe files hold inverted values, so paper {0, 0, 0, 0} is stored as four 255s and half black
  // 128 as 127. `inks` keeps the real amounts; only the stored copy is turned round.
  std::vector<std::vector<uint8_t>> stored = inks;
  if (row.adobe)
    for (auto& ink : stored)
      for (uint8_t& v : ink) v = static_cast<uint8_t>(255 - v);
  JpegCoding coding;
  coding.space = row.space;
  coding.adobe_marker = row.adobe;
  if (row.profile) coding.icc = CmykProfile();
  TempDir dir;
  WriteJpeg(dir / "c.jpg", Stripes(240, 40, stored), coding);
  // Makes sure the file under test really has four components. If the writer had made an ordinary
  // three-component JPEG, the rest would say nothing about CMYK.
  ASSERT_EQ(ReadJpegInfo(dir / "c.jpg").components, 4);

  // Each ink stripe is 240 / 6 = 40 pixels wide in the file and 20 in the output.
  const Image out = ResizeOne(dir, "c.jpg", {"-ratio", "50"});
  ASSERT_EQ(out.width, 120);
  ASSERT_EQ(out.height, 20);
  if (row.profile) {
    // The profile's inks; its black is printed ink, not pure black.
    ExpectColours(StripeMeans(out, 6),
                  {{255, 255, 255},
                   InkColour(Ink::kCyan),
                   InkColour(Ink::kMagenta),
                   InkColour(Ink::kYellow),
                   InkColour(Ink::kBlack),
                   {145, 143, 144}},
                  12);
  } else {
    // Without a profile each channel is the complement of its ink scaled by the complement of
    // black. Full cyan gives 0, 255, 255; half black gives 255 x (255 - 128) / 255 = 127 in each
    // channel.
    ExpectColours(StripeMeans(out, 6),
                  {{255, 255, 255}, {0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {0, 0, 0}, {127, 127, 127}}, 6);
  }
}

// Both Ycck rows set `adobe`, because decoders recognise YCCK by the transform value in Adobe's
// marker. A row with kYcck and no marker would leave the colour space unstated.
INSTANTIATE_TEST_SUITE_P(Jpeg, Cmyk,
                         ::testing::Values(CmykRow{"CmykPlain", JpegCoding::Space::kDefault, false, false},
                                           CmykRow{"CmykAdobeInverted", JpegCoding::Space::kDefault, true, false},
                                           CmykRow{"Ycck", JpegCoding::Space::kYcck, true, false},
                                           CmykRow{"CmykPlainWithProfile", JpegCoding::Space::kDefault, false, true},
                                           CmykRow{"CmykAdobeInvertedWithProfile", JpegCoding::Space::kDefault, true,
                                                   true},
                                           CmykRow{"YcckWithProfile", JpegCoding::Space::kYcck, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Grey stays grey: every pixel of the output has r == g == b.

struct GreyRow {
  const char* name;
  // Empty means no profile. The test also uses this to choose between the raw levels and
  // GrayToSrgb for the expected values.
  std::string icc;
  bool progressive;
  int bit_depth;  // 0: JPEG; 8 or 16: PNG
};

void PrintTo(const GreyRow& row, std::ostream* os) { *os << row.name; }

class Grey : public ::testing::TestWithParam<GreyRow> {};

// Checks two things apart: that the three channels of each pixel are exactly equal, and that the
// five levels are right within 3. The first cannot be left to the second, since a mean within
// tolerance would hide a slight tint.
TEST_P(Grey, ComesOutExactlyGrey) {
  const GreyRow& row = GetParam();
  const std::vector<uint8_t> levels = {0, 60, 128, 200, 255};
  std::vector<std::vector<uint8_t>> stripes;
  // One sample a stripe makes a single-channel picture, so the JPEG or PNG written from it is
  // truly grey rather than RGB with equal channels.
  for (uint8_t v : levels) stripes.push_back({v});
  const Pixels pixels = Stripes(200, 40, stripes);
  TempDir dir;
  if (row.bit_depth == 0) {
    JpegCoding coding;
    coding.icc = row.icc;
    coding.progressive = row.progressive;
    WriteJpeg(dir / "g.jpg", pixels, coding);
  } else {
    PngPicture png;
    png.kind = PngPicture::Kind::kGray;
    png.width = pixels.width, png.height = pixels.height, png.bit_depth = row.bit_depth;
    // Multiplying by 257 repeats the byte in both halves of the 16-bit sample, so the range maps
    // exactly: 60 becomes 15420 (0x3C3C) and 255 becomes 65535. Shifting by 8 would leave white at
    // 65280.
    for (uint8_t v : pixels.data) png.samples.push_back(row.bit_depth == 16 ? v * 257 : v);
    png.icc = row.icc;
    WritePngPicture(dir / "g.jpg", png);
  }
  const Image out = ResizeOne(dir, "g.jpg", {"-ratio", "50"});
  ASSERT_EQ(out.width, 100);
  ASSERT_EQ(out.height, 20);
  int tinted = 0;
  // Each comparison adds 0 or 1, so `tinted` counts pixels. There is no tolerance: a single pixel
  // with one channel off by one fails the test.
  for (size_t i = 0; i < out.rgb.size(); i += 3) tinted += out.rgb[i] != out.rgb[i + 1] || out.rgb[i] != out.rgb[i + 2];
  EXPECT_EQ(tinted, 0) << "pixels that are not grey";
  std::vector<Rgb> expected;
  for (uint8_t v : levels) {
    // With a profile the level itself changes, but still to one value used for all three channels.
    const uint8_t e = row.icc.empty() ? v : GrayToSrgb(row.icc, v);
    expected.push_back({e, e, e});
  }
  ExpectColours(StripeMeans(out, static_cast<int>(levels.size())), expected, 3);
}

INSTANTIATE_TEST_SUITE_P(Images, Grey,
                         ::testing::Values(GreyRow{"Jpeg", "", false, 0}, GreyRow{"JpegProgressive", "", true, 0},
                                           GreyRow{"JpegWithGreyProfile", GrayProfile(1.8), false, 0},
                                           GreyRow{"Png8", "", false, 8}, GreyRow{"Png16", "", false, 16},
                                           GreyRow{"PngWithGreyProfile", GrayProfile(1.8), false, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Every coding and chroma layout, at a size that is no multiple of any MCU,
// through the decoder's own reduction (1/2, 1/4, 1/8) and at full size.

struct CodingRow {
  const char* name;
  JpegCoding coding;
  Lines args;
  // The exact output size. The decoder's reduction never shows in it, so a result of the reduced
  // size rather than the requested one is caught.
  int out_w, out_h;
};

void PrintTo(const CodingRow& row, std::ostream* os) { *os << row.name; }

// Sets the sampling factors of the first component relative to the others: 2, 2 is 4:2:0, 2, 1 is
// 4:2:2, 1, 2 is 4:4:0 and 4, 1 is 4:1:1.
JpegCoding Sampled(int h, int v) {
  JpegCoding coding;
  coding.h_sampling = h;
  coding.v_sampling = v;
  return coding;
}

// Takes the coding by value and returns the changed copy, so it can wrap Sampled() inside a table
// row. It overwrites all three settings; a restart interval of 0 means no restart markers.
JpegCoding With(JpegCoding coding, bool progressive, bool arithmetic, int restart_interval = 0) {
  coding.progressive = progressive;
  coding.arithmetic = arithmetic;
  coding.restart_interval = restart_interval;
  return coding;
}

class Codings : public ::testing::TestWithParam<CodingRow> {};

TEST_P(Codings, DecodeToTheRightPicture) {
  const CodingRow& row = GetParam();
  TempDir dir;
  // 403 x 301 is 3 pixels past a multiple of 8 and 16 across, and 5 and 13 past them down. The
  // last blocks in both directions therefore hold picture and padding together.
  WriteJpeg(dir / "q.jpg", Quadrants(403, 301), row.coding);
  const JpegInfo info = ReadJpegInfo(dir / "q.jpg");
  // Confirms that the writer produced the coding the row names before the decoder is judged on it.
  ASSERT_EQ(info.progressive, row.coding.progressive);
  const Image out = ResizeOne(dir, "q.jpg", row.args);
  ASSERT_EQ(out.width, row.out_w);
  ASSERT_EQ(out.height, row.out_h);
  ExpectColours(QuadrantMeans(out), {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}, 12);
  // The last row and column are picture, not padding.
  EXPECT_GT(Mean(out, out.width - 1, out.height * 3 / 4, out.width, out.height).r, 200);
  // This strip lies in the white quadrant, whose neighbour on the left is blue with no green.
  // Starting 2 pixels past the middle keeps the blend at that border out of the mean.
  EXPECT_GT(Mean(out, out.width / 2 + 2, out.height - 1, out.width, out.height).g, 200);
}

const Lines kHalf = {"-ratio", "25"};  // 101 x 75, decoded at 1/2
// The sizes are rounded from 403 x 301: 25 % is 100.75 x 75.25, so 101 x 75; 10 % gives 40 x 30
// and 6 % gives 24 x 18. A quarter-size decode is 101 wide and an eighth-size one 51, so each
// reduced decode still holds more pixels than its output needs.
INSTANTIATE_TEST_SUITE_P(
    Jpeg, Codings,
    ::testing::Values(
        CodingRow{"Baseline444", Sampled(1, 1), kHalf, 101, 75},
        CodingRow{"Baseline422", Sampled(2, 1), kHalf, 101, 75},
        CodingRow{"Baseline420", Sampled(2, 2), kHalf, 101, 75},
        CodingRow{"Baseline440", Sampled(1, 2), kHalf, 101, 75},
        CodingRow{"Baseline411", Sampled(4, 1), kHalf, 101, 75},
        CodingRow{"Progressive420", With(Sampled(2, 2), true, false), kHalf, 101, 75},
        CodingRow{"Progressive411", With(Sampled(4, 1), true, false), kHalf, 101, 75},
        CodingRow{"Progressive440", With(Sampled(1, 2), true, false), kHalf, 101, 75},
        CodingRow{"Arithmetic420", With(Sampled(2, 2), false, true), kHalf, 101, 75},
        CodingRow{"ArithmeticProgressive422", With(Sampled(2, 1), true, true), kHalf, 101, 75},
        CodingRow{"RestartMarkers420", With(Sampled(2, 2), false, false, 3), kHalf, 101, 75},
        CodingRow{"RestartMarkersArithmetic", With(Sampled(1, 1), false, true, 1), kHalf, 101, 75},
        CodingRow{"StoredAsRgb",
                  [] {
                    JpegCoding coding;
                    // The components are R, G and B as they stand, with no YCbCr step. A decoder
                    // that applied the usual conversion anyway would turn the pure quadrants into
                    // other colours.
                    coding.space = JpegCoding::Space::kRgb;
                    return coding;
                  }(),
                  kHalf, 101, 75},
        CodingRow{"Baseline420Quarter", Sampled(2, 2), {"-ratio", "10"}, 40, 30},
        CodingRow{"Progressive411Eighth", With(Sampled(4, 1), true, false), {"-ratio", "6"}, 24, 18},
        // Decoded from a baseline stream of their DC terms.
        CodingRow{"Progressive422Eighth", With(Sampled(2, 1), true, false), {"-ratio", "6"}, 24, 18},
        CodingRow{"Progressive444EighthRestartMarkers", With(Sampled(1, 1), true, false, 5), {"-ratio", "6"}, 24, 18},
        CodingRow{"Baseline411FullSize", Sampled(4, 1), {"-ratio", "100"}, 403, 301},
        CodingRow{"ArithmeticProgressive440FullSize", With(Sampled(1, 2), true, true), {"-ratio", "100"}, 403, 301}),
    [](const auto& info) { return std::string(info.param.name); });

// A progressive file holds every coefficient until its last scan, 128 bytes
// a block; a thumbnail of one needs its DC terms only. pixtrim's peak memory
// grows by the coefficients (50 MB here) when the photo is resized to half
// its size, not when a thumbnail is made of it.
TEST(Codings, AThumbnailOfALargeProgressivePhotoHoldsNoCoefficients) {
  TempDir dir;
  // With 2 x 1 sampling there are 512 x 384 luma blocks and twice 256 x 384 chroma blocks, 393216
  // together. At 128 bytes each that is 48 MiB, the 50 MB named above.
  WriteJpeg(dir / "big.jpg", Quadrants(4096, 3072), With(Sampled(2, 1), true, false));
  // Runs one resize and removes its output, so the next run again starts from a directory with the
  // one input, as ResizeOne expects. The picture is checked each time, so memory cannot be saved
  // at the cost of a wrong thumbnail.
  auto resize = [&dir](const Lines& args, long* peak_kb) {
    const Image out = ResizeOne(dir, "big.jpg", args, peak_kb);
    ExpectColours(QuadrantMeans(out), {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}, 12);
    ::unlink((dir / "big.jpg_s.jpg").c_str());
    return out.width;
  };
  long thumbnail_kb = 0, half_kb = 0;
  EXPECT_EQ(resize({"-width", "200"}, &thumbnail_kb), 200);
  EXPECT_EQ(resize({"-width", "2048"}, &half_kb), 2048);
  // A peak left at 0 would mean nothing was measured, and the difference below would then pass on
  // the half-size run alone.
  ASSERT_GT(thumbnail_kb, 0);
  // The limit of 32 MiB lies well under the 48 MiB of coefficients, which leaves room for the
  // other buffers of the two runs to differ.
  EXPECT_GT(half_kb - thumbnail_kb, 32 * 1024) << "peaks: " << thumbnail_kb << " KiB, " << half_kb << " KiB";
}

// ---------------------------------------------------------------------------
// Extreme shapes and what the size rules make of them.

TEST(Shapes, OnePixelIsFramedAtTheDefaultWidthAndKeptAtItsOwnSize) {
  TempDir dir;
  WriteJpeg(dir / "dot.jpg", Stripes(1, 1, {{255, 255, 255}}));
  // With no arguments the target width is 800. The single pixel is not enlarged to fill it but
  // placed on a black 800 x 800 canvas.
  Image framed = ResizeOne(dir, "dot.jpg", {});
  ASSERT_EQ(framed.width, 800);
  ASSERT_EQ(framed.height, 800);
  // Unscaled, in the middle: Round(799 / 2) = 400 (ties to even).
  EXPECT_GT(framed.At(400, 400)[0], 100);
  // The two black bands stop at row 390 and start again at 410, clear of the dot and of the traces
  // JPEG compression leaves around it. For the same reason the dot itself only has to exceed 100,
  // not reach 255.
  EXPECT_TRUE(Near(Mean(framed, 0, 0, 800, 390), 0, 0, 0, 1));
  EXPECT_TRUE(Near(Mean(framed, 0, 410, 800, 800), 0, 0, 0, 1));

  // A second directory keeps the first dot.jpg and its output out of this run, which must process
  // exactly one file.
  TempDir other;
  WriteJpeg(other / "dot.jpg", Stripes(1, 1, {{200, 100, 50}}));
  Image same = ResizeOne(other, "dot.jpg", {"-ratio", "100"});
  ASSERT_EQ(same.width, 1);
  ASSERT_EQ(same.height, 1);
  EXPECT_TRUE(Near(Mean(same, 0, 0, 1, 1), 200, 100, 50, 12));
}

struct LineRow {
  const char* name;
  int width, height;
  Lines args;
  // For a skipped file this is the exact text after "Skipped line.jpg: ", so a change of wording
  // in the program has to be made here too.
  std::string outcome;  // "saved" or the reason it is skipped
};

void PrintTo(const LineRow& row, std::ostream* os) { *os << row.name; }

class Lines1D : public ::testing::TestWithParam<LineRow> {};

TEST_P(Lines1D, FollowTheSizeRules) {
  const LineRow& row = GetParam();
  // Red for the first half, blue for the second, along the line.
  Pixels pixels(row.width, row.height, 3);
  for (int y = 0; y < row.height; ++y)
    for (int x = 0; x < row.width; ++x) {
      // The split runs along the longer side. For a picture one pixel wide, width / 2 is 0 and
      // comparing x would make the whole line blue, so y decides there.
      const bool second = row.width > 1 ? x >= row.width / 2 : y >= row.height / 2;
      const Rgb c = second ? Rgb{0, 0, 255} : Rgb{255, 0, 0};
      std::copy(c.begin(), c.end(), pixels.At(x, y));
    }
  TempDir dir;
  WriteJpeg(dir / "line.jpg", pixels);
  RunResult run = RunPixtrim(row.args, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  if (row.outcome != "saved") {
    EXPECT_EQ(Lines(run.lines.end() - 4, run.lines.end()),
              (Lines{"Processing File line.jpg", "Skipped line.jpg: " + row.outcome, "0 files processed.", "Done."}));
    // A refused size must leave nothing behind, not even an empty output; the input is the only
    // entry left.
    EXPECT_EQ(Entries(dir.path()), Lines{"line.jpg"});
    return;
  }
  EXPECT_EQ(run.lines[run.lines.size() - 2], "1 files processed.");
  const Image out = ReadJpeg(dir / "line.jpg_s.jpg");
  // The rows that are saved use a ratio of 100, so the expected size is that of the input. A saved
  // row with another ratio would need its own expected size.
  ASSERT_EQ(out.width, row.width);
  ASSERT_EQ(out.height, row.height);
  const bool across = row.width > 1;
  const int n = across ? row.width : row.height;
  auto mean = [&](int from, int to) { return across ? Mean(out, from, 0, to, 1) : Mean(out, 0, from, 1, to); };
  // Of 5000 pixels, these are 625 to 1875 and 3125 to 4375, both far from the change of colour at
  // 2500.
  EXPECT_TRUE(Near(mean(n / 8, n * 3 / 8), 255, 0, 0, 12));
  EXPECT_TRUE(Near(mean(n * 5 / 8, n * 7 / 8), 0, 0, 255, 12));
}

// A JPEG header keeps each side in 16 bits, at most 65535, so 4000000 cannot be written, and a
// side of 0 leaves no picture to write. The refusal has to come from the computed size, before
// anything is created.
INSTANTIATE_TEST_SUITE_P(Shapes, Lines1D,
                         ::testing::Values(
                             // 800 / 1 x 100 = 80000 %: 5000 rows become four million.
                             LineRow{"TallAtTheDefaultWidth", 1, 5000, {}, "no JPEG can be 800 x 4000000 pixels"},
                             // 16 %: one row becomes Round(0.16) = 0.
                             LineRow{"WideAtTheDefaultWidth", 5000, 1, {}, "no JPEG can be 800 x 0 pixels"},
                             // Half of one pixel rounds to even: 0.
                             LineRow{"TallAtHalf", 1, 5000, {"-ratio", "50"}, "no JPEG can be 0 x 2500 pixels"},
                             LineRow{"WideAtHalf", 5000, 1, {"-ratio", "50"}, "no JPEG can be 2500 x 0 pixels"},
                             LineRow{"TallKept", 1, 5000, {"-ratio", "100"}, "saved"},
                             LineRow{"WideKept", 5000, 1, {"-ratio", "100"}, "saved"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// PNG behind a .jpg name, in every form: palette, grey, grey with alpha, 1 to
// 16 bits, interlaced. Alpha is premultiplied: transparent is black.

struct PngRow {
  const char* name;
  PngPicture::Kind kind;
  int bit_depth;
  bool interlaced;
  // Palette rows give an index here, the others one value per channel, in the range of the row's
  // bit depth. The number of stripes must match `expected`.
  std::vector<std::vector<uint16_t>> stripes;  // the samples of each stripe
  std::vector<Rgb> expected;
  // The file gamma handed to the PNG writer. Only the LinearGamma row sets it; the others keep 0.
  double gamma = 0;
};

void PrintTo(const PngRow& row, std::ostream* os) { *os << row.name; }

class PngForms : public ::testing::TestWithParam<PngRow> {};

TEST_P(PngForms, ComeOutAsTheirColoursOverBlack) {
  const PngRow& row = GetParam();
  PngPicture png;
  png.kind = row.kind;
  png.width = 128, png.height = 32, png.bit_depth = row.bit_depth, png.interlaced = row.interlaced;
  png.gamma = row.gamma;
  // Four entries, so that the indexes also fit in 2 bits. Entry 2 is blue but fully transparent
  // and must come out black; entry 3 is white at alpha 128 and must come out as grey 128.
  if (row.kind == PngPicture::Kind::kPalette)
    png.palette = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 0}, {255, 255, 255, 128}};
  const int n = static_cast<int>(row.stripes.size());
  // Column x belongs to stripe x * n / width. With three stripes over 128 columns, x = 42 gives
  // 126 / 128 = 0 and x = 43 gives 129 / 128 = 1, so the stripes are 43, 43 and 42 wide.
  for (int y = 0; y < png.height; ++y)
    for (int x = 0; x < png.width; ++x)
      for (uint16_t v : row.stripes[static_cast<size_t>(x * n / png.width)]) png.samples.push_back(v);
  TempDir dir;
  WritePngPicture(dir / "p.jpg", png);
  // At 100 % the stripes keep their size, so what is measured is the decoding and the alpha, not
  // the scaling.
  const Image out = ResizeOne(dir, "p.jpg", {"-ratio", "100"});
  ASSERT_EQ(out.width, 128);
  ASSERT_EQ(out.height, 32);
  ExpectColours(StripeMeans(out, n), row.expected, 5);
}

using Kind = PngPicture::Kind;
// Over black a channel becomes value x alpha / 255: grey 200 at alpha 128 gives 100. In 16 bits,
// 32896 is 128 x 257 and gives the same half. Had the 16-bit greys been taken for linear light, 90
// would come out near 160, far outside the tolerance of 5.
INSTANTIATE_TEST_SUITE_P(
    Png, PngForms,
    ::testing::Values(
        PngRow{"Palette8WithTransparency",
               Kind::kPalette,
               8,
               false,
               {{0}, {1}, {2}, {3}},
               {{255, 0, 0}, {0, 255, 0}, {0, 0, 0}, {128, 128, 128}}},
        PngRow{"Palette2Interlaced",
               Kind::kPalette,
               2,
               true,
               {{1}, {0}, {3}},
               {{0, 255, 0}, {255, 0, 0}, {128, 128, 128}}},
        PngRow{"Grey1", Kind::kGray, 1, false, {{0}, {1}}, {{0, 0, 0}, {255, 255, 255}}},
        PngRow{"Grey8",
               Kind::kGray,
               8,
               false,
               {{0}, {90}, {180}, {255}},
               {{0, 0, 0}, {90, 90, 90}, {180, 180, 180}, {255, 255, 255}}},
        // 16-bit samples are sRGB like 8-bit ones, not linear light.
        PngRow{"Grey16",
               Kind::kGray,
               16,
               false,
               {{0}, {90 * 257}, {180 * 257}, {65535}},
               {{0, 0, 0}, {90, 90, 90}, {180, 180, 180}, {255, 255, 255}}},
        PngRow{"Grey16Interlaced", Kind::kGray, 16, true, {{90 * 257}, {180 * 257}}, {{90, 90, 90}, {180, 180, 180}}},
        PngRow{"GreyAlpha8",
               Kind::kGrayAlpha,
               8,
               false,
               {{255, 255}, {255, 0}, {200, 128}, {0, 255}},
               {{255, 255, 255}, {0, 0, 0}, {100, 100, 100}, {0, 0, 0}}},
        PngRow{"GreyAlpha16",
               Kind::kGrayAlpha,
               16,
               false,
               {{65535, 65535}, {65535, 0}, {200 * 257, 128 * 257}},
               {{255, 255, 255}, {0, 0, 0}, {100, 100, 100}}},
        PngRow{"Rgb16",
               Kind::kRgb,
               16,
               false,
               {{200 * 257, 100 * 257, 50 * 257}, {0, 65535, 65535}},
               {{200, 100, 50}, {0, 255, 255}}},
        PngRow{"Rgb8Interlaced", Kind::kRgb, 8, true, {{200, 100, 50}, {0, 255, 255}}, {{200, 100, 50}, {0, 255, 255}}},
        PngRow{"Rgba8",
               Kind::kRgba,
               8,
               false,
               {{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 128}, {255, 255, 255, 255}},
               {{255, 0, 0}, {0, 0, 0}, {0, 0, 128}, {255, 255, 255}}},
        PngRow{"Rgba16Interlaced",
               Kind::kRgba,
               16,
               true,
               {{65535, 0, 0, 65535}, {0, 65535, 0, 0}, {0, 0, 65535, 32896}},
               {{255, 0, 0}, {0, 0, 0}, {0, 0, 128}}},
        // A file gamma of 1 (linear light): half intensity is sRGB 188.
        PngRow{"LinearGamma", Kind::kRgb, 8, false, {{128, 128, 128}}, {{188, 188, 188}}, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// JPEG kinds libjpeg-turbo does not decode: skipped with the reason, nothing
// written, and the batch goes on.

// A frame header for a 16 x 16, three-component image of `precision` bits.
std::string FrameHeader(uint8_t marker, uint8_t precision) {
  // The payload is precision, height, width, the component count, then id, sampling and
  // quantisation table for each component. It is built from a list of bytes because it contains
  // zeros, at which a string made from a plain literal would end.
  return JpegSegment(marker,
                     std::string{static_cast<char>(precision), 0, 16, 0, 16, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1});
}

// A scan of the three components named in FrameHeader, covering coefficients 0 to 63 at full
// precision. The ids 1, 2 and 3 must match those in the frame header.
std::string ScanHeader() { return JpegSegment(0xDA, std::string{3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0}); }

const std::string kSoi = "\xFF\xD8", kEoi = "\xFF\xD9";

TEST(Unsupported, KindsTheDecoderCannotTakeAreSkippedWithTheirReason) {
  TempDir dir;
  // Filler in place of coded data. It has no 0xFF byte, so nothing in it can be read as a marker.
  // The files carry no quantisation or Huffman tables either: the kind has to be recognised from
  // the frame header alone.
  const std::string data(64, '\x55');
  const std::pair<std::string, std::string> files[] = {
      {"twelve_bit.jpg", kSoi + FrameHeader(0xC1, 12) + ScanHeader() + data + kEoi},
      {"lossless.jpg", kSoi + FrameHeader(0xC3, 8) + ScanHeader() + data + kEoi},
      {"lossless_arith.jpg", kSoi + FrameHeader(0xCB, 8) + ScanHeader() + data + kEoi},
      {"hierarchical.jpg", kSoi + FrameHeader(0xC5, 8) + ScanHeader() + data + kEoi},
      {"jpeg_ls.jpg", kSoi + JpegSegment(0xF7, std::string{8, 0, 16, 0, 16, 1, 1, 0x11, 0}) + data + kEoi},
  };
  for (const auto& [name, bytes] : files) WriteFile(dir / name, bytes);
  WriteJpeg(dir / "ok.jpg", Quadrants(64, 48));
  // Taken once the inputs exist and before any output does. The directory's order is not fixed, so
  // the expected lines are built from it rather than written out.
  const Lines order = JpegEntries(dir);

  RunResult run = RunPixtrim({"-ratio", "50"}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const std::map<std::string, std::string> reasons = {{"twelve_bit.jpg", "12-bit JPEG is not supported"},
                                                      {"lossless.jpg", "lossless JPEG is not supported"},
                                                      {"lossless_arith.jpg", "lossless JPEG is not supported"},
                                                      {"hierarchical.jpg", "hierarchical JPEG is not supported"},
                                                      {"jpeg_ls.jpg", "JPEG-LS is not supported"}};
  Lines expected = {"Quillmark version 2.3."};
  for (const std::string& name : order) {
    expected.push_back("Processing File " + name);
    // `at` throws for a name without a reason, so a file added above but not to the map fails the
    // test instead of matching an empty text.
    expected.push_back(name == "ok.jpg" ? "Saving file : ok.jpg_s.jpg" : "Skipped " + name + ": " + reasons.at(name));
  }
  expected.push_back("1 files processed.");
  expected.push_back("Done.");
  // The whole output is compared, first line included, so an extra warning for one of these files
  // would fail as well.
  EXPECT_EQ(run.lines, expected);
  EXPECT_EQ(ReadJpegInfo(dir / "ok.jpg_s.jpg").width, 32);
  EXPECT_EQ(Entries(dir.path()).size(), std::size(files) + 2) << "only ok.jpg has an output";
}

// ---------------------------------------------------------------------------
// Extremes: headers that claim far more than the file holds, and damage.

// `png` with the size in its header replaced (and the header's checksum).
std::string WithPngSize(std::string png, uint32_t width, uint32_t height) {
  // Signature (8), IHDR length and type (8), then width and height.
  for (int i = 0; i < 4; ++i) {
    // PNG numbers are stored with the highest byte first: 65500 is 0xFFDC and is written as 0, 0,
    // 0xFF, 0xDC.
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // The checksum covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12, and is stored
  // right after them at 29. Left as it was, it would get the file refused for a bad checksum and
  // the size would never be tested.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

TEST(Extremes, AForgedHugeSizeIsRefusedWithoutDecoding) {
  // The small sources are made in `scratch`, so that only the forged copies and ok.jpg are in the
  // directory pixtrim goes through.
  TempDir dir, scratch;
  WriteJpeg(scratch / "small.jpg", Quadrants(16, 16));
  JpegCoding progressive;
  progressive.progressive = true;
  WriteJpeg(scratch / "small_p.jpg", Quadrants(16, 16), progressive);
  WritePng(scratch / "small.png", Quadrants(16, 16));
  // 65500 x 65500 is about 4.3 thousand million pixels, nearly 13 GB at three bytes each, claimed
  // by a file made from a 16 x 16 picture. The refusal has to come before memory is set aside for
  // it.
  WriteFile(dir / "huge.jpg", WithFrameSize(ReadFile(scratch / "small.jpg"), 65500, 65500));
  WriteFile(dir / "huge_progressive.jpg", WithFrameSize(ReadFile(scratch / "small_p.jpg"), 65500, 65500));
  WriteFile(dir / "huge_png.jpg", WithPngSize(ReadFile(scratch / "small.png"), 65500, 65500));
  WriteJpeg(dir / "ok.jpg", Quadrants(64, 48));
  const Lines order = JpegEntries(dir);

  RunResult run = RunPixtrim({}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  Lines expected;
  for (const std::string& name : order) {
    expected.push_back("Processing File " + name);
    expected.push_back(name == "ok.jpg"
                           ? "Saving file : ok.jpg_s.jpg"
                           : "Skipped " + name + ": file too short for 65500 x 65500 pixels: cut short or damaged");
  }
  expected.push_back("1 files processed.");
  expected.push_back("Done.");
  // Without arguments five lines come before the first file, where a run with -ratio prints one.
  // They are left out here; only the lines for the files and the closing ones are compared.
  EXPECT_EQ(Lines(run.lines.begin() + 5, run.lines.end()), expected);
  EXPECT_EQ(Entries(dir.path()), (Lines{"huge.jpg", "huge_png.jpg", "huge_progressive.jpg", "ok.jpg", "ok.jpg_s.jpg"}));
}

// Arithmetic coding packs a flat picture of any size into a few bytes; such a
// file is real, and is decoded.
TEST(Extremes, AFlatArithmeticCodedPictureInATinyFileIsDecoded) {
  TempDir dir;
  JpegCoding coding;
  coding.arithmetic = true;
  coding.h_sampling = coding.v_sampling = 2;
  WriteJpeg(dir / "flat.jpg", Stripes(2000, 2000, {{40, 120, 200}}), coding);
  // 2000 x 2000 pixels are 62500 blocks, so a bit a block would be 7812 bytes. The file must be
  // smaller than that to show that the check for files too short does not refuse real
  // arithmetic-coded pictures.
  ASSERT_LT(ReadFile(dir / "flat.jpg").size(), 2000u * 2000 / 64 / 8) << "smaller than a bit a block";
  const Image out = ResizeOne(dir, "flat.jpg", {});
  ASSERT_EQ(out.width, 800);
  ASSERT_EQ(out.height, 800);
  EXPECT_TRUE(Near(Mean(out, 0, 0, 800, 800), 40, 120, 200, 4));
}

// Damaged files, each in the same batch: none crashes the program or stops
// the batch; each is either saved whole or skipped with a reason.
TEST(Extremes, DamagedFilesNeverStopTheBatch) {
  TempDir dir, scratch;
  WriteJpeg(scratch / "b.jpg", Quadrants(96, 64), Sampled(2, 2));
  WriteJpeg(scratch / "p.jpg", Quadrants(96, 64), With(Sampled(2, 2), true, false));
  WriteJpeg(scratch / "a.jpg", Quadrants(96, 64), With(Sampled(2, 2), false, true, 1));
  WritePng(scratch / "n.png", Quadrants(96, 64));
  const std::string baseline = ReadFile(scratch / "b.jpg"), progressive = ReadFile(scratch / "p.jpg"),
                    arithmetic = ReadFile(scratch / "a.jpg"), png = ReadFile(scratch / "n.png");
  // Offset of the first scan header in the baseline file; the cuts below are placed relative to
  // it.
  const size_t scan = ScanPlaces(baseline).at(0).sos;

  // A scan header for three components takes 14 bytes with its marker, so `scan + 14` ends the
  // file just before its first coded byte. The last 12 bytes of a PNG are its IEND chunk, and its
  // first 8 the signature.
  std::map<std::string, std::string> files = {
      {"cut_in_header.jpg", baseline.substr(0, scan / 2)},
      {"cut_after_header.jpg", baseline.substr(0, scan + 14)},
      {"cut_in_scan.jpg", baseline.substr(0, (scan + baseline.size()) / 2)},
      {"cut_progressive.jpg", progressive.substr(0, progressive.size() / 2)},
      {"cut_arithmetic.jpg", arithmetic.substr(0, arithmetic.size() / 2)},
      {"zero_width.jpg", WithFrameSize(baseline, 0, 64)},
      {"no_end.png.jpg", png.substr(0, png.size() - 12)},
      {"cut_png.jpg", png.substr(0, png.size() / 2)},
      {"soi_only.jpg", kSoi},
      {"png_signature_only.jpg", png.substr(0, 8)},
  };
  std::string bad_crc = png;
  // Four bytes of chunk type and two of zlib header come first, so this flips a bit at the start
  // of the compressed data. The stored checksum no longer matches.
  bad_crc[png.find("IDAT") + 6] ^= 0x40;
  files["bad_crc.jpg"] = bad_crc;
  // Random bytes changed after the header, in each coding.
  std::mt19937 random(5);
  // The files take the three codings in turn, with 1 to 6 bytes changed in each. The seed is fixed
  // and the generator's sequence is set by the standard, so a file that fails here can be made
  // again.
  for (int i = 0; i < 24; ++i) {
    std::string bytes = i % 3 == 0 ? baseline : i % 3 == 1 ? progressive : arithmetic;
    const size_t from = ScanPlaces(bytes).at(0).sos;
    // Positions run from the first scan header to the end of the file, so in a progressive file
    // the later scan headers can be hit too. The frame header before them stays whole.
    for (int k = 0; k < 1 + i % 6; ++k) bytes[from + random() % (bytes.size() - from)] = static_cast<char>(random());
    files["garbled_" + std::to_string(i) + ".jpg"] = bytes;
  }
  for (const auto& [name, bytes] : files) WriteFile(dir / name, bytes);
  WriteJpeg(dir / "zz_ok.jpg", Quadrants(64, 48));
  const Lines order = JpegEntries(dir);

  RunResult run = RunPixtrim({"-width", "48"}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  // A crash would show as the signal that ended the process; the exit code alone might not tell.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines.back(), "Done.");
  // Every entry: its two lines, then either a whole output or none.
  int saved = 0;
  size_t line = 1;
  for (const std::string& name : order) {
    ASSERT_LT(line + 1, run.lines.size());
    EXPECT_EQ(run.lines[line], "Processing File " + name);
    const std::string& what = run.lines[line + 1];
    if (what == "Saving file : " + name + "_s.jpg") {
      ++saved;
      Image out;
      // The output must decode even when its input was damaged: a file is either complete or not
      // there. The width is 48 whatever happened to the input, since it comes from the argument.
      EXPECT_NO_THROW(out = ReadJpeg(dir / (name + "_s.jpg"))) << name;
      EXPECT_EQ(out.width, 48) << name;
    } else {
      // `rfind` with position 0 can only match at the start, so this tests for the prefix. The
      // next check demands that some text follows it.
      EXPECT_EQ(what.rfind("Skipped " + name + ": ", 0), 0u) << what;
      EXPECT_GT(what.size(), ("Skipped " + name + ": ").size()) << "a reason is given";
      EXPECT_FALSE(Exists(dir / (name + "_s.jpg"))) << name;
    }
    line += 2;
  }
  // After the loop `line` stands just past the last file's pair, on the count, which must equal
  // the number of outputs found above.
  EXPECT_EQ(run.lines[line], std::to_string(saved) + " files processed.");
  // For most of the damaged files either outcome is accepted. These five are fixed: the undamaged
  // picture is saved, a bare start marker is not, and the three cut files keep the part that can
  // be decoded.
  EXPECT_TRUE(Exists(dir / "zz_ok.jpg_s.jpg"));
  EXPECT_FALSE(Exists(dir / "soi_only.jpg_s.jpg"));
  EXPECT_TRUE(Exists(dir / "cut_in_scan.jpg_s.jpg")) << "what there is of a cut JPEG is kept";
  EXPECT_TRUE(Exists(dir / "cut_png.jpg_s.jpg")) << "what there is of a cut PNG is kept";
  EXPECT_TRUE(Exists(dir / "no_end.png.jpg_s.jpg")) << "a PNG without its end chunk is whole";
}

}  // namespace
