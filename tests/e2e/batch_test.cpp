// The batch end to end: the real binary in a scratch directory, every line it
// prints, its exit status, and the files it leaves.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "support/images.h"
#include "support/jpeg_bytes.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

// Printed when no width, height or ratio is given; a run with one of those prints only the first
// line. The test of unreadable entries skips these five lines by count.
const Lines kDefaultSizeLines = {"Quillmark version 2.3.", "", "No ratio, width or height was specified.",
                                 "Will use target width=800 pixels as resizing to keep aspect ratio.", ""};

Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The lines a run prints for each entry, in the order the directory lists
// them, given what should become of each JPEG entry.
Lines PerFileLines(const std::string& dir, const std::map<std::string, std::string>& outcome,
                   const std::string& prefix = "") {
  Lines lines;
  for (const std::string& name : ListingOrder(dir)) {
    auto it = outcome.find(name);
    // The tests call this after the run, so the listing also holds the new outputs; names without
    // an outcome are passed over. An outcome whose name is not listed adds no line.
    if (it == outcome.end()) continue;
    lines.push_back("Processing File " + prefix + name);
    if (it->second == "saved")
      lines.push_back("Saving file : " + prefix + name + "_s.jpg");
    else
      lines.push_back("Skipped " + prefix + name + ": " + it->second);
  }
  return lines;
}

void ExpectQuadrants(const Image& out, int x0, int y0, int w, int h, double tolerance = 12) {
  // Each quadrant is judged by its mean colour, in the order red, green, blue, white, so a picture
  // that is mirrored or turned fails; the tolerance leaves room for the loss of JPEG coding.
  const std::vector<Colour> means = QuadrantMeans(out, x0, y0, w, h);
  const double expected[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int q = 0; q < 4; ++q)
    EXPECT_TRUE(Near(means[q], expected[q][0], expected[q][1], expected[q][2], tolerance))
        << "quadrant " << q << ": " << means[q].r << " " << means[q].g << " " << means[q].b;
}

TEST(Batch, TypicalRunAtTheDefaultSize) {
  TempDir dir;
  WriteJpeg(dir / "a.jpg", Quadrants(4000, 3000));
  WriteJpeg(dir / "b.jpg", Quadrants(4000, 3000));
  std::string a_before = ReadFile(dir / "a.jpg");

  RunResult run = RunPixtrim({}, InDir(dir.path()));

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  Lines expected = Concat(kDefaultSizeLines, PerFileLines(dir.path(), {{"a.jpg", "saved"}, {"b.jpg", "saved"}}));
  expected = Concat(expected, {"2 files processed.", "Done."});
  EXPECT_EQ(run.lines, expected);
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(Entries(dir.path()), (Lines{"a.jpg", "a.jpg_s.jpg", "b.jpg", "b.jpg_s.jpg"}));
  EXPECT_EQ(ReadFile(dir / "a.jpg"), a_before) << "a source was changed";

  // Quality shows in the quantisation table, so the 64 luma entries are compared with the standard
  // table scaled for 85.
  unsigned q85[64];
  StandardLumaTable(85, q85);
  for (const char* name : {"a.jpg_s.jpg", "b.jpg_s.jpg"}) {
    SCOPED_TRACE(name);
    JpegInfo info = ReadJpegInfo(dir / name);
    EXPECT_EQ(info.width, 800);
    EXPECT_EQ(info.height, 600);
    EXPECT_EQ(info.components, 3);
    EXPECT_FALSE(info.progressive);
    EXPECT_EQ(info.markers_app1_to_15, 0) << "no EXIF, ICC or other metadata";
    EXPECT_EQ(info.comments, 0);
    // A JFIF header is optional here; when present, unit 0 with densities 1 and 1 states only
    // square pixels, no resolution.
    if (info.has_jfif) {
      EXPECT_EQ(info.density_unit, 0);
      EXPECT_EQ(info.x_density, 1);
      EXPECT_EQ(info.y_density, 1);
    }
    EXPECT_EQ((std::array{info.luma_h, info.luma_v, info.chroma_h, info.chroma_v}), (std::array{2, 2, 1, 1}));
    EXPECT_TRUE(std::equal(q85, q85 + 64, info.quant0)) << "quality 85";
    ExpectQuadrants(ReadJpeg(dir / name), 0, 0, 800, 600);
  }
}

