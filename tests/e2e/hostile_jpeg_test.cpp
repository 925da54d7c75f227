// Hostile JPEG files through the real binary: headers and scans that claim
// far more work or memory than their bytes can hold are skipped with the
// reason, quickly and without allocating what they claim; honest files of
// the same kinds are still resized. (Control-C inside a long decode:
// fault_test.cpp.)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>

#include "support/fixtures.h"
#include "support/images.h"
#include "support/jpeg_bytes.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

const std::string kSoi = Bytes({0xFF, 0xD8}), kEoi = Bytes({0xFF, 0xD9});

// A grey frame of `marker` (C2 progressive, C9 and CA arithmetic).
std::string GreyFrame(int marker, int width, int height) {
  return JpegSegment(static_cast<uint8_t>(marker),
                     Bytes({8, height >> 8, height & 255, width >> 8, width & 255, 1, 1, 0x11, 0}));
}
std::string GreyScan(int ss, int se, int ah, int al) {
  return JpegSegment(0xDA, Bytes({1, 1, 0x00, ss, se, ah << 4 | al}));
}
// Table 0 of every step 1, and Huffman tables whose one code, a single 0
// bit, is `symbol`: DC difference 0, or end of block.
std::string Tables() {
  return JpegSegment(0xDB, std::string(1, '\0') + std::string(64, '\1')) +
         JpegSegment(0xC4, Bytes({0x00, 1}) + std::string(15, '\0') + Bytes({0})) +
         JpegSegment(0xC4, Bytes({0x10, 1}) + std::string(15, '\0') + Bytes({0}));
}

// A progressive grey picture whose DC scan gives every block its one bit,
// followed by `empty_scans` AC scans that carry no data at all: each makes
// libjpeg walk over every block again.
std::string EmptyScans(int side, int empty_scans) {
  const size_t blocks = static_cast<size_t>(side / 8) * (side / 8);
  std::string file =
      kSoi + Tables() + GreyFrame(0xC2, side, side) + GreyScan(0, 0, 0, 0) + std::string(blocks / 8, '\0');
  for (int i = 0; i < empty_scans; ++i) file += GreyScan(1, 63, 0, 0);
  return file + kEoi;
}

// An arithmetic-coded grey picture of any claimed size: a DC scan, then
// `ac_scans` AC scans, each with `data` bytes of coded data.
std::string Arithmetic(int marker, int width, int height, int ac_scans, size_t data) {
  std::string file = kSoi + JpegSegment(0xDB, std::string(1, '\0') + std::string(64, '\1')) +
                     GreyFrame(marker, width, height) + GreyScan(0, marker == 0xC9 ? 63 : 0, 0, 0) +
                     std::string(data, '\0');
  for (int i = 0; i < ac_scans; ++i) file += GreyScan(1, 63, 0, 0) + std::string(data, '\0');
  return file + kEoi;
}

