// The JPEG writer gives up when the run is told to stop, also inside
// libjpeg: jpeg_finish_compress writes the optimised Huffman codes of the
// whole image in one call, and the writer's progress monitor leaves it
// through libjpeg's error path. Each case runs in a child process, since the
// stop, once requested, holds for the rest of the process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "base/errors.h"
#include "sys/interrupt.h"
#include "codec/jpeg/libjpeg/writer.h"

namespace pixtrim {
namespace {
using namespace jpeg;

// 2048 x 2048 is within the size that gets optimised Huffman tables.
constexpr int kSide = 2048;

// Exit status 0: EControlC came out of `step`, after `rows` rows written
// and the stop requested; 1: nothing came out; 2: another error.
[[noreturn]] void StopAndExpectControlC(int rows, const std::function<void(JpegWriter&, const uint8_t*)>& step) {
  const int fd = ::open("/dev/null", O_WRONLY);
  JpegWriter writer(fd, kSide, kSide);
  const std::vector<uint8_t> row(static_cast<size_t>(kSide) * 3, 128);
  for (int y = 0; y < rows; ++y) writer.WriteRow(row.data());
  RequestStop();
  try {
    step(writer, row.data());
  } catch (const EControlC&) {
    std::_Exit(0);
  } catch (...) {
    std::_Exit(2);
  }
  std::_Exit(1);
}

TEST(EncoderStopDeathTest, InsideTheFinalPassOfTheOptimisedCodes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopAndExpectControlC(kSide, [](JpegWriter& writer, const uint8_t*) { writer.Finish(); }),
              ::testing::ExitedWithCode(0), "");
}

TEST(EncoderStopDeathTest, AtTheNextRow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopAndExpectControlC(100, [](JpegWriter& writer, const uint8_t* row) { writer.WriteRow(row); }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pixtrim
