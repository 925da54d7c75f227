// pixtrim's progressive entropy decoder against libjpeg's: every
// coefficient of every block compared, over the codings a progressive file
// can have, on both the BMI2 and the portable path; and on damaged files,
// where it must give libjpeg's result or hand the file back, never a
// different one.
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/jpeg/entropy/progressive_entropy.h"
#include "codec/jpeg/fast_paths.h"
#include "support/coefficients.h"
#include "support/images.h"
#include "support/jpeg_bytes.h"

namespace {

using pixtrim::jpeg::EntropyPath;
using testing_support::Coefficients;
using testing_support::Detailed;
using testing_support::EncodeJpeg;
using testing_support::FirstCoefficientDifference;
using testing_support::JpegCoding;
using testing_support::Pixels;
using testing_support::Progressive;
using testing_support::ReadCoefficients;
using testing_support::ScanPlace;
using testing_support::ScanPlaces;
using Scan = JpegCoding::Scan;
using testing_support::WholeScanThreads;

JpegCoding Restarts(JpegCoding coding, int interval) {
  coding.restart_interval = interval;
  return coding;
}

JpegCoding Optimised(JpegCoding coding) {
  coding.optimize_coding = true;
  return coding;
}

JpegCoding Quality(JpegCoding coding, int quality) {
  coding.quality = quality;
  return coding;
}

// Spectral selection alone: every band sent once, at full precision.
std::vector<Scan> SpectralOnly() {
  return {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 1, 0, 0}, {{0}, 2, 5, 0, 0},  {{0}, 6, 63, 0, 0},
          {{1}, 1, 63, 0, 0},      {{2}, 1, 9, 0, 0}, {{2}, 10, 63, 0, 0}};
}

// Successive approximation down to single bits: DC from bit 4, AC from bit
// 5 (luminance) and 3 (chroma), each refined one bit at a time.
std::vector<Scan> SingleBits() {
  std::vector<Scan> s = {{{0, 1, 2}, 0, 0, 0, 4}, {{0}, 1, 63, 0, 5}, {{1}, 1, 63, 0, 3}, {{2}, 1, 63, 0, 3}};
  for (int al = 3; al >= 0; --al) s.push_back({{0, 1, 2}, 0, 0, al + 1, al});
  for (int al = 4; al >= 0; --al) s.push_back({{0}, 1, 63, al + 1, al});
  for (int al = 2; al >= 0; --al) {
    s.push_back({{1}, 1, 63, al + 1, al});
    s.push_back({{2}, 1, 63, al + 1, al});
  }
  return s;
}

// Every component on its own, DC included; refinement in split bands.
std::vector<Scan> PerComponent() {
  std::vector<Scan> s;
  for (int c = 0; c < 3; ++c) s.push_back({{c}, 0, 0, 0, 1});
  for (int c = 2; c >= 0; --c) {
    s.push_back({{c}, 1, 20, 0, 2});
    s.push_back({{c}, 21, 63, 0, 2});
  }
  for (int c = 0; c < 3; ++c) s.push_back({{c}, 0, 0, 1, 0});
  for (int c = 0; c < 3; ++c) {
    s.push_back({{c}, 1, 20, 2, 1});
    s.push_back({{c}, 21, 63, 2, 1});
    s.push_back({{c}, 1, 63, 1, 0});
  }
  return s;
}

std::vector<Scan> GreySingleBits() {
  std::vector<Scan> s = {{{0}, 0, 0, 0, 2}, {{0}, 1, 2, 0, 3}, {{0}, 3, 63, 0, 3}};
  for (int al = 1; al >= 0; --al) s.push_back({{0}, 0, 0, al + 1, al});
  for (int al = 2; al >= 0; --al) s.push_back({{0}, 1, 63, al + 1, al});
  return s;
}

struct Case {
  const char* name;
  int width, height, components;
  JpegCoding coding;
};

JpegCoding Sampled(JpegCoding coding, std::vector<std::array<int, 2>> sampling) {
  coding.sampling = std::move(sampling);
  return coding;
}

JpegCoding Space(JpegCoding coding, JpegCoding::Space space) {
  coding.space = space;
  return coding;
}

