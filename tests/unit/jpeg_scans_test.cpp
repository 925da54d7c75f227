// Scans the output cannot see: which coefficients libjpeg-turbo's scaled
// inverse DCT really reads (found by changing each one and decoding), and
// that a progressive file decoded without the scans pixtrim leaves out gives
// the very bytes of a decode of every scan, for every kind of progression,
// sampling and scale; at 1/8, decoded from the baseline stream of its DC
// terms, or as before where the DC scans are anything but regular.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/image_source.h"
#include "codec/jpeg/dc_stream.h"
#include "codec/jpeg/coefficients_read.h"
#include "codec/jpeg/scans_needed.h"
#include "codec/jpeg/syntax/layout.h"
#include "support/images.h"
#include "support/jpeg_bytes.h"
#include "support/libjpeg_decode.h"
#include "support/run.h"

namespace {

using namespace testing_support;

using Scan = JpegCoding::Scan;

struct Coding {
  const char* name;
  int components;            // 1 grey, 3 YCbCr
  int h, v;                  // luma sampling
  std::vector<Scan> script;  // empty: libjpeg's own progression
};

// The detailed picture, coded progressively as `coding` says.
std::string Encode(const Coding& coding, int width, int height, int restart_interval = 0) {
  JpegCoding jpeg;
  jpeg.progressive = true;
  jpeg.script = coding.script;
  jpeg.quality = 92;
  jpeg.restart_interval = restart_interval;
  jpeg.h_sampling = coding.h, jpeg.v_sampling = coding.v;
  return EncodeJpeg(Detailed(width, height, coding.components, 7), jpeg);
}

// libjpeg's plain decode of every scan, as RGB, at 1/`reduction`.
std::vector<uint8_t> Decode(const std::string& bytes, int reduction, bool smoothing = true) {
  LibjpegOptions options;
  options.reduction = reduction;
  options.block_smoothing = smoothing;
  return DecodeWithLibjpeg(bytes, options);
}

// pixtrim's decode of the file at 1/`reduction`, row by row, readied for
// that reduction first as an image file does (unless `prepare` is false:
// then at 1/8 it decodes without the DC stream); `memory` gets the
// estimate.
std::vector<uint8_t> DecodeWithSource(const std::string& path, int reduction, bool prepare = true,
                                      size_t* memory = nullptr) {
  std::unique_ptr<pixtrim::ImageSource> source = pixtrim::OpenImageSource(path);
  if (prepare) source->Prepare(reduction);
  if (memory != nullptr) *memory = source->MemoryEstimate(reduction);
  source->Start(reduction);
  const size_t row = static_cast<size_t>(source->DecodedWidth()) * 3;
  std::vector<uint8_t> out(row * source->DecodedHeight());
  for (int y = 0; y < source->DecodedHeight(); ++y) source->ReadRow(&out[row * y]);
  return out;
}

const std::vector<Coding>& Codings() {
  // Spectral selection only; successive approximation down to single bits;
  // each component on its own, DC included; interleaved DC split into bits.
  static const std::vector<Scan> kSpectral = {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 2, 0, 0},   {{0}, 3, 9, 0, 0},
                                              {{0}, 10, 20, 0, 0},     {{0}, 21, 63, 0, 0}, {{1}, 1, 5, 0, 0},
                                              {{1}, 6, 63, 0, 0},      {{2}, 1, 63, 0, 0}};
  static const std::vector<Scan> kApproximation = {
      {{0, 1, 2}, 0, 0, 0, 2}, {{0}, 1, 5, 0, 3},  {{0}, 6, 63, 0, 3}, {{1}, 1, 63, 0, 2},      {{2}, 1, 63, 0, 2},
      {{0, 1, 2}, 0, 0, 2, 1}, {{0}, 1, 63, 3, 2}, {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0}, {{1}, 1, 63, 2, 1},
      {{2}, 1, 63, 2, 1},      {{1}, 1, 63, 1, 0}, {{0}, 1, 9, 1, 0},  {{0}, 10, 63, 1, 0},     {{2}, 1, 63, 1, 0}};
  static const std::vector<Scan> kPerComponent = {{{0}, 0, 0, 0, 1},  {{1}, 0, 0, 0, 0},  {{2}, 0, 0, 0, 0},
                                                  {{0}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}, {{0}, 0, 0, 1, 0},
                                                  {{1}, 1, 63, 0, 0}};
  static const std::vector<Scan> kGreySpectral = {{{0}, 0, 0, 0, 1}, {{0}, 1, 1, 0, 0},  {{0}, 2, 2, 0, 0},
                                                  {{0}, 3, 5, 0, 1}, {{0}, 6, 14, 0, 0}, {{0}, 15, 63, 0, 0},
                                                  {{0}, 3, 5, 1, 0}, {{0}, 0, 0, 1, 0}};
  static const std::vector<Coding> codings = {
      {"grey default", 1, 1, 1, {}},
      {"grey spectral and bits", 1, 1, 1, kGreySpectral},
      {"4:4:4 default", 3, 1, 1, {}},
      {"4:2:0 default", 3, 2, 2, {}},
      {"4:2:2 default", 3, 2, 1, {}},
      {"4:4:4 spectral", 3, 1, 1, kSpectral},
      {"4:2:0 spectral", 3, 2, 2, kSpectral},
      {"4:2:0 approximation", 3, 2, 2, kApproximation},
      {"4:2:2 approximation", 3, 2, 1, kApproximation},
      {"4:4:4 per component", 3, 1, 1, kPerComponent},
      {"4:2:0 per component", 3, 2, 2, kPerComponent},
  };
  return codings;
}

