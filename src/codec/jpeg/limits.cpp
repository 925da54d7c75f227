#include "codec/jpeg/limits.h"

#include <algorithm>

#include "codec/claims.h"
#include "codec/image_source.h"

namespace pixtrim::jpeg {
namespace {

// Each figure comes from real files (the README lists them with the
// measurements):
//
// A progressive or multi-scan file holds every coefficient of the image
// (128 bytes a block) until its last scan. Beyond 1 GiB of them (a
// 100-megapixel 4:4:4 photo needs 600 MB) the file is refused outright.
constexpr uint64_t kMaxCoefficientBytes = uint64_t{1} << 30;
// libjpeg's memory manager may hold this much besides the coefficients: row
// buffers of a 65,535-pixel-wide image, tables, the source buffer.
constexpr uint64_t kDecoderWorkingBytes = uint64_t{64} << 20;
// Real encoders write 10 scans for colour and 6 for grey (libjpeg-turbo,
// Pillow, ImageMagick), mozjpeg a few more; TurboJPEG refuses files with
// more than 500, and so does pixtrim.
constexpr size_t kMaxScans = 500;
// Each scan walks over every block of its components, even a scan that
// carries no data, so the work is the blocks summed over all scans. Real
// files visit each block 4 to 6 times and spend at least a few bits on each
// (a flat gradient: 16 visits a byte). Any file may cost 64 million visits
// (half a second); beyond that each visit must be backed by entropy-coded
// data, 256 visits a byte.
constexpr uint64_t kFreeBlockVisits = uint64_t{64} << 20;
constexpr uint64_t kBlockVisitsPerByte = 256;
// Arithmetic coding can pack tens of thousands of flat blocks into one byte,
// so the one-bit-a-block floor of Huffman coding does not hold. Real
// arithmetic-coded pictures hold under 3 blocks a byte (a smooth gradient
// 12.5); any may claim a million blocks (a flat 64-megapixel grey picture),
// beyond that 64 blocks a byte of coded data.
constexpr uint64_t kArithmeticFreeBlocks = uint64_t{1} << 20;
constexpr uint64_t kArithmeticBlocksPerByte = 64;
// At 1/8 a progressive file's header and DC scans are read into memory to
// make the stream of its DC terms: at most this much (an 18-megapixel
// photo's are 0.6 MB).
constexpr uint64_t kMaxDcPartBytes = uint64_t{64} << 20;

std::string BombText(const JpegClaim& claim, size_t scans) {
  return BombReason(PixelSizeText(claim.width, claim.height), claim.file_size,
                    scans > 1 ? " with " + std::to_string(scans) + " scans" : "");
}

}  // namespace

JpegRefusal CheckHeaderLimits(const JpegClaim& claim) {
  // A header can claim any size up to 65,535 x 65,535. Every block of a
  // Huffman-coded file takes at least one bit, so a file shorter than that
  // is cut short or forged: decoding would only invent pixels, for as long
  // as a real image of that size takes. (Arithmetic coding has no such
  // floor: CheckLayoutLimits has a rule of its own for it.)
  if (!claim.arithmetic && claim.file_size != 0 && claim.file_size * 8 < claim.blocks)
    return CutShortReason(PixelSizeText(claim.width, claim.height));
  if (claim.coefficient_bytes > kMaxCoefficientBytes) return TooLargeToDecodeText(claim);
  return std::nullopt;
}

JpegRefusal CheckLoadLimits(const JpegClaim& claim) {
  // A real file's bytes are fewer than its coefficients.
  if (claim.file_size > kMaxCoefficientBytes) return TooLargeToDecodeText(claim);
  return std::nullopt;
}

JpegRefusal CheckLayoutLimits(const JpegClaim& claim, size_t scans, uint64_t block_visits, uint64_t data_bytes) {
  if (JpegRefusal refusal = CheckDecodingLimits(claim, scans, block_visits, AllowedBlockVisits(data_bytes)))
    return refusal;
  if (claim.arithmetic && claim.blocks > kArithmeticFreeBlocks + kArithmeticBlocksPerByte * data_bytes)
    return BombText(claim, scans);
  return std::nullopt;
}

JpegRefusal CheckDecodingLimits(const JpegClaim& claim, size_t scans, uint64_t block_visits, uint64_t allowed_visits) {
  if (scans > kMaxScans || block_visits > allowed_visits) return BombText(claim, scans);
  return std::nullopt;
}

uint64_t AllowedBlockVisits(uint64_t bytes) { return std::max(kFreeBlockVisits, kBlockVisitsPerByte * bytes); }

long DecoderMemoryLimit(uint64_t coefficient_bytes) {
  return static_cast<long>(coefficient_bytes + kDecoderWorkingBytes);
}

std::string TooLargeToDecodeText(const JpegClaim& claim) {
  return "progressive JPEG too large to decode: " + PixelSizeText(claim.width, claim.height);
}

bool DcPartFits(uint64_t bytes) { return bytes <= kMaxDcPartBytes; }

}  // namespace pixtrim::jpeg
