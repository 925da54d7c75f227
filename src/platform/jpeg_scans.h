// The marker structure of a JPEG stream held in memory: its frame, each scan
// with the bytes of entropy-coded data behind it, and what those scans would
// cost to decode. Built without decoding anything, so that a file's claims can
// be weighed against its bytes before libjpeg spends time or memory on them,
// and so that scans the output cannot see can be left out of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixtrim {

struct JpegFrameComponent {
  int id = 0;
  int h = 1, v = 1;  // sampling factors
};

struct JpegScan {
  size_t begin = 0;       // the scan's SOS marker
  size_t end = 0;         // the next marker after its entropy-coded data
  size_t data_bytes = 0;  // entropy-coded bytes (restart markers included)
  // Indexes into the frame's components; empty when the scan names a
  // component the frame does not have, or comes before the frame.
  std::vector<int> components;
  int ss = 0, se = 63, ah = 0, al = 0;  // spectral band (zigzag) and bit positions
  uint64_t blocks = 0;                  // 8 x 8 blocks the scan codes, MCU padding included
};

struct JpegLayout {
  bool has_frame = false;
  bool progressive = false;
  bool arithmetic = false;
  uint32_t width = 0, height = 0;
  std::vector<JpegFrameComponent> components;
  std::vector<JpegScan> scans;
  uint64_t data_bytes = 0;    // entropy-coded bytes over all scans
  uint64_t block_visits = 0;  // blocks summed over all scans: the decoder's work
  bool complete = false;      // the end-of-image marker was reached
};

// Walks the markers as libjpeg does (stray bytes between markers skipped,
// fill bytes allowed, restart markers inside scans). Stops at the end of the
// image or of the data; never fails, a damaged stream gives what was found.
JpegLayout ParseJpegLayout(const uint8_t* data, size_t size);

// The coefficients of an 8 x 8 block (bit r * 8 + c for row r, column c)
// that libjpeg-turbo's inverse DCT reads when it scales a block to
// `scaled_size` x `scaled_size` pixels (1, 2, 4 or 8).
uint64_t CoefficientsRead(int scaled_size);

// For each scan, whether decoding needs it when component c is scaled to
// `scaled_sizes[c]` pixels a block: an AC scan whose band holds none of the
// coefficients its component's inverse DCT reads is not needed, unless a
// refinement scan that is needed builds on it. All are needed when the
// stream is not a complete progressive one this parser fully understands.
std::vector<bool> ScansNeeded(const JpegLayout& layout, const std::vector<int>& scaled_sizes);

// The byte ranges [begin, end) of a stream of `size` bytes that remain when
// the scans not needed are left out, in order.
struct ByteRange {
  uint64_t begin = 0, end = 0;
};
std::vector<ByteRange> KeptRanges(uint64_t size, const JpegLayout& layout, const std::vector<bool>& needed);

}  // namespace pixtrim
