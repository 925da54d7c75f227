#include "codec/jpeg/progressive_entropy.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <jerror.h>

#include "codec/jpeg/scan_schedule.h"
#include "sys/interrupt.h"
#include "sys/memory.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The entropy slot is libjpeg's internal interface (jpegint.h, which
// Debian's libjpeg62-turbo-dev installs). Its layout, and the behaviour of
// libjpeg's progressive decoder this module must match, were checked against
// the libjpeg-turbo 2.1.0 to 2.1.5 sources; 2.1.90 and later (3.0) add
// members to the entropy decoder and a message, so they are left out
// however they number themselves. Elsewhere the module is a stub.
#if defined(LIBJPEG_TURBO_VERSION_NUMBER) && LIBJPEG_TURBO_VERSION_NUMBER >= 2001000 && \
    LIBJPEG_TURBO_VERSION_NUMBER <= 2001005 && BITS_IN_JSAMPLE == 8 && __has_include(<jpegint.h>)
#define PIXTRIM_ENTROPY_SLOT 1
extern "C" {
#include <jpegint.h>
}
#else
#define PIXTRIM_ENTROPY_SLOT 0
#endif

namespace pixtrim {

bool Bmi2PathIsFast(const CpuIdentity& cpu) {
  if (!cpu.popcnt || !cpu.bmi1 || !cpu.bmi2) return false;
  if (cpu.vendor == "GenuineIntel") return true;
  // pdep and pext are microcoded on AMD before Zen 3 (family 19h), and on
  // Hygon's Zen 1 cores ("HygonGenuine"): there the portable path is faster.
  if (cpu.vendor == "AuthenticAMD") return cpu.family >= 0x19;
  return false;  // other vendors: pdep's speed unknown
}

bool CpuTakesBmi2Path() {
#if defined(__x86_64__)
  static const bool fast = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d) || a < 7) return false;
    CpuIdentity cpu;
    char vendor[12];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    cpu.vendor.assign(vendor, 12);
    __get_cpuid(1, &a, &b, &c, &d);
    cpu.popcnt = c & (1u << 23);
    cpu.family = (a >> 8) & 0xF;
    if (cpu.family == 0xF) cpu.family += (a >> 20) & 0xFF;
    __cpuid_count(7, 0, a, b, c, d);
    cpu.bmi1 = b & (1u << 3);
    cpu.bmi2 = b & (1u << 8);
    return Bmi2PathIsFast(cpu);
  }();
  return fast;
#else
  return false;
#endif
}

EntropyPath ChosenEntropyPath() {
  const char* portable = std::getenv("PIXTRIM_TEST_ENTROPY_PORTABLE");
  if (portable && std::strcmp(portable, "1") == 0) return EntropyPath::kPortable;
  return CpuTakesBmi2Path() ? EntropyPath::kBmi2 : EntropyPath::kPortable;
}

#if !PIXTRIM_ENTROPY_SLOT

EntropyModuleStatus ProgressiveEntropyStatus() {
  return {false, "not available: built against a libjpeg whose entropy slot this module was not checked with"};
}

struct ProgressiveEntropyDecoder::Deferred {};
ProgressiveEntropyDecoder::ProgressiveEntropyDecoder() = default;
ProgressiveEntropyDecoder::~ProgressiveEntropyDecoder() = default;
bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr) { return false; }
bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr, EntropyPath, const WholeScans&) { return false; }
void ProgressiveEntropyDecoder::TakeScan(j_decompress_ptr, void*) {}
ProgressiveEntropyDecoder::Settled ProgressiveEntropyDecoder::Settle() { return Settled::kDecoded; }
void ProgressiveEntropyDecoder::Stop() {}

#else

EntropyModuleStatus ProgressiveEntropyStatus() {
  static const EntropyModuleStatus status = []() -> EntropyModuleStatus {
    // libjpeg-turbo has no version function before 3.0, and the soname's
    // file (libjpeg.so.62.3.0) is the same for 2.0 and 2.1. The message
    // table is the library's own and grew by one message from each series
    // to the next (2.0: 132, 2.1: 133, 3.0: 134 or more); jpeg_std_error
    // reports its size from the loaded library, whatever the headers say.
    jpeg_error_mgr err;
    jpeg_std_error(&err);
    if (err.last_jpeg_message != static_cast<int>(JMSG_LASTMSGCODE) - 1)
      return {false, "not available: the loaded libjpeg is not of the release series this was built for"};
    const char* copyright = err.jpeg_message_table[JMSG_COPYRIGHT];
    if (!copyright || !std::strstr(copyright, "libjpeg-turbo"))
      return {false, "not available: the loaded libjpeg is not libjpeg-turbo"};
    return {true, ""};
  }();
  return status;
}

