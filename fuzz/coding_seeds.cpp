// Scan scripts libjpeg's encoder writes on request, frame kinds
// libjpeg-turbo refuses, headers that claim more than their bytes hold,
// progressive files decoded at a reduced scale (scans left out), and files
// for the DC stream at 1/8.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "seeds.h"
#include "support/images.h"
#include "support/jpeg_bytes.h"

namespace {

using testing_support::EncodeJpeg;
using testing_support::FromImage;
using testing_support::JpegCoding;
using testing_support::JpegSegment;
using testing_support::Pixels;
using testing_support::Quadrants;
using Script = std::vector<JpegCoding::Scan>;

// The pixels (1 or 3 components) coded progressively with the scans given,
// at the quality given, every component at full resolution. With
// `dc_alone`, quality is moot: the DC terms are kept to the unit and the AC
// terms quantised to nothing (steps of 255), so that a file whose scans
// bring every coefficient costs about a bit a block for them.
std::string EncodeWithScans(const Pixels& pixels, Script script, int quality = 75, bool dc_alone = false) {
  JpegCoding coding = testing_support::Progressive(1, 1, std::move(script));
  coding.quality = quality;
  if (dc_alone) {
    coding.luma_steps.assign(64, 255);
    coding.luma_steps[0] = 1;
  }
  return EncodeJpeg(pixels, coding);
}

// A 16 x 16 grey gradient coded progressively with the scans given.
std::string EncodeGreyWithScans(Script script) {
  Pixels grey(16, 16, 1);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) *grey.At(x, y) = static_cast<uint8_t>(x * 16 + y);
  return EncodeWithScans(grey, std::move(script));
}

void WriteScanScripts(const SeedDirectory& seeds) {
  // More scans than pixtrim accepts (500): each coefficient of a grey block
  // sent in a first scan and eight refinements.
  Script scans{{{0}, 0, 0, 0, 0}};
  for (int k = 1; k < 64; ++k) {
    scans.push_back({{0}, k, k, 0, 8});
    for (int al = 7; al >= 0; --al) scans.push_back({{0}, k, k, al + 1, al});
  }
  seeds.Write("progressive-568-scans.jpg", EncodeGreyWithScans(scans));
  // A DC-only file, and one whose AC terms are never refined to the last bit.
  seeds.Write("progressive-dc-only-scans.jpg", EncodeGreyWithScans({{{0}, 0, 0, 0, 0}}));
  seeds.Write("progressive-unrefined.jpg",
              EncodeGreyWithScans({{{0}, 0, 0, 0, 1}, {{0}, 1, 63, 0, 2}, {{0}, 0, 0, 1, 0}}));
}

// The kinds libjpeg-turbo refuses, by their frame marker, and 12-bit;
// markers libjpeg knows and refuses, and one it does not know; headers
// claiming far more blocks than the file has bits: arithmetic coding, grey
// (within the visits of the scans, beyond the blocks a byte) and colour
// (beyond the visits too), and baseline.
void WriteRefusedAndWeighed(const SeedDirectory& seeds) {
  const std::string plain = EncodeJpeg(FromImage(Quadrants(16, 16)));
  const size_t sof = testing_support::FirstSegment(plain, 0xC0);
  auto with_marker = [&](int marker, const std::string& name) {
    std::string kind = plain;
    kind[sof + 1] = static_cast<char>(marker);
    seeds.Write(name, kind);
  };
  for (int marker : {0xC3, 0xC5, 0xCB, 0xCD, 0xF7}) {
    char name[32];
    std::snprintf(name, sizeof name, "sof-%02x.jpg", marker);
    with_marker(marker, name);
  }
  std::string twelve = plain;
  twelve[sof + 4] = 12;
  seeds.Write("precision-12.jpg", twelve);
  with_marker(0xC8, "sof-c8.jpg");
  std::string unknown = plain;
  unknown[3] = 0x4F;  // the APP0 marker
  seeds.Write("unknown-marker.jpg", unknown);

  using testing_support::WithFrameSize;
  JpegCoding arith;
  arith.arithmetic = true;
  arith.space = JpegCoding::Space::kGray;
  seeds.Write("arithmetic-claims-20000.jpg",
              WithFrameSize(EncodeJpeg(FromImage(Quadrants(16, 16)), arith), 20000, 20000));
  arith.space = JpegCoding::Space::kDefault;
  arith.h_sampling = arith.v_sampling = 2;
  seeds.Write("arithmetic-claims-60000.jpg",
              WithFrameSize(EncodeJpeg(FromImage(Quadrants(16, 16)), arith), 60000, 60000));
  seeds.Write("baseline-claims-30000.jpg", WithFrameSize(plain, 30000, 30000));
}

