// The JPEG writer's own encoder (PIXTRIM_TEST_ENCODER=own, not the
// default): what it decides per picture (the luma fineness, from its bit
// estimate); the tables it writes, read back from the file; its quality
// mapping; its scans on both paths (held and streaming); the pixels it gives
// back within a stated bound of its input. And the plain encoder, the
// default, which keeps libjpeg's own encode byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codec/jpeg/encode/luma_fineness.h"
#include "codec/jpeg/encode/quant_tables.h"
#include "codec/jpeg/libjpeg/writer.h"
#include "codec/jpeg/syntax/layout.h"
#include "support/images.h"
#include "support/run.h"

namespace pixtrim::jpeg {
namespace {

using testing_support::Pixels;
using testing_support::TempDir;

std::string ReadAll(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

// Writes `pixels` (RGB) through the JpegWriter to `path`.
void WriteWithWriter(const std::string& path, const Pixels& pixels) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    JpegWriter writer(fd, pixels.width, pixels.height);
    for (int y = 0; y < pixels.height; ++y)
      writer.WriteRow(pixels.data.data() + static_cast<size_t>(y) * pixels.width * 3);
    writer.Finish();
  }
  ::close(fd);
}

// Sets PIXTRIM_TEST_ENCODER for one scope.
class EncoderSwitch {
 public:
  explicit EncoderSwitch(const char* value) { ::setenv("PIXTRIM_TEST_ENCODER", value, 1); }
  ~EncoderSwitch() { ::unsetenv("PIXTRIM_TEST_ENCODER"); }
};

struct Header {
  bool progressive = false;
  bool jfif = false;
  int precision[3] = {-1, -1, -1};  // of each component's table: 0 is 8-bit
  QuantTable table[3] = {};         // each component's table
  int h[3] = {}, v[3] = {};
  bool read = false;
};

struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

Header ReadHeader(const std::string& bytes) {
  Header header;
  jpeg_decompress_struct cinfo{};
  ErrorJump error;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); };
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return header;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  header.progressive = cinfo.progressive_mode;
  header.jfif = cinfo.saw_JFIF_marker;
  for (int c = 0; c < 3 && c < cinfo.num_components; ++c) {
    const JQUANT_TBL* t = cinfo.quant_tbl_ptrs[cinfo.comp_info[c].quant_tbl_no];
    // libjpeg keeps 16-bit values only when the file's table said so.
    header.precision[c] = 0;
    for (int k = 0; k < DCTSIZE2; ++k) {
      header.table[c][k] = t->quantval[k];
      if (t->quantval[k] > 255) header.precision[c] = 1;
    }
    header.h[c] = cinfo.comp_info[c].h_samp_factor;
    header.v[c] = cinfo.comp_info[c].v_samp_factor;
  }
  header.read = true;
  jpeg_destroy_decompress(&cinfo);
  return header;
}

// The luma fineness the own encoder chose for these pixels, read from the
// luma table of the file it writes (-1 if the table is none of the own).
int FinenessOf(const Pixels& pixels) {
  TempDir dir;
  {
    EncoderSwitch own("own");
    WriteWithWriter(dir / "out.jpg", pixels);
  }
  const Header header = ReadHeader(ReadAll(dir / "out.jpg"));
  for (int fineness = 0; fineness <= kMaxLumaFineness; ++fineness)
    if (header.table[0] == OwnQuantTables(kOwnQuality, fineness).luma) return fineness;
  return -1;
}

TEST(OwnQuantTables, TheQualityMappingScalesEveryEntryOneWay) {
  const QuantTables own = OwnQuantTables(kOwnQuality);
  struct Case {
    int quality;
    int direction;  // -1 finer than the own point, +1 coarser, 0 the same
  };
  for (const Case& c :
       {Case{100, -1}, Case{95, -1}, Case{86, -1}, Case{85, 0}, Case{84, 1}, Case{60, 1}, Case{30, 1}, Case{1, 1}}) {
    SCOPED_TRACE(c.quality);
    const QuantTables t = OwnQuantTables(c.quality);
    int finer = 0, coarser = 0;
    for (const auto& [got, at85] : {std::pair{&t.luma, &own.luma}, {&t.cb, &own.cb}, {&t.cr, &own.cr}}) {
      for (int k = 0; k < 64; ++k) {
        EXPECT_GE((*got)[k], 1);
        EXPECT_LE((*got)[k], 255);
        finer += (*got)[k] < (*at85)[k];
        coarser += (*got)[k] > (*at85)[k];
      }
    }
    if (c.direction < 0) {
      EXPECT_EQ(coarser, 0);
    } else if (c.direction > 0) {
      EXPECT_EQ(finer, 0);
    }
    if (c.direction == 0) {
      EXPECT_EQ(finer + coarser, 0);
    } else {
      EXPECT_GT(finer + coarser, 0) << "a step of quality changes some entries";
    }
  }
  // libjpeg's curve: quality 100 is all ones, quality 1 clamps at 255.
  const QuantTables best = OwnQuantTables(100), worst = OwnQuantTables(1);
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(best.luma[k], 1);
    EXPECT_EQ(worst.cb[k], 255) << k;
  }
  // Out of range: clamped to 1..100.
  EXPECT_EQ(OwnQuantTables(0).luma, worst.luma);
  EXPECT_EQ(OwnQuantTables(101).luma, best.luma);
}