namespace {

#define PIXTRIM_INLINE inline __attribute__((always_inline))

constexpr int kFastBits = 10;

// Zigzag index to natural index.
constexpr uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A fast entry: bits 0-4 the bits it consumes (0: not resolved by the
// look-up), 5-12 the symbol, bit 13 set when the magnitude bits are
// included and bits 16-31 hold the value they give, sign-extended.
constexpr uint32_t kValueReady = 1u << 13;

struct HuffTable {
  uint32_t fast[1 << kFastBits];
  int32_t maxcode[18];  // the largest code of each length, -1 for none; [17] ends the walk
  int32_t valoffset[17];
  uint8_t huffval[256];
};

PIXTRIM_INLINE int Extend(uint32_t bits, int size) {
  return bits < (1u << (size - 1)) ? static_cast<int>(bits) - static_cast<int>((1u << size) - 1)
                                   : static_cast<int>(bits);
}

enum ScanKind { kDcFirst, kAcFirst, kDcRefine, kAcRefine };

// Which zigzag positions of a block hold a nonzero coefficient: eight
// tables of 256 turn a natural-order mask into a zigzag-order one.
struct ZigzagMasks {
  uint64_t of_byte[8][256] = {};
  constexpr ZigzagMasks() {
    int zigzag_of[64] = {};
    for (int z = 0; z < 64; ++z) zigzag_of[kNatural[z]] = z;
    for (int i = 0; i < 8; ++i)
      for (int v = 0; v < 256; ++v) {
        uint64_t m = 0;
        for (int j = 0; j < 8; ++j)
          if (v & (1 << j)) m |= uint64_t{1} << zigzag_of[8 * i + j];
        of_byte[i][v] = m;
      }
  }
};
constexpr ZigzagMasks kZigzagMasks;  // made by the compiler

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
constexpr SelectInByte kSelectInByte;  // made by the compiler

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

PIXTRIM_INLINE uint64_t LoadBigEndian(const JOCTET* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return __builtin_bswap64(w);
}

PIXTRIM_INLINE bool HasFF(uint64_t w) {
  const uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  // A zero byte of ~w: exact as a yes or no, whichever byte it is.
  return ((~w - ones) & w & highs) != 0;
}

// Where the bit reader's bytes come from once those at hand are used up,
// and what becomes of a scan found irregular: in libjpeg's slot, libjpeg's
// source and its error exit; for a scan decoded whole, off libjpeg's path,
// the file read again through a window, and an exception caught where the
// scan began. Plain function pointers: the slot's feed lives in libjpeg's
// pool, which runs no constructors.
struct Feed {
  // At least one more byte in [*pos, *end), or a failure.
  void (*refill)(Feed* feed, const JOCTET** pos, const JOCTET** end);
  void (*fail)(Feed* feed, const char* reason);  // does not return
};

[[noreturn]] __attribute__((noinline, cold)) void Fail(Feed* feed, const char* reason) {
  feed->fail(feed, reason);
  std::abort();  // fail must not return
}

struct Reader;
void FillSlow(Reader& r);

// The bit reader, in locals while it decodes: bytes eight at a time while
// none is 0xFF, one at a time around stuffed bytes and markers, from the
// feed when those at hand are used up.
struct Reader {
  Feed* feed = nullptr;
  uint64_t buf = 0;  // the next bits, most significant first
  int bits = 0;      // how many of them are valid
  // Zero bits appended after a marker; consuming any means the data ended
  // inside the scan.
  int phantom = 0;
  bool hit_marker = false;
  int marker = 0;
  const JOCTET* pos = nullptr;
  const JOCTET* end = nullptr;

  // At least 56 bits (real, or zeros after a marker). The eight bytes
  // loaded at once may leave the leading bits of the next byte below the
  // valid ones: they are that byte's own bits, added again identically.
  PIXTRIM_INLINE void Fill() {
    if (!hit_marker && end - pos >= 8) {
      const uint64_t w = LoadBigEndian(pos);
      if (!HasFF(w)) {
        buf |= w >> bits;
        const int n = (63 - bits) >> 3;
        pos += n;
        bits += n * 8;
        return;
      }
    }
    FillSlow(*this);
  }
  // A symbol's code and magnitude bits never exceed 31.
  PIXTRIM_INLINE void Ensure32() {
    if (bits < 32) Fill();
  }
  PIXTRIM_INLINE uint32_t Peek(int n) const { return static_cast<uint32_t>(buf >> (64 - n)); }
  PIXTRIM_INLINE void Skip(int n) {
    buf <<= n;
    bits -= n;
  }
  PIXTRIM_INLINE uint32_t Get(int n) {
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  int NextByte() {
    if (pos == end) feed->refill(feed, &pos, &end);
    return *pos++;
  }
  // Past a marker's 0xFF (any fill bytes 0xFF too): its code, 0 for a
  // stuffed data byte.
  int MarkerCode() {
    int c;
    do c = NextByte();
    while (c == 0xFF);
    return c;
  }
  // After a restart marker, or at the end of a scan: nothing carried over.
  void Reset() {
    buf = 0;
    bits = 0;
    phantom = 0;
    hit_marker = false;
    marker = 0;
  }
};

uint64_t HighBits(int n) { return n == 0 ? 0 : ~uint64_t{0} << (64 - n); }

__attribute__((noinline)) void FillSlow(Reader& r) {
  r.buf &= HighBits(r.bits);
  while (r.bits <= 55) {
    if (r.hit_marker) {
      // libjpeg too feeds zeros past a marker, but warns when it uses one.
      const int add = (63 - r.bits) & ~7;
      r.bits += add;
      r.phantom += add;
      return;
    }
    int c = r.NextByte();
    if (c == 0xFF) {
      c = r.MarkerCode();
      if (c != 0) {
        r.hit_marker = true;
        r.marker = c;
        continue;
      }
      c = 0xFF;
    }
    r.buf |= static_cast<uint64_t>(c) << (56 - r.bits);
    r.bits += 8;
  }
}

// A code longer than the fast look-up, walked length by length as libjpeg
// does; a code of no length is irregular (libjpeg warns and uses zero).
__attribute__((noinline)) int DecodeSlow(Reader& r, const HuffTable& t) {
  const uint32_t code16 = r.Peek(16);
  for (int l = 1; l <= 16; ++l) {
    const int32_t code = static_cast<int32_t>(code16 >> (16 - l));
    if (code <= t.maxcode[l]) {
      r.Skip(l);
      return t.huffval[(t.valoffset[l] + code) & 0xFF];
    }
  }
  Fail(r.feed, "a Huffman code not in the table");
}

// Reads a symbol and its magnitude bits: the symbol is returned, the value
// (for a nonzero size) stored in `value`.
PIXTRIM_INLINE int DecodeSymbol(Reader& r, const HuffTable& t, int& value) {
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

// The next marker, which must follow the data at once: bytes skipped to
// find it would be warned about (or silently dropped) by libjpeg, in ways
// that depend on how far its reader had read.
int MarkerAfterData(Reader& r, const char* what) {
  if (r.bits - r.phantom >= 8) Fail(r.feed, what);
  if (r.hit_marker) return r.marker;
  if (r.NextByte() != 0xFF) Fail(r.feed, what);
  const int code = r.MarkerCode();
  if (code == 0) Fail(r.feed, what);
  return code;
}

// What one scan carries from MCU to MCU.
struct ScanState {
  int ss = 0, se = 0, al = 0;
  const HuffTable* dc[MAX_COMPS_IN_SCAN] = {};
  const HuffTable* ac = nullptr;
  int last_dc[MAX_COMPS_IN_SCAN] = {};
  unsigned eobrun = 0;
};

// The restart marker numbered `expected` (0-7), which must follow the
// interval's data at once, taken: nothing carried over into the next
// interval. libjpeg resynchronises (and warns) on a wrong one; here
// anything but that marker is irregular.
void TakeRestartMarker(Reader& r, ScanState& s, int expected) {
  if (s.eobrun) Fail(r.feed, "an EOB run past its restart interval");
  if (MarkerAfterData(r, "bytes before a restart marker") != JPEG_RST0 + expected)
    Fail(r.feed, "a restart marker out of place");
  r.Reset();
  for (int& dc : s.last_dc) dc = 0;
}

// After a scan's last MCU: the marker that must end its data at once.
int MarkerAfterScan(Reader& r, const ScanState& s) {
  if (s.eobrun) Fail(r.feed, "an EOB run past the scan's end");
  return MarkerAfterData(r, "bytes between a scan's data and the next marker");
}

// After each MCU: no zero bits past the data's end were used.
PIXTRIM_INLINE void CheckDataNotOverrun(const Reader& r) {
  if (r.hit_marker && r.bits < r.phantom) Fail(r.feed, "the data ended inside a scan");
}

// The four kinds of scan, an MCU (DC) or a block (AC) at a time. Every
// departure from what libjpeg's encoder writes goes to Fail.

PIXTRIM_INLINE void DcFirstMcu(ScanState& s, Reader& r, JBLOCKROW* data, int blocks, const int* membership) {
  for (int b = 0; b < blocks; ++b) {
    const int ci = membership[b];
    int diff;
    DecodeSymbol(r, *s.dc[ci], diff);
    const int last = s.last_dc[ci];
    if ((last >= 0 && diff > INT_MAX - last) || (last < 0 && diff < INT_MIN - last))
      Fail(r.feed, "a DC value out of range");
    s.last_dc[ci] = last + diff;
    (*data[b])[0] = static_cast<JCOEF>(static_cast<int>(static_cast<unsigned>(last + diff) << s.al));
  }
}

PIXTRIM_INLINE void DcRefineMcu(const ScanState& s, Reader& r, JBLOCKROW* data, int blocks) {
  const int p1 = 1 << s.al;
  r.Ensure32();  // at most ten blocks
  for (int b = 0; b < blocks; ++b)
    if (r.Get(1)) (*data[b])[0] = static_cast<JCOEF>((*data[b])[0] | p1);
}

// A block outside any EOB run (a block inside one takes no bits).
PIXTRIM_INLINE void AcFirstBlock(ScanState& s, Reader& r, JCOEF* block) {
  const HuffTable& t = *s.ac;
  const int se = s.se, al = s.al;
  for (int k = s.ss; k <= se;) {
    int value;
    const int sym = DecodeSymbol(r, t, value);
    const int run = sym >> 4;
    if (sym & 15) {
      k += run;
      if (k > se) Fail(r.feed, "a zero run past the band");
      block[kNatural[k]] = static_cast<JCOEF>(static_cast<int>(static_cast<unsigned>(value) << al));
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
      JCOEF* c = block + kNatural[__builtin_ctzll(mask)];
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
    const HuffTable& t = *s.ac;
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
      block[kNatural[target]] = static_cast<JCOEF>(value * p1);
      k = target + 1;
    }
  }
  if (s.eobrun) {
    if (k <= se) Correct(r, block, nonzero & Band(k, se), p1);
    --s.eobrun;
  }
}

#define PIXTRIM_BMI2 __attribute__((target("bmi,bmi2,popcnt")))

// ---------------------------------------------------------------------------
// In libjpeg's slot: an MCU at each call of decode_mcu.

struct Entropy;
[[noreturn]] void Irregular(j_decompress_ptr cinfo, Entropy* e, const char* reason);

// libjpeg's source, and the error exit.
struct SlotFeed {
  Feed base;  // first: a Feed* is this feed's address
  j_decompress_ptr cinfo;
  Entropy* e;
};

// The reader's state between calls of decode_mcu.
struct BitState {
  uint64_t buf;
  int bits, phantom;
  bool hit_marker;
  int marker;
};

// Our decoder in libjpeg's slot. `pub` comes first: cinfo->entropy points
// here. Allocated from libjpeg's image pool, so it goes when the
// decompressor's image does; plain data only (an error exit skips
// destructors).
struct Entropy {
  jpeg_entropy_decoder pub;
  jpeg_entropy_decoder* libjpeg;  // libjpeg's progressive decoder: it still checks each scan's header
  ProgressiveEntropyDecoder* owner;
  EntropyPath path;
  ScanKind kind;
  ScanState scan;
  unsigned restarts_to_go;
  unsigned long mcus_left;
  BitState state;
  SlotFeed feed;
  HuffTable tables[2][NUM_HUFF_TBLS];  // DC, AC
};

Entropy* Ours(j_decompress_ptr cinfo) { return reinterpret_cast<Entropy*>(cinfo->entropy); }

[[noreturn]] void Irregular(j_decompress_ptr cinfo, Entropy* e, const char* reason) {
  e->owner->MarkIrregular(reason);
  // The message is never shown: the caller sees irregular() and decodes the
  // file again with libjpeg's own decoder.
  cinfo->err->msg_code = JERR_NOTIMPL;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  std::abort();  // error_exit must not return
}

void SlotRefill(Feed* feed, const JOCTET** pos, const JOCTET** end) {
  auto* f = reinterpret_cast<SlotFeed*>(feed);
  j_decompress_ptr cinfo = f->cinfo;
  jpeg_source_mgr* src = cinfo->src;
  src->next_input_byte = *pos;
  src->bytes_in_buffer = 0;
  const long warnings = cinfo->err->num_warnings;
  if (!(*src->fill_input_buffer)(cinfo)) Irregular(cinfo, f->e, "the source suspended");
  // A source warns when the data ends early (and hands out an EOI).
  if (cinfo->err->num_warnings != warnings) Irregular(cinfo, f->e, "the data ended early");
  *pos = src->next_input_byte;
  *end = *pos + src->bytes_in_buffer;
  if (*pos == *end) Irregular(cinfo, f->e, "the source gave no bytes");
}

void SlotFail(Feed* feed, const char* reason) {
  auto* f = reinterpret_cast<SlotFeed*>(feed);
  Irregular(f->cinfo, f->e, reason);
}

PIXTRIM_INLINE Reader SlotReader(j_decompress_ptr cinfo, Entropy* e) {
  Reader r;
  r.feed = &e->feed.base;
  r.buf = e->state.buf;
  r.bits = e->state.bits;
  r.phantom = e->state.phantom;
  r.hit_marker = e->state.hit_marker;
  r.marker = e->state.marker;
  r.pos = cinfo->src->next_input_byte;
  r.end = r.pos + cinfo->src->bytes_in_buffer;
  return r;
}

PIXTRIM_INLINE void StoreSlotReader(const Reader& r, j_decompress_ptr cinfo, Entropy* e) {
  e->state = BitState{r.buf, r.bits, r.phantom, r.hit_marker, r.marker};
  cinfo->src->next_input_byte = r.pos;
  cinfo->src->bytes_in_buffer = static_cast<size_t>(r.end - r.pos);
}

// A restart marker ends each interval; libjpeg keeps their count.
__attribute__((noinline)) void Restart(j_decompress_ptr cinfo, Entropy* e) {
  Reader r = SlotReader(cinfo, e);
  TakeRestartMarker(r, e->scan, cinfo->marker->next_restart_num);
  StoreSlotReader(r, cinfo, e);
  // libjpeg's reader takes the marker (as its own decoder leaves it) and
  // counts it.
  cinfo->unread_marker = JPEG_RST0 + cinfo->marker->next_restart_num;
  if (!(*cinfo->marker->read_restart_marker)(cinfo)) Irregular(cinfo, e, "the source suspended");
  e->restarts_to_go = cinfo->restart_interval;
}

// After the scan's last MCU: the data must end cleanly at a marker, which
// is left to libjpeg's marker reader as its own decoder leaves it.
__attribute__((noinline)) void FinishScan(Reader& r, j_decompress_ptr cinfo, Entropy* e) {
  const int marker = MarkerAfterScan(r, e->scan);
  r.Reset();
  StoreSlotReader(r, cinfo, e);
  cinfo->unread_marker = marker;
}

template <ScanKind kKind, bool kBmi2>
PIXTRIM_INLINE boolean SlotMcu(j_decompress_ptr cinfo, JBLOCKROW* data) {
  Entropy* e = Ours(cinfo);
  if (!data) Irregular(cinfo, e, "blocks skipped");
  if (cinfo->restart_interval) {
    if (e->restarts_to_go == 0) Restart(cinfo, e);
    --e->restarts_to_go;
  }
  if constexpr (kKind == kAcFirst) {
    if (e->scan.eobrun) {  // a block of the run: no bits, nothing to store
      --e->scan.eobrun;
      if (--e->mcus_left == 0) {
        Reader r = SlotReader(cinfo, e);
        FinishScan(r, cinfo, e);
      }
      return TRUE;
    }
  }
  Reader r = SlotReader(cinfo, e);
  if constexpr (kKind == kDcFirst)
    DcFirstMcu(e->scan, r, data, cinfo->blocks_in_MCU, cinfo->MCU_membership);
  else if constexpr (kKind == kDcRefine)
    DcRefineMcu(e->scan, r, data, cinfo->blocks_in_MCU);
  else if constexpr (kKind == kAcFirst)
    AcFirstBlock(e->scan, r, *data[0]);
  else
    AcRefineBlock<kBmi2>(e->scan, r, *data[0]);
  CheckDataNotOverrun(r);
  StoreSlotReader(r, cinfo, e);
  if (--e->mcus_left == 0) FinishScan(r, cinfo, e);
  return TRUE;
}

// A scan decoded whole elsewhere: libjpeg walks its MCUs for nothing.
boolean SkipMcu(j_decompress_ptr, JBLOCKROW*) { return TRUE; }

boolean DcFirstPortable(j_decompress_ptr c, JBLOCKROW* d) { return SlotMcu<kDcFirst, false>(c, d); }
boolean DcRefinePortable(j_decompress_ptr c, JBLOCKROW* d) { return SlotMcu<kDcRefine, false>(c, d); }
boolean AcFirstPortable(j_decompress_ptr c, JBLOCKROW* d) { return SlotMcu<kAcFirst, false>(c, d); }
boolean AcRefinePortable(j_decompress_ptr c, JBLOCKROW* d) { return SlotMcu<kAcRefine, false>(c, d); }
#if defined(__x86_64__)
PIXTRIM_BMI2 boolean DcFirstBmi2(j_decompress_ptr c, JBLOCKROW* d) { return SlotMcu<kDcFirst, true>(c, d); }
PIXTRIM_BMI2 boolean DcRefineBmi2(j_decompress_ptr c, JBLOCKROW* d) { return SlotMcu<kDcRefine, true>(c, d); }
PIXTRIM_BMI2 boolean AcFirstBmi2(j_decompress_ptr c, JBLOCKROW* d) { return SlotMcu<kAcFirst, true>(c, d); }
PIXTRIM_BMI2 boolean AcRefineBmi2(j_decompress_ptr c, JBLOCKROW* d) { return SlotMcu<kAcRefine, true>(c, d); }
#else
boolean (*const DcFirstBmi2)(j_decompress_ptr, JBLOCKROW*) = DcFirstPortable;
boolean (*const DcRefineBmi2)(j_decompress_ptr, JBLOCKROW*) = DcRefinePortable;
boolean (*const AcFirstBmi2)(j_decompress_ptr, JBLOCKROW*) = AcFirstPortable;
boolean (*const AcRefineBmi2)(j_decompress_ptr, JBLOCKROW*) = AcRefinePortable;
#endif

using DecodeMcu = boolean (*)(j_decompress_ptr, JBLOCKROW*);
// [path][kind], kind in ScanKind's order.
const DecodeMcu kDecoders[2][4] = {
    {DcFirstBmi2, AcFirstBmi2, DcRefineBmi2, AcRefineBmi2},
    {DcFirstPortable, AcFirstPortable, DcRefinePortable, AcRefinePortable},
};

// ---------------------------------------------------------------------------
// Whole scans, off libjpeg's path: the file's bytes read again, into
// libjpeg's coefficient arrays, on one thread or two (scan_schedule.h).

// What a scan decoded whole needs, copied as it stood when libjpeg started
// it.
struct ScanJob {
  ScanKind kind = kDcFirst;
  EntropyPath path = EntropyPath::kPortable;
  ScanState state;                      // its tables point into `tables`
  std::unique_ptr<HuffTable[]> tables;  // those it decodes with
  int comps = 0;
  int component[MAX_COMPS_IN_SCAN] = {};  // indexes into the frame's components
  int mcu_width[MAX_COMPS_IN_SCAN] = {}, mcu_height[MAX_COMPS_IN_SCAN] = {};
  int mcus_per_row = 0, mcu_rows = 0;
  int blocks_in_mcu = 0;
  int membership[D_MAX_BLOCKS_IN_MCU] = {};
  unsigned restart_interval = 0;
  ScanExtent extent;
};

// A scan decoded whole found irregular (or stopped): thrown by the file
// feed, caught where the scan began.
struct ScanIrregular {
  const char* reason;
};

const char* const kStopped = "stopped";

// One scan's data read again from the file through a window, then the
// marker after it, then nothing.
struct FileFeed {
  Feed base;  // first: a Feed* is this feed's address
  const ScanBytes* bytes;
  uint64_t next, stop;
  JOCTET marker[2];
  bool marker_given;
  JOCTET window[32 * 1024];
};

void FileRefill(Feed* feed, const JOCTET** pos, const JOCTET** end) {
  auto* f = reinterpret_cast<FileFeed*>(feed);
  if (f->next < f->stop) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof f->window, f->stop - f->next));
    const size_t got = f->bytes->Read(f->next, f->window, want);
    if (got == 0) Fail(feed, "the file could not be read again");
    f->next += got;
    *pos = f->window;
    *end = f->window + got;
    return;
  }
  if (!f->marker_given) {
    f->marker_given = true;
    *pos = f->marker;
    *end = f->marker + 2;
    return;
  }
  Fail(feed, "the data ended inside a scan");
}

void FileFail(Feed*, const char* reason) { throw ScanIrregular{reason}; }

template <ScanKind kKind, bool kBmi2>
PIXTRIM_INLINE void DecodeWholeScan(const ScanJob& job, const std::vector<JBLOCKROW>* rows, const ScanBytes& bytes,
                                    ScanSchedule::Gate& gate) {
  FileFeed feed;
  feed.base = Feed{FileRefill, FileFail};
  feed.bytes = &bytes;
  feed.next = job.extent.begin;
  feed.stop = job.extent.end;
  feed.marker[0] = 0xFF;
  feed.marker[1] = static_cast<JOCTET>(job.extent.end_marker);
  feed.marker_given = false;
  Reader r;
  r.feed = &feed.base;
  ScanState s = job.state;
  unsigned restarts_to_go = job.restart_interval;
  int next_restart = 0;
  JBLOCKROW data[D_MAX_BLOCKS_IN_MCU];
  const std::vector<JBLOCKROW>& first = rows[job.component[0]];
  for (int row = 0; row < job.mcu_rows; ++row) {
    if (StopRequested()) throw ScanIrregular{kStopped};
    if (!gate.Before(row)) return;  // the schedule is giving up
    for (int col = 0; col < job.mcus_per_row; ++col) {
      if (job.restart_interval) {
        if (restarts_to_go == 0) {
          TakeRestartMarker(r, s, next_restart);
          next_restart = (next_restart + 1) & 7;
          restarts_to_go = job.restart_interval;
        }
        --restarts_to_go;
      }
      if constexpr (kKind == kDcFirst || kKind == kDcRefine) {
        if (job.comps == 1) {
          data[0] = first[static_cast<size_t>(row)] + col;
        } else {
          int b = 0;
          for (int ci = 0; ci < job.comps; ++ci) {
            const std::vector<JBLOCKROW>& component = rows[job.component[ci]];
            const int w = job.mcu_width[ci], h = job.mcu_height[ci];
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) data[b++] = component[static_cast<size_t>(row * h + y)] + col * w + x;
          }
        }
        if constexpr (kKind == kDcFirst)
          DcFirstMcu(s, r, data, job.blocks_in_mcu, job.membership);
        else
          DcRefineMcu(s, r, data, job.blocks_in_mcu);
      } else {
        JCOEF* block = first[static_cast<size_t>(row)][col];
        if constexpr (kKind == kAcFirst) {
          if (s.eobrun) {
            --s.eobrun;
            continue;
          }
          AcFirstBlock(s, r, block);
        } else {
          AcRefineBlock<kBmi2>(s, r, block);
        }
      }
      CheckDataNotOverrun(r);
    }
    gate.After(row);
  }
  if (MarkerAfterScan(r, s) != job.extent.end_marker) Fail(r.feed, "a scan ending at another marker");
}