const std::vector<Case>& Codings() {
  static const std::vector<Case> cases = {
      {"default progression 4:2:0", 227, 149, 3, Progressive(2, 2)},
      {"default progression 4:2:2", 227, 149, 3, Progressive(2, 1)},
      {"default progression 4:4:4", 227, 149, 3, Progressive()},
      {"default progression 4:4:0", 120, 97, 3, Progressive(1, 2)},
      {"default progression, chroma at 2x2 and luma 1x1", 75, 61, 3, Sampled(Progressive(), {{1, 1}, {2, 2}, {2, 2}})},
      {"grey", 201, 133, 1, Progressive()},
      {"grey, single bits", 201, 133, 1, Progressive(1, 1, GreySingleBits())},
      {"CMYK", 131, 77, 4, Progressive()},
      {"YCCK 4:2:0", 131, 77, 4, Space(Progressive(2, 2), JpegCoding::Space::kYcck)},
      {"spectral selection only 4:2:0", 227, 149, 3, Progressive(2, 2, SpectralOnly())},
      {"successive approximation to single bits 4:2:0", 227, 149, 3, Progressive(2, 2, SingleBits())},
      {"successive approximation to single bits 4:4:4", 150, 90, 3, Progressive(1, 1, SingleBits())},
      {"per-component scans 4:2:2", 227, 149, 3, Progressive(2, 1, PerComponent())},
      {"restart every MCU", 99, 67, 3, Restarts(Progressive(2, 2), 1)},
      {"restart every 3 MCUs", 227, 149, 3, Restarts(Progressive(2, 2), 3)},
      {"restart every 7 MCUs, single bits", 227, 149, 3, Restarts(Progressive(2, 2, SingleBits()), 7)},
      {"restart every 5 MCUs, per component", 227, 149, 3, Restarts(Progressive(2, 1, PerComponent()), 5)},
      {"restarts, grey", 201, 133, 1, Restarts(Progressive(1, 1, GreySingleBits()), 4)},
      {"optimised Huffman tables", 227, 149, 3, Optimised(Progressive(2, 2))},
      {"optimised tables, single bits", 227, 149, 3, Optimised(Progressive(2, 2, SingleBits()))},
      {"optimised tables, restarts", 227, 149, 3, Optimised(Restarts(Progressive(2, 1), 2))},
      {"quality 100", 160, 120, 3, Quality(Progressive(2, 2), 100)},
      {"quality 100, single bits", 160, 120, 3, Quality(Progressive(2, 2, SingleBits()), 100)},
      {"quality 20 (long EOB runs)", 227, 149, 3, Quality(Progressive(2, 2), 20)},
      {"one pixel", 1, 1, 3, Progressive(2, 2)},
      {"one block row", 64, 8, 3, Progressive(2, 2)},
      {"odd size 17x9", 17, 9, 3, Progressive(2, 2)},
      {"odd size 33x65 4:2:2", 33, 65, 3, Progressive(2, 1)},
      {"odd size with restarts", 45, 23, 3, Restarts(Progressive(2, 2, SingleBits()), 2)},
  };
  return cases;
}

struct PathRow {
  const char* name;
  EntropyPath path;
};
const PathRow kPaths[] = {{"BMI2", EntropyPath::kBmi2}, {"portable", EntropyPath::kPortable}};

TEST(JpegProgressiveEntropy, IsAvailableWithThisLibjpeg) {
  const pixtrim::jpeg::EntropyModuleStatus status = pixtrim::jpeg::ProgressiveEntropyStatus();
  EXPECT_TRUE(status.available) << status.reason;
}

// How the source hands out the bytes: all at once, or in pieces of a few
// bytes, so that stuffed bytes, markers and the eight-byte reads straddle
// the ends of its buffers (as with pixtrim's reader of byte ranges); and
// whether our decoder takes the scans in libjpeg's slot or decodes them
// whole from the bytes, on one thread or two.
struct SourceRow {
  const char* name;
  size_t pieces;
  WholeScanThreads whole;
};
const SourceRow kSources[] = {
    {"whole", 0, WholeScanThreads::kNone},
    {"in pieces of 1 to 13 bytes", 13, WholeScanThreads::kNone},
    {"whole scans, one thread", 0, WholeScanThreads::kOne},
    {"whole scans, two threads, source in pieces", 13, WholeScanThreads::kTwo},
};

