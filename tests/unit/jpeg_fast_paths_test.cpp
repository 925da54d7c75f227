// The fast JPEG paths give the plain decode's outcome, to the byte, on the
// files where they could go wrong: files whose own scans leave AC terms out
// or unrefined (which libjpeg smooths), scans libjpeg refuses, files
// without a DC scan, and progressive files cut short. Each at every scale,
// through pixtrim's decoder with its fast paths and with none. The same
// files with the paths forced on regardless show that each case reaches
// the fault the rule guards against.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/jpeg/pruning_proof.h"
#include "codec/jpeg/syntax/layout.h"
#include "support/decode.h"
#include "support/images.h"
#include "support/jpeg_bytes.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Script = std::vector<JpegCoding::Scan>;

// A progressive file of the detailed picture: `components` 1 (grey) or 3
// (YCbCr with the luma sampled h x v), by `script` (empty: libjpeg's).
std::string ProgressiveFile(int components, int h, int v, const Script& script = {}, int restart_interval = 0) {
  JpegCoding coding = Progressive(h, v, script);
  coding.restart_interval = restart_interval;
  coding.quality = 90;
  return EncodeJpeg(Detailed(61, 45, components), coding);
}

pixtrim::jpeg::JpegLayout Layout(const std::string& bytes) {
  return pixtrim::jpeg::ParseJpegLayout(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The file without the scans `drop` (indexes), as damage might leave it.
std::string WithoutScans(const std::string& bytes, const std::vector<size_t>& drop) {
  const pixtrim::jpeg::JpegLayout layout = Layout(bytes);
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i < layout.scans.size(); ++i) {
    if (std::find(drop.begin(), drop.end(), i) == drop.end()) continue;
    out += bytes.substr(from, layout.scans[i].begin - from);
    from = layout.scans[i].end;
  }
  return out + bytes.substr(from);
}

// The file with scans `a` and `b` swapped.
std::string Swapped(const std::string& bytes, size_t a, size_t b) {
  const pixtrim::jpeg::JpegLayout layout = Layout(bytes);
  const pixtrim::jpeg::JpegScan &first = layout.scans.at(a), &second = layout.scans.at(b);
  return bytes.substr(0, first.begin) + bytes.substr(second.begin, second.end - second.begin) +
         bytes.substr(first.end, second.begin - first.end) + bytes.substr(first.begin, first.end - first.begin) +
         bytes.substr(second.end);
}

// The file with the byte at `offset` from scan `index`'s SOS marker (its
// FF) set to `value`. In an SOS segment of one component, offset 6 is the
// table selectors, 9 the bit positions (Ah << 4 | Al).
std::string WithScanByte(std::string bytes, size_t index, size_t offset, uint8_t value) {
  bytes.at(Layout(bytes).scans.at(index).begin + offset) = static_cast<char>(value);
  return bytes;
}

// The file with scan `index`'s header a byte longer than its components
// need (libjpeg refuses it).
std::string WithLongerScanHeader(std::string bytes, size_t index) {
  const ScanPlace scan = ScanPlaces(bytes).at(index);
  const size_t sos = scan.sos, length = scan.data - scan.sos - 2;
  EXPECT_LT(length, 255u);
  bytes[sos + 3] = static_cast<char>(length + 1);
  bytes.insert(sos + 2 + length, 1, '\0');
  return bytes;
}

// The file with a copy of its frame header before its last scan.
std::string WithSecondFrame(const std::string& bytes) {
  const std::vector<SegmentPlace> segments = JpegSegments(bytes);
  const auto frame =
      std::find_if(segments.begin(), segments.end(), [](const SegmentPlace& s) { return s.marker == 0xC2; });
  const size_t last = ScanPlaces(bytes).back().sos;
  return bytes.substr(0, last) + bytes.substr(frame->begin, frame->end - frame->begin) + bytes.substr(last);
}

// The first scan that is an AC scan (of a refinement if `refinement`).
size_t FirstAcScan(const std::string& bytes, bool refinement) {
  const pixtrim::jpeg::JpegLayout layout = Layout(bytes);
  for (size_t i = 0; i < layout.scans.size(); ++i)
    if (layout.scans[i].ss > 0 && (layout.scans[i].ah > 0) == refinement) return i;
  ADD_FAILURE() << "no such scan";
  return 0;
}

std::vector<size_t> DcScans(const std::string& bytes) {
  const pixtrim::jpeg::JpegLayout layout = Layout(bytes);
  std::vector<size_t> dc;
  for (size_t i = 0; i < layout.scans.size(); ++i)
    if (layout.scans[i].ss == 0) dc.push_back(i);
  return dc;
}

// Bytes inserted before the second restart marker of scan `index`.
std::string BeforeSecondRestart(const std::string& bytes, size_t index, const std::string& inserted) {
  const size_t first = bytes.find("\xFF\xD0", Layout(bytes).scans.at(index).data_begin);
  const size_t second = bytes.find("\xFF\xD1", first);
  EXPECT_LT(second, Layout(bytes).scans.at(index).end);
  return bytes.substr(0, second) + inserted + bytes.substr(second);
}

// Cut in the middle of scan `index`'s data, or (`at_scan_end`) where its data
// ends; with an end-of-image marker after the cut if `eoi`, as some tools
// leave a stopped download.
std::string Cut(const std::string& bytes, size_t index, bool at_scan_end, bool eoi) {
  const pixtrim::jpeg::JpegScan scan = Layout(bytes).scans.at(index);
  const size_t at = at_scan_end ? scan.end : scan.data_begin + (scan.end - scan.data_begin) / 2;
  return bytes.substr(0, at) + (eoi ? "\xFF\xD9" : "");
}

struct Case {
  const char* name;
  std::string bytes;
  // Whether forcing the fast paths changes the outcome at some scale: the
  // case reaches what the rule guards against. Where it does not, the rule
  // is cautious: libjpeg only warns, or smooths only coefficients that the
  // scales with scans left out do not read.
  bool forced_differs;
};

std::vector<Case> Cases() {
  const std::string full_444 = ProgressiveFile(3, 1, 1), full_420 = ProgressiveFile(3, 2, 2);
  const std::string full_grey = ProgressiveFile(1, 1, 1);
  const std::string restarts_444 = ProgressiveFile(3, 1, 1, {}, 2);
  // The libjpeg progression of a 3-component file: DC (Al 1), Y 1-5, Cr 1-63,
  // Cb 1-63, Y 6-63, Y 1-63 refined, DC refined, Cr, Cb, Y 1-63 refined.
  const size_t y_first = FirstAcScan(full_444, false), y_refine = FirstAcScan(full_444, true);
  std::vector<Case> cases = {
      // Block smoothing in the plain decode.
      {"chroma without AC scans, 4:4:4", ProgressiveFile(3, 1, 1, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}), true},
      {"chroma without AC scans, 4:2:2", ProgressiveFile(3, 2, 1, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}), true},
      {"AC refinement stopped at bit 1",
       ProgressiveFile(3, 2, 2, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 1}, {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}}),
       false},
      {"terms 1-9 never sent", ProgressiveFile(1, 1, 1, {{{0}, 0, 0, 0, 0}, {{0}, 10, 63, 0, 0}}), true},
      {"DC only, grey", ProgressiveFile(1, 1, 1, {{{0}, 0, 0, 0, 0}}), true},
      {"DC only, 4:4:4", ProgressiveFile(3, 1, 1, {{{0, 1, 2}, 0, 0, 0, 0}}), true},
      {"a refinement scan removed", WithoutScans(full_420, {y_refine}), false},
      {"a first AC scan removed", WithoutScans(full_444, {y_first}), false},
      {"two AC scans swapped", Swapped(full_444, y_first, y_refine), false},
      // Scans libjpeg refuses.
      {"an AC scan at bit 15", WithScanByte(full_444, y_first, 9, 0x0F), true},
      {"an AC scan with Ah and Al out of order", WithScanByte(full_444, y_first, 9, 0x12), true},
      {"an AC scan with an undefined table", WithScanByte(full_444, y_first, 6, 0x03), true},
      {"an AC scan header longer than its components", WithLongerScanHeader(full_444, y_first), true},
      {"an AC refinement with an undefined table", WithScanByte(full_grey, FirstAcScan(full_grey, true), 6, 0x02),
       true},
      // A marker libjpeg skips inside a scan with restart markers: the data
      // goes on past it.
      {"a stray marker inside an AC scan with restart markers",
       BeforeSecondRestart(restarts_444, FirstAcScan(restarts_444, false), std::string("\xFF\x40\x00\x04\x12\x34", 6)),
       true},
      // A segment libjpeg refuses after the last DC scan (the DC stream ends
      // there, the plain decode does not).
      {"a second frame after the DC scans", WithSecondFrame(full_444), false},
      // No DC scan.
      {"no DC scan, 4:4:4", WithoutScans(full_444, DcScans(full_444)), true},
      {"no DC scan, grey", WithoutScans(full_grey, DcScans(full_grey)), true},
      // Cut short: the fast paths need a complete file, forced or not.
      {"cut inside the first AC scan", Cut(full_444, y_first, false, false), false},
      {"cut inside a refinement scan", Cut(full_420, y_refine, false, false), false},
      {"cut just before the end-of-image marker", Cut(full_444, Layout(full_444).scans.size() - 1, true, false), false},
      {"cut inside the first AC scan, end marker added", Cut(full_444, y_first, false, true), true},
      {"cut inside a refinement scan, end marker added", Cut(full_420, y_refine, false, true), true},
  };
  return cases;
}