using WholeScan = void (*)(const ScanJob&, const std::vector<JBLOCKROW>*, const ScanBytes&, ScanSchedule::Gate&);

template <ScanKind kKind>
void WholeScanPortable(const ScanJob& j, const std::vector<JBLOCKROW>* rows, const ScanBytes& b, ScanSchedule::Gate& g) {
  DecodeWholeScan<kKind, false>(j, rows, b, g);
}
#if defined(__x86_64__)
template <ScanKind kKind>
PIXTRIM_BMI2 void WholeScanBmi2(const ScanJob& j, const std::vector<JBLOCKROW>* rows, const ScanBytes& b,
                                ScanSchedule::Gate& g) {
  DecodeWholeScan<kKind, true>(j, rows, b, g);
}
#else
template <ScanKind kKind>
void WholeScanBmi2(const ScanJob& j, const std::vector<JBLOCKROW>* rows, const ScanBytes& b, ScanSchedule::Gate& g) {
  DecodeWholeScan<kKind, false>(j, rows, b, g);
}
#endif

// [path][kind], as kDecoders.
const WholeScan kWholeScans[2][4] = {
    {WholeScanBmi2<kDcFirst>, WholeScanBmi2<kAcFirst>, WholeScanBmi2<kDcRefine>, WholeScanBmi2<kAcRefine>},
    {WholeScanPortable<kDcFirst>, WholeScanPortable<kAcFirst>, WholeScanPortable<kDcRefine>,
     WholeScanPortable<kAcRefine>},
};

}  // namespace

