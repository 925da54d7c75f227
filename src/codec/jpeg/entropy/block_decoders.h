// The entropy decoder's four block decoders, one for each kind of
// progressive scan (jdphuff.c's decode_mcu_DC_first, _AC_first,
// _DC_refine, _AC_refine), and what they share: the state a scan carries
// from MCU to MCU, its restart markers and its end. Templates inlined into
// each caller, so that the BMI2 build of a caller (PIXTRIM_BMI2) compiles
// them for BMI2, pdep included.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "codec/jpeg/entropy/bit_reader.h"
#include "codec/jpeg/entropy/cpu.h"
#include "codec/jpeg/entropy/huffman_lookup.h"
#include "codec/jpeg/syntax/scan_rules.h"
#include "codec/jpeg/syntax/zigzag.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pixtrim::jpeg {

// The BMI2 build of a function: its inlined block decoders use pdep.
#if defined(__x86_64__)
#define PIXTRIM_BMI2 __attribute__((target("bmi,bmi2,popcnt")))
#else
#define PIXTRIM_BMI2
#endif

enum class ScanKind { kDcFirst, kAcFirst, kDcRefine, kAcRefine };

// A progressive scan's kind from its parameters.
inline ScanKind KindOfScan(int ss, int ah) {
  if (ah == 0) return ss == 0 ? ScanKind::kDcFirst : ScanKind::kAcFirst;
  return ss == 0 ? ScanKind::kDcRefine : ScanKind::kAcRefine;
}

// `pick.template operator()<kKind, kBmi2>()` for a path and a kind: where
// a caller chooses its decoder, the one place the two paths and the four
// kinds meet.
template <bool kBmi2, class Pick>
auto ForKind(ScanKind kind, Pick pick) {
  switch (kind) {
    case ScanKind::kDcFirst: return pick.template operator()<ScanKind::kDcFirst, kBmi2>();
    case ScanKind::kAcFirst: return pick.template operator()<ScanKind::kAcFirst, kBmi2>();
    case ScanKind::kDcRefine: return pick.template operator()<ScanKind::kDcRefine, kBmi2>();
    case ScanKind::kAcRefine: break;
  }
  return pick.template operator()<ScanKind::kAcRefine, kBmi2>();
}
template <class Pick>
auto ForPathAndKind(EntropyPath path, ScanKind kind, Pick pick) {
  if constexpr (kBuiltWithBmi2Path) {
    if (path == EntropyPath::kBmi2) return ForKind<true>(kind, pick);
  }
  return ForKind<false>(kind, pick);
}

// Which zigzag positions of a block hold a nonzero coefficient: eight
// tables of 256 turn a natural-order mask into a zigzag-order one.
struct ZigzagMasks {
  uint64_t of_byte[8][256] = {};
  constexpr ZigzagMasks() {
    int zigzag_of[64] = {};
    for (int z = 0; z < 64; ++z) zigzag_of[kNaturalOrder[z]] = z;
    for (int i = 0; i < 8; ++i)
      for (int v = 0; v < 256; ++v) {
        uint64_t m = 0;
        for (int j = 0; j < 8; ++j)
          if (v & (1 << j)) m |= uint64_t{1} << zigzag_of[8 * i + j];
        of_byte[i][v] = m;
      }
  }
};
inline constexpr ZigzagMasks kZigzagMasks;  // made by the compiler

// Which AC coefficients of a block are nonzero, in zigzag order (bit 0,
// the DC term, clear). The DC term is not read: a DC refinement scan may be
// writing it on another thread meanwhile (scan_schedule.h).
PIXTRIM_INLINE uint64_t NonzeroAcZigzag(const JCOEF* c) {
  uint64_t natural = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // Coefficients 1-8 first (bit 0 of the mask is coefficient 1), then 8-63
  // (coefficient 8 twice: the same bit).
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 1));
  const __m128i first_zeros = _mm_packs_epi16(_mm_cmpeq_epi16(first, zero), _mm_cmpeq_epi16(first, zero));
  natural |= static_cast<uint64_t>(~_mm_movemask_epi8(first_zeros) & 0xFF) << 1;
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8));
  const __m128i z0 = _mm_packs_epi16(_mm_cmpeq_epi16(b0, zero), _mm_cmpeq_epi16(b0, zero));
  natural |= static_cast<uint64_t>(~_mm_movemask_epi8(z0) & 0xFF) << 8;
  for (int i = 1; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i + 8));
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    natural |= static_cast<uint64_t>(~_mm_movemask_epi8(zeros) & 0xFFFF) << (16 * i);
  }