TEST(HostileJpeg, EachBombIsSkippedWithItsReasonAndHonestFilesAreResized) {
  TempDir dir, scratch;
  // name -> the reason it is skipped (empty: it is resized).
  std::map<std::string, std::string> files = {
      // libjpeg-turbo walks a million blocks for each of 13,200 empty scans:
      // minutes of work in 315 KB.
      {"a_13201_scans.jpg", "claims 8192 x 8192 pixels in 263.2 KB with 13201 scans: refused as a decompression bomb"},
      // Fewer scans than the limit, still 400 million block visits.
      {"b_401_scans.jpg", "claims 8192 x 8192 pixels in 135.2 KB with 401 scans: refused as a decompression bomb"},
      // A gigabyte of coefficients in 10 KB of arithmetic coding.
      {"c_arithmetic_scans.jpg",
       "claims 23000 x 23000 pixels in 10.1 KB with 1000 scans: refused as a decompression bomb"},
      // 1.9 billion pixels in a few hundred bytes.
      {"d_arithmetic_huge.jpg", "claims 57388 x 32788 pixels in 413 bytes: refused as a decompression bomb"},
      // Huffman coding needs a bit a block: 10 KB cannot hold 8 million.
      {"e_huffman_short.jpg", "file too short for 23000 x 23000 pixels: cut short or damaged"},
      // Enough bytes for its blocks, but 1.8 GB of coefficients.
      {"f_coefficients.jpg", "progressive JPEG too large to decode: 30000 x 30000 pixels"},
      // Stray bytes between the start marker and the next one: libjpeg
      // skips them, with a warning.
      {"g_stray_bytes.jpg", ""},
      {"h_progressive.jpg", ""},
      {"i_arithmetic_progressive.jpg", ""},
  };
  WriteFile(dir / "a_13201_scans.jpg", EmptyScans(8192, 13200));
  WriteFile(dir / "b_401_scans.jpg", EmptyScans(8192, 400));
  WriteFile(dir / "c_arithmetic_scans.jpg", Arithmetic(0xCA, 23000, 23000, 999, 0));
  WriteFile(dir / "d_arithmetic_huge.jpg", Arithmetic(0xC9, 57388, 32788, 0, 317));
  std::string short_file =
      kSoi + Tables() + GreyFrame(0xC2, 23000, 23000) + GreyScan(0, 0, 0, 0) + std::string(10000, '\0') + kEoi;
  WriteFile(dir / "e_huffman_short.jpg", short_file);
  WriteFile(dir / "f_coefficients.jpg", EmptyScans(30000, 1));
  WriteJpeg(scratch / "q.jpg", Quadrants(640, 480));
  const std::string real = ReadFile(scratch / "q.jpg");
  WriteFile(dir / "g_stray_bytes.jpg", kSoi + std::string("\0\x13junk", 6) + real.substr(2));
  JpegCoding progressive;
  progressive.progressive = true;
  progressive.h_sampling = progressive.v_sampling = 2;
  WriteJpeg(dir / "h_progressive.jpg", NoisyQuadrants(2400, 1600, 3), progressive);
  JpegCoding arithmetic = progressive;
  arithmetic.arithmetic = true;
  WriteJpeg(dir / "i_arithmetic_progressive.jpg", Quadrants(1600, 1200), arithmetic);

  const Clock::time_point start = Clock::now();
  // pixtrim's own peak, read from its status while it runs: a child's rusage
  // would also count the forking test process, which under AddressSanitizer
  // is large on its own.
  long peak_kb = 0;
  RunResult run = RunPixtrimWatchingMemory({}, InDir(dir.path()).SmallSanitizerQuarantine(), &peak_kb);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // What the run prints after its banner and the size notice, in the order
  // the file system lists the files.
  Lines expected;
  Lines left;
  int saved = 0;
  for (const std::string& name : ListingOrder(dir.path())) {
    const auto it = files.find(name);
    if (it == files.end()) continue;
    const std::string& reason = it->second;
    left.push_back(name);
    expected.push_back("Processing File " + name);
    if (reason.empty()) {
      expected.push_back("Saving file : " + name + "_s.jpg");
      left.push_back(name + "_s.jpg");
      ++saved;
    } else {
      expected.push_back("Skipped " + name + ": " + reason);
    }
  }
  expected.push_back(std::to_string(saved) + " files processed.");
  expected.push_back("Done.");
  ASSERT_GE(run.lines.size(), 5u) << run.out;
  EXPECT_EQ(Lines(run.lines.begin() + 5, run.lines.end()), expected) << run.out;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Entries(dir.path()), left) << "only the honest files have outputs, and no temporary file is left";

  // The outputs show the picture: the quadrants, in place.
  const std::vector<Colour> stray = QuadrantMeans(ReadJpeg(dir / "g_stray_bytes.jpg_s.jpg"));
  EXPECT_TRUE(Near(stray[0], 255, 0, 0, 12) && Near(stray[3], 255, 255, 255, 12));
  const Image arith = ReadJpeg(dir / "i_arithmetic_progressive.jpg_s.jpg");
  EXPECT_EQ(arith.width, 800);
  EXPECT_EQ(arith.height, 600);
  EXPECT_TRUE(Near(QuadrantMeans(arith)[1], 0, 255, 0, 12));
  EXPECT_EQ(ReadJpeg(dir / "h_progressive.jpg_s.jpg").height, 533);

  // Bounds that only a runaway breaks: today's figures are well under a
  // second and under 100 MB.
  EXPECT_LT(seconds, 20.0);
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 768L * 1024) << "peak memory of the run";
}

}  // namespace
