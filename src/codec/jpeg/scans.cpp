#include "codec/jpeg/scans.h"

#include <algorithm>
#include <array>

#include "codec/jpeg/segments.h"

namespace pixtrim {
namespace {

// Zigzag position -> natural position (row * 8 + column) in the block.
constexpr int kNaturalOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

using jpeg::Be16;
using jpeg::CeilDiv;
using jpeg::kDht;
using jpeg::kEoi;
using jpeg::kSos;

// libjpeg's limits: Huffman tables of each class, blocks in an interleaved
// scan's MCU, and the bit position a coefficient can be sent at.
constexpr unsigned kHuffmanTables = 4;
constexpr int kMaxBlocksInMcu = 10;
constexpr int kMaxShift = 13;

// A Huffman table slot as a scan would find it: whether a DHT segment has
// defined it, and whether libjpeg builds its decoding table when a scan
// decodes with it (jdhuff.c: each length's codes leave its all-ones code
// free; a DC table's symbols are bit counts of at most 15).
struct HuffmanSlot {
  bool defined = false;
  bool codes_fit = false;
  bool dc_symbols = false;
};
using HuffmanSlots = std::array<HuffmanSlot, 2 * kHuffmanTables>;  // DC 0-3, then AC 0-3

// Reads a DHT segment into `slots` as libjpeg does (jdmarker.c); anything
// libjpeg refuses marks the layout's tables as not well formed.
void ReadHuffmanTables(const uint8_t* p, unsigned length, HuffmanSlots* slots, JpegLayout* layout) {
  size_t pos = 2, left = length - 2;
  while (left > 16) {
    const unsigned index = p[pos];
    const uint8_t* counts = p + pos + 1;
    size_t total = 0;
    for (int i = 0; i < 16; ++i) total += counts[i];
    pos += 17;
    left -= 17;
    const bool ac = (index & 0x10) != 0;
    if (total > 256 || total > left || (index & ~0x10u) >= kHuffmanTables) {
      layout->tables_well_formed = false;
      return;
    }
    HuffmanSlot slot;
    slot.defined = slot.codes_fit = slot.dc_symbols = true;
    uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
      code += counts[length - 1];
      if (counts[length - 1] != 0 && code >= (uint32_t{1} << length)) slot.codes_fit = false;
      code <<= 1;
    }
    for (size_t i = 0; i < total; ++i)
      if (p[pos + i] > 15) slot.dc_symbols = false;
    (*slots)[(ac ? kHuffmanTables : 0) + (index & ~0x10u)] = slot;
    pos += total;
    left -= total;
  }
  if (left != 0) layout->tables_well_formed = false;
}

void ReadFrame(const uint8_t* p, unsigned length, uint8_t marker, JpegLayout* layout) {
  if (layout->has_frame || length < 8) return;  // a second frame is libjpeg's to refuse
  const unsigned count = p[7];
  if (length < 8 + 3 * count) return;
  layout->has_frame = true;
  layout->progressive = marker == 0xC2 || marker == 0xCA;  // the hierarchical kinds are refused later
  layout->arithmetic = marker >= 0xC9;
  layout->frame_marker = marker;
  layout->precision = p[2];
  layout->height = Be16(p + 3);
  layout->width = Be16(p + 5);
  for (unsigned i = 0; i < count; ++i) {
    JpegFrameComponent component;
    component.id = p[8 + 3 * i];
    component.h = std::max(1, p[9 + 3 * i] >> 4);
    component.v = std::max(1, p[9 + 3 * i] & 15);
    component.sampling_in_range = (p[9 + 3 * i] >> 4) <= 4 && (p[9 + 3 * i] & 15) <= 4 && (p[9 + 3 * i] >> 4) >= 1 &&
                                  (p[9 + 3 * i] & 15) >= 1;
    component.quant_slot = p[10 + 3 * i];
    layout->components.push_back(component);
  }
}

// The blocks a scan codes: a scan of one component codes that component's
// blocks; an interleaved scan codes whole MCUs, padding blocks included.
uint64_t ScanBlocks(const JpegLayout& layout, const std::vector<int>& components) {
  int max_h = 1, max_v = 1;
  for (const JpegFrameComponent& c : layout.components) {
    max_h = std::max(max_h, c.h);
    max_v = std::max(max_v, c.v);
  }
  if (components.size() == 1) {
    const JpegFrameComponent& c = layout.components[static_cast<size_t>(components[0])];
    const uint64_t w = CeilDiv(uint64_t{layout.width} * c.h, max_h);
    const uint64_t h = CeilDiv(uint64_t{layout.height} * c.v, max_v);
    return CeilDiv(w, 8) * CeilDiv(h, 8);
  }
  uint64_t per_mcu = 0;
  for (int index : components) {
    const JpegFrameComponent& c = layout.components[static_cast<size_t>(index)];
    per_mcu += uint64_t(c.h) * c.v;
  }
  return CeilDiv(layout.width, 8 * uint64_t(max_h)) * CeilDiv(layout.height, 8 * uint64_t(max_v)) * per_mcu;
}

// Whether libjpeg builds every Huffman table the scan decodes with, table
// selectors `selectors` (one byte a component: DC table, AC table).
bool TablesAccepted(const JpegScan& scan, const uint8_t* selectors, unsigned count, const HuffmanSlots& slots) {
  if (scan.ss == 0 && scan.ah != 0) return true;  // a DC refinement reads raw bits
  for (unsigned i = 0; i < count; ++i) {
    const unsigned dc = selectors[2 * i] >> 4, ac = selectors[2 * i] & 15;
    const bool first_dc = scan.ss == 0;
    if ((first_dc ? dc : ac) >= kHuffmanTables) return false;
    const HuffmanSlot& slot = slots[first_dc ? dc : kHuffmanTables + ac];
    if (!slot.defined || !slot.codes_fit || (first_dc && !slot.dc_symbols)) return false;
  }
  return true;
}

// Reads an SOS segment's header; the scan's components stay empty when it
// cannot be matched to the frame.
void ReadScanHeader(const uint8_t* p, unsigned length, const JpegLayout& layout, const HuffmanSlots& slots,
                    JpegScan* scan) {
  if (length < 6) return;
  const unsigned count = p[2];
  if (count == 0 || length < 6 + 2 * count) return;
  scan->header_exact = count <= 4 && length == 6 + 2 * count;
  const uint8_t* tail = p + 3 + 2 * count;
  scan->ss = tail[0];
  scan->se = tail[1];
  scan->ah = tail[2] >> 4;
  scan->al = tail[2] & 15;
  scan->tables_accepted = TablesAccepted(*scan, p + 4, count, slots);
  for (unsigned i = 0; i < count; ++i) scan->dc_tables.push_back(p[4 + 2 * i] >> 4);
  if (!layout.has_frame) return;
  std::vector<int> components;
  for (unsigned i = 0; i < count; ++i) {
    const int id = p[3 + 2 * i];
    auto it = std::find_if(layout.components.begin(), layout.components.end(),
                           [id](const JpegFrameComponent& c) { return c.id == id; });
    if (it == layout.components.end()) return;
    components.push_back(static_cast<int>(it - layout.components.begin()));
  }
  scan->components = std::move(components);
  scan->blocks = ScanBlocks(layout, scan->components);
  scan->blocks_in_mcu = 0;
  for (int index : scan->components) {
    const JpegFrameComponent& c = layout.components[static_cast<size_t>(index)];
    scan->blocks_in_mcu += scan->components.size() == 1 ? 1 : c.h * c.v;
  }
}

}  // namespace