// Each level of luma fineness makes the luma AC steps about a twentieth finer
// and leaves the DC step and the chroma tables as they are; out of range,
// clamped to 0..kMaxLumaFineness.
TEST(OwnQuantTables, LumaFinenessMakesTheLumaACStepsFiner) {
  const QuantTables base = OwnQuantTables(kOwnQuality);
  for (int fineness = 1; fineness <= kMaxLumaFineness; ++fineness) {
    SCOPED_TRACE(fineness);
    const QuantTables finer = OwnQuantTables(kOwnQuality, fineness),
                      previous = OwnQuantTables(kOwnQuality, fineness - 1);
    EXPECT_EQ(finer.luma[0], base.luma[0]);
    EXPECT_EQ(finer.cb, base.cb);
    EXPECT_EQ(finer.cr, base.cr);
    for (int k = 1; k < 64; ++k) {
      EXPECT_LE(finer.luma[k], previous.luma[k]) << k;
      EXPECT_GE(finer.luma[k], 1);
      // Within a rounding of the base step times (20 - fineness) / 20.
      EXPECT_NEAR(finer.luma[k], base.luma[k] * (20 - fineness) / 20.0, 0.5 + 0.025 * (20 - fineness)) << k;
    }
    EXPECT_NE(finer.luma, previous.luma);
  }
  EXPECT_EQ(OwnQuantTables(kOwnQuality, -1).luma, base.luma);
  EXPECT_EQ(OwnQuantTables(kOwnQuality, kMaxLumaFineness + 1).luma, OwnQuantTables(kOwnQuality, kMaxLumaFineness).luma);
}

// The picture with its colour taken out: each pixel its luma, in all
// three samples.
Pixels Colourless(Pixels pixels) {
  for (size_t i = 0; i + 2 < pixels.data.size(); i += 3) {
    const int y = (299 * pixels.data[i] + 587 * pixels.data[i + 1] + 114 * pixels.data[i + 2] + 500) / 1000;
    pixels.data[i] = pixels.data[i + 1] = pixels.data[i + 2] = static_cast<uint8_t>(y);
  }
  return pixels;
}

// Two pictures of one size averaged, sample by sample: smooth colours
// half covered by grain or detail.
Pixels HalfAndHalf(const Pixels& a, const Pixels& b) {
  Pixels out = a;
  for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = static_cast<uint8_t>((a.data[i] + b.data[i] + 1) / 2);
  return out;
}

RgbView View(const Pixels& pixels) {
  return {pixels.data.data(), pixels.width, pixels.height, static_cast<size_t>(pixels.width) * 3};
}

// The rule, by the two estimates (own, reference): finer by one level at
// the first thousandth below 0.74 of the reference, one more for each 0.03
// below that, eight at most; nothing to go by, nothing finer.
TEST(LumaFineness, FollowsTheEstimatesRatio) {
  struct Case {
    int64_t own, reference;
    int fineness;
  };
  for (const Case& c :
       {Case{0, 0, 0}, Case{5, 0, 0}, Case{100, 100, 0}, Case{74, 100, 0}, Case{739, 1000, 1}, Case{711, 1000, 1},
        Case{71, 100, 2}, Case{68, 100, 3}, Case{56, 100, 7}, Case{53, 100, 8}, Case{1, 100, 8}, Case{0, 100, 8}}) {
    SCOPED_TRACE(testing::Message() << c.own << " / " << c.reference);
    EXPECT_EQ(LumaFineness(BitEstimate{c.own, c.reference}), c.fineness);
  }
  EXPECT_EQ(LumaFineness(BitEstimate{60, 100}, FinenessRule{600, 50}), 0);
  EXPECT_EQ(LumaFineness(BitEstimate{50, 100}, FinenessRule{600, 50}), 3);
}