// Progressive files large enough to be decoded at a reduced scale, where
// scans are left out, in several samplings, and cut short; one with a long
// comment between its scans (passed over by the decoder's reader), fill
// bytes and a standalone marker between its header's segments, and cut
// inside that comment.
void WriteReducedProgressive(const SeedDirectory& seeds) {
  JpegCoding progressive = testing_support::Progressive(2, 2);
  progressive.quality = 40;
  const std::string p420 = EncodeJpeg(FromImage(Quadrants(520, 392)), progressive);
  seeds.Write("progressive-520.jpg", p420);
  for (int percent : {20, 50, 80, 97})
    seeds.Write("progressive-520-cut" + std::to_string(percent) + ".jpg", p420.substr(0, p420.size() * percent / 100));
  const Pixels picture = FromImage(Quadrants(400, 304));
  progressive.h_sampling = progressive.v_sampling = 1;
  seeds.Write("progressive-444-400.jpg", EncodeJpeg(picture, progressive));
  progressive.h_sampling = 2;
  seeds.Write("progressive-422-400.jpg", EncodeJpeg(picture, progressive));
  progressive.space = JpegCoding::Space::kGray;
  seeds.Write("progressive-grey-400.jpg", EncodeJpeg(picture, progressive));
  progressive.space = JpegCoding::Space::kDefault;
  progressive.h_sampling = 1;
  seeds.Write("progressive-cmyk-400.jpg", EncodeJpeg(testing_support::QuadrantInks(400, 304), progressive));
  progressive.arithmetic = true;
  const std::string arithmetic = EncodeJpeg(picture, progressive);
  seeds.Write("arithmetic-progressive-400.jpg", arithmetic);
  seeds.Write("arithmetic-progressive-400-cut.jpg", arithmetic.substr(0, arithmetic.size() / 2));

  const size_t second_scan = testing_support::ScanPlaces(p420).at(1).sos;
  std::string between = p420;
  between.insert(second_scan, JpegSegment(0xFE, std::string(3000 - 2, 'c')));
  between.insert(testing_support::FirstSegment(p420, 0xDB), std::string("\xFF\xFF\xFF\x01", 4));
  seeds.Write("progressive-comment-between-scans.jpg", between);
  seeds.Write("progressive-cut-in-comment.jpg", between.substr(0, second_scan + 4 + 1500));
}