JpegLayout ParseJpegLayout(const uint8_t* data, size_t size) {
  JpegLayout layout;
  if (size < 2 || data[0] != 0xFF || data[1] != jpeg::kSoi) return layout;
  jpeg::ByteReader reader(data, size);
  reader.Seek(2);
  HuffmanSlots slots{};
  jpeg::Segment found;
  while (jpeg::NextSegment(reader, jpeg::Between::kAnything, &found)) {
    if (found.marker == kEoi) {
      layout.complete = true;
      break;
    }
    if (found.length == 0) continue;  // a marker that stands alone
    const size_t code = static_cast<size_t>(found.ff) + 1;
    if (code + 1 + found.length > size) break;  // cut short
    const uint8_t* segment = data + code + 1;
    const auto marker = static_cast<uint8_t>(found.marker);
    if (jpeg::IsFrame(marker)) ReadFrame(segment, found.length, marker, &layout);
    if (marker == kDht) ReadHuffmanTables(segment, found.length, &slots, &layout);
    reader.Seek(code + 1 + found.length);
    if (marker != kSos) continue;

    JpegScan scan;
    scan.begin = found.ff;
    ReadScanHeader(segment, found.length, layout, slots, &scan);
    const size_t data_begin = code + 1 + found.length;
    scan.data_begin = data_begin;
    scan.end = jpeg::SkipScanData(reader);
    if (scan.end < size) {
      size_t code_at = scan.end + 1;
      while (code_at < size && data[code_at] == 0xFF) ++code_at;
      scan.end_marker = code_at < size ? data[code_at] : 0;
    }
    scan.data_bytes = scan.end - data_begin;
    layout.data_bytes += scan.data_bytes;
    layout.block_visits += scan.blocks;
    layout.scans.push_back(std::move(scan));
  }
  return layout;
}