#else
  for (int i = 1; i < 64; ++i)
    if (c[i]) natural |= uint64_t{1} << i;
#endif
  uint64_t zigzag = 0;
  for (int i = 0; i < 8; ++i) zigzag |= kZigzagMasks.of_byte[i][(natural >> (8 * i)) & 0xFF];
  return zigzag;
}

// Zigzag positions k..se.
PIXTRIM_INLINE uint64_t Band(int k, int se) { return (~uint64_t{0} << k) & (~uint64_t{0} >> (63 - se)); }

// Where the (n+1)-th set bit of a byte is, for n < 8.
struct SelectInByte {
  uint8_t at[8][256] = {};
  constexpr SelectInByte() {
    for (int v = 0; v < 256; ++v)
      for (int bit = 0, n = 0; bit < 8; ++bit)
        if (v & (1 << bit)) at[n++][v] = static_cast<uint8_t>(bit);
  }
};
inline constexpr SelectInByte kSelectInByte;  // made by the compiler

// The lowest bit of `set` after its first `n`: where a run of n zeros ends.
// Without pdep, by counts of the bits of each byte and their running sums
// (n is at most 15): a loop over n would mispredict its exit at each run.
template <bool kBmi2>
PIXTRIM_INLINE uint64_t NthBit(uint64_t set, unsigned n) {
  if constexpr (kBmi2) {
    uint64_t result;
    // Inline assembly: the intrinsic will not inline into a function
    // compiled for the default target, which this template is until it is
    // inlined into its BMI2 caller.
    asm("pdep %2, %1, %0" : "=r"(result) : "r"(uint64_t{1} << n), "r"(set));
    return result;
  } else {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    uint64_t count = set - ((set >> 1) & 0x5555555555555555u);
    count = (count & 0x3333333333333333u) + ((count >> 2) & 0x3333333333333333u);
    count = (count + (count >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    const uint64_t sums = count * kOnes;  // byte i: the set bits of bytes 0..i (at most 64)
    const uint64_t reached = ((sums | kHighs) - (n + 1) * kOnes) & kHighs;
    if (!reached) return 0;
    const int byte = __builtin_ctzll(reached) >> 3;
    const unsigned before = byte ? static_cast<unsigned>(sums >> (8 * byte - 8)) & 0xFF : 0;
    return uint64_t{1} << (8 * byte + kSelectInByte.at[n - before][(set >> (8 * byte)) & 0xFF]);
  }
}

// What one scan carries from MCU to MCU.
struct ScanState {
  int ss = 0, se = 0, al = 0;
  const HuffmanLookup* dc[kMaxComponentsInScan] = {};
  const HuffmanLookup* ac = nullptr;
  int last_dc[kMaxComponentsInScan] = {};
  unsigned eobrun = 0;
};

// The DC terms of an MCU's blocks in libjpeg's coefficient buffer.
struct BlockDcTerms {
  JBLOCKROW* data;
  PIXTRIM_INLINE JCOEF& operator()(int b) const { return (*data[b])[0]; }
};

// The restart marker numbered `expected` (0-7), which must follow the
// interval's data at once, taken: nothing carried over into the next
// interval. libjpeg resynchronises (and warns) on a wrong one; here
// anything but that marker is irregular.
void TakeRestartMarker(Reader& r, ScanState& s, int expected);

// After a scan's last MCU: the marker that must end its data at once.
int MarkerAfterScan(Reader& r, const ScanState& s);

// After each MCU: no zero bits past the data's end were used.
PIXTRIM_INLINE void CheckDataNotOverrun(const Reader& r) {
  if (r.hit_marker && r.bits < r.phantom) Fail(r.feed, "the data ended inside a scan");
}

// The four kinds of scan, an MCU (DC) or a block (AC) at a time. Every
// departure from what libjpeg's encoder writes goes to Fail. A DC scan
// reaches its blocks' DC terms through `dc(b)`, the term of the MCU's
// block b: in libjpeg's coefficient buffer (BlockDcTerms), or in the DC
// stream's own arrays.

template <class DcTerms>
PIXTRIM_INLINE void DcFirstMcu(ScanState& s, Reader& r, DcTerms dc, int blocks, const int* membership) {
  for (int b = 0; b < blocks; ++b) {
    const int ci = membership[b];
    int diff;
    DecodeSymbol(r, *s.dc[ci], diff);
    const int last = s.last_dc[ci];
    if ((last >= 0 && diff > INT_MAX - last) || (last < 0 && diff < INT_MIN - last))
      Fail(r.feed, "a DC value out of range");
    s.last_dc[ci] = last + diff;
    dc(b) = static_cast<JCOEF>(static_cast<int>(static_cast<unsigned>(last + diff) << s.al));
  }
}

template <class DcTerms>
PIXTRIM_INLINE void DcRefineMcu(const ScanState& s, Reader& r, DcTerms dc, int blocks) {
  const int p1 = 1 << s.al;
  r.Ensure32();  // at most ten blocks
  for (int b = 0; b < blocks; ++b)
    if (r.Get(1)) dc(b) = static_cast<JCOEF>(dc(b) | p1);
}

// A block outside any EOB run (a block inside one takes no bits).
PIXTRIM_INLINE void AcFirstBlock(ScanState& s, Reader& r, JCOEF* block) {
  const HuffmanLookup& t = *s.ac;
  const int se = s.se, al = s.al;
  for (int k = s.ss; k <= se;) {
    int value;
    const int sym = DecodeSymbol(r, t, value);
    const int run = sym >> 4;
    if (sym & 15) {
      k += run;
      if (k > se) Fail(r.feed, "a zero run past the band");
      block[kNaturalOrder[k]] = static_cast<JCOEF>(static_cast<int>(static_cast<unsigned>(value) << al));
      ++k;
    } else if (run == 15) {
      k += 16;
      if (k > se) Fail(r.feed, "a zero run past the band");
    } else {
      s.eobrun = (1u << run) - 1;
      if (run) s.eobrun += r.Get(run);
      break;
    }
  }
}

// One correction bit for each nonzero coefficient in `mask`, in zigzag
// order: a 1 adds the bit position to its magnitude (once: libjpeg skips a
// coefficient whose bit is already set). The bits are random, so they are
// applied without a branch.
PIXTRIM_INLINE void Correct(Reader& r, JCOEF* block, uint64_t mask, int p1) {
  while (mask) {
    if (r.bits < 56) r.Fill();
    // Up to 56 coefficients from the buffer as it stands.
    uint64_t chunk = r.buf;
    int used = 0;
    while (mask && used < r.bits) {
      JCOEF* c = block + kNaturalOrder[__builtin_ctzll(mask)];
      mask &= mask - 1;
      const int v = *c, sign = v >> 31;
      const int bit = static_cast<int>(chunk >> 63) & ((v & p1) == 0);
      chunk <<= 1;
      ++used;
      *c = static_cast<JCOEF>(v + (((p1 ^ sign) - sign) & -bit));
    }
    r.Skip(used);
  }
}

template <bool kBmi2>
PIXTRIM_INLINE void AcRefineBlock(ScanState& s, Reader& r, JCOEF* block) {
  const int se = s.se, p1 = 1 << s.al;
  int k = s.ss;
  const uint64_t nonzero = NonzeroAcZigzag(block) & Band(k, se);
  if (s.eobrun == 0) {
    const HuffmanLookup& t = *s.ac;
    while (k <= se) {
      int value;
      const int sym = DecodeSymbol(r, t, value);
      const int run = sym >> 4, size = sym & 15;
      if (size == 0 && run != 15) {
        s.eobrun = 1u << run;
        if (run) s.eobrun += r.Get(run);
        break;
      }
      if (size > 1) Fail(r.feed, "a refinement coefficient larger than one");
      // Skip `run` zeros (ZRL: 15) and the nonzero coefficients among them,
      // which take a correction bit each; stop on the next zero.
      const uint64_t zero = NthBit<kBmi2>(~nonzero & Band(k, se), static_cast<unsigned>(run));
      if (!zero) Fail(r.feed, "a zero run past the band");
      Correct(r, block, nonzero & Band(k, se) & (zero - 1), p1);
      const int target = __builtin_ctzll(zero);
      // The new coefficient is +-1 in the bit position, or for a ZRL the
      // zero already there: value is 0 then. No branch on a random sign.
      block[kNaturalOrder[target]] = static_cast<JCOEF>(value * p1);
      k = target + 1;
    }
  }
  if (s.eobrun) {
    if (k <= se) Correct(r, block, nonzero & Band(k, se), p1);
    --s.eobrun;
  }
}

}  // namespace pixtrim::jpeg