// The estimate counts what each table set leaves of the AC terms: the same
// tables, the same count; coarser ones, fewer; a flat picture or one
// smaller than a macroblock, nothing.
TEST(LumaFineness, EstimatesTheBitsEachTableSetLeaves) {
  const Pixels photo = testing_support::GrainyPhoto(256, 160, 3);
  const QuantTables at85 = OwnQuantTables(85), at50 = OwnQuantTables(50);
  const BitEstimate same = EstimateBits(View(photo), at85, at85);
  EXPECT_GT(same.reference, 1000);
  EXPECT_EQ(same.own, same.reference);
  const BitEstimate coarser = EstimateBits(View(photo), at50, at85);
  EXPECT_LT(coarser.own, coarser.reference * 9 / 10);
  EXPECT_EQ(coarser.reference, same.reference);

  const Pixels flat = testing_support::FromImage(testing_support::Solid(64, 64, 40, 160, 90));
  EXPECT_EQ(EstimateBits(View(flat), at50, at85).reference, 0);
  EXPECT_EQ(FinenessOf(flat), 0);
  const Pixels tiny = testing_support::Photo(15, 40);
  EXPECT_EQ(EstimateBits(View(tiny), at50, at85).reference, 0);
  EXPECT_EQ(FinenessOf(tiny), 0);
}

// What the encoder decides per picture. Smooth colours under a noise finer
// than the own tables' luma steps (which libjpeg's steps would keep): the
// finest luma. Flat colours meeting at edges, and grain or detail at every
// frequency, in colour or not: none (the own tables keep enough of them).
// Smooth colours half covered by grain or detail: none in colour, whose
// chroma takes the bits the own tables save in luma; finer without
// colour, where nothing does. The decision is the pixels' alone.
TEST(LumaFineness, FinerLumaWhereTheOwnTablesWouldSaveTooMuch) {
  struct Case {
    const char* name;
    Pixels pixels;
    int colour, grey;  // the fineness in colour, and with the colour taken out
  };
  const Pixels photo = testing_support::Photo(320, 200);
  const Case cases[] = {
      {"photo", photo, kMaxLumaFineness, kMaxLumaFineness},
      {"quadrants", testing_support::FromImage(testing_support::Quadrants(320, 200)), 0, 0},
      {"grainy", testing_support::GrainyPhoto(320, 200, 3), 0, 0},
      {"detailed", testing_support::Detailed(320, 200, 3), 0, 0},
      {"photo and grain", HalfAndHalf(photo, testing_support::GrainyPhoto(320, 200, 3)), 0, 2},
      {"photo and detail", HalfAndHalf(photo, testing_support::Detailed(320, 200, 3)), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FinenessOf(c.pixels), c.colour);
    EXPECT_EQ(FinenessOf(Colourless(c.pixels)), c.grey);
    EXPECT_EQ(FinenessOf(c.pixels), c.colour);
  }
}

