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
  int h = 1, v = 1;  // sampling factors (at least 1)
  bool sampling_in_range = false;  // both factors as written were 1 to 4
  int quant_slot = 0;              // the quantisation table it names
};

struct JpegScan {
  size_t begin = 0;       // the scan's SOS marker
  size_t data_begin = 0;  // its entropy-coded data's first byte
  size_t end = 0;         // the next marker after its entropy-coded data
  uint8_t end_marker = 0;  // that marker's code; 0 where the data runs to the end
  size_t data_bytes = 0;  // entropy-coded bytes (restart markers included)
  // Indexes into the frame's components; empty when the scan names a
  // component the frame does not have, or comes before the frame.
  std::vector<int> components;
  // The header's length is the one libjpeg demands: 6 bytes and 2 a
  // component, of 1 to 4 components.
  bool header_exact = false;
  std::vector<int> dc_tables;  // the DC table each component names, in scan order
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
  uint64_t data_bytes = 0;    // entropy-coded bytes over all scans
  uint64_t block_visits = 0;  // blocks summed over all scans: the decoder's work
  bool complete = false;      // the end-of-image marker was reached
  bool tables_well_formed = true;  // every DHT segment reads as libjpeg reads it
};

// The markers that end a scan where libjpeg ends it too, whatever it has
// made of the data: those of the tables, the next scan, metadata and the
// end of the image.
bool BeginsSegment(uint8_t marker);

// The scan whose entropy-coded data begins at stream offset `offset`, if
// its data ends at a marker that begins a segment (there libjpeg ends it
// too, whatever it makes of the data): such a scan's data can be read
// apart from the stream around it.
const JpegScan* ScanWithDataAt(const JpegLayout& layout, uint64_t offset);

// Walks the markers as libjpeg does (stray bytes between markers skipped,
// fill bytes allowed, restart markers inside scans). Stops at the end of the
// image or of the data; never fails, a damaged stream gives what was found.
JpegLayout ParseJpegLayout(const uint8_t* data, size_t size);

// The coefficients of an 8 x 8 block (bit r * 8 + c for row r, column c)
// that libjpeg-turbo's inverse DCT reads when it scales a block to
// `scaled_size` x `scaled_size` pixels (1, 2, 4 or 8).
uint64_t CoefficientsRead(int scaled_size);

// Whether a decode that reads only some of the AC scans (or only the DC
// terms, dc_stream.h) gives what libjpeg's decode of the whole stream
// gives, to the byte. The rule follows what libjpeg does with the scans it
// is given (jdphuff.c, jdcoefct.c):
//   - A scan left out must be one libjpeg would have accepted at that point
//     without a word: its progression parameters valid, its Huffman tables
//     defined and sound, its band never sent before at another precision,
//     its component's DC term begun before it, its data ended by a marker
//     that begins a segment (libjpeg skips some others inside a scan with
//     restart markers, so the data's end would not be where it is taken to
//     be). Otherwise the whole decode would fail, or warn and go on
//     differently. So every scan must be so:
//     a complete progressive Huffman stream whose progression libjpeg takes
//     as it stands. DC scans are never left out.
//   - libjpeg's block smoothing guesses the coefficients that are missing
//     from neighbouring blocks' DC terms. It works when any of the first ten
//     coefficients (zigzag 0-9) of any component is left short of full
//     precision by the scans present, and changes coefficients a reduced
//     transform reads (the DC term itself where no AC term is known). A
//     decode with scans left out sees other precisions, so it is exact only
//     where the whole stream brings coefficients 1-9 of every component to
//     their last bit: then the whole decode does not smooth, and the
//     reduced one is told not to either.
// A file cut short, with a scan of bad parameters, an undefined table, AC
// terms never sent or left unrefined, decodes the plain way.
bool LeavingOutScansIsExact(const JpegLayout& layout);

// For each scan, whether decoding needs it when component c is scaled to
// `scaled_sizes[c]` pixels a block: an AC scan whose band holds none of the
// coefficients its component's inverse DCT reads is not needed, unless a
// refinement scan that is needed builds on it. All are needed when the
// stream is not a complete progressive one this parser understands; whether
// leaving out the others is exact is LeavingOutScansIsExact's to say.
std::vector<bool> ScansNeeded(const JpegLayout& layout, const std::vector<int>& scaled_sizes);

// The byte ranges [begin, end) of a stream of `size` bytes that remain when
// the scans not needed are left out, in order.
struct ByteRange {
  uint64_t begin = 0, end = 0;
};
std::vector<ByteRange> KeptRanges(uint64_t size, const JpegLayout& layout, const std::vector<bool>& needed);

}  // namespace pixtrim