TEST(JpegProgressiveEntropy, GivesLibjpegsCoefficientsForEveryCoding) {
  for (const PathRow& path : kPaths) {
    if (path.path == EntropyPath::kBmi2 && !pixtrim::jpeg::CpuTakesBmi2Path()) {
      ADD_FAILURE() << "this CPU does not run the BMI2 path: only the portable one is tested";
      continue;
    }
    for (const SourceRow& source : kSources)
      for (const Case& c : Codings()) {
        SCOPED_TRACE(std::string(path.name) + ", " + source.name + ", " + c.name);
        const std::string jpeg = EncodeJpeg(Detailed(c.width, c.height, c.components), c.coding);
        Coefficients ours;
        EXPECT_EQ(FirstCoefficientDifference(jpeg, path.path, &ours, source.pieces, source.whole), "");
        // Not handed back: our decoder did decode the file.
        EXPECT_TRUE(ours.attached);
        EXPECT_FALSE(ours.irregular) << ours.irregular_reason;
        EXPECT_EQ(ours.warnings, 0);
        const int scans = static_cast<int>(ScanPlaces(jpeg).size());
        EXPECT_EQ(ours.scans_taken_whole, source.whole == WholeScanThreads::kNone ? 0 : scans);
        // Scans decoded whole are not walked by libjpeg (whose walk would
        // race with the decoding threads over its arrays): it reads each
        // scan's markers and passes over its rows at once, twice through the
        // progress monitor a scan, the first scan too.
        if (source.whole != WholeScanThreads::kNone) {
          EXPECT_LE(ours.progress_calls, 2 * scans + 2);
        }
      }
  }
}

// libjpeg's default progression of a large picture, so that every scan
// runs long enough for the eight-byte reads, refills across the source's
// buffers and EOB runs spanning many blocks.
TEST(JpegProgressiveEntropy, GivesLibjpegsCoefficientsForALargePicture) {
  const std::string jpeg = EncodeJpeg(Detailed(1100, 700, 3, 7), Progressive(2, 1));
  for (const PathRow& path : kPaths)
    for (const SourceRow& source : kSources) {
      SCOPED_TRACE(std::string(path.name) + ", " + source.name);
      Coefficients ours;
      EXPECT_EQ(FirstCoefficientDifference(jpeg, path.path, &ours, source.pieces, source.whole), "");
      EXPECT_TRUE(ours.attached && !ours.irregular) << ours.irregular_reason;
    }
}

// `jpeg` with its second scan (and the Huffman tables before it) moved
// before the first: a progression libjpeg's encoder refuses to write.
std::string SecondScanFirst(const std::string& jpeg) {
  const std::vector<ScanPlace> scans = ScanPlaces(jpeg);
  const size_t first = scans[0].tables, second = scans[0].end, after = scans[1].end;
  return jpeg.substr(0, first) + jpeg.substr(second, after - second) + jpeg.substr(first, second - first) +
         jpeg.substr(after);
}

TEST(JpegProgressiveEntropy, LeavesOtherFilesToLibjpeg) {
  JpegCoding arithmetic = Progressive();
  arithmetic.arithmetic = true;
  const struct {
    const char* name;
    std::string jpeg;
    long libjpeg_warnings;
  } rows[] = {
      {"baseline", EncodeJpeg(Detailed(64, 48, 3), JpegCoding{}), 0},
      {"arithmetic coding", EncodeJpeg(Detailed(64, 48, 3), arithmetic), 0},
      // libjpeg warns once: AC coefficients before any DC one
      {"an AC scan first", SecondScanFirst(EncodeJpeg(Detailed(64, 48, 3), Progressive(1, 1, SpectralOnly()))), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string& jpeg = row.jpeg;
    Coefficients ours;
    EXPECT_EQ(FirstCoefficientDifference(jpeg, EntropyPath::kPortable, &ours), "");
    EXPECT_FALSE(ours.attached);
    const Coefficients plain = ReadCoefficients(jpeg, std::nullopt);
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(plain.warnings, row.libjpeg_warnings);
  }
}

// Damage of every kind where entropy-coded data is: a byte changed at
// random, a bit flipped, a 0xFF (a marker, or the start of one) put in, a
// byte dropped, the file cut short. Whatever it does to the file, our
// decoder gives libjpeg's coefficients and outcome, or hands it back.
TEST(JpegProgressiveEntropy, DamagedFilesGiveLibjpegsResultOrGoBack) {
  const std::string bases[] = {
      EncodeJpeg(Detailed(96, 80, 3, 3), Progressive(2, 2)),
      EncodeJpeg(Detailed(96, 80, 3, 4), Restarts(Progressive(2, 2, SingleBits()), 3)),
      EncodeJpeg(Detailed(80, 64, 3, 5), Optimised(Progressive(2, 1, PerComponent()))),
      EncodeJpeg(Detailed(72, 56, 1, 6), Restarts(Progressive(1, 1, GreySingleBits()), 1)),
  };
  std::mt19937 random(18);
  int taken = 0, handed_back = 0;
  for (const std::string& base : bases) {
    const size_t start = ScanPlaces(base).at(0).data;
    for (int trial = 0; trial < 150; ++trial) {
      std::string damaged = base;
      const size_t at = start + random() % (base.size() - start);
      switch (trial % 5) {
        case 0: damaged[at] = static_cast<char>(random()); break;
        case 1: damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8))); break;
        case 2: damaged[at] = static_cast<char>(0xFF); break;
        case 3: damaged.erase(at, 1); break;
        case 4: damaged.resize(at); break;
      }
      for (const PathRow& path : kPaths) {
        Coefficients ours;
        const SourceRow& source = kSources[trial / 5 % std::size(kSources)];
        const std::string difference =
            FirstCoefficientDifference(damaged, path.path, &ours, source.pieces, source.whole);
        EXPECT_EQ(difference, "") << path.name << ", " << source.name << ", trial " << trial << ", damage " << trial % 5
                                  << " at " << at;
        if (ours.irregular)
          ++handed_back;
        else if (ours.attached)
          ++taken;
      }
    }
  }
  // Both outcomes occur: damage that libjpeg decodes without a word (a
  // changed magnitude bit) is decoded here; the rest goes back.
  EXPECT_GT(taken, 100);
  EXPECT_GT(handed_back, 100);
}

