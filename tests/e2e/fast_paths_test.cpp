// What a user sees is the same whichever JPEG fast paths a run takes: the
// lines, the status and every output byte of a folder of progressive photos
// (ordinary ones, ones libjpeg smooths, one cut short, one with a scan
// libjpeg refuses) with the fast paths as the program takes them and with
// every one off, through the test-only switches PIXTRIM_TEST_LEAVE_OUT_SCANS,
// PIXTRIM_TEST_DC_STREAM and PIXTRIM_TEST_RESTART_SPLIT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/images.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

Pixels Photo(int width, int height) {
  Pixels pixels(width, height, 3);
  uint32_t seed = 5;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        pixels.At(x, y)[c] = static_cast<uint8_t>((x * (c + 1) + y * (3 - c)) / 5 % 200 + (seed >> 27));
      }
  return pixels;
}

std::string Progressive(int h, int v, const std::vector<JpegCoding::Scan>& script = {}) {
  JpegCoding coding;
  coding.progressive = true;
  coding.h_sampling = h, coding.v_sampling = v;
  coding.quality = 88;
  coding.script = script;
  return EncodeJpeg(Photo(1640, 1232), coding);
}

struct Outcome {
  RunResult run;
  std::vector<std::string> outputs;
};

Outcome RunWith(const TempDir& dir, const Lines& names, const Lines& args, bool fast) {
  RunOptions options = InDir(dir.path());
  if (!fast) {
    options.Env("PIXTRIM_TEST_LEAVE_OUT_SCANS", "off");
    options.Env("PIXTRIM_TEST_DC_STREAM", "off");
    options.Env("PIXTRIM_TEST_RESTART_SPLIT", "off");
  }
  Outcome outcome;
  outcome.run = RunPixtrim(args, options);
  for (const std::string& name : names) {
    const std::string output = dir / (name + "_s.jpg");
    outcome.outputs.push_back(ReadFile(output));
    std::remove(output.c_str());
  }
  return outcome;
}

TEST(FastPaths, AFolderComesOutTheSameWithAndWithoutThem) {
  TempDir dir;
  const std::string ordinary = Progressive(2, 1);
  const Lines names = {"ordinary.jpg", "dc-only.jpg", "chroma-dc-only.jpg", "cut.jpg", "bad-scan.jpg"};
  WriteFile(dir / names[0], ordinary);
  WriteFile(dir / names[1], Progressive(1, 1, {{{0, 1, 2}, 0, 0, 0, 0}}));
  WriteFile(dir / names[2], Progressive(2, 1, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}));
  WriteFile(dir / names[3], ordinary.substr(0, ordinary.size() * 3 / 5) + "\xFF\xD9");
  // The second scan (an AC scan of libjpeg's progression) at bit 15.
  std::string bad = ordinary;
  const size_t second = bad.find("\xFF\xDA", bad.find("\xFF\xDA") + 2);
  ASSERT_NE(second, std::string::npos);
  bad[second + 9] = '\x0F';
  WriteFile(dir / names[4], bad);
  // 1/8 for the thumbnail, 1/2 for the default size.
  for (const Lines& args : {Lines{"-width", "200"}, Lines{}}) {
    SCOPED_TRACE(args.empty() ? "default size" : "200 wide");
    const Outcome fast = RunWith(dir, names, args, true), plain = RunWith(dir, names, args, false);
    EXPECT_EQ(fast.run.exit_code, plain.run.exit_code);
    EXPECT_EQ(fast.run.lines, plain.run.lines);
    ASSERT_FALSE(fast.run.lines.empty());
    EXPECT_EQ(fast.run.lines.back(), "Done.");
    for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(fast.outputs[i] == plain.outputs[i]) << names[i];
  }
}

}  // namespace
