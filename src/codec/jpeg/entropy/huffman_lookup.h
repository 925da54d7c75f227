// A Huffman table as the entropy decoder looks its codes up: the codes of
// up to 10 bits (with their magnitude bits where those fit too) in one
// look-up, longer ones length by length as libjpeg walks them (jdhuff.c).
#pragma once

#include <cstdint>

#include "codec/jpeg/entropy/bit_reader.h"

namespace pixtrim::jpeg {

constexpr int kFastBits = 10;

// A fast entry: bits 0-4 the bits it consumes (0: not resolved by the
// look-up), 5-12 the symbol, bit 13 set when the magnitude bits are
// included and bits 16-31 hold the value they give, sign-extended.
constexpr uint32_t kValueReady = 1u << 13;

struct HuffmanLookup {
  uint32_t fast[1 << kFastBits];
  int32_t maxcode[18];  // the largest code of each length, -1 for none; [17] ends the walk
  int32_t valoffset[17];
  uint8_t huffval[256];
};

// The lookup of a table of these 16 counts (codes of each length) and the
// symbols they code; false where libjpeg would not build its own
// (huffman_tables.h).
bool BuildLookup(const uint8_t* counts, const uint8_t* symbols, HuffmanLookup& t);

// The value `bits` of a coefficient of `size` bits stand for.
PIXTRIM_INLINE int Extend(uint32_t bits, int size) {
  return bits < (1u << (size - 1)) ? static_cast<int>(bits) - static_cast<int>((1u << size) - 1)
                                   : static_cast<int>(bits);
}

// A code longer than the fast look-up, walked length by length as libjpeg
// does; a code of no length is irregular (libjpeg warns and uses zero).
__attribute__((noinline)) int DecodeSlow(Reader& r, const HuffmanLookup& t);

// Reads a symbol and its magnitude bits: the symbol is returned, the value
// (for a nonzero size) stored in `value`.
PIXTRIM_INLINE int DecodeSymbol(Reader& r, const HuffmanLookup& t, int& value) {
  r.Ensure32();
  const uint32_t entry = t.fast[r.Peek(kFastBits)];
  if (entry & kValueReady) {
    r.Skip(entry & 31);
    value = static_cast<int32_t>(entry) >> 16;
    return (entry >> 5) & 0xFF;
  }
  int sym;
  if (entry) {
    r.Skip(entry & 31);
    sym = (entry >> 5) & 0xFF;
  } else {
    sym = DecodeSlow(r, t);
  }
  const int s = sym & 15;
  value = s ? Extend(r.Get(s), s) : 0;
  return sym;
}

}  // namespace pixtrim::jpeg