using testing_support::AttachAt;

// `jpeg` decoded to RGB with our decoder attached as `at` says: the decode
// must succeed.
testing_support::EntropyRgb DecodeRgb(const std::string& jpeg, int scale, AttachAt at,
                                      std::optional<EntropyPath> path) {
  testing_support::EntropyRgb decoded = testing_support::DecodeRgbWithOurEntropy(jpeg, scale, at, path);
  EXPECT_TRUE(decoded.decoded) << decoded.error;
  return decoded;
}

TEST(JpegProgressiveEntropy, PixelsAreLibjpegsWhereverItGoesIn) {
  const std::string jpeg = EncodeJpeg(Detailed(227, 149, 3), Restarts(Progressive(2, 2, SingleBits()), 3));
  const struct {
    const char* name;
    AttachAt hook;
  } hooks[] = {{"at the first progress call", AttachAt::kProgress},
               {"in buffered-image mode", AttachAt::kBufferedImage}};
  for (const int scale : {1, 2, 8}) {
    const testing_support::EntropyRgb plain = DecodeRgb(jpeg, scale, AttachAt::kNone, EntropyPath::kPortable);
    ASSERT_FALSE(plain.rgb.empty());
    for (const auto& hook : hooks)
      for (const PathRow& path : kPaths) {
        SCOPED_TRACE(std::string(hook.name) + ", " + path.name + ", 1/" + std::to_string(scale));
        const testing_support::EntropyRgb ours = DecodeRgb(jpeg, scale, hook.hook, path.path);
        EXPECT_TRUE(ours.attached);
        EXPECT_TRUE(ours.rgb == plain.rgb);
      }
  }
}

// The first restart marker in `jpeg`'s first scan.
size_t FirstRestartMarker(const std::string& jpeg) {
  const ScanPlace scan = ScanPlaces(jpeg).at(0);
  for (size_t i = scan.data; i + 1 < scan.end; ++i)
    if (jpeg[i] == '\xFF' && (static_cast<uint8_t>(jpeg[i + 1]) & 0xF8) == 0xD0) return i;
  ADD_FAILURE() << "no restart marker";
  return scan.data;
}

// `jpeg` with the Huffman table of its first AC refinement scan coding
// "one zero, then a coefficient of size 2" where it coded size 1: libjpeg
// warns at each use and reads the size-1 layout regardless.
std::string RefinementOfSizeTwo(std::string jpeg) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(jpeg[i]); };
  for (const ScanPlace& scan : ScanPlaces(jpeg)) {
    const size_t components = byte(scan.sos + 4), bands = scan.sos + 5 + 2 * components;
    if (byte(bands) == 0 || byte(bands + 2) >> 4 == 0) continue;  // not an AC refinement
    // Its tables: DHT segments, each of tables of class, counts and values.
    for (size_t segment = scan.tables; segment < scan.sos;) {
      const size_t end = segment + 2 + (static_cast<size_t>(byte(segment + 2)) << 8 | byte(segment + 3));
      for (size_t t = segment + 4; t < end;) {
        size_t count = 0;
        for (int l = 1; l <= 16; ++l) count += byte(t + l);
        for (size_t v = t + 17; v < t + 17 + count; ++v)
          if (byte(t) >> 4 == 1 && byte(v) == 0x11) {
            jpeg[v] = 0x12;
            return jpeg;
          }
        t += 17 + count;
      }
      segment = end;
    }
  }
  ADD_FAILURE() << "no AC refinement scan coding 0x11";
  return jpeg;
}

