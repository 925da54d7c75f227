/*
 * Turns a table's code counts and symbols into the two structures a symbol is read with: an array
 * indexed by the next 10 bits, and the largest code of each length for codes the array leaves out.
 * BuildLookup must have returned true before the table is used. DecodeSymbol tries the array first
 * and calls DecodeSlow on a zero entry.
 */
#include "codec/jpeg/entropy/huffman_lookup.h"

#include <cstring>

#include "codec/jpeg/syntax/huffman_tables.h"

namespace pixtrim::jpeg {

// The canonical code's limits, as libjpeg derives them.
bool BuildLookup(const uint8_t* counts, const uint8_t* symbols, HuffmanLookup& t) {
  if (!CodesFit(counts)) return false;
  int huffsize[257];
  unsigned huffcode[257];
  int p = 0;
  for (int l = 1; l <= 16; ++l)
    for (int i = 0; i < counts[l - 1]; ++i) huffsize[p++] = l;
  huffsize[p] = 0;
  const int count = p;
  unsigned code = 0;
  int si = huffsize[0];
  p = 0;
  while (huffsize[p]) {
    while (huffsize[p] == si) huffcode[p++] = code++;
    code <<= 1;
    ++si;
  }
  p = 0;
  for (int l = 1; l <= 16; ++l) {
    if (counts[l - 1]) {
      // With two codes of 2 bits (00, 01) and one of 3 (100), length 3 starts at p = 2 and gets 2
      // - 4 = -2, so code 4 finds huffval[2].
      t.valoffset[l] = p - static_cast<int>(huffcode[p]);
      p += counts[l - 1];
      t.maxcode[l] = static_cast<int32_t>(huffcode[p - 1]);
    } else {
      t.maxcode[l] = -1;
    }
  }
  t.maxcode[17] = 0xFFFFF;
  std::memset(t.huffval, 0, sizeof t.huffval);
  std::memcpy(t.huffval, symbols, static_cast<size_t>(count));

  std::memset(t.fast, 0, sizeof t.fast);
  for (int i = 0; i < count; ++i) {
    const int l = huffsize[i];
    if (l > kFastBits) break;
    const int sym = symbols[i];
    const int s = sym & 15;
    // Each index that begins with the code gets an entry: 100 fills 512 to 639.
    const unsigned first = huffcode[i] << (kFastBits - l), last = (huffcode[i] + 1) << (kFastBits - l);
    for (unsigned idx = first; idx < last; ++idx) {
      uint32_t entry = static_cast<uint32_t>(l) | static_cast<uint32_t>(sym) << 5;
      if (s == 0) {
        entry |= kValueReady;
      } else if (l + s <= kFastBits) {
        // For 3 code bits and 2 magnitude bits the shift is 5; magnitude 01 gives 1 - 3 = -2, and
        // the entry consumes 5 bits.
        const uint32_t magnitude = (idx >> (kFastBits - l - s)) & ((1u << s) - 1);
        entry = static_cast<uint32_t>(l + s) | static_cast<uint32_t>(sym) << 5 | kValueReady |
                static_cast<uint32_t>(static_cast<uint16_t>(Extend(magnitude, s))) << 16;
      }
      t.fast[idx] = entry;
    }
  }
  return true;
}

__attribute__((noinline)) int DecodeSlow(Reader& r, const HuffmanLookup& t) {
  const uint32_t code16 = r.Peek(16);
  for (int l = 1; l <= 16; ++l) {
    const int32_t code = static_cast<int32_t>(code16 >> (16 - l));
    // The -1 of an absent length is below any code, so its unset valoffset is never read.
    if (code <= t.maxcode[l]) {
      r.Skip(l);
      return t.huffval[(t.valoffset[l] + code) & 0xFF];
    }
  }
  Fail(r.feed, "a Huffman code not in the table");
}

}  // namespace pixtrim::jpeg