// The scans of a file decoded whole: libjpeg's coefficient rows, the
// scans' copies, and the schedule that runs them.
struct ProgressiveEntropyDecoder::Deferred {
  j_decompress_ptr cinfo = nullptr;
  ScanBytes* bytes = nullptr;
  bool taking = true;    // scans are still being queued
  bool started = false;  // the arrays are taken over (Start)
  int (*libjpeg_consume)(j_decompress_ptr) = nullptr;
  std::function<bool()> second_core;
  std::vector<std::vector<JBLOCKROW>> rows;  // per component, every row of its array
  std::deque<ScanJob> jobs;
  ScanSchedule schedule;

  // Starts decoding whole scans: libjpeg's coefficient arrays are taken
  // over until Settle. libjpeg zeroes each row of an array at its first
  // access, and the first touch of a fresh buffer's pages costs about as
  // much as decoding the scans: each array's rows are taken (and so
  // zeroed) by a job of the schedule of its own, which every scan of that
  // component follows a row behind, on either thread. libjpeg's input side
  // no longer walks the arrays meanwhile (ConsumeNothing); only the job of
  // an array touches its bookkeeping. False where libjpeg has no arrays.
  bool Start(j_decompress_ptr cinfo) {
    if (!cinfo->coef || !cinfo->coef->coef_arrays) return false;
    libjpeg_consume = cinfo->coef->consume_data;
    cinfo->coef->consume_data = ConsumeNothing;
    // libjpeg's input controller takes consume_data as each scan starts,
    // after the entropy decoder's start_pass (where later scans come here
    // from); the first scan had started before the slot was taken.
    if (cinfo->inputctl->consume_input == libjpeg_consume) cinfo->inputctl->consume_input = ConsumeNothing;
    if (second_core && second_core()) schedule.AddHelper();
    rows.resize(static_cast<size_t>(cinfo->num_components));
    for (int c = 0; c < cinfo->num_components; ++c) {
      const jpeg_component_info& comp = cinfo->comp_info[c];
      const JDIMENSION v = static_cast<JDIMENSION>(comp.v_samp_factor);
      const int height = static_cast<int>((comp.height_in_blocks + v - 1) / v * v);
      rows[static_cast<size_t>(c)].assign(static_cast<size_t>(height), nullptr);
      ScanSchedule::Touch touch;
      touch.component = c;
      touch.coefficients = ~uint64_t{0};
      touch.block_rows = height;
      schedule.Add({touch}, height, uint64_t{comp.width_in_blocks} * static_cast<unsigned>(height),
                   [this, cinfo, c](ScanSchedule::Gate& gate) { return TakeRows(cinfo, c, gate); });
    }
    return true;
  }

