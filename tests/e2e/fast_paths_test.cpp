// What a user sees is the same whichever JPEG fast paths a run takes: the
// lines, the status and every output byte of a folder of progressive photos
// (ordinary ones, ones libjpeg smooths, one cut short, one with a scan
// libjpeg refuses) with the fast paths as the program takes them and with
// every one off, through the test-only switches PIXTRIM_TEST_LEAVE_OUT_SCANS,
// PIXTRIM_TEST_DC_STREAM, PIXTRIM_TEST_RESTART_SPLIT,
// PIXTRIM_TEST_ENTROPY_DECODER and PIXTRIM_TEST_WHOLE_SCANS (and with whole
// scans on two threads on every file).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/images.h"
#include "support/jpeg_bytes.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

// A photo of 1640 x 1232, progressive, luma sampled h x v, by `script`.
std::string ProgressivePhoto(int h, int v, const std::vector<JpegCoding::Scan>& script = {}) {
  JpegCoding coding = Progressive(h, v, script);
  coding.quality = 88;
  return EncodeJpeg(Photo(1640, 1232), coding);
}

enum class Paths { kAsTheProgramTakesThem, kWholeScansOnTwoThreads, kNone };

// The plain decode: every fast path off, the decoders' test switches set.
RunWithOutputs RunWith(const TempDir& dir, const Lines& names, const Lines& args, Paths paths) {
  RunOptions options = InDir(dir.path());
  if (paths == Paths::kNone) {
    for (const char* path : {"PIXTRIM_TEST_LEAVE_OUT_SCANS", "PIXTRIM_TEST_DC_STREAM", "PIXTRIM_TEST_RESTART_SPLIT",
                             "PIXTRIM_TEST_ENTROPY_DECODER", "PIXTRIM_TEST_WHOLE_SCANS"})
      options.Env(path, "off");
  }
  if (paths == Paths::kWholeScansOnTwoThreads) options.Env("PIXTRIM_TEST_WHOLE_SCANS", "always");
  return RunCollectingOutputs(dir, names, args, options);
}

TEST(FastPaths, AFolderComesOutTheSameWithAndWithoutThem) {
  TempDir dir;
  const std::string ordinary = ProgressivePhoto(2, 1);
  const Lines names = {"ordinary.jpg", "dc-only.jpg", "chroma-dc-only.jpg", "cut.jpg", "bad-scan.jpg"};
  WriteFile(dir / names[0], ordinary);
  WriteFile(dir / names[1], ProgressivePhoto(1, 1, {{{0, 1, 2}, 0, 0, 0, 0}}));
  WriteFile(dir / names[2], ProgressivePhoto(2, 1, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}));
  WriteFile(dir / names[3], ordinary.substr(0, ordinary.size() * 3 / 5) + "\xFF\xD9");
  // The second scan (an AC scan of libjpeg's progression) at bit 15.
  std::string bad = ordinary;
  const std::vector<ScanPlace> scans = ScanPlaces(bad);
  ASSERT_GE(scans.size(), 2u);
  const size_t second = scans[1].sos;
  bad[second + 9] = '\x0F';
  WriteFile(dir / names[4], bad);
  // 1/8 for the thumbnail, 1/2 for the default size.
  for (const Lines& args : {Lines{"-width", "200"}, Lines{}}) {
    SCOPED_TRACE(args.empty() ? "default size" : "200 wide");
    const RunWithOutputs plain = RunWith(dir, names, args, Paths::kNone);
    for (const Paths paths : {Paths::kAsTheProgramTakesThem, Paths::kWholeScansOnTwoThreads}) {
      SCOPED_TRACE(paths == Paths::kAsTheProgramTakesThem ? "as the program takes them" : "whole scans on two threads");
      const RunWithOutputs fast = RunWith(dir, names, args, paths);
      ExpectSameRun(fast, plain, names);
      ASSERT_FALSE(fast.run.lines.empty());
      EXPECT_EQ(fast.run.lines.back(), "Done.");
    }
  }
}

}  // namespace