// A progressive grey file of 1024 x 64 (1024 blocks) written by hand: one DC
// scan whose first two differences are of the largest size class, 15 bits
// (+16384, then -32767), which no encoder of 8-bit samples writes but
// libjpeg decodes, and an AC scan of nothing but ends of block. The DC
// stream made of it at 1/8 must code a 15-bit difference of its own (16384
// to -16383).
std::string DcClass15() {
  std::string file = "\xFF\xD8";
  file += JpegSegment(0xDB, std::string(1, '\0') + std::string(64, '\1'));  // table 0: every step 1
  file += JpegSegment(0xC2, std::string{8, 0, 64, 4, 0, 1, 1, 0x11, 0});    // 8 bits, 64 x 1024, one component
  // DC table 0: "0" is class 0, "10" is class 15.
  std::string table = {0x00, 1, 1};
  table += std::string(14, '\0');
  table += std::string{0, 15};
  file += JpegSegment(0xC4, table);
  file += JpegSegment(0xDA, std::string{1, 1, 0, 0, 0, 0});  // component 1, table 0, Ss 0, Se 0, Ah 0, Al 0
  // "10" and 16384 in 15 bits, "10" and -32767 (as 0 in 15 bits), then "0"
  // for each of the other 1022 blocks: 1056 bits, 132 bytes, no 0xFF among
  // them.
  file += std::string{static_cast<char>(0xA0), 0, 0x40, 0};
  file += std::string(128, '\0');
  // AC table 0: "0" is the end of a block; one for each block, 128 bytes.
  std::string ac_table = {0x10, 1};
  ac_table += std::string(15, '\0');
  ac_table += '\0';
  file += JpegSegment(0xC4, ac_table);
  file += JpegSegment(0xDA, std::string{1, 1, 0, 1, 63, 0});  // component 1, AC table 0, Ss 1, Se 63, Ah 0, Al 0
  file += std::string(128, '\0');
  return file + "\xFF\xD9";
}

// The DC stream at 1/8 (a progressive file over 512 pixels wide): Huffman
// codes longer than its lookup, DC terms refined over three scans (and a
// refinement whose bit positions are out of order), and a colour file
// whose DC terms come one component a scan.
void WriteDcStreamSeeds(const SeedDirectory& seeds) {
  const Pixels skewed = testing_support::SkewedDcBlocks(1024, 128);
  // Every coefficient brought to its last bit (the DC stream is taken only
  // where the plain decode does not smooth).
  seeds.Write("dc-long-codes.jpg", EncodeWithScans(skewed, {{{0}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}, 0, true));
  const std::string refined =
      EncodeWithScans(skewed, {{{0}, 0, 0, 0, 2}, {{0}, 1, 63, 0, 0}, {{0}, 0, 0, 2, 1}, {{0}, 0, 0, 1, 0}}, 30);
  seeds.Write("dc-refined.jpg", refined);
  seeds.Write("dc-class-15.jpg", DcClass15());
  std::string disordered = refined;
  const size_t last_sos = testing_support::ScanPlaces(refined).back().sos;
  disordered[last_sos + 2 + 2 + 1 + 2 + 2] = 0x21;  // Ah 2, Al 1 again: libjpeg refuses it
  seeds.Write("dc-refined-out-of-order.jpg", disordered);
  const Pixels colour = FromImage(Quadrants(1040, 32));
  seeds.Write("dc-per-component.jpg", EncodeWithScans(colour, {{{0}, 0, 0, 0, 0},
                                                               {{1}, 0, 0, 0, 0},
                                                               {{2}, 0, 0, 0, 0},
                                                               {{0}, 1, 63, 0, 0},
                                                               {{1}, 1, 63, 0, 0},
                                                               {{2}, 1, 63, 0, 0}}));
}

// Eight rows of noise, repeated down 4,000 rows: a few kilobytes of PNG
// (deflate refers back to them), well over 64 KB once written as a JPEG of
// the same 64 pixels' width: the writer's buffer fills more than once.
void WriteLargeOutputSeed(const SeedDirectory& seeds) {
  const Pixels noise = testing_support::Noise(64, 8);
  testing_support::Image tall(64, 4000);
  for (int y = 0; y < tall.height; ++y)
    std::memcpy(tall.At(0, y), &noise.data[static_cast<size_t>(y % 8) * 64 * 3], 64 * 3);
  testing_support::WritePng(seeds.Path("tall-noise.png"), tall);
}

}  // namespace

void WriteCodingSeeds(const SeedDirectory& seeds) {
  WriteScanScripts(seeds);
  WriteRefusedAndWeighed(seeds);
  WriteReducedProgressive(seeds);
  WriteDcStreamSeeds(seeds);
  WriteLargeOutputSeed(seeds);
}