  // Hands libjpeg's arrays back, every job done.
  void End(j_decompress_ptr cinfo) {
    if (libjpeg_consume) cinfo->coef->consume_data = libjpeg_consume;
    libjpeg_consume = nullptr;
  }

  // The rows of component c's array, a row at a time through libjpeg (which
  // zeroes them), which stay where they are while the image is decoded when
  // the array is held whole in memory, as libjpeg-turbo's memory manager
  // (it has no backing store) holds every array it does not refuse. The
  // calls cannot fail: one row is within what the array was made for.
  const char* TakeRows(j_decompress_ptr cinfo, int c, ScanSchedule::Gate& gate) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    std::vector<JBLOCKROW>& mine = rows[static_cast<size_t>(c)];
    const auto height = static_cast<JDIMENSION>(mine.size());
    auto access = [&](JDIMENSION r) {
      return (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo), cinfo->coef->coef_arrays[c],
                                               r, 1, TRUE);
    };
    const JBLOCKARRAY first = access(0);
    // Huge pages for the array before its pages are first touched. libjpeg
    // allocates an array's rows in chunks of up to a gigabyte, in order:
    // one chunk, unless the rows do not follow each other.
    const JDIMENSION h = static_cast<JDIMENSION>(comp.h_samp_factor);
    const size_t row_bytes = static_cast<size_t>((comp.width_in_blocks + h - 1) / h * h) * sizeof(JBLOCK);
    const auto begin = reinterpret_cast<uintptr_t>(first[0]);
    const auto end = reinterpret_cast<uintptr_t>(first[height - 1]) + row_bytes;
    if (end > begin && end - begin == height * row_bytes) AskForHugePages(first[0], end - begin);
    for (JDIMENSION r = 0; r < height; ++r) {
      if (!gate.Before(static_cast<int>(r))) return nullptr;
      const JBLOCKARRAY got = r == 0 ? first : access(r);
      if (got != first + r) return "a coefficient array not held whole";
      mine[r] = got[0];
      gate.After(static_cast<int>(r));
    }
    return nullptr;
  }

  // libjpeg's consume_data while scans are decoded whole: the scan's rows
  // are the schedule's, so libjpeg goes on to the next markers at once, as
  // at the end of its own consume_data after a scan without a fault.
  static int ConsumeNothing(j_decompress_ptr cinfo) {
    cinfo->input_iMCU_row = cinfo->total_iMCU_rows;
    cinfo->master->last_good_iMCU_row = cinfo->total_iMCU_rows - 1;
    (*cinfo->inputctl->finish_input_pass)(cinfo);
    return JPEG_SCAN_COMPLETED;
  }

  // Queues the scan libjpeg has just started (its tables and state set up
  // in `e`), to be decoded from `extent`.
  void Add(j_decompress_ptr cinfo, const Entropy& e, const ScanExtent& extent) {
    ScanJob& job = jobs.emplace_back();
    job.kind = e.kind;
    job.path = e.path;
    job.state = e.scan;
    job.comps = cinfo->comps_in_scan;
    const int table_count = e.kind == kDcFirst ? job.comps : (e.kind == kDcRefine ? 0 : 1);
    if (table_count > 0) job.tables = std::make_unique<HuffTable[]>(static_cast<size_t>(table_count));
    if (e.kind == kDcFirst) {
      for (int ci = 0; ci < job.comps; ++ci) {
        job.tables[static_cast<size_t>(ci)] = *e.scan.dc[ci];
        job.state.dc[ci] = &job.tables[static_cast<size_t>(ci)];
      }
    } else if (e.kind != kDcRefine) {
      job.tables[0] = *e.scan.ac;
      job.state.ac = &job.tables[0];
    }
    std::vector<ScanSchedule::Touch> touches;
    for (int ci = 0; ci < job.comps; ++ci) {
      const jpeg_component_info* comp = cinfo->cur_comp_info[ci];
      job.component[ci] = comp->component_index;
      job.mcu_width[ci] = comp->MCU_width;
      job.mcu_height[ci] = comp->MCU_height;
      ScanSchedule::Touch touch;
      touch.component = comp->component_index;
      // An AC refinement reads which of every AC coefficient are nonzero
      // (NonzeroAcZigzag), so it meets every AC scan of its component.
      touch.coefficients = e.kind == kAcRefine ? Band(1, DCTSIZE2 - 1) : Band(cinfo->Ss, cinfo->Se);
      touch.rows_per_mcu_row = job.comps == 1 ? 1 : comp->MCU_height;
      touch.block_rows = static_cast<int>(cinfo->MCU_rows_in_scan) * touch.rows_per_mcu_row;
      touches.push_back(touch);
    }
    job.mcus_per_row = static_cast<int>(cinfo->MCUs_per_row);
    job.mcu_rows = static_cast<int>(cinfo->MCU_rows_in_scan);
    job.blocks_in_mcu = cinfo->blocks_in_MCU;
    for (int b = 0; b < cinfo->blocks_in_MCU; ++b) job.membership[b] = cinfo->MCU_membership[b];
    job.restart_interval = cinfo->restart_interval;
    job.extent = extent;
    const ScanJob* queued = &job;
    const WholeScan decode = kWholeScans[job.path == EntropyPath::kBmi2 ? 0 : 1][job.kind];
    // What decoding it costs: its bytes, and its blocks (one in an EOB run
    // takes no bits).
    const uint64_t work = (extent.end - extent.begin) + uint64_t{static_cast<unsigned>(job.mcu_rows)} *
                                                             static_cast<unsigned>(job.mcus_per_row) *
                                                             static_cast<unsigned>(job.blocks_in_mcu);
    schedule.Add(std::move(touches), job.mcu_rows, work, [this, queued, decode](ScanSchedule::Gate& gate) -> const char* {
      try {
        decode(*queued, rows.data(), *bytes, gate);
      } catch (const ScanIrregular& irregular) {
        return irregular.reason;
      }
      return nullptr;
    });
    // A file of many small scans keeps few of them waiting.
    schedule.RunUntil(kMostWaiting);
  }

  static constexpr size_t kMostWaiting = 64 + MAX_COMPONENTS;
};