uint64_t CoefficientsRead(int scaled_size) {
  // Rows and columns of the block that the scaled transform uses: the 1 x 1
  // transform only the DC term; the 2 x 2 one leaves out rows and columns
  // 2, 4 and 6, the 4 x 4 one row and column 4 (libjpeg-turbo's jidctred.c
  // and its SIMD versions, checked by the tests against the library).
  unsigned lines;
  switch (scaled_size) {
    case 1: return 1;
    case 2: lines = 0b10101011; break;
    case 4: lines = 0b11101111; break;
    default: return ~uint64_t{0};
  }
  uint64_t mask = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      if ((lines >> r & 1) && (lines >> c & 1)) mask |= uint64_t{1} << (r * 8 + c);
  return mask;
}

// libjpeg's restart handling skips any marker below SOF0
// as garbage, other decoders' markers are errors.
bool BeginsSegment(uint8_t marker) {
  return marker == kSos || marker == kDht || marker == 0xDB || marker == 0xDD || marker == kEoi ||
         (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
}

const JpegScan* ScanWithDataAt(const JpegLayout& layout, uint64_t offset) {
  const auto scan = std::lower_bound(layout.scans.begin(), layout.scans.end(), offset,
                                     [](const JpegScan& s, uint64_t at) { return s.data_begin < at; });
  if (scan == layout.scans.end() || scan->data_begin != offset || !BeginsSegment(scan->end_marker)) return nullptr;
  return &*scan;
}

bool LeavingOutScansIsExact(const JpegLayout& layout) {
  if (!layout.has_frame || !layout.progressive || layout.arithmetic || !layout.complete || !layout.tables_well_formed)
    return false;
  const size_t count = layout.components.size();
  if (count == 0 || count > 4) return false;
  for (size_t a = 0; a < count; ++a)
    for (size_t b = a + 1; b < count; ++b)
      if (layout.components[a].id == layout.components[b].id) return false;
  // The precision each coefficient has been sent at, per component: -1
  // before any scan, else the Al of the last scan that brought it (libjpeg's
  // coef_bits).
  std::vector<std::array<int, 64>> precision(count);
  for (std::array<int, 64>& bits : precision) bits.fill(-1);
  for (const JpegScan& scan : layout.scans) {
    const std::vector<int>& components = scan.components;
    if (!scan.header_exact || components.empty() || !scan.tables_accepted) return false;
    if (!BeginsSegment(scan.end_marker)) return false;
    for (size_t a = 0; a < components.size(); ++a)
      for (size_t b = a + 1; b < components.size(); ++b)
        if (components[a] == components[b]) return false;
    // The parameters libjpeg refuses outright.
    const bool dc = scan.ss == 0;
    if (dc ? scan.se != 0 : scan.ss > scan.se || scan.se > 63 || components.size() != 1) return false;
    if ((scan.ah != 0 && scan.al != scan.ah - 1) || scan.al > kMaxShift) return false;
    if (scan.blocks_in_mcu > kMaxBlocksInMcu) return false;
    // The order it warns about: AC terms before their DC term, a band sent
    // again at a precision other than the one reached.
    for (int index : components) {
      std::array<int, 64>& bits = precision[static_cast<size_t>(index)];
      if (!dc && bits[0] < 0) return false;
      for (int k = scan.ss; k <= scan.se; ++k) {
        if (scan.ah != std::max(bits[static_cast<size_t>(k)], 0)) return false;
        bits[static_cast<size_t>(k)] = scan.al;
      }
    }
  }
  // No block smoothing in the whole decode.
  for (const std::array<int, 64>& bits : precision)
    for (int k = 1; k <= 9; ++k)
      if (bits[static_cast<size_t>(k)] != 0) return false;
  return true;
}

std::vector<bool> ScansNeeded(const JpegLayout& layout, const std::vector<int>& scaled_sizes) {
  std::vector<bool> needed(layout.scans.size(), true);
  if (!layout.progressive || !layout.complete || scaled_sizes.size() != layout.components.size()) return needed;
  auto band = [](const JpegScan& scan) {
    uint64_t mask = 0;
    for (int k = scan.ss; k <= std::min(scan.se, 63); ++k) mask |= uint64_t{1} << kNaturalOrder[k];
    return mask;
  };
  // Only an AC scan of one known component, with a sane band, can go.
  auto droppable = [](const JpegScan& scan) {
    return scan.components.size() == 1 && scan.ss > 0 && scan.ss <= scan.se && scan.se <= 63;
  };
  for (size_t i = 0; i < layout.scans.size(); ++i) {
    const JpegScan& scan = layout.scans[i];
    if (!droppable(scan)) continue;
    const int size = scaled_sizes[static_cast<size_t>(scan.components[0])];
    needed[i] = (band(scan) & CoefficientsRead(size)) != 0;
  }
  // A refinement scan decodes against the coefficients earlier scans left
  // in its band (which are zero, which not), so every earlier scan of its
  // component that touches its band stays with it. Going backwards, a scan
  // kept this way has its own earlier scans kept in turn.
  for (size_t i = layout.scans.size(); i-- > 0;) {
    const JpegScan& scan = layout.scans[i];
    if (!needed[i] || !droppable(scan) || scan.ah == 0) continue;
    for (size_t j = 0; j < i; ++j) {
      const JpegScan& earlier = layout.scans[j];
      if (!droppable(earlier)) continue;
      if (earlier.components[0] == scan.components[0] && (band(earlier) & band(scan)) != 0) needed[j] = true;
    }
  }
  return needed;
}

std::vector<ByteRange> KeptRanges(uint64_t size, const JpegLayout& layout, const std::vector<bool>& needed) {
  std::vector<ByteRange> ranges;
  uint64_t from = 0;
  for (size_t i = 0; i < layout.scans.size(); ++i) {
    if (needed[i]) continue;
    const JpegScan& scan = layout.scans[i];
    if (scan.begin > from) ranges.push_back({from, scan.begin});
    from = scan.end;
  }
  if (size > from) ranges.push_back({from, size});
  return ranges;
}

}  // namespace pixtrim
