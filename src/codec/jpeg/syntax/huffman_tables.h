// Huffman tables as a JPEG stream defines them (DHT segments), with the
// rules libjpeg applies to them: those it reads a segment by (jdmarker.c)
// and those it builds a decoding table by when a scan decodes with one
// (jdhuff.c). The layout, the DC stream and the entropy decoder all accept
// a table by these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace pixtrim::jpeg {

// Table slots of each class (DC, AC).
constexpr int kHuffmanTables = 4;
// The longest code, in bits.
constexpr int kMaxCodeLength = 16;
// The most symbols a table can have.
constexpr size_t kMaxSymbols = 256;

// One table of a DHT segment.
struct HuffmanDefinition {
  bool ac = false;                   // its class
  int slot = 0;                      // 0 to 3
  const uint8_t* counts = nullptr;   // the codes of each length, 1 to 16 bits
  const uint8_t* symbols = nullptr;  // in code order
  size_t symbol_count = 0;
};

// Calls `each` for every table of a DHT segment's `bytes` bytes after its
// length field, in order. False where libjpeg refuses the segment: a class
// or slot out of range, more than 256 symbols or more than the segment
// holds, bytes left over (the tables before that were passed to `each`).
bool ReadHuffmanSegment(const uint8_t* p, size_t bytes, const std::function<void(const HuffmanDefinition&)>& each);

// Whether libjpeg builds a decoding table of these 16 counts: at most 256
// codes, and each length's codes leave its all-ones code free.
bool CodesFit(const uint8_t* counts);
// Whether the symbols can be a DC table's: bit counts of at most 15.
bool DcSymbols(const uint8_t* symbols, size_t count);

}  // namespace pixtrim::jpeg
