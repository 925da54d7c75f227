// The marker structure of a JPEG stream held in memory: its frame, each scan
// with the bytes of entropy-coded data behind it, and what those scans would
// cost to decode. Built without decoding anything, so that a file's claims can
// be weighed against its bytes before libjpeg spends time or memory on them,
// and so that scans the output cannot see can be left out of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixtrim::jpeg {

struct JpegFrameComponent {
  int id = 0;
  int h = 1, v = 1;                // sampling factors (at least 1)
  bool sampling_in_range = false;  // both factors as written were 1 to 4
  int quant_slot = 0;              // the quantisation table it names
};

struct JpegScan {
  size_t begin = 0;        // the scan's SOS marker
  size_t data_begin = 0;   // its entropy-coded data's first byte
  size_t end = 0;          // the next marker after its entropy-coded data
  uint8_t end_marker = 0;  // that marker's code; 0 where the data runs to the end
  size_t data_bytes = 0;   // entropy-coded bytes (restart markers included)
  // Indexes into the frame's components; empty when the scan names a
  // component the frame does not have, or comes before the frame.
  std::vector<int> components;
  // The header's length is the one libjpeg demands: 6 bytes and 2 a
  // component, of 1 to 4 components.
  bool header_exact = false;
  std::vector<int> dc_tables;           // the DC table each component names, in scan order
  int ss = 0, se = 63, ah = 0, al = 0;  // spectral band (zigzag) and bit positions
  uint64_t blocks = 0;                  // 8 x 8 blocks the scan codes, MCU padding included
  int blocks_in_mcu = 0;                // of an interleaved scan; 1 for one component
  // Every Huffman table the scan decodes with (the DC tables of a first DC
  // scan, the AC table of an AC scan; none for a DC refinement) was defined
  // when the scan began, as libjpeg accepts it.
  bool tables_accepted = false;
};

struct JpegLayout {
  bool has_frame = false;
  bool progressive = false;
  bool arithmetic = false;
  int frame_marker = 0;  // SOF0, SOF2, ...
  int precision = 0;     // bits a sample
  uint32_t width = 0, height = 0;
  std::vector<JpegFrameComponent> components;
  std::vector<JpegScan> scans;
  uint64_t data_bytes = 0;         // entropy-coded bytes over all scans
  uint64_t block_visits = 0;       // blocks summed over all scans: the decoder's work
  bool complete = false;           // the end-of-image marker was reached
  bool tables_well_formed = true;  // every DHT segment reads as libjpeg reads it
};

// Walks the markers as libjpeg does (stray bytes between markers skipped,
// fill bytes allowed, restart markers inside scans). Stops at the end of the
// image or of the data; never fails, a damaged stream gives what was found.
JpegLayout ParseJpegLayout(const uint8_t* data, size_t size);

// The scan whose entropy-coded data begins at stream offset `offset`, if
// its data ends at a marker that begins a segment (there libjpeg ends it
// too, whatever it makes of the data): such a scan's data can be read
// apart from the stream around it.
const JpegScan* ScanWithDataAt(const JpegLayout& layout, uint64_t offset);

}  // namespace pixtrim::jpeg
