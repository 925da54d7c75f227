#include "codec/jpeg/syntax/layout.h"

#include <algorithm>
#include <array>

#include "codec/jpeg/syntax/huffman_tables.h"
#include "codec/jpeg/syntax/markers.h"
#include "codec/jpeg/syntax/mcu_geometry.h"
#include "codec/jpeg/syntax/segments.h"

namespace pixtrim::jpeg {
namespace {

// A Huffman table slot as a scan would find it: whether a DHT segment has
// defined it, and whether libjpeg builds its decoding table when a scan
// decodes with it (huffman_tables.h).
struct HuffmanSlot {
  bool defined = false;
  bool codes_fit = false;
  bool dc_symbols = false;
};
using HuffmanSlots = std::array<HuffmanSlot, 2 * kHuffmanTables>;  // DC 0-3, then AC 0-3

// Reads a DHT segment into `slots` as libjpeg does; anything libjpeg
// refuses marks the layout's tables as not well formed.
void ReadHuffmanTables(const uint8_t* p, unsigned length, HuffmanSlots* slots, JpegLayout* layout) {
  const bool read = ReadHuffmanSegment(p + 2, length - 2, [slots](const HuffmanDefinition& table) {
    HuffmanSlot slot;
    slot.defined = true;
    slot.codes_fit = CodesFit(table.counts);
    slot.dc_symbols = DcSymbols(table.symbols, table.symbol_count);
    (*slots)[static_cast<size_t>((table.ac ? kHuffmanTables : 0) + table.slot)] = slot;
  });
  if (!read) layout->tables_well_formed = false;
}

void ReadFrame(const uint8_t* p, unsigned length, uint8_t marker, JpegLayout* layout) {
  if (layout->has_frame || length < 8) return;  // a second frame is libjpeg's to refuse
  const unsigned count = p[7];
  if (length < 8 + 3 * count) return;
  layout->has_frame = true;
  layout->progressive = IsProgressiveFrame(marker);
  layout->arithmetic = IsArithmeticFrame(marker);
  layout->frame_marker = marker;
  layout->precision = p[2];
  layout->height = Be16(p + 3);
  layout->width = Be16(p + 5);
  for (unsigned i = 0; i < count; ++i) {
    JpegFrameComponent component;
    const int h = p[9 + 3 * i] >> 4, v = p[9 + 3 * i] & 15;
    component.id = p[8 + 3 * i];
    component.h = std::max(1, h);
    component.v = std::max(1, v);
    component.sampling_in_range = h >= 1 && h <= 4 && v >= 1 && v <= 4;
    component.quant_slot = p[10 + 3 * i];
    layout->components.push_back(component);
  }
}

// The blocks a scan codes: a scan of one component codes that component's
// blocks; an interleaved scan codes whole MCUs, padding blocks included.
uint64_t ScanBlocks(const JpegLayout& layout, const std::vector<int>& components) {
  const McuGeometry geometry(layout.width, layout.height, layout.components);
  if (components.size() == 1) {
    const JpegFrameComponent& c = layout.components[static_cast<size_t>(components[0])];
    return geometry.BlockColumns(c.h) * geometry.BlockRows(c.v);
  }
  uint64_t per_mcu = 0;
  for (int index : components) {
    const JpegFrameComponent& c = layout.components[static_cast<size_t>(index)];
    per_mcu += uint64_t(c.h) * c.v;
  }
  return geometry.mcu_columns * geometry.mcu_rows * per_mcu;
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
  if (size < 2 || data[0] != 0xFF || data[1] != kSoi) return layout;
  ByteReader reader(data, size);
  reader.Seek(2);
  HuffmanSlots slots{};
  Segment found;
  while (NextSegment(reader, Between::kAnything, &found)) {
    if (found.marker == kEoi) {
      layout.complete = true;
      break;
    }
    if (found.length == 0) continue;  // a marker that stands alone
    const size_t code = static_cast<size_t>(found.ff) + 1;
    if (code + 1 + found.length > size) break;  // cut short
    const uint8_t* segment = data + code + 1;
    const auto marker = static_cast<uint8_t>(found.marker);
    if (IsFrame(marker)) ReadFrame(segment, found.length, marker, &layout);
    if (marker == kDht) ReadHuffmanTables(segment, found.length, &slots, &layout);
    reader.Seek(code + 1 + found.length);
    if (marker != kSos) continue;

    JpegScan scan;
    scan.begin = found.ff;
    ReadScanHeader(segment, found.length, layout, slots, &scan);
    const size_t data_begin = code + 1 + found.length;
    scan.data_begin = data_begin;
    scan.end = SkipScanData(reader);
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

const JpegScan* ScanWithDataAt(const JpegLayout& layout, uint64_t offset) {
  const auto scan = std::lower_bound(layout.scans.begin(), layout.scans.end(), offset,
                                     [](const JpegScan& s, uint64_t at) { return s.data_begin < at; });
  if (scan == layout.scans.end() || scan->data_begin != offset || !BeginsSegment(scan->end_marker)) return nullptr;
  return &*scan;
}

}  // namespace pixtrim::jpeg