TEST(JpegFastPaths, GiveThePlainDecodesOutcomeWhereTheyCouldGoWrong) {
  TempDir dir;
  const std::string path = dir / "f.jpg";
  for (const Case& c : Cases()) {
    WriteFile(path, c.bytes);
    bool forced_differs = false;
    for (int reduction : {1, 2, 4, 8}) {
      SCOPED_TRACE(std::string(c.name) + " at 1/" + std::to_string(reduction));
      const DecodeOutcome plain = DecodeJpegFile(path, reduction, PlainDecode());
      const DecodeOutcome fast = DecodeJpegFile(path, reduction, FastPathsWhereExact());
      EXPECT_TRUE(fast == plain) << "fast: " << Describe(fast) << "; plain: " << Describe(plain);
      forced_differs = forced_differs || !(DecodeJpegFile(path, reduction, FastPathsAlways()) == plain);
    }
    EXPECT_EQ(forced_differs, c.forced_differs) << c.name;
  }
}

// On complete files of ordinary progressions the fast paths stay on: the
// exactness rule holds for every coding libjpeg and real encoders write.
TEST(JpegFastPaths, TakenOnOrdinaryProgressions) {
  const Script successive = {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2},  {{2}, 1, 63, 0, 1},      {{1}, 1, 63, 0, 1},
                             {{0}, 6, 63, 0, 2},      {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0}, {{2}, 1, 63, 1, 0},
                             {{1}, 1, 63, 1, 0},      {{0}, 1, 63, 1, 0}};
  const Script spectral = {{{0}, 0, 0, 0, 0},   {{1}, 0, 0, 0, 0},  {{2}, 0, 0, 0, 0}, {{0}, 1, 9, 0, 0},
                           {{0}, 10, 63, 0, 0}, {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}};
  for (const std::string& bytes : {ProgressiveFile(1, 1, 1), ProgressiveFile(3, 2, 2), ProgressiveFile(3, 2, 1),
                                   ProgressiveFile(3, 1, 1, successive), ProgressiveFile(3, 2, 2, spectral)})
    EXPECT_TRUE(pixtrim::jpeg::LeavingOutScansIsExact(Layout(bytes)));
}

}  // namespace