namespace {

// The canonical code's limits, as libjpeg derives them; libjpeg's own
// start_pass has already refused tables it cannot use.
void BuildTable(j_decompress_ptr cinfo, Entropy* e, const JHUFF_TBL* source, HuffTable& t) {
  if (!source) Irregular(cinfo, e, "a scan without its Huffman table");
  int huffsize[257];
  unsigned huffcode[257];
  int p = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < source->bits[l]; ++i) {
      if (p >= 256) Irregular(cinfo, e, "an overfull Huffman table");
      huffsize[p++] = l;
    }
  }
  huffsize[p] = 0;
  const int count = p;
  unsigned code = 0;
  int si = huffsize[0];
  p = 0;
  while (huffsize[p]) {
    while (huffsize[p] == si) huffcode[p++] = code++;
    if (code >= (1u << si)) Irregular(cinfo, e, "an overfull Huffman table");
    code <<= 1;
    ++si;
  }
  p = 0;
  for (int l = 1; l <= 16; ++l) {
    if (source->bits[l]) {
      t.valoffset[l] = p - static_cast<int>(huffcode[p]);
      p += source->bits[l];
      t.maxcode[l] = static_cast<int32_t>(huffcode[p - 1]);
    } else {
      t.maxcode[l] = -1;
    }
  }
  t.maxcode[17] = 0xFFFFF;
  std::memcpy(t.huffval, source->huffval, sizeof t.huffval);

  std::memset(t.fast, 0, sizeof t.fast);
  for (int i = 0; i < count; ++i) {
    const int l = huffsize[i];
    if (l > kFastBits) break;
    const int sym = source->huffval[i];
    const int s = sym & 15;
    const unsigned first = huffcode[i] << (kFastBits - l), last = (huffcode[i] + 1) << (kFastBits - l);
    for (unsigned idx = first; idx < last; ++idx) {
      uint32_t entry = static_cast<uint32_t>(l) | static_cast<uint32_t>(sym) << 5;
      if (s == 0) {
        entry |= kValueReady;
      } else if (l + s <= kFastBits) {
        const uint32_t magnitude = (idx >> (kFastBits - l - s)) & ((1u << s) - 1);
        entry = static_cast<uint32_t>(l + s) | static_cast<uint32_t>(sym) << 5 | kValueReady |
                static_cast<uint32_t>(static_cast<uint16_t>(Extend(magnitude, s))) << 16;
      }
      t.fast[idx] = entry;
    }
  }
}