// The tables and scans as they reach the file, for a size on each side of
// the limit of the whole image held (8 MiB pixels): the own tables on both,
// with the picture's luma fineness where it is held and looked at,
// progressive only there, in bands of their own; in colour and without.
TEST(JpegWriterOwnEncoder, WritesItsTablesAsIntended) {
  struct Case {
    int width, height;
    bool colour;
    bool held;
  };
  for (const Case& c : {Case{320, 200, true, true}, Case{320, 200, false, true}, Case{4096, 2049, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.width << (c.colour ? " colour" : " grey"));
    const Pixels grainy =
        HalfAndHalf(testing_support::Photo(c.width, c.height), testing_support::GrainyPhoto(c.width, c.height, 3));
    const Pixels pixels = c.colour ? grainy : Colourless(grainy);
    // As the encoder decides (LumaFineness, above): held, the grey one two
    // levels finer; streaming, never looked at.
    const int fineness = c.held && !c.colour ? 2 : 0;
    const QuantTables own = OwnQuantTables(kOwnQuality, fineness);
    TempDir dir;
    {
      EncoderSwitch own("own");
      WriteWithWriter(dir / "out.jpg", pixels);
    }
    const std::string bytes = ReadAll(dir / "out.jpg");
    const Header header = ReadHeader(bytes);
    ASSERT_TRUE(header.read);
    EXPECT_TRUE(header.jfif);
    EXPECT_EQ(header.progressive, c.held);
    // Held: every term of every component in exactly one scan, none
    // refined bit by bit, the luma DC alone in its scan (each block's DC
    // predicted from its left neighbour). Streaming: one baseline scan.
    const std::vector<JpegScan> scans =
        ParseJpegLayout(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).scans;
    if (c.held) {
      int seen[3][64] = {};
      for (const JpegScan& scan : scans) {
        ASSERT_FALSE(scan.components.empty());
        EXPECT_EQ(scan.ah, 0);
        EXPECT_EQ(scan.al, 0);
        for (int comp : scan.components)
          for (int k = scan.ss; k <= scan.se; ++k) ++seen[comp][k];
        if (scan.ss == 0 && scan.components[0] == 0) {
          EXPECT_EQ(scan.components.size(), 1u);
        }
      }
      for (int comp = 0; comp < 3; ++comp)
        for (int k = 0; k < 64; ++k) EXPECT_EQ(seen[comp][k], 1) << "component " << comp << ", term " << k;
      EXPECT_GT(scans.size(), 3u) << "bands of their own";
    } else {
      ASSERT_EQ(scans.size(), 1u);
      EXPECT_EQ(scans[0].components, (std::vector<int>{0, 1, 2}));
      EXPECT_EQ((std::array{scans[0].ss, scans[0].se, scans[0].ah, scans[0].al}), (std::array{0, 63, 0, 0}));
    }
    EXPECT_EQ(header.table[0], own.luma);
    EXPECT_EQ(header.table[1], own.cb);
    EXPECT_EQ(header.table[2], own.cr);
    for (int comp = 0; comp < 3; ++comp) EXPECT_EQ(header.precision[comp], 0) << "8-bit tables";
    EXPECT_EQ((std::array{header.h[0], header.v[0], header.h[1], header.v[1], header.h[2], header.v[2]}),
              (std::array{2, 2, 1, 1, 1, 1}));
  }
}

// The plain encoder (unset, or PIXTRIM_TEST_ENCODER=plain): the bytes
// libjpeg itself writes at quality 85, 4:2:0, optimised Huffman, baseline,
// from the same rows.
TEST(JpegWriterOwnEncoder, ThePlainEncoderKeepsLibjpegsOwnBytes) {
  const Pixels photo = testing_support::Photo(333, 201);
  TempDir dir;
  WriteWithWriter(dir / "default.jpg", photo);
  {
    EncoderSwitch plain("plain");
    WriteWithWriter(dir / "plain.jpg", photo);
  }
  EXPECT_EQ(ReadAll(dir / "default.jpg"), ReadAll(dir / "plain.jpg"));
  testing_support::JpegCoding coding;
  coding.h_sampling = coding.v_sampling = 2;
  coding.quality = 85;
  coding.optimize_coding = true;
  EXPECT_EQ(ReadAll(dir / "plain.jpg"), testing_support::EncodeJpeg(photo, coding));
  {
    EncoderSwitch own("own");
    WriteWithWriter(dir / "own.jpg", photo);
  }
  EXPECT_NE(ReadAll(dir / "own.jpg"), ReadAll(dir / "plain.jpg"));
}

// Decoded by libjpeg-turbo, the output stays within a bound of the input:
// on a photo-like picture (smooth colours under fine noise, the hardest
// case for any JPEG), on flat colours meeting at sharp edges (where 4:2:0
// chroma blurs) and on grain without colour (which the own encoder gives
// finer luma steps), the mean absolute difference per channel at most 4.5
// levels in 255 and the peak signal-to-noise ratio at least 30 dB. The plain
// encoder meets the same bound (3.8 levels and 32.2 dB at worst here; the
// own encoder 3.9 and 32.2).
TEST(JpegWriterOwnEncoder, DecodesWithinTheBoundOfTheInput) {
  struct Case {
    const char* name;
    Pixels pixels;
  };
  const Case cases[] = {
      {"photo", testing_support::Photo(256, 160)},
      {"quadrants", testing_support::FromImage(testing_support::Quadrants(256, 160))},
      {"grey grain (finer luma)",
       Colourless(HalfAndHalf(testing_support::Photo(256, 160), testing_support::GrainyPhoto(256, 160, 3)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* kind : {"own", "plain"}) {
      SCOPED_TRACE(kind);
      TempDir dir;
      {
        EncoderSwitch which(kind);
        WriteWithWriter(dir / "out.jpg", c.pixels);
      }
      const testing_support::Image back = testing_support::ReadJpeg(dir / "out.jpg");
      ASSERT_EQ(back.width, c.pixels.width);
      ASSERT_EQ(back.height, c.pixels.height);
      double abs_sum = 0, square_sum = 0;
      for (size_t i = 0; i < back.rgb.size(); ++i) {
        const double d = static_cast<double>(back.rgb[i]) - c.pixels.data[i];
        abs_sum += std::abs(d);
        square_sum += d * d;
      }
      const double n = static_cast<double>(back.rgb.size());
      EXPECT_LE(abs_sum / n, 4.5);
      EXPECT_GE(10 * std::log10(255.0 * 255.0 / std::max(square_sum / n, 1e-9)), 30.0);
    }
  }
}

}  // namespace
}  // namespace pixtrim::jpeg
