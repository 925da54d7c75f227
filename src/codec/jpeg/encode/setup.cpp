#include "codec/jpeg/encode/setup.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "codec/jpeg/encode/quant_tables.h"

namespace pixtrim::jpeg {
namespace {

// The plain kind: libjpeg's Annex K tables at this quality.
constexpr int kPlainQuality = 85;

// Progressive scans (libjpeg's simple progression: DC first, then the AC
// bands of each component and their refinements) where the whole image is
// held anyway: measured on the bench corpus at 800 wide, 1.8 % fewer bytes
// at the same pixels (docs/encoder.md).
constexpr bool kProgressive = true;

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
  if (whole_image && kProgressive) jpeg_simple_progression(cinfo);
}

}  // namespace pixtrim::jpeg