TEST(Batch, NoJpegFilesStillCountsAndEnds) {
  TempDir dir;
  WriteFile(dir / "notes.txt", "hello");
  RunResult run = RunPixtrim({}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, Concat(kDefaultSizeLines, {"0 files processed.", "Done."}));
}

TEST(Batch, TakesJpegNamesInAnyCaseAndNothingElse) {
  TempDir dir;
  Image small = Quadrants(40, 30);
  // All six hold the same valid JPEG, so the name alone decides: the extension must come last and
  // follow a dot, which rules out notes.jpg.txt, x.jpgx and jpg.
  for (const char* name : {"IMG_1.JPG", "b.Jpeg", "notes.jpg.txt", "x.jpgx", "jpg", "c.jpeg"})
    WriteJpeg(dir / name, small);
  RunResult run = RunPixtrim({}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  Lines expected = PerFileLines(dir.path(), {{"IMG_1.JPG", "saved"}, {"b.Jpeg", "saved"}, {"c.jpeg", "saved"}});
  expected = Concat(Concat(kDefaultSizeLines, expected), {"3 files processed.", "Done."});
  EXPECT_EQ(run.lines, expected);
  for (const char* out : {"IMG_1.JPG_s.jpg", "b.Jpeg_s.jpg", "c.jpeg_s.jpg"}) {
    JpegInfo info = ReadJpegInfo(dir / out);
    EXPECT_EQ(info.width, 800);  // 40 x 30 framed in 800 x 600
    EXPECT_EQ(info.height, 600);
  }
}

// Each row: a source, the options, the expected output size and where the
// image lands in it (the rest must be black).
struct SizeRow {
  const char* name;
  int src_w, src_h;
  Lines args;
  int out_w, out_h;
  int x, y, w, h;  // the painted rectangle
};

void PrintTo(const SizeRow& row, std::ostream* os) { *os << row.name; }

class OutputSize : public ::testing::TestWithParam<SizeRow> {};

TEST_P(OutputSize, SizesPlacesAndFramesThePicture) {
  const SizeRow& row = GetParam();
  TempDir dir;
  WriteJpeg(dir / "p.jpg", Quadrants(row.src_w, row.src_h));
  RunResult run = RunPixtrim(row.args, InDir(dir.path()));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // Stops the test before size() - 2, which would wrap round on an output of fewer than two lines.
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[run.lines.size() - 2], "1 files processed.") << run.out;
  Image out = ReadJpeg(dir / "p.jpg_s.jpg");
  ASSERT_EQ(out.width, row.out_w);
  ASSERT_EQ(out.height, row.out_h);
  ExpectQuadrants(out, row.x, row.y, row.w, row.h);
  // The frame: black outside the painted rectangle, away from its edge.
  auto black = [&](int x0, int y0, int x1, int y1) {
    // The lambda takes 2 off the right and lower ends, so a band ending at the picture stays clear
    // of its blurred edge. Bands under 3 pixels, as when there is no frame on that side, are left
    // unchecked.
    if (x1 - x0 < 3 || y1 - y0 < 3) return;
    Colour c = Mean(out, x0, y0, x1 - 2, y1 - 2);
    EXPECT_TRUE(Near(c, 0, 0, 0, 3)) << "frame at " << x0 << "," << y0;
  };
  black(0, 0, row.out_w, row.y);
  // Starts 2 past the picture and adds 2 to the end to cancel the lambda's margin. BoxBands has y
  // = 100 and h = 600, so rows 702 up to 800 are checked.
  black(0, row.y + row.h + 2, row.out_w, row.out_h + 2);
  black(0, 0, row.x, row.out_h);
  black(row.x + row.w + 2, 0, row.out_w + 2, row.out_h);
  // The last column and row of the picture are painted, not black.
  if (row.x + row.w == row.out_w) {
    // Each of the four colours sums to at least 255 over its channels and black to 0, so 200 tells
    // a painted column from an unpainted one.
    Colour edge = Mean(out, row.out_w - 1, row.y, row.out_w, row.y + row.h);
    EXPECT_GT(edge.r + edge.g + edge.b, 200) << "black last column";
  }
  if (row.y + row.h == row.out_h) {
    Colour edge = Mean(out, row.x, row.out_h - 1, row.x + row.w, row.out_h);
    EXPECT_GT(edge.r + edge.g + edge.b, 200) << "black last row";
  }
}

