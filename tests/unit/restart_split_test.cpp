// The restart split: a baseline JPEG's bottom band decoded from a restart
// marker on a helper thread must give exactly the rows one libjpeg decoder
// gives, for every chroma sampling, DCT scale, odd size and restart layout;
// and where it cannot split or its band is damaged, the file's own decoder
// makes the rows, still the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/jpeg/restart_split.h"
#include "sys/spare_cores.h"
#include "support/fixtures.h"
#include "support/jpeg_bytes.h"
#include "support/libjpeg_decode.h"
#include "support/run.h"

namespace pixtrim {
namespace {
using namespace jpeg;

using testing_support::JpegCoding;
using testing_support::Pixels;
using testing_support::TempDir;

struct Decoded {
  std::vector<uint8_t> rows;
  int32_t helper_rows = 0;
  long warnings = 0;
};

// libjpeg's decoder over the file, started at 1/`reduction` (the rows go
// through the split, or straight to the program).
struct MainDecoder {
  testing_support::LibjpegDecoder decoder;

  MainDecoder(const std::string& path, int reduction, J_COLOR_SPACE out)
      : decoder(testing_support::JpegFile{path}, {reduction, out}) {
    decoder.Start();
  }
  jpeg_decompress_struct& cinfo() { return decoder.cinfo(); }
  int fd() const { return ::fileno(decoder.file()); }
  RestartSplit::RowReader Reader() {
    return [this](uint8_t* row) { return decoder.ReadRow(row); };
  }
};

// Decodes the whole file with one decoder, or (given a policy) through a
// restart split over that decoder, as the program's JPEG source does.
Decoded Decode(const std::string& path, int reduction, J_COLOR_SPACE out, const RestartSplitPolicy* policy) {
  MainDecoder main(path, reduction, out);
  const jpeg_decompress_struct& cinfo = main.cinfo();
  const size_t row_bytes = size_t{cinfo.output_width} * cinfo.output_components;
  const RestartSplit::RowReader read_main = main.Reader();
  std::unique_ptr<RestartSplit> split;
  if (policy != nullptr) split = RestartSplit::ForDecoder(main.fd(), &main.cinfo(), read_main, *policy);
  Decoded decoded;
  decoded.rows.resize(row_bytes * cinfo.output_height);
  for (JDIMENSION y = 0; y < cinfo.output_height; ++y) {
    uint8_t* row = decoded.rows.data() + row_bytes * y;
    if (!(split ? split->ReadRow(row) : read_main(row))) throw std::runtime_error("row " + std::to_string(y));
  }
  if (split) decoded.helper_rows = split->HelperRows();
  decoded.warnings = main.decoder.warnings();
  return decoded;
}

// A photo-like RGB picture written to `dir` as `name` with a restart marker
// every `restart` MCUs (and sampling `h` x `v`); its path.
std::string PhotoJpeg(const TempDir& dir, const std::string& name, int width, int height, int restart, int h = 1,
                      int v = 1) {
  JpegCoding coding;
  coding.h_sampling = h;
  coding.v_sampling = v;
  coding.quality = 90;
  coding.restart_interval = restart;
  const std::string path = dir / name;
  testing_support::WriteJpeg(path, testing_support::GrainyPhoto(width, height, 3), coding);
  return path;
}

RestartSplitPolicy AnyFile() {
  RestartSplitPolicy policy;
  policy.need_spare_core = false;
  policy.min_pixels = 0;
  return policy;
}

struct Sampling {
  const char* name;
  int components, h, v;
  J_COLOR_SPACE out;
};

const Sampling kSamplings[] = {
    {"444", 3, 1, 1, JCS_RGB},   {"422", 3, 2, 1, JCS_RGB},        {"420", 3, 2, 2, JCS_RGB},
    {"440", 3, 1, 2, JCS_RGB},   {"grey", 1, 1, 1, JCS_GRAYSCALE}, {"grey_as_rgb", 1, 1, 1, JCS_RGB},
    {"cmyk", 4, 1, 1, JCS_CMYK},
};

// MCUs per row of a picture `width` wide at this sampling.
int McusPerRow(const Sampling& s, int width) {
  const int mcu_width = s.components == 1 ? 8 : 8 * s.h;
  return (width + mcu_width - 1) / mcu_width;
}

TEST(RestartSplit, RowsAreByteIdenticalToOneDecoder) {
  TempDir dir;
  // Odd sizes: the last MCU row and column are partial.
  const int width = 203, height = 301;
  struct Layout {
    const char* name;
    int rows, mcus;  // the restart interval: whole MCU rows, or else MCUs
  };
  const Layout layouts[] = {
      {"every row", 1, 0}, {"every 3 rows", 3, 0},
      {"2 MCUs", 0, 2},    // 26 or 13 MCUs a row: every row or every other row begins an interval
      {"7 MCUs", 0, 7},    // rows begin an interval only every 7 rows
      {"11 MCUs", 0, 11},  // every 11 rows: the band moves to begin below one
  };
  for (const Sampling& s : kSamplings) {
    const Pixels pixels = testing_support::GrainyPhoto(width, height, s.components);
    for (const Layout& layout : layouts) {
      JpegCoding coding;
      coding.h_sampling = s.h;
      coding.v_sampling = s.v;
      coding.quality = 90;
      coding.restart_interval = layout.rows > 0 ? layout.rows * McusPerRow(s, width) : layout.mcus;
      const std::string path = dir / (std::string(s.name) + ".jpg");
      testing_support::WriteJpeg(path, pixels, coding);
      for (int reduction : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::string(s.name) + ", restart " + layout.name + ", 1/" + std::to_string(reduction));
        const Decoded plain = Decode(path, reduction, s.out, nullptr);
        const RestartSplitPolicy policy = AnyFile();
        const Decoded split = Decode(path, reduction, s.out, &policy);
        EXPECT_GT(split.helper_rows, 0);
        EXPECT_EQ(plain.warnings, 0);
        ASSERT_EQ(split.rows.size(), plain.rows.size());
        EXPECT_TRUE(split.rows == plain.rows);
      }
    }
  }
}

TEST(RestartSplit, HelperTakesAboutItsShareOfTheRows) {
  TempDir dir;
  const std::string path = PhotoJpeg(dir, "share.jpg", 640, 640, McusPerRow(kSamplings[2], 640), 2, 2);
  RestartSplitPolicy policy = AnyFile();
  policy.helper_share = 0.55;
  const Decoded split = Decode(path, 1, JCS_RGB, &policy);
  // 40 MCU rows, 38 left below the file decoder's reach at the start; 55%
  // of them (21 rows of 16 pixels) go to the helper.
  EXPECT_EQ(split.helper_rows, 21 * 16);
  policy.helper_share = 0.25;
  EXPECT_EQ(Decode(path, 1, JCS_RGB, &policy).helper_rows, 10 * 16);
  // A buffer bound of 5 MCU rows' worth makes a band of 5 MCU rows.
  policy.max_buffer = size_t{640} * 3 * 16 * 5 + 100;
  EXPECT_EQ(Decode(path, 1, JCS_RGB, &policy).helper_rows, 5 * 16);

  // With a marker every 4 MCU rows the band moves to begin one row below an
  // interval's start: 19 rows (from row 21, the helper starting at row 20)
  // rather than 21; 15 (from row 25) when the buffer holds no more than 18.
  const std::string sparse = PhotoJpeg(dir, "sparse.jpg", 640, 640, 4 * McusPerRow(kSamplings[2], 640), 2, 2);
  policy = AnyFile();
  policy.helper_share = 0.55;
  EXPECT_EQ(Decode(sparse, 1, JCS_RGB, &policy).helper_rows, 19 * 16);
  policy.max_buffer = size_t{640} * 3 * 16 * 18;
  EXPECT_EQ(Decode(sparse, 1, JCS_RGB, &policy).helper_rows, 15 * 16);
}

TEST(RestartSplit, FilesItCannotSplitDecodeOnTheFileDecoder) {
  TempDir dir;
  const int width = 203, height = 301;
  struct Case {
    const char* name;
    JpegCoding coding;
    int reduction;
  };
  JpegCoding none;
  JpegCoding progressive;
  progressive.progressive = true;
  progressive.restart_interval = 13;
  JpegCoding arithmetic;
  arithmetic.arithmetic = true;
  arithmetic.restart_interval = 13;
  JpegCoding one_interval;  // a single interval: no marker to start from
  one_interval.restart_interval = 65535;
  JpegCoding far_apart;  // an interval of 34 MCU rows of 38: no band of 4 rows or more below one
  far_apart.restart_interval = 34 * 26;
  const Case cases[] = {
      {"no restart markers", none, 2},   {"progressive", progressive, 2},      {"arithmetic", arithmetic, 2},
      {"one interval", one_interval, 2}, {"intervals too long", far_apart, 1},
  };
  const Pixels pixels = testing_support::GrainyPhoto(width, height, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "file.jpg";
    testing_support::WriteJpeg(path, pixels, c.coding);
    const RestartSplitPolicy policy = AnyFile();
    const Decoded plain = Decode(path, c.reduction, JCS_RGB, nullptr);
    const Decoded split = Decode(path, c.reduction, JCS_RGB, &policy);
    EXPECT_EQ(split.helper_rows, 0);
    EXPECT_TRUE(split.rows == plain.rows);
  }
}

TEST(RestartSplit, DamagedBandDecodesAsOneDecoderWould) {
  TempDir dir;
  const std::string clean = PhotoJpeg(dir, "clean.jpg", 320, 480, McusPerRow(kSamplings[2], 320), 2, 2);
  const std::string bytes = testing_support::ReadFile(clean);
  const std::vector<size_t> markers = testing_support::RestartMarkers(bytes);
  ASSERT_EQ(markers.size(), 29u);  // 30 MCU rows, one interval each
  // The helper's band is the bottom 15 MCU rows (240 rows at full size).

  // Damage in the helper's band, where the helper hands out the rows above
  // it and the file's decoder makes the rest; and damage above the band,
  // which can leave the file's decoder resynchronised at another marker than
  // the one the helper starts from: there the helper's rows are not used.
  struct Case {
    const char* name;
    std::string bytes;
    bool above;
  };
  std::vector<Case> cases;
  for (const bool above : {false, true}) {
    const size_t at = above ? markers[4] : markers[24];
    std::string cut = bytes.substr(0, at + 40);
    std::string scrambled = bytes;
    for (size_t i = at + 10; i < at + 60; ++i)
      if (static_cast<uint8_t>(scrambled[i]) != 0xFF) scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5A);
    std::string misnumbered = bytes;
    misnumbered[at + 1] = static_cast<char>(0xD0 + (static_cast<uint8_t>(bytes[at + 1]) - 0xD0 + 3) % 8);
    std::string missing = bytes;
    missing.erase(at, 2);
    std::string extra_marker = bytes;
    extra_marker.insert(at + 20, "\xFF\xD7", 2);
    std::string garbage_before_marker = bytes;
    garbage_before_marker.insert(at, "\x12\x34\x56", 3);
    if (!above) cases.push_back({"cut short", cut, above});  // above, the helper's band is not there at all
    cases.push_back({"scrambled", scrambled, above});
    cases.push_back({"marker misnumbered", misnumbered, above});
    cases.push_back({"marker missing", missing, above});
    cases.push_back({"marker added", extra_marker, above});
    cases.push_back({"garbage before a marker", garbage_before_marker, above});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.above ? " above the band" : " in the band"));
    const std::string path = dir / "damaged.jpg";
    testing_support::WriteFile(path, c.bytes);
    for (int reduction : {1, 8}) {
      const RestartSplitPolicy policy = AnyFile();
      const Decoded plain = Decode(path, reduction, JCS_RGB, nullptr);
      const Decoded split = Decode(path, reduction, JCS_RGB, &policy);
      EXPECT_TRUE(split.rows == plain.rows) << "at 1/" << reduction;
      if (c.above) {
        EXPECT_EQ(split.helper_rows, 0);
      } else {
        EXPECT_GT(split.helper_rows, 0) << "at 1/" << reduction;
        EXPECT_LT(split.helper_rows, 240 / reduction);  // not the whole band
      }
      // The file's decoder decoded every damaged row, with the warnings it
      // always gives.
      EXPECT_GT(plain.warnings, 0);
      EXPECT_EQ(split.warnings, plain.warnings);
    }
  }
}