// Whether libjpeg's start_pass refuses the scan (it raises the error
// itself, as in the plain decode).
bool ScanRefused(j_decompress_ptr cinfo) {
  bool bad = false;
  if (cinfo->Ss == 0) {
    bad = cinfo->Se != 0;
  } else {
    bad = cinfo->Ss > cinfo->Se || cinfo->Se >= DCTSIZE2 || cinfo->comps_in_scan != 1;
  }
  if (cinfo->Ah != 0 && cinfo->Al != cinfo->Ah - 1) bad = true;
  return bad || cinfo->Al > 13;
}

// Whether libjpeg's start_pass will warn that the scan does not follow the
// progression (an AC scan before the DC one, a refinement of bits not yet
// sent or sent twice); its coef_bits hold what earlier scans sent.
bool ScanOutOfProgression(j_decompress_ptr cinfo) {
  for (int ci = 0; ci < cinfo->comps_in_scan; ++ci) {
    const int* sent = cinfo->coef_bits[cinfo->cur_comp_info[ci]->component_index];
    if (cinfo->Ss != 0 && sent[0] < 0) return true;
    for (int k = cinfo->Ss; k <= cinfo->Se; ++k)
      if (cinfo->Ah != (sent[k] < 0 ? 0 : sent[k])) return true;
  }
  return false;
}