// Files libjpeg decodes with a warning or a repair of its own, each made
// from a sound one, and what our decoder says when it hands them back.
TEST(JpegProgressiveEntropy, HandsBackWhatLibjpegWarnsOnOrRepairs) {
  const std::string bits = EncodeJpeg(Detailed(96, 80, 3), Progressive(2, 2, SingleBits()));
  const std::string restarts = EncodeJpeg(Detailed(96, 80, 3), Restarts(Progressive(2, 2), 3));
  const std::vector<ScanPlace> scans = ScanPlaces(bits);
  const size_t rst = FirstRestartMarker(restarts);
  const struct {
    const char* name;
    std::string jpeg;
    const char* reason;
    bool libjpeg_warns;
  } rows[] = {
      {"cut short", bits.substr(0, scans.at(3).data + 40), "the data ended early", true},
      {"an EOI inside a scan", bits.substr(0, scans.at(3).data + 40) + "\xFF\xD9", "the data ended inside a scan",
       true},
      {"a refinement coefficient of size 2", RefinementOfSizeTwo(bits), "a refinement coefficient larger than one",
       true},
      {"a scan sent twice", bits.substr(0, scans.at(1).end) + bits.substr(scans.at(1).tables),
       "a scan out of progression", true},
      {"a restart marker of the wrong number",
       restarts.substr(0, rst + 1) + static_cast<char>(restarts[rst + 1] + 2) + restarts.substr(rst + 2),
       "a restart marker out of place", true},
      {"a byte before a restart marker", restarts.substr(0, rst) + "\x5A" + restarts.substr(rst),
       "bytes before a restart marker", true},
      // libjpeg drops the byte silently or warns, depending on how far its
      // reader had read.
      {"a byte after a scan's data", bits.substr(0, scans.at(0).end) + "\x5A" + bits.substr(scans.at(0).end),
       "bytes between a scan's data and the next marker", false},
  };
  for (const auto& row : rows) {
    for (const PathRow& path : kPaths)
      for (const SourceRow& source : kSources) {
        SCOPED_TRACE(std::string(row.name) + ", " + path.name + ", " + source.name);
        Coefficients ours;
        EXPECT_EQ(FirstCoefficientDifference(row.jpeg, path.path, &ours, source.pieces, source.whole), "");
        EXPECT_TRUE(ours.irregular);
        EXPECT_EQ(ours.irregular_reason, row.reason);
        if (row.libjpeg_warns) {
          EXPECT_GT(ReadCoefficients(row.jpeg, std::nullopt).warnings, 0);
        }
      }
  }
}

TEST(JpegProgressiveEntropy, TakesTheBmi2PathWherePdepIsFast) {
  const struct {
    const char* vendor;
    unsigned family;
    bool bmi2;
    bool fast;
  } rows[] = {
      {"GenuineIntel", 6, true, true},    {"GenuineIntel", 6, false, false},  {"AuthenticAMD", 0x17, true, false},
      {"AuthenticAMD", 0x19, true, true}, {"AuthenticAMD", 0x1A, true, true}, {"HygonGenuine", 0x18, true, false},
      {"CentaurHauls", 7, true, false},
  };
  for (const auto& row : rows) {
    pixtrim::jpeg::CpuIdentity cpu;
    cpu.vendor = row.vendor;
    cpu.family = row.family;
    cpu.bmi1 = cpu.popcnt = true;
    cpu.bmi2 = row.bmi2;
    EXPECT_EQ(pixtrim::jpeg::Bmi2PathIsFast(cpu), row.fast) << row.vendor << " family " << row.family;
  }
}

TEST(JpegProgressiveEntropy, TestSwitchForcesThePortablePath) {
  const std::string jpeg = EncodeJpeg(Detailed(64, 48, 3), Progressive());
  const EntropyPath own = pixtrim::jpeg::CpuTakesBmi2Path() ? EntropyPath::kBmi2 : EntropyPath::kPortable;
  ::setenv("PIXTRIM_TEST_ENTROPY_PORTABLE", "1", 1);
  const EntropyPath forced = pixtrim::jpeg::EntropyPathOf(pixtrim::jpeg::JpegFastPathsFromEnvironment());
  EXPECT_EQ(forced, EntropyPath::kPortable);
  EXPECT_EQ(DecodeRgb(jpeg, 1, AttachAt::kProgress, forced).path, EntropyPath::kPortable);
  ::unsetenv("PIXTRIM_TEST_ENTROPY_PORTABLE");
  const EntropyPath chosen = pixtrim::jpeg::EntropyPathOf(pixtrim::jpeg::JpegFastPathsFromEnvironment());
  EXPECT_EQ(chosen, own);
  EXPECT_EQ(DecodeRgb(jpeg, 1, AttachAt::kProgress, std::nullopt).path, own);
}

}  // namespace
