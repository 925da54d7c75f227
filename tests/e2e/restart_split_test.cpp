// A large baseline JPEG with restart markers, alone in its folder or at the
// tail of a batch, is decoded on two cores: what the user sees (the lines,
// the status, the output's bytes) is exactly what one core gives. The test
// hook PIXTRIM_TEST_RESTART_SPLIT ("off": one core, "always": split without
// waiting for an idle core) makes both paths run on any machine.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/images.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

// A camera's kind of file: 4:2:0, a restart marker after every MCU row. At
// 2400 x 1600 (3.8 megapixels) it is above the size the program splits by
// itself and still quick under the sanitizers.
void WriteCameraJpeg(const std::string& path, int width = 2400, int height = 1600) {
  WriteJpeg(path, Photo(width, height), CameraCoding(width));
}

RunWithOutputs RunWith(const TempDir& dir, const Lines& names, const Lines& args, const char* split) {
  RunOptions options = InDir(dir.path());
  if (split != nullptr) options.Env("PIXTRIM_TEST_RESTART_SPLIT", split);
  return RunCollectingOutputs(dir, names, args, options);
}

struct SizeCase {
  const char* name;
  Lines args;
};

TEST(RestartSplit, OneLargeFileGivesTheSameBytesOnTwoCores) {
  TempDir dir;
  WriteCameraJpeg(dir / "camera.jpg");
  // The default size (1/2 decode), a thumbnail (1/8), the full size (no
  // reduction: the helper's band is the largest it holds).
  const SizeCase sizes[] = {{"default", {}}, {"thumbnail", {"-width", "200"}}, {"full size", {"-ratio", "100"}}};
  for (const SizeCase& size : sizes) {
    SCOPED_TRACE(size.name);
    const RunWithOutputs one_core = RunWith(dir, {"camera.jpg"}, size.args, "off");
    const RunWithOutputs split = RunWith(dir, {"camera.jpg"}, size.args, "always");
    const RunWithOutputs as_shipped = RunWith(dir, {"camera.jpg"}, size.args, nullptr);
    for (const RunWithOutputs* outcome : {&one_core, &split, &as_shipped}) {
      EXPECT_EQ(outcome->run.exit_code, 0);
      EXPECT_EQ(outcome->run.err, "");
      ASSERT_EQ(outcome->outputs.size(), 1u);
      EXPECT_GT(outcome->outputs[0].size(), 1000u);
    }
    ExpectSameRun(split, one_core, {"camera.jpg"});
    ExpectSameRun(as_shipped, one_core, {"camera.jpg"});
  }
}

TEST(RestartSplit, BatchTailAndDamagedFilesGiveTheSameAsOneCore) {
  TempDir dir;
  // Small files ahead keep both cores busy; the large ones come last.
  WriteJpeg(dir / "a.jpg", Quadrants(640, 480));
  JpegCoding subsampled;
  subsampled.h_sampling = subsampled.v_sampling = 2;
  WriteJpeg(dir / "b.jpg", Quadrants(480, 640), subsampled);
  WriteCameraJpeg(dir / "c.jpg", 2401, 1599);  // partial last MCU row and column
  const std::string camera = ReadFile(dir / "c.jpg");
  // Cut short in its bottom half, and scrambled there: the decoder's
  // warnings are not errors, the picture comes out as one core makes it.
  WriteFile(dir / "d.jpg", camera.substr(0, camera.size() * 3 / 4));
  std::string scrambled = camera;
  for (size_t i = scrambled.size() * 4 / 5; i < scrambled.size() * 4 / 5 + 300; ++i)
    if (static_cast<uint8_t>(scrambled[i]) != 0xFF) scrambled[i] = static_cast<char>(scrambled[i] ^ 0x33);
  WriteFile(dir / "e.jpg", scrambled);
  const Lines names = {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"};

  const RunWithOutputs one_core = RunWith(dir, names, {}, "off");
  const RunWithOutputs split = RunWith(dir, names, {}, "always");
  const RunWithOutputs as_shipped = RunWith(dir, names, {}, nullptr);
  EXPECT_EQ(one_core.run.exit_code, 0);
  EXPECT_EQ(one_core.run.err, "");
  EXPECT_EQ(one_core.run.lines.end()[-2], "5 files processed.");
  ASSERT_EQ(one_core.outputs.size(), names.size());
  for (const RunWithOutputs* outcome : {&split, &as_shipped}) ExpectSameRun(*outcome, one_core, names);
}

}  // namespace