// An image is shrunk to fit but not enlarged, then centred on black. RatioRoundsToEven: half of
// 125 is 62.5, a tie that goes to 62. UpscaleIsFramed: 200 % of 800 x 600 is 1600 x 1200, and the
// unscaled picture sits at (1600 - 800) / 2 = 400 and (1200 - 600) / 2 = 300. BoxPillars: 1500 x
// 2000 is limited by its height, 800 / 2000 = 0.4, giving 600 x 800 with 100 columns on either
// side.
INSTANTIATE_TEST_SUITE_P(
    Requests, OutputSize,
    ::testing::Values(SizeRow{"DefaultWidthFractionalEdge", 3000, 2000, {}, 800, 533, 0, 0, 800, 533},
                      SizeRow{"Width", 1200, 900, {"-width", "300"}, 300, 225, 0, 0, 300, 225},
                      SizeRow{"Height", 900, 1200, {"-height", "400"}, 300, 400, 0, 0, 300, 400},
                      SizeRow{"RatioRoundsToEven", 250, 125, {"-ratio", "50"}, 125, 62, 0, 0, 125, 62},
                      SizeRow{"UpscaleIsFramed", 800, 600, {"-ratio", "200"}, 1600, 1200, 400, 300, 800, 600},
                      SizeRow{"SmallImageFramed", 640, 480, {}, 800, 600, 80, 60, 640, 480},
                      SizeRow{"BoxBands", 4000, 3000, {"-width", "800", "-height", "800"}, 800, 800, 0, 100, 800, 600},
                      SizeRow{
                          "BoxPillars", 1500, 2000, {"-width", "800", "-height", "800"}, 800, 800, 100, 0, 600, 800},
                      SizeRow{"ZeroWidthKeepsSize", 321, 123, {"-width", "0"}, 321, 123, 0, 0, 321, 123}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Batch, PngBehindAJpegNameIsReadAsPngAndTransparencyIsBlack) {
  TempDir dir;
  Image picture = Solid(200, 100, 255, 255, 255);
  std::vector<uint8_t> alpha(200 * 100, 255);
  for (int y = 0; y < 100; ++y)
    for (int x = 100; x < 200; ++x) alpha[y * 200 + x] = 0;  // right half transparent
  // The hidden pixels are white too, so a decoder that ignored alpha would give a white right
  // half; black can come only from the transparency.
  WritePng(dir / "p.jpg", picture, alpha);
  RunResult run = RunPixtrim({"-width", "100"}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines[1], "Processing File p.jpg");
  EXPECT_EQ(run.lines[2], "Saving file : p.jpg_s.jpg");
  Image out = ReadJpeg(dir / "p.jpg_s.jpg");
  ASSERT_EQ(out.width, 100);
  ASSERT_EQ(out.height, 50);
  // At half size the transparent part begins at column 50; both samples stay 10 columns away from
  // it, clear of resampling and JPEG blur.
  EXPECT_TRUE(Near(Mean(out, 5, 5, 40, 45), 255, 255, 255, 3));
  EXPECT_TRUE(Near(Mean(out, 60, 5, 95, 45), 0, 0, 0, 3));
}

// A JPEG with an EXIF block asking for a 90 degree turn: the output shows the
// stored pixel grid and carries no EXIF.
TEST(Batch, ExifOrientationIsNotAppliedAndNotWritten) {
  TempDir dir;
  WriteJpeg(dir / "tmp.jpg", Quadrants(400, 200));
  std::string jpeg = ReadFile(dir / "tmp.jpg");
  // APP1 "Exif\0\0", big-endian TIFF, one IFD entry: Orientation (0x0112) = 6.
  const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                           std::string("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12) + std::string(4, '\0');
  const std::string app1 = JpegSegment(0xE1, std::string("Exif\0\0", 6) + tiff);
  // The first two bytes are the SOI marker, which must stay first; the EXIF segment goes directly
  // after it.
  WriteFile(dir / "r.jpg", jpeg.substr(0, 2) + app1 + jpeg.substr(2));
  ::unlink((dir / "tmp.jpg").c_str());
  // Confirms that the source really carries the block; otherwise finding none in the output would
  // prove nothing.
  ASSERT_EQ(ReadJpegInfo(dir / "r.jpg").markers_app1_to_15, 1);

  RunResult run = RunPixtrim({"-width", "200"}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  JpegInfo info = ReadJpegInfo(dir / "r.jpg_s.jpg");
  EXPECT_EQ(info.width, 200);
  // A turned picture would be 200 x 400, and its height at width 200 would be 400 instead of 100.
  EXPECT_EQ(info.height, 100);
  EXPECT_EQ(info.markers_app1_to_15, 0);
  ExpectQuadrants(ReadJpeg(dir / "r.jpg_s.jpg"), 0, 0, 200, 100);
}

// A source directory that exists but cannot be listed says why, then counts
// nothing. Root reads any directory, so under root the child gives up the
// capabilities that let it ignore permissions.
TEST(Batch, ASourceDirectoryThatCannotBeListedSaysWhy) {
  TempDir dir;
  ::mkdir((dir / "photos").c_str(), 0755);
  WriteJpeg(dir / "photos/a.jpg", Quadrants(64, 48));
  ::chmod((dir / "photos").c_str(), 0);
  RunOptions options = InDir(dir.path());
  options.in_child = [] {
    if (::geteuid() != 0) return;
    // The bounding set limits what an exec grants even to root, so the program started after this
    // lacks both capabilities. Exit status 77 tells the parent that the drop failed.
    if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
      ::_exit(77);
  };
  // The mode is restored right after the run, before the skip can leave the test, because the
  // directory must be readable again for the listing below.
  RunResult run = RunPixtrim({"-srcdir", "photos"}, options);
  ::chmod((dir / "photos").c_str(), 0755);
  if (run.exit_code == 77) GTEST_SKIP() << "cannot drop the capabilities that bypass permissions here";
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, Concat(kDefaultSizeLines,
                              {"Cannot read directory photos/: Permission denied", "0 files processed.", "Done."}));
  EXPECT_EQ(Entries(dir / "photos"), Lines{"a.jpg"});
}

TEST(Batch, UnreadableEntriesAreSkippedAndNotCounted) {
  TempDir dir;
  Image small = Quadrants(64, 48);
  WriteJpeg(dir / "good.jpg", small);
  WriteFile(dir / "text.jpg", "this is not a picture");
  WriteFile(dir / "empty.jpg", "");
  ::mkdir((dir / "folder.jpg").c_str(), 0755);
  ::symlink("nowhere.jpg", (dir / "broken.jpg").c_str());
  // Opens with a valid SOI marker and the start of a JFIF header, so it passes as a JPEG and fails
  // only in the decoder, unlike text.jpg. The length 11 keeps the zero bytes.
  WriteFile(dir / "bad.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(200, '\x5A'));
  WriteJpeg(dir / "full.jpg", Quadrants(640, 480));
  std::string whole = ReadFile(dir / "full.jpg");
  ::unlink((dir / "full.jpg").c_str());
  WriteFile(dir / "truncated.jpg", whole.substr(0, whole.size() * 2 / 3));

  RunResult run = RunPixtrim({}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  // Five heading lines and two closing ones; with fewer than seven the iterators below would
  // cross.
  ASSERT_GE(run.lines.size(), 7u);
  // The exact reason for a corrupt stream is the decoder's own text.
  Lines body(run.lines.begin() + 5, run.lines.end() - 2);
  for (std::string& line : body)
    if (line.rfind("Skipped bad.jpg: ", 0) == 0) line = "Skipped bad.jpg: <decoder>";
  EXPECT_EQ(body, PerFileLines(dir.path(),
                               {{"good.jpg", "saved"},
                                {"text.jpg", "not a JPEG, PNG, WebP, GIF, TIFF, BMP, HEIF, AVIF or JPEG 2000 image"},
                                {"empty.jpg", "not a JPEG, PNG, WebP, GIF, TIFF, BMP, HEIF, AVIF or JPEG 2000 image"},
                                {"folder.jpg", "Is a directory"},
                                {"broken.jpg", "No such file or directory"},
                                {"bad.jpg", "<decoder>"},
                                {"truncated.jpg", "saved"}}));
  EXPECT_EQ(run.lines[run.lines.size() - 2], "2 files processed.");
  EXPECT_EQ(run.lines.back(), "Done.");
  EXPECT_EQ(Entries(dir.path()), (Lines{"bad.jpg", "broken.jpg", "empty.jpg", "folder.jpg", "good.jpg",
                                        "good.jpg_s.jpg", "text.jpg", "truncated.jpg", "truncated.jpg_s.jpg"}));
  // What survived of the truncated file is still the picture's top.
  Image out = ReadJpeg(dir / "truncated.jpg_s.jpg");
  // 640 x 480 is centred in 800 x 600 at 80, 60, so the red quadrant covers columns 80 to 400 and
  // rows 60 to 300; the sample lies inside it.
  EXPECT_TRUE(Near(Mean(out, 100, 100, 300, 200), 255, 0, 0, 12));
}

TEST(Batch, SizesNoJpegCanHaveAreSkipped) {
  TempDir dir;
  WriteJpeg(dir / "x.jpg", Quadrants(100, 100));
  RunResult tiny = RunPixtrim({"-ratio", "0.01"}, InDir(dir.path()));
  EXPECT_EQ(tiny.lines, (Lines{"Quillmark version 2.3.", "Processing File x.jpg",
                               "Skipped x.jpg: no JPEG can be 0 x 0 pixels", "0 files processed.", "Done."}));
  // A thousandfold enlargement asks for 100000 pixels, above the 65535 that the 16-bit size fields
  // of a JPEG can hold.
  RunResult huge = RunPixtrim({"-ratio", "100000"}, InDir(dir.path()));
  EXPECT_EQ(huge.lines, (Lines{"Quillmark version 2.3.", "Processing File x.jpg",
                               "Skipped x.jpg: no JPEG can be 100000 x 100000 pixels", "0 files processed.", "Done."}));
  EXPECT_EQ(Entries(dir.path()), (Lines{"x.jpg"}));
}

TEST(Batch, AnArithmeticErrorEndsTheBatchWhereItHappens) {
  TempDir dir;
  // Five files; the third in listing order is 10000 wide, which at this
  // ratio cannot be rounded into 64 bits.
  for (const char* name : {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"}) WriteJpeg(dir / name, Solid(10, 1, 9, 9, 9));
  Lines order;
  for (const std::string& n : ListingOrder(dir.path()))
    if (n.size() == 5) order.push_back(n);
  ASSERT_EQ(order.size(), 5u);
  WriteJpeg(dir / order[2], Solid(10000, 1, 9, 9, 9));
  // 1e17 % multiplies by 1e15. A width of 10 becomes 1e16, which fits in 64 bits but in no JPEG,
  // so the file is merely skipped; 10000 becomes 1e19, beyond the signed limit of about 9.2e18.
  RunResult run = RunPixtrim({"-ratio", "1e17"}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  // After the error the remaining two files get no line and the count is left out, yet Done. is
  // still printed and the status is 0.
  EXPECT_EQ(run.lines, (Lines{"Quillmark version 2.3.", "Processing File " + order[0],
                              "Skipped " + order[0] + ": no JPEG can be 10000000000000000 x 1000000000000000 pixels",
                              "Processing File " + order[1],
                              "Skipped " + order[1] + ": no JPEG can be 10000000000000000 x 1000000000000000 pixels",
                              "Processing File " + order[2], "Invalid floating point operation", "Done."}));
}

TEST(Batch, OutputsOfTheSameRunAreNotTakenAgainButANextRunTakesThem) {
  TempDir dir;
  WriteJpeg(dir / "a.jpg", Quadrants(100, 80));
  WriteJpeg(dir / "b.jpg", Quadrants(100, 80));
  RunResult first = RunPixtrim({"-ratio", "50"}, InDir(dir.path()));
  EXPECT_EQ(first.lines.back(), "Done.");
  EXPECT_EQ(first.lines[first.lines.size() - 2], "2 files processed.");
  EXPECT_EQ(Entries(dir.path()), (Lines{"a.jpg", "a.jpg_s.jpg", "b.jpg", "b.jpg_s.jpg"}));

  RunResult second = RunPixtrim({"-ratio", "50"}, InDir(dir.path()));
  EXPECT_EQ(second.lines[second.lines.size() - 2], "4 files processed.");
  EXPECT_EQ(Entries(dir.path()),
            (Lines{"a.jpg", "a.jpg_s.jpg", "a.jpg_s.jpg_s.jpg", "b.jpg", "b.jpg_s.jpg", "b.jpg_s.jpg_s.jpg"}));
  // 100 halved twice. The second run also rewrites a.jpg_s.jpg, but it is 50 wide before and
  // after, so the result is 25 whichever version was read.
  EXPECT_EQ(ReadJpegInfo(dir / "a.jpg_s.jpg_s.jpg").width, 25);
}

TEST(Batch, OutputsAreReplacedWholeAndLinksAreNotFollowed) {
  TempDir dir, out, elsewhere;
  WriteJpeg(dir / "a.jpg", Quadrants(100, 80));
  WriteJpeg(dir / "b.jpg", Quadrants(100, 80));
  WriteFile(out / "a.jpg_s.jpg", "old output");
  WriteFile(elsewhere / "precious", "keep me");
  ::symlink((elsewhere / "precious").c_str(), (out / "b.jpg_s.jpg").c_str());
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);

  RunResult run = RunPixtrim({"-width", "50", "-destdir", out.path()}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines[run.lines.size() - 2], "2 files processed.");
  EXPECT_EQ(ReadFile(elsewhere / "precious"), "keep me");
  for (const char* name : {"a.jpg_s.jpg", "b.jpg_s.jpg"}) {
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a surviving link and report its target as
    // a regular file.
    ASSERT_EQ(::lstat((out / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << name;
    EXPECT_EQ(ReadJpegInfo(out / name).width, 50);
  }
  // No temporary file is left behind.
  EXPECT_EQ(Entries(out.path()), (Lines{"a.jpg_s.jpg", "b.jpg_s.jpg"}));
}

TEST(Batch, AnOutputThatCannotBeWrittenIsSkipped) {
  TempDir dir, out;
  WriteJpeg(dir / "a.jpg", Quadrants(100, 80));
  ::mkdir((out / "a.jpg_s.jpg").c_str(), 0755);  // a directory in the output's place
  const std::string dest = out.path() + "/";
  RunResult run = RunPixtrim({"-width", "50", "-destdir", dest}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  // The Saving line comes out before the write is known to have failed, so the failure adds a
  // Skipped line after it and the file is not counted.
  EXPECT_EQ(
      run.lines,
      (Lines{"Quillmark version 2.3.", "Processing File a.jpg", "Saving file : " + dest + "a.jpg_s.jpg",
             "Skipped a.jpg: cannot write " + dest + "a.jpg_s.jpg: Is a directory", "0 files processed.", "Done."}));
  EXPECT_EQ(Entries(out.path()), (Lines{"a.jpg_s.jpg"}));
}

TEST(Batch, NamesAreBytesNotText) {
  TempDir dir;
  // The byte E9 followed by a blank is not valid UTF-8, so a step that decoded the name as such
  // would alter or reject it.
  const std::string name = "caf\xE9 \n-x.jpg";  // Latin-1, a blank, a line feed
  WriteJpeg(dir / name, Quadrants(100, 80));
  RunResult run = RunPixtrim({"-width", "50"}, InDir(dir.path()));
  EXPECT_EQ(run.exit_code, 0);
  // Searched in the raw output, because the line feed inside the name would split it over two
  // entries of run.lines.
  EXPECT_NE(run.out.find("Processing File " + name + "\n"), std::string::npos);
  EXPECT_EQ(ReadJpegInfo(dir / (name + "_s.jpg")).width, 50);
}

TEST(Batch, AFailedConsoleWriteGetsTheLastResortReport) {
  TempDir dir;
  // Writes to /dev/full fail with ENOSPC, so the message expected below is that error's text.
  RunResult run = RunPixtrim({}, InDir(dir.path()).StdoutTo("/dev/full"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(IsConsoleWriteReport(run.err, "No space left on device")) << run.err;
}

}  // namespace
