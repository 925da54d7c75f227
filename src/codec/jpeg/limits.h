// What a JPEG file may make the decoder do, weighed against its bytes: the
// rules that refuse a hostile file (a decompression bomb, a forged size)
// before libjpeg spends time or memory on it. Each rule is a function of
// figures read from the file and gives the refusal a person reads, or
// nothing where the file passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pixtrim::jpeg {

// What a file's header claims, and the size of the file when it was opened.
struct JpegClaim {
  int32_t width = 0, height = 0;
  uint64_t file_size = 0;
  uint64_t blocks = 0;             // 8 x 8 blocks of all components
  uint64_t coefficient_bytes = 0;  // what libjpeg holds of them; 0 for a file of one scan
  bool arithmetic = false;         // arithmetic-coded, not Huffman-coded
};

// Why a file is refused, as the program prints it; empty where it passes.
using JpegRefusal = std::optional<std::string>;

// The header alone: a Huffman-coded file too short for the blocks it
// claims, or a multi-scan file whose coefficients would not fit in memory.
JpegRefusal CheckHeaderLimits(const JpegClaim& claim);

// A multi-scan or arithmetic-coded file, before it is read whole to walk
// its markers.
JpegRefusal CheckLoadLimits(const JpegClaim& claim);

// The scans that walking the markers found, the blocks they visit between
// them and the bytes of entropy-coded data that back those visits.
JpegRefusal CheckLayoutLimits(const JpegClaim& claim, size_t scans, uint64_t block_visits, uint64_t data_bytes);

// As libjpeg starts each scan: the scans so far and the blocks they visit,
// against AllowedBlockVisits of the data walked (or, where the markers were
// not walked, of the file's size).
JpegRefusal CheckDecodingLimits(const JpegClaim& claim, size_t scans, uint64_t block_visits, uint64_t allowed_visits);

// The block visits that `bytes` of data account for.
uint64_t AllowedBlockVisits(uint64_t bytes);

// The memory libjpeg may allocate for a file whose coefficients take
// `coefficient_bytes` (0 before the file passed its checks).
long DecoderMemoryLimit(uint64_t coefficient_bytes);

// The refusal when libjpeg runs out of the memory DecoderMemoryLimit gives.
std::string TooLargeToDecodeText(const JpegClaim& claim);

// Whether a progressive file's header and DC scans, `bytes` of them, are
// few enough to be held in memory as the stream of its DC terms.
bool DcPartFits(uint64_t bytes);

}  // namespace pixtrim::jpeg