void SetUpScan(j_decompress_ptr cinfo, Entropy* e) {
  if (cinfo->unread_marker != 0) Irregular(cinfo, e, "a scan starting at a marker");
  ScanState& scan = e->scan;
  scan = ScanState{};
  scan.ss = cinfo->Ss;
  scan.se = cinfo->Se;
  scan.al = cinfo->Al;
  const bool dc = cinfo->Ss == 0;
  const ScanKind kind = cinfo->Ah == 0 ? (dc ? kDcFirst : kAcFirst) : (dc ? kDcRefine : kAcRefine);
  for (int ci = 0; ci < cinfo->comps_in_scan; ++ci) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[ci];
    if (kind == kDcFirst) {
      const int n = comp->dc_tbl_no;
      if (n < 0 || n >= NUM_HUFF_TBLS) Irregular(cinfo, e, "a scan without its Huffman table");
      BuildTable(cinfo, e, cinfo->dc_huff_tbl_ptrs[n], e->tables[0][n]);
      scan.dc[ci] = &e->tables[0][n];
    } else if (kind == kAcFirst || kind == kAcRefine) {
      const int n = comp->ac_tbl_no;
      if (n < 0 || n >= NUM_HUFF_TBLS) Irregular(cinfo, e, "a scan without its Huffman table");
      BuildTable(cinfo, e, cinfo->ac_huff_tbl_ptrs[n], e->tables[1][n]);
      scan.ac = &e->tables[1][n];
    }
  }
  e->kind = kind;
  e->restarts_to_go = cinfo->restart_interval;
  e->mcus_left = static_cast<unsigned long>(cinfo->MCUs_per_row) * cinfo->MCU_rows_in_scan;
  e->state = BitState{};
  e->pub.insufficient_data = FALSE;
  e->pub.decode_mcu = kDecoders[e->path == EntropyPath::kBmi2 ? 0 : 1][kind];
  if (e->mcus_left == 0) Irregular(cinfo, e, "an empty scan");
  e->owner->TakeScan(cinfo, e);
}

void StartPass(j_decompress_ptr cinfo) {
  Entropy* e = Ours(cinfo);
  const bool refused = ScanRefused(cinfo);
  if (!refused && ScanOutOfProgression(cinfo)) Irregular(cinfo, e, "a scan out of progression");
  // libjpeg's start_pass checks the scan's header and keeps the progression
  // (coef_bits) that block smoothing and later scans read.
  const long warnings = cinfo->err->num_warnings;
  cinfo->entropy = e->libjpeg;
  (*e->libjpeg->start_pass)(cinfo);
  cinfo->entropy = &e->pub;
  if (cinfo->err->num_warnings != warnings) Irregular(cinfo, e, "libjpeg warned on a scan's header");
  SetUpScan(cinfo, e);
}

}  // namespace

ProgressiveEntropyDecoder::ProgressiveEntropyDecoder() = default;
ProgressiveEntropyDecoder::~ProgressiveEntropyDecoder() = default;

bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr cinfo) { return Attach(cinfo, ChosenEntropyPath()); }

bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr cinfo, EntropyPath path, const WholeScans& whole) {
  if (irregular_) return false;  // the file goes the plain way now, whichever decompressor asks
  if (attached_) return true;
  if (declined_ || !cinfo->entropy) return false;  // no entropy decoder yet: at a later call
  declined_ = true;
  if (!ProgressiveEntropyStatus().available) return false;
  if (!cinfo->progressive_mode || cinfo->arith_code || cinfo->data_precision != 8) return false;
  // libjpeg has set up the first scan and decoded none of it. Its
  // start_pass warns on a first scan other than a DC first one: such files
  // stay with libjpeg.
  if (cinfo->input_scan_number != 1 || cinfo->input_iMCU_row != 0 || cinfo->inputctl->eoi_reached) return false;
  if (cinfo->Ss != 0 || cinfo->Ah != 0 || ScanRefused(cinfo)) return false;
  if (path == EntropyPath::kBmi2 && !CpuTakesBmi2Path()) path = EntropyPath::kPortable;

  auto* e = static_cast<Entropy*>(
      (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, sizeof(Entropy)));
  std::memset(static_cast<void*>(e), 0, sizeof(Entropy));
  e->libjpeg = cinfo->entropy;
  e->owner = this;
  e->path = path;
  e->feed.base = Feed{SlotRefill, SlotFail};
  e->feed.cinfo = cinfo;
  e->feed.e = e;
  e->pub.start_pass = StartPass;
  cinfo->entropy = &e->pub;
  path_ = path;
  attached_ = true;
  declined_ = false;
  // In buffered-image mode libjpeg may read the arrays while scans are
  // still coming in: there every scan stays in the slot (but for
  // jpeg_read_coefficients, which uses that mode to read every scan first).
  if (whole.bytes && !(cinfo->buffered_image && cinfo->global_state != DSTATE_RDCOEFS)) {
    deferred_ = std::make_unique<Deferred>();
    deferred_->cinfo = cinfo;
    deferred_->bytes = whole.bytes;
    deferred_->second_core = whole.second_core;
  }
  SetUpScan(cinfo, e);
  return true;
}

void ProgressiveEntropyDecoder::TakeScan(j_decompress_ptr cinfo, void* entropy) {
  Deferred* d = deferred_.get();
  if (!d || !d->taking) return;
  auto* e = static_cast<Entropy*>(entropy);
  // A scan decoded whole has failed: the file goes back to libjpeg now.
  if (d->schedule.failed()) {
    d->taking = false;
    const char* failure = d->schedule.Finish(nullptr);
    d->End(cinfo);
    Irregular(cinfo, e, failure);
  }
  const std::optional<ScanExtent> extent = d->bytes->Locate(cinfo);
  if (extent && !d->started) d->started = d->Start(cinfo);
  if (extent && d->started) {
    d->Add(cinfo, *e, *extent);
    ++scans_taken_whole_;
    d->bytes->Skip(cinfo, *extent);
    e->pub.decode_mcu = SkipMcu;
    return;
  }
  // This scan, and the ones after it, in the slot: the scans before it
  // first, and libjpeg's arrays its own again.
  d->taking = false;
  const char* failure = d->schedule.Finish(nullptr);
  d->End(cinfo);
  if (failure) Irregular(cinfo, e, failure);
}

ProgressiveEntropyDecoder::Settled ProgressiveEntropyDecoder::Settle() {
  Deferred* d = deferred_.get();
  if (!d || !d->taking) return irregular_ ? Settled::kHandedBack : Settled::kDecoded;
  d->taking = false;
  const char* failure = d->schedule.Finish(d->second_core);
  d->End(d->cinfo);
  if (!failure) return Settled::kDecoded;
  if (failure == kStopped) return Settled::kStopped;
  MarkIrregular(failure);
  return Settled::kHandedBack;
}

void ProgressiveEntropyDecoder::Stop() {
  if (!deferred_) return;
  // The jobs first (the schedule goes with the object), then libjpeg's own
  // reading of its arrays back.
  j_decompress_ptr cinfo = deferred_->cinfo;
  deferred_->schedule.GiveUp("stopped");
  deferred_->schedule.Finish(nullptr);
  deferred_->End(cinfo);
  deferred_.reset();
}

#endif  // PIXTRIM_ENTROPY_SLOT

}  // namespace pixtrim
