#include "codec/jpeg/encode/setup.h"

#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

#include "codec/jpeg/encode/quant_tables.h"

namespace pixtrim::jpeg {
namespace {

// The plain kind: libjpeg's Annex K tables at this quality.
constexpr int kPlainQuality = 85;

// Progressive scans where the whole image is held anyway: each band of
// frequencies of each component in a scan of its own, with Huffman tables
// of its own, and no successive approximation. Measured on the own
// encoder's output at 800 wide (docs/encoder.md, "Scans"): 4.4 % fewer
// bytes than one baseline scan on the bench corpus and 3.4 % on the
// second, where libjpeg's simple progression (the same bands refined bit
// by bit, ten scans) gave 1.8 % and 1.6 % for more CPU. The
// luma DC has a scan of its own, so that each block's DC is predicted from
// its left neighbour rather than across the 2 x 2 blocks of a macroblock.
// Low frequencies of every component come first, for a decoder that shows
// the picture as it arrives.
constexpr bool kProgressive = true;
constexpr jpeg_scan_info kScans[] = {
    {1, {0}, 0, 0, 0, 0},     // Y DC
    {2, {1, 2}, 0, 0, 0, 0},  // Cb and Cr DC
    {1, {0}, 1, 2, 0, 0},     // Y, Cb and Cr: the two lowest AC terms
    {1, {1}, 1, 2, 0, 0},     //
    {1, {2}, 1, 2, 0, 0},     //
    {1, {0}, 3, 9, 0, 0},     // Y: the rest of the low terms
    {1, {1}, 3, 63, 0, 0},    // Cb and Cr: the rest
    {1, {2}, 3, 63, 0, 0},    //
    {1, {0}, 10, 63, 0, 0},   // Y: the rest
};

void AddTable(jpeg_compress_struct* cinfo, int slot, const QuantTable& table) {
  unsigned int values[DCTSIZE2];
  for (int k = 0; k < DCTSIZE2; ++k) values[k] = table[k];
  // Scale 100: the values as they are; baseline: held within 1..255.
  jpeg_add_quant_table(cinfo, slot, values, 100, TRUE);
}

}  // namespace

EncoderKind EncoderKindFromEnvironment() {
  const char* value = std::getenv("PIXTRIM_TEST_ENCODER");
  return value != nullptr && std::string_view(value) == "own" ? EncoderKind::kOwn : EncoderKind::kPlain;
}

QuantTables PlainQuantTables(jpeg_compress_struct* cinfo) {
  jpeg_set_quality(cinfo, kPlainQuality, TRUE);
  QuantTables plain;
  for (const auto& [table, slot] : {std::pair{&plain.luma, 0}, {&plain.cb, 1}, {&plain.cr, 1}})
    for (int k = 0; k < DCTSIZE2; ++k) (*table)[k] = cinfo->quant_tbl_ptrs[slot]->quantval[k];
  return plain;
}

int ChooseLumaFineness(jpeg_compress_struct* cinfo, const RgbView& image, FinenessRule rule) {
  return LumaFineness(EstimateBits(image, OwnQuantTables(kOwnQuality), PlainQuantTables(cinfo)), rule);
}

void SetUpEncoder(jpeg_compress_struct* cinfo, EncoderKind kind, bool whole_image, int luma_fineness) {
  cinfo->optimize_coding = whole_image ? TRUE : FALSE;
  if (kind == EncoderKind::kPlain) {
    jpeg_set_quality(cinfo, kPlainQuality, TRUE);
    return;
  }
  const QuantTables tables = OwnQuantTables(kOwnQuality, luma_fineness);
  AddTable(cinfo, 0, tables.luma);
  AddTable(cinfo, 1, tables.cb);
  AddTable(cinfo, 2, tables.cr);
  cinfo->comp_info[2].quant_tbl_no = 2;
  if (whole_image && kProgressive) SetOwnScans(cinfo);
}

void SetOwnScans(jpeg_compress_struct* cinfo) {
  cinfo->scan_info = kScans;
  cinfo->num_scans = static_cast<int>(std::size(kScans));
}

}  // namespace pixtrim::jpeg
