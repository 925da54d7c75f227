// The hostile-file rules of the JPEG decoder, as functions of the figures
// read from a file: each rule just inside and just past its limit, with the
// exact refusal the program prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec/jpeg/limits.h"

namespace pixtrim {
namespace {
using namespace jpeg;

// Serves two rules of different meaning: the coefficient bytes a header may call for, and the file
// bytes that may be loaded. Both limits are inclusive, so exactly 1,073,741,824 passes and one
// more byte is refused.
constexpr uint64_t kGiB = uint64_t{1} << 30;
// The allowance is the larger of this and 256 visits a data byte, not their sum. With 1,000,000
// data bytes the limit is 256,000,000 visits, while 1,000 bytes (256,000) leave it at 67,108,864.
constexpr uint64_t kFreeVisits = uint64_t{64} << 20;  // any file may cost this many block visits
// Unlike the free visits, this is added to what the data backs: 300 data bytes allow 1,048,576 +
// 64 * 300 = 1,067,776 blocks.
constexpr uint64_t kArithmeticFree = uint64_t{1} << 20;

// When a rule is asked: on the header, before loading the file, on the
// walked layout, or as libjpeg starts each scan.
enum class Stage { kHeader, kLoad, kLayout, kDecoding };

// Rows fill this by position, so a new or moved field shifts the meaning of each row. A figure its
// stage does not use is written as 0.
struct LimitCase {
  const char* name;
  Stage stage;
  JpegClaim claim;
  size_t scans;             // kLayout, kDecoding
  uint64_t block_visits;    // kLayout, kDecoding
  uint64_t data_bytes;      // kLayout
  // A budget taken as given: 5,000 is far below the free visits, yet visit 5,001 is refused.
  uint64_t allowed_visits;  // kDecoding
  const char* refusal;      // nullptr: the file passes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LimitCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// Picks the rule set by stage, so one table and one test body cover four functions with different
// parameters.
JpegRefusal Check(const LimitCase& c) {
  switch (c.stage) {
    case Stage::kHeader: return CheckHeaderLimits(c.claim);
    case Stage::kLoad: return CheckLoadLimits(c.claim);
    case Stage::kLayout: return CheckLayoutLimits(c.claim, c.scans, c.block_visits, c.data_bytes);
    case Stage::kDecoding: return CheckDecodingLimits(c.claim, c.scans, c.block_visits, c.allowed_visits);
  }
  // Reached only if the stage holds no listed enumerator. It would read as a pass, so a new stage
  // needs its own case above.
  return std::nullopt;
}

class JpegLimitsTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(JpegLimitsTable, RefusesPastEachLimitWithItsText) {
  const LimitCase& c = GetParam();
  const JpegRefusal refusal = Check(c);
  // A null refusal means the file must pass and cannot be compared as text, hence the separate
  // branch. The message dereferences the optional only when the expectation fails, which is when
  // it holds a value.
  if (c.refusal == nullptr)
    EXPECT_FALSE(refusal.has_value()) << *refusal;
  else
    EXPECT_EQ(refusal.value_or("(passed)"), c.refusal);
}

// A Huffman-coded 8192 x 8192 file of 135,200 bytes (1,048,576 blocks of grey).
constexpr JpegClaim Huffman(uint64_t file_size = 135200, uint64_t blocks = 1048576, uint64_t coefficient_bytes = 0) {
  // 8192 / 8 = 1024 blocks a side gives the default 1,048,576, within the 135,200 * 8 = 1,081,600
  // bits of the file. Cases change the block count without the dimensions, so the expected texts
  // stay the same.
  return JpegClaim{8192, 8192, file_size, blocks, coefficient_bytes, false};
}
// The block count is set apart from the dimensions, which would give 7174 * 4099 blocks. That lets
// a case sit exactly on the block limit while the dimensions only show up in the text.
constexpr JpegClaim Arithmetic(uint64_t blocks, uint64_t file_size = 413) {
  return JpegClaim{57388, 32788, file_size, blocks, 0, true};
}

// Sizes are printed in decimal units: 135,200 bytes become 135.2 KB, and 413 stays in bytes.
constexpr const char* kBomb401 =
    "claims 8192 x 8192 pixels in 135.2 KB with 401 scans: refused as a decompression bomb";
constexpr const char* kBomb10 = "claims 8192 x 8192 pixels in 135.2 KB with 10 scans: refused as a decompression bomb";
// The scan count is left out of the text when there is just one scan.
constexpr const char* kBombOneScan = "claims 8192 x 8192 pixels in 135.2 KB: refused as a decompression bomb";
constexpr const char* kTooShort = "file too short for 8192 x 8192 pixels: cut short or damaged";
// Shared by the header's coefficient limit and the load limit, so the text alone does not tell
// which one refused.
constexpr const char* kTooLarge = "progressive JPEG too large to decode: 8192 x 8192 pixels";

// Cases mostly come in pairs, at a limit and one past it, so an off-by-one in a comparison fails
// one of the two. The lambda turns each name into a test name, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rules, JpegLimitsTable,
    ::testing::Values(
        // A bit a block: 135,200 bytes hold 1,081,600 blocks of Huffman coding.
        LimitCase{"HuffmanBitPerBlockJustHolds", Stage::kHeader, Huffman(135200, 1081600), 0, 0, 0, 0, nullptr},
        LimitCase{"HuffmanOneBlockTooMany", Stage::kHeader, Huffman(135200, 1081601), 0, 0, 0, 0, kTooShort},
        LimitCase{"ArithmeticHasNoBitPerBlockFloor", Stage::kHeader, JpegClaim{8192, 8192, 135200, 1081601, 0, true}, 0,
                  0, 0, 0, nullptr},
        LimitCase{"UnknownFileSizeIsNotTooShort", Stage::kHeader, Huffman(0, 1081601), 0, 0, 0, 0, nullptr},
        LimitCase{"CoefficientsAtOneGiB", Stage::kHeader, Huffman(135200, 1048576, kGiB), 0, 0, 0, 0, nullptr},
        LimitCase{"CoefficientsPastOneGiB", Stage::kHeader, Huffman(135200, 1048576, kGiB + 1), 0, 0, 0, 0, kTooLarge},
        LimitCase{"TooShortIsToldBeforeTooLarge", Stage::kHeader, Huffman(135200, 1081601, kGiB + 1), 0, 0, 0, 0,
                  kTooShort},
        // A file's bytes are fewer than its coefficients: at most 1 GiB is loaded.
        LimitCase{"LoadsOneGiB", Stage::kLoad, Huffman(kGiB), 0, 0, 0, 0, nullptr},
        LimitCase{"LoadsNoMore", Stage::kLoad, Huffman(kGiB + 1), 0, 0, 0, 0, kTooLarge},
        // At most 500 scans.
        LimitCase{"LayoutOf500Scans", Stage::kLayout, Huffman(), 500, 0, 0, 0, nullptr},
        LimitCase{"LayoutOf501Scans", Stage::kLayout, Huffman(), 501, 0, 0, 0,
                  "claims 8192 x 8192 pixels in 135.2 KB with 501 scans: refused as a decompression bomb"},
        // Any file may cost 64 Mi block visits...
        LimitCase{"LayoutFreeVisits", Stage::kLayout, Huffman(), 10, kFreeVisits, 1000, 0, nullptr},
        LimitCase{"LayoutPastFreeVisits", Stage::kLayout, Huffman(), 10, kFreeVisits + 1, 1000, 0, kBomb10},
        // ... beyond that 256 a byte of entropy-coded data.
        LimitCase{"LayoutVisitsBackedByData", Stage::kLayout, Huffman(), 10, 256000000, 1000000, 0, nullptr},
        LimitCase{"LayoutVisitsPastTheData", Stage::kLayout, Huffman(), 10, 256000001, 1000000, 0, kBomb10},
        // Arithmetic coding: a million blocks free, beyond that 64 a byte.
        LimitCase{"ArithmeticFreeBlocks", Stage::kLayout, Arithmetic(kArithmeticFree), 1, 1, 0, 0, nullptr},
        LimitCase{"ArithmeticPastFreeBlocks", Stage::kLayout, Arithmetic(kArithmeticFree + 1), 1, 1, 0, 0,
                  "claims 57388 x 32788 pixels in 413 bytes: refused as a decompression bomb"},
        LimitCase{"ArithmeticBlocksBackedByData", Stage::kLayout, Arithmetic(kArithmeticFree + 64 * 300), 1, 1, 300, 0,
                  nullptr},
        LimitCase{"ArithmeticBlocksPastTheData", Stage::kLayout, Arithmetic(kArithmeticFree + 64 * 300 + 1), 1, 1, 300,
                  0, "claims 57388 x 32788 pixels in 413 bytes: refused as a decompression bomb"},
        LimitCase{"HuffmanHasNoBlocksPerByteRule", Stage::kLayout, Huffman(135200, kArithmeticFree + 1), 1, 1, 0, 0,
                  nullptr},
        LimitCase{"ScansAreToldBeforeArithmeticBlocks", Stage::kLayout, Arithmetic(kArithmeticFree + 1, 135200), 401, 1,
                  0, 0, "claims 57388 x 32788 pixels in 135.2 KB with 401 scans: refused as a decompression bomb"},
        // As libjpeg decodes: the same limits, against the visits allowed.
        LimitCase{"Decoding500Scans", Stage::kDecoding, Huffman(), 500, 0, 0, kFreeVisits, nullptr},
        LimitCase{"Decoding501Scans", Stage::kDecoding, Huffman(), 501, 0, 0, kFreeVisits,
                  "claims 8192 x 8192 pixels in 135.2 KB with 501 scans: refused as a decompression bomb"},
        LimitCase{"DecodingAllowedVisits", Stage::kDecoding, Huffman(), 401, 5000, 0, 5000, nullptr},
        LimitCase{"DecodingPastAllowedVisits", Stage::kDecoding, Huffman(), 401, 5001, 0, 5000, kBomb401},
        LimitCase{"DecodingOneScanSaysNoScans", Stage::kDecoding, Huffman(), 1, 5001, 0, 5000, kBombOneScan}),
    [](const auto& info) { return std::string(info.param.name); });

// One number is fed to three independent functions, each reading it as a different quantity, so a
// row probes several boundaries at once.
struct AmountCase {
  const char* name;
  uint64_t bytes;
  // 262,144 bytes * 256 is exactly the free 67,108,864; one byte more raises the allowance to
  // 67,109,120.
  uint64_t allowed_visits;  // AllowedBlockVisits(bytes)
  // The bytes plus a fixed working amount, so it is not zero even for 0 bytes.
  long memory_limit;        // DecoderMemoryLimit(bytes), as coefficient bytes
  // True up to and including 64 MiB (67,108,864 bytes).
  bool dc_part_fits;        // DcPartFits(bytes)
};

void PrintTo(const AmountCase& c, std::ostream* os) { *os << c.name; }

// A fixture carries one parameter type, so these rows cannot share the one for LimitCase.
class JpegAmountsTable : public ::testing::TestWithParam<AmountCase> {};

TEST_P(JpegAmountsTable, GivesTheAmountAllowed) {
  const AmountCase& c = GetParam();
  EXPECT_EQ(AllowedBlockVisits(c.bytes), c.allowed_visits);
  EXPECT_EQ(DecoderMemoryLimit(c.bytes), c.memory_limit);
  EXPECT_EQ(DcPartFits(c.bytes), c.dc_part_fits);
}

// The same number as kFreeVisits but in bytes, not visits; changing one does not call for changing
// the other.
constexpr long kWorking = long{64} << 20;  // libjpeg's working memory beside the coefficients

// 64 Mi bytes * 256 visits is 16 Gi, past 32 bits, hence the uint64_t shifts.
INSTANTIATE_TEST_SUITE_P(Amounts, JpegAmountsTable,
                         ::testing::Values(AmountCase{"Nothing", 0, kFreeVisits, kWorking, true},
                                           AmountCase{"FreeVisitsJustCovered", kFreeVisits / 256, kFreeVisits,
                                                      kWorking + static_cast<long>(kFreeVisits / 256), true},
                                           AmountCase{"OneByteBeyond", kFreeVisits / 256 + 1, kFreeVisits + 256,
                                                      kWorking + static_cast<long>(kFreeVisits / 256) + 1, true},
                                           AmountCase{"DcPartAtItsLimit", uint64_t{64} << 20, uint64_t{16} << 30,
                                                      2 * kWorking, true},
                                           AmountCase{"DcPartPastItsLimit", (uint64_t{64} << 20) + 1,
                                                      (uint64_t{16} << 30) + 256, 2 * kWorking + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// This claim breaks no limit, with one block and no coefficient bytes: the function only words the
// refusal and leaves the decision to its caller.
TEST(JpegLimitsText, TooLargeToDecodeNamesTheSize) {
  EXPECT_EQ(TooLargeToDecodeText(JpegClaim{30000, 30000, 10000, 1, 0, false}),
            "progressive JPEG too large to decode: 30000 x 30000 pixels");
}

}  // namespace
}  // namespace pixtrim
