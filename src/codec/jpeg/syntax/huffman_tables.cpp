/*
 * Walks a DHT segment table by table, handing out pointers into its bytes rather than copies, with
 * separate checks of a table's code lengths and DC symbols.
 */
#include "codec/jpeg/syntax/huffman_tables.h"

namespace pixtrim::jpeg {

bool ReadHuffmanSegment(const uint8_t* p, size_t bytes, const std::function<void(const HuffmanDefinition&)>& each) {
  while (bytes > kMaxCodeLength) {
    const unsigned index = p[0];
    HuffmanDefinition table;
    table.ac = (index & 0x10) != 0;
    table.slot = static_cast<int>(index & ~0x10u);
    table.counts = p + 1;
    for (int i = 0; i < kMaxCodeLength; ++i) table.symbol_count += table.counts[i];
    table.symbols = p + 1 + kMaxCodeLength;
    p += 1 + kMaxCodeLength;
    bytes -= 1 + kMaxCodeLength;
    // Checked before the callback, with the 17 header bytes already subtracted, so the symbols it
    // sees lie inside the segment.
    if (table.symbol_count > kMaxSymbols || table.symbol_count > bytes || (index & ~0x10u) >= kHuffmanTables)
      return false;
    each(table);
    p += table.symbol_count;
    bytes -= table.symbol_count;
  }
  return bytes == 0;
}

bool CodesFit(const uint8_t* counts) {
  uint32_t code = 0, total = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    code += counts[length - 1];
    total += counts[length - 1];
    // Here code is one past the last code of this length: two 1-bit codes give 2 >= 2, refused
    // because the second would be all ones.
    if (counts[length - 1] != 0 && code >= (uint32_t{1} << length)) return false;
    code <<= 1;
  }
  return total <= kMaxSymbols;
}

bool DcSymbols(const uint8_t* symbols, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (symbols[i] > 15) return false;
  return true;
}

}  // namespace pixtrim::jpeg