TEST(JpegScans, LeavingOutUnseenScansKeepsEveryDecodedByte) {
  TempDir dir;
  int dropped_somewhere = 0;
  for (const Coding& coding : Codings()) {
    // Not a multiple of the MCU, so that the edges are partial blocks.
    const std::string bytes = Encode(coding, 203, 141);
    const std::string path = dir / "f.jpg";
    WriteFile(path, bytes);
    const pixtrim::jpeg::JpegLayout layout =
        pixtrim::jpeg::ParseJpegLayout(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(layout.complete) << coding.name;
    ASSERT_EQ(layout.scans.size(), coding.script.empty() ? (coding.components == 1 ? 6u : 10u) : coding.script.size());
    for (int reduction : {1, 2, 4, 8}) {
      SCOPED_TRACE(std::string(coding.name) + " at 1/" + std::to_string(reduction));
      const std::vector<bool> needed = pixtrim::jpeg::ScansNeeded(layout, ScaledDctSizes(bytes, reduction));
      for (bool n : needed) dropped_somewhere += n ? 0 : 1;
      const long left_out = std::count(needed.begin(), needed.end(), false);
      if (reduction == 1) {
        EXPECT_EQ(left_out, 0);
      } else if (reduction == 8) {
        EXPECT_GT(left_out, 0);
      }
      EXPECT_TRUE(DecodeWithSource(path, reduction) == Decode(bytes, reduction));
    }
  }
  EXPECT_GT(dropped_somewhere, 20);
}

std::vector<uint8_t> DcStream(const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  return pixtrim::jpeg::DcOnlyBaseline(data, bytes.size(), pixtrim::jpeg::ParseJpegLayout(data, bytes.size()));
}

// Where every component's transform reads only its DC term at 1/8 (grey,
// 4:4:4, 4:2:2; not 4:2:0, whose chroma is scaled to 2 x 2), the file is
// decoded at 1/8 from a baseline stream of its DC terms: one scan, a small
// memory estimate, the bytes of libjpeg's decode of every scan. With
// restart markers too, every 7 MCUs (not a whole row of them).
TEST(JpegScans, DcStreamGivesTheBytesOfEveryScan) {
  TempDir dir;
  int streamed = 0;
  for (const Coding& coding : Codings()) {
    for (int restart_interval : {0, 7}) {
      SCOPED_TRACE(std::string(coding.name) + (restart_interval ? " with restart markers" : ""));
      const std::string bytes = Encode(coding, 203, 141, restart_interval);
      const std::string path = dir / "f.jpg";
      WriteFile(path, bytes);
      const std::vector<int> sizes = ScaledDctSizes(bytes, 8);
      const bool dc_only = std::all_of(sizes.begin(), sizes.end(), [](int size) { return size == 1; });
      EXPECT_EQ(dc_only, !(coding.components == 3 && coding.v == 2));
      size_t streamed_memory = 0, buffered_memory = 0;
      const std::vector<uint8_t> pixels = DecodeWithSource(path, 8, true, &streamed_memory);
      EXPECT_TRUE(pixels == Decode(bytes, 8));
      EXPECT_TRUE(DecodeWithSource(path, 8, false, &buffered_memory) == pixels);
      if (!dc_only) {
        EXPECT_EQ(streamed_memory, buffered_memory);
        continue;
      }
      const std::vector<uint8_t> stream = DcStream(bytes);
      ASSERT_FALSE(stream.empty());
      const pixtrim::jpeg::JpegLayout layout = pixtrim::jpeg::ParseJpegLayout(stream.data(), stream.size());
      EXPECT_TRUE(layout.complete && !layout.progressive);
      EXPECT_EQ(layout.scans.size(), 1u);
      EXPECT_TRUE(Decode(std::string(stream.begin(), stream.end()), 8) == pixels);
      // The coefficients are 128 bytes a block; the stream about 2.
      EXPECT_LT(streamed_memory, buffered_memory / 4);
      ++streamed;
    }
  }
  EXPECT_EQ(streamed, 2 * 7);  // the grey, 4:4:4 and 4:2:2 codings
}

// The colour spaces a stream without the file's APPn markers could lose: RGB
// stored as such (Adobe transform 0), CMYK, YCCK; each decoded at 1/8 with
// and without the DC stream.
TEST(JpegScans, DcStreamKeepsTheFilesColourSpace) {
  TempDir dir;
  const Image image = Quadrants(96, 64);
  Pixels cmyk(96, 64, 4);
  for (size_t i = 0; i < cmyk.data.size(); ++i)
    cmyk.data[i] = image.rgb[i / 4 * 3 + i % 3] ^ static_cast<uint8_t>(i % 4 == 3 ? i : 0);
  struct Case {
    const char* name;
    Pixels pixels;
    JpegCoding::Space space;
  };
  for (const Case& c :
       {Case{"RGB", FromImage(image), JpegCoding::Space::kRgb},
        Case{"grey", FromImage(image), JpegCoding::Space::kGray}, Case{"CMYK", cmyk, JpegCoding::Space::kDefault},
        Case{"YCCK", cmyk, JpegCoding::Space::kYcck}}) {
    SCOPED_TRACE(c.name);
    JpegCoding coding;
    coding.space = c.space;
    coding.progressive = true;
    const std::string bytes = EncodeJpeg(c.pixels, coding);
    ASSERT_FALSE(DcStream(bytes).empty());
    WriteFile(dir / "f.jpg", bytes);
    size_t streamed_memory = 0, buffered_memory = 0;
    EXPECT_TRUE(DecodeWithSource(dir / "f.jpg", 8, true, &streamed_memory) ==
                DecodeWithSource(dir / "f.jpg", 8, false, &buffered_memory));
    EXPECT_LT(streamed_memory, buffered_memory);
  }
}

// The start of the entropy-coded data of `bytes`'s scan `index`.
size_t ScanData(const std::string& bytes, size_t index) { return ScanPlaces(bytes).at(index).data; }

// pixtrim's decode at 1/8 with or without the DC stream, or the reason it
// gives up.
std::vector<uint8_t> DecodeOrReason(const std::string& path, bool prepare) {
  try {
    return DecodeWithSource(path, 8, prepare);
  } catch (const pixtrim::SourceError& error) {
    return std::vector<uint8_t>(error.what(), error.what() + std::strlen(error.what()));
  }
}

// A DC Huffman table with more codes than their lengths have room for
// (libjpeg refuses it when a scan uses it): no stream, the same refusal.
TEST(JpegScans, DcStreamRefusesAnOverfullHuffmanTable) {
  TempDir dir;
  std::string bytes = Encode(Codings()[2], 203, 141);
  const size_t dht = FirstSegment(bytes, 0xC4);
  ASSERT_NE(dht, std::string::npos);
  ASSERT_EQ(bytes[dht + 4] & 0xF0, 0);  // a DC table: put all its codes at length 1
  int total = 0;
  for (int i = 0; i < 16; ++i) total += static_cast<uint8_t>(bytes[dht + 5 + i]);
  ASSERT_GT(total, 2);
  for (int i = 0; i < 16; ++i) bytes[dht + 5 + i] = static_cast<char>(i == 0 ? total : 0);
  EXPECT_TRUE(DcStream(bytes).empty());
  WriteFile(dir / "f.jpg", bytes);
  const std::vector<uint8_t> reason = DecodeOrReason(dir / "f.jpg", true);
  EXPECT_EQ(std::string(reason.begin(), reason.end()), "Bogus Huffman table definition");
  EXPECT_TRUE(DecodeOrReason(dir / "f.jpg", false) == reason);
}

// DC scans that are anything but regular make no stream: the file is then
// decoded as before, with libjpeg's warnings and repairs, to the pixels of
// libjpeg's plain decode.
TEST(JpegScans, IrregularDcScansAreDecodedAsBefore) {
  TempDir dir;
  const Coding& full = Codings()[2];  // 4:4:4, libjpeg's progression
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  {
    // Ones where codes should be: no code of the table is all ones.
    std::string bytes = Encode(full, 203, 141);
    bytes.replace(ScanData(bytes, 0) + 8, 6, std::string("\xFF\x00\xFF\x00\xFF\x00", 6));
    cases.push_back({"a code the table does not have", bytes});
  }
  {
    std::string bytes = Encode(full, 203, 141, 7);
    const size_t marker = bytes.find("\xFF\xD0", ScanData(bytes, 0));
    ASSERT_NE(marker, std::string::npos);
    bytes[marker + 1] = '\xD1';
    cases.push_back({"a restart marker out of turn", bytes});
  }
  {
    std::string bytes = Encode(full, 203, 141, 7);
    const size_t marker = bytes.find("\xFF\xD1", ScanData(bytes, 0));
    ASSERT_NE(marker, std::string::npos);
    bytes.insert(marker, "\x55", 1);
    cases.push_back({"a byte too many before a restart marker", bytes});
  }
  cases.push_back({"DC terms never refined to their last bit",
                   Encode({"", 1, 1, 1, {{{0}, 0, 0, 0, 1}, {{0}, 1, 63, 0, 0}}}, 203, 141)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DcStream(c.bytes).empty());
    WriteFile(dir / "f.jpg", c.bytes);
    EXPECT_TRUE(DecodeWithSource(dir / "f.jpg", 8) == Decode(c.bytes, 8));
  }
}

// The DC part of a file is read into memory to make the stream; padded past
// 64 MiB (bytes after a scan's data, which libjpeg skips with a warning) the
// file is decoded the ordinary way, streaming from the disk.
TEST(JpegScans, ADcPartPaddedPastItsLimitIsDecodedTheOrdinaryWay) {
  TempDir dir;
  std::string bytes = Encode(Codings()[2], 203, 141);
  const pixtrim::jpeg::JpegLayout layout =
      pixtrim::jpeg::ParseJpegLayout(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  bytes.insert(layout.scans[0].end, std::string((size_t{64} << 20) + 1, '\0'));
  WriteFile(dir / "f.jpg", bytes);
  size_t prepared = 0, unprepared = 0;
  EXPECT_TRUE(DecodeWithSource(dir / "f.jpg", 8, true, &prepared) ==
              DecodeWithSource(dir / "f.jpg", 8, false, &unprepared));
  EXPECT_EQ(prepared, unprepared);
}

// Damage that still decodes: bytes of the DC scans changed at random. The
// stream pixtrim makes (where it makes one) holds what libjpeg makes of the
// same bytes, so decoding at 1/8 with and without it gives the same pixels,
// or the same failure.
TEST(JpegScans, DcStreamAgreesWithLibjpegOnDamagedDcScans) {
  TempDir dir;
  std::mt19937 random(2026);
  int streamed = 0;
  for (const auto& [coding, restart_interval] :
       {std::pair{Codings()[4], 7}, std::pair{Codings()[9], 0}, std::pair{Codings()[1], 3}}) {
    const std::string clean = Encode(coding, 203, 141, restart_interval);
    const pixtrim::jpeg::JpegLayout layout =
        pixtrim::jpeg::ParseJpegLayout(reinterpret_cast<const uint8_t*>(clean.data()), clean.size());
    std::vector<size_t> dc_scans;
    for (size_t i = 0; i < layout.scans.size(); ++i)
      if (layout.scans[i].ss == 0) dc_scans.push_back(i);
    for (int trial = 0; trial < 100; ++trial) {
      std::string bytes = clean;
      for (int change = 0; change < 1 + trial % 3; ++change) {
        const size_t scan = dc_scans[random() % dc_scans.size()];
        const size_t begin = ScanData(clean, scan), end = layout.scans[scan].end;
        bytes[begin + random() % (end - begin)] = static_cast<char>(random() & 0xFF);
      }
      SCOPED_TRACE(std::string(coding.name) + ", trial " + std::to_string(trial));
      streamed += DcStream(bytes).empty() ? 0 : 1;
      WriteFile(dir / "f.jpg", bytes);
      EXPECT_TRUE(DecodeOrReason(dir / "f.jpg", true) == DecodeOrReason(dir / "f.jpg", false));
    }
  }
  // Most damage in Huffman-coded data still decodes, to other DC terms.
  EXPECT_GT(streamed, 30);
}

// A complete file has every coefficient: libjpeg-turbo's block smoothing,
// which pixtrim turns off where it leaves scans out, changes nothing.
TEST(JpegScans, BlockSmoothingChangesNothingInACompleteFile) {
  for (const Coding& coding : Codings()) {
    const std::string bytes = Encode(coding, 120, 72);
    for (int reduction : {1, 2, 4, 8})
      EXPECT_TRUE(Decode(bytes, reduction, true) == Decode(bytes, reduction, false))
          << coding.name << " 1/" << reduction;
  }
}

// Which coefficients each scaled inverse DCT reads, found by the library
// itself: a grey file of random coefficients, decoded once as it is and once
// with one coefficient position zeroed in every block.
std::string CoefficientFile(int zeroed) {
  // Quality 100: every step 1, no pixel near 0 or 255.
  uint32_t seed = 99;
  return EncodeGreyCoefficients(8, 8, 100, [&seed, zeroed](int, int, int k) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int16_t>(k == zeroed ? 0 : static_cast<int>(seed >> 16 & 63) - 31);
  });
}

TEST(JpegScans, ScaledTransformsReadExactlyTheCoefficientsAssumed) {
  const std::string all = CoefficientFile(-1);
  for (int reduction : {1, 2, 4, 8}) {
    const int scaled = 8 / reduction;
    const uint64_t assumed = pixtrim::jpeg::CoefficientsRead(scaled);
    const std::vector<uint8_t> reference = Decode(all, reduction);
    for (int k = 0; k < 64; ++k) {
      const bool read = Decode(CoefficientFile(k), reduction) != reference;
      EXPECT_EQ(read, (assumed >> k & 1) != 0)
          << "row " << k / 8 << " column " << k % 8 << " at " << scaled << " x " << scaled;
    }
  }
}

// The marker walk: stray bytes, fill bytes, restart markers, a cut.
TEST(JpegScans, LayoutOfStreamsWithStrayBytesFillAndCuts) {
  const std::string bytes = Encode(Codings()[2], 40, 24);
  pixtrim::jpeg::JpegLayout plain =
      pixtrim::jpeg::ParseJpegLayout(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(plain.has_frame && plain.progressive && plain.complete);
  EXPECT_EQ(plain.scans.size(), 10u);
  EXPECT_EQ(plain.width, 40u);
  EXPECT_EQ(plain.height, 24u);
  // 5 x 3 blocks each: the interleaved DC scans code 15 MCUs of 3 blocks,
  // the AC scans 15 blocks of one component.
  EXPECT_EQ(plain.block_visits, 2u * 45 + 8u * 15);

  // Stray bytes after the start marker and fill bytes before a marker.
  const size_t second = JpegSegments(bytes).at(1).end;  // after the start marker and the next segment
  const std::string odd = bytes.substr(0, 2) + "junk" + bytes.substr(2, second - 2) + "\xFF\xFF" + bytes.substr(second);
  pixtrim::jpeg::JpegLayout layout =
      pixtrim::jpeg::ParseJpegLayout(reinterpret_cast<const uint8_t*>(odd.data()), odd.size());
  EXPECT_TRUE(layout.complete);
  EXPECT_EQ(layout.scans.size(), 10u);
  EXPECT_EQ(layout.data_bytes, plain.data_bytes);

  // Cut in the middle of the fifth scan: four whole scans and a partial one.
  const size_t cut = (plain.scans[4].begin + plain.scans[4].end) / 2;
  layout = pixtrim::jpeg::ParseJpegLayout(reinterpret_cast<const uint8_t*>(bytes.data()), cut);
  EXPECT_FALSE(layout.complete);
  EXPECT_EQ(layout.scans.size(), 5u);
  EXPECT_EQ(layout.scans[4].end, cut);
  // An incomplete file keeps every scan: there are no later refinements to
  // rely on, and libjpeg's smoothing of what is missing stays as it was.
  for (bool n : pixtrim::jpeg::ScansNeeded(layout, {1, 1, 1})) EXPECT_TRUE(n);

  EXPECT_FALSE(pixtrim::jpeg::ParseJpegLayout(reinterpret_cast<const uint8_t*>("\xFF\xD9"), 2).has_frame);
}

}  // namespace