TEST(RestartSplit, EndingEarlyStopsTheHelper) {
  TempDir dir;
  const std::string path = PhotoJpeg(dir, "early.jpg", 640, 960, 10);
  for (int rows : {0, 1, 5, 500}) {
    MainDecoder main(path, 1, JCS_RGB);
    std::vector<uint8_t> row(size_t{main.cinfo().output_width} * 3);
    auto split = RestartSplit::ForDecoder(main.fd(), &main.cinfo(), main.Reader(), AnyFile());
    ASSERT_NE(split, nullptr);
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(split->ReadRow(row.data()));
    // The helper is mid-band, or has not begun, or is done: it must end and
    // be joined before the decoder and the file go.
    split.reset();
  }
}

TEST(RestartSplit, TakesOnlyAnIdleCoreAndGivesItBack) {
  TempDir dir;
  const std::string path = PhotoJpeg(dir, "cores.jpg", 320, 320, 40);
  RestartSplitPolicy policy = AnyFile();
  policy.need_spare_core = true;
  ASSERT_EQ(SpareCores::Idle(), 0);
  EXPECT_EQ(Decode(path, 1, JCS_RGB, &policy).helper_rows, 0);  // no idle worker
  SpareCores::WorkerIdle();
  EXPECT_GT(Decode(path, 1, JCS_RGB, &policy).helper_rows, 0);
  EXPECT_EQ(SpareCores::Idle(), 1);  // given back
  EXPECT_TRUE(SpareCores::TryBorrow());
  EXPECT_FALSE(SpareCores::TryBorrow());
  SpareCores::GiveBack();
  SpareCores::WorkerBusy();
  EXPECT_EQ(SpareCores::Idle(), 0);
}

}  // namespace
}  // namespace pixtrim
