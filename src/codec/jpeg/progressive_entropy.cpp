#include "codec/jpeg/progressive_entropy.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <jerror.h>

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

bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr) { return false; }
bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr, EntropyPath) { return false; }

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

// The reader's state between calls, kept in the entropy object.
struct BitState {
  uint64_t buf = 0;  // the next bits, most significant first
  int bits = 0;      // how many of them are valid
  // Zero bits appended after a marker; consuming any means the data ended
  // inside the scan.
  int phantom = 0;
  bool hit_marker = false;
  int marker = 0;
};

enum ScanKind { kDcFirst, kAcFirst, kDcRefine, kAcRefine };

struct Entropy;
[[noreturn]] void Irregular(j_decompress_ptr cinfo, Entropy* e, const char* reason);

// Our decoder in libjpeg's slot. `pub` comes first: cinfo->entropy points
// here. Allocated from libjpeg's image pool, so it goes when the
// decompressor's image does; plain data only (an error exit skips
// destructors).
struct Entropy {
  jpeg_entropy_decoder pub;
  jpeg_entropy_decoder* libjpeg;  // libjpeg's progressive decoder: it still checks each scan's header
  ProgressiveEntropyDecoder* owner;
  EntropyPath path;

  int Ss, Se, Al;
  const HuffTable* dc[MAX_COMPS_IN_SCAN];
  const HuffTable* ac;
  int last_dc[MAX_COMPS_IN_SCAN];
  unsigned eobrun;
  unsigned restarts_to_go;
  unsigned long mcus_left;
  BitState state;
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

PIXTRIM_INLINE uint64_t NonzeroZigzag(const JCOEF* c) {
  uint64_t natural = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i + 8));
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    natural |= static_cast<uint64_t>(~_mm_movemask_epi8(zeros) & 0xFFFF) << (16 * i);
  }
#else
  for (int i = 0; i < 64; ++i)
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

struct Reader;
void FillSlow(Reader& r);

// The bit reader, in locals during a call of decode_mcu. Bytes come from
// cinfo->src: eight at a time while none is 0xFF, one at a time around
// stuffed bytes and markers, through fill_input_buffer when the buffer is
// used up.
struct Reader {
  j_decompress_ptr cinfo;
  Entropy* e;
  uint64_t buf;
  int bits;
  int phantom;
  bool hit_marker;
  int marker;
  const JOCTET* pos;
  const JOCTET* end;

  PIXTRIM_INLINE Reader(j_decompress_ptr c, Entropy* entropy) : cinfo(c), e(entropy) {
    buf = e->state.buf;
    bits = e->state.bits;
    phantom = e->state.phantom;
    hit_marker = e->state.hit_marker;
    marker = e->state.marker;
    pos = cinfo->src->next_input_byte;
    end = pos + cinfo->src->bytes_in_buffer;
  }
  PIXTRIM_INLINE void Store() {
    e->state.buf = buf;
    e->state.bits = bits;
    e->state.phantom = phantom;
    e->state.hit_marker = hit_marker;
    e->state.marker = marker;
    cinfo->src->next_input_byte = pos;
    cinfo->src->bytes_in_buffer = static_cast<size_t>(end - pos);
  }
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
    if (pos == end) {
      jpeg_source_mgr* src = cinfo->src;
      src->next_input_byte = pos;
      src->bytes_in_buffer = 0;
      const long warnings = cinfo->err->num_warnings;
      if (!(*src->fill_input_buffer)(cinfo)) Irregular(cinfo, e, "the source suspended");
      // A source warns when the data ends early (and hands out an EOI).
      if (cinfo->err->num_warnings != warnings) Irregular(cinfo, e, "the data ended early");
      pos = src->next_input_byte;
      end = pos + src->bytes_in_buffer;
      if (pos == end) Irregular(cinfo, e, "the source gave no bytes");
    }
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
  Irregular(r.cinfo, r.e, "a Huffman code not in the table");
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
  if (r.bits - r.phantom >= 8) Irregular(r.cinfo, r.e, what);
  if (r.hit_marker) return r.marker;
  if (r.NextByte() != 0xFF) Irregular(r.cinfo, r.e, what);
  const int code = r.MarkerCode();
  if (code == 0) Irregular(r.cinfo, r.e, what);
  return code;
}

void ResetReader(Reader& r) {
  r.buf = 0;
  r.bits = 0;
  r.phantom = 0;
  r.hit_marker = false;
  r.marker = 0;
}

// A restart marker ends each interval. libjpeg resynchronises (and warns)
// on a wrong one; here anything but the expected marker right after the
// interval's padding is irregular.
__attribute__((noinline)) void Restart(j_decompress_ptr cinfo, Entropy* e) {
  Reader r(cinfo, e);
  if (e->eobrun) Irregular(cinfo, e, "an EOB run past its restart interval");
  const int marker = MarkerAfterData(r, "bytes before a restart marker");
  if (marker != JPEG_RST0 + cinfo->marker->next_restart_num) Irregular(cinfo, e, "a restart marker out of place");
  ResetReader(r);
  r.Store();
  // libjpeg's reader takes the marker (as its own decoder leaves it) and
  // counts it.
  cinfo->unread_marker = marker;
  if (!(*cinfo->marker->read_restart_marker)(cinfo)) Irregular(cinfo, e, "the source suspended");
  for (int& dc : e->last_dc) dc = 0;
  e->restarts_to_go = cinfo->restart_interval;
}

// After the scan's last MCU: the data must end cleanly at a marker, which
// is left to libjpeg's marker reader as its own decoder leaves it.
__attribute__((noinline)) void FinishScan(Reader& r) {
  if (r.e->eobrun) Irregular(r.cinfo, r.e, "an EOB run past the scan's end");
  const int marker = MarkerAfterData(r, "bytes between a scan's data and the next marker");
  ResetReader(r);
  r.Store();
  r.cinfo->unread_marker = marker;
}

// The end of every decode_mcu: state back, the data not overrun, the scan
// finished after its last MCU.
PIXTRIM_INLINE boolean EndMcu(Reader& r) {
  if (r.hit_marker && r.bits < r.phantom) Irregular(r.cinfo, r.e, "the data ended inside a scan");
  r.Store();
  if (--r.e->mcus_left == 0) FinishScan(r);
  return TRUE;
}

PIXTRIM_INLINE void BeginMcu(j_decompress_ptr cinfo, Entropy* e, JBLOCKROW* data) {
  if (!data) Irregular(cinfo, e, "blocks skipped");
  if (cinfo->restart_interval) {
    if (e->restarts_to_go == 0) Restart(cinfo, e);
    --e->restarts_to_go;
  }
}

PIXTRIM_INLINE boolean DcFirst(j_decompress_ptr cinfo, JBLOCKROW* data) {
  Entropy* e = Ours(cinfo);
  BeginMcu(cinfo, e, data);
  Reader r(cinfo, e);
  const int al = e->Al;
  for (int b = 0; b < cinfo->blocks_in_MCU; ++b) {
    const int ci = cinfo->MCU_membership[b];
    int diff;
    DecodeSymbol(r, *e->dc[ci], diff);
    const int last = e->last_dc[ci];
    if ((last >= 0 && diff > INT_MAX - last) || (last < 0 && diff < INT_MIN - last))
      Irregular(cinfo, e, "a DC value out of range");
    e->last_dc[ci] = last + diff;
    (*data[b])[0] = static_cast<JCOEF>(static_cast<int>(static_cast<unsigned>(last + diff) << al));
  }
  return EndMcu(r);
}

PIXTRIM_INLINE boolean DcRefine(j_decompress_ptr cinfo, JBLOCKROW* data) {
  Entropy* e = Ours(cinfo);
  BeginMcu(cinfo, e, data);
  Reader r(cinfo, e);
  const int p1 = 1 << e->Al;
  r.Ensure32();  // at most ten blocks
  for (int b = 0; b < cinfo->blocks_in_MCU; ++b)
    if (r.Get(1)) (*data[b])[0] = static_cast<JCOEF>((*data[b])[0] | p1);
  return EndMcu(r);
}

PIXTRIM_INLINE boolean AcFirst(j_decompress_ptr cinfo, JBLOCKROW* data) {
  Entropy* e = Ours(cinfo);
  BeginMcu(cinfo, e, data);
  if (e->eobrun) {  // a block of the run: no bits, nothing to store
    --e->eobrun;
    if (--e->mcus_left == 0) {
      Reader r(cinfo, e);
      FinishScan(r);
    }
    return TRUE;
  }
  Reader r(cinfo, e);
  JCOEF* block = *data[0];
  const HuffTable& t = *e->ac;
  const int se = e->Se, al = e->Al;
  for (int k = e->Ss; k <= se;) {
    int value;
    const int sym = DecodeSymbol(r, t, value);
    const int run = sym >> 4;
    if (sym & 15) {
      k += run;
      if (k > se) Irregular(cinfo, e, "a zero run past the band");
      block[kNatural[k]] = static_cast<JCOEF>(static_cast<int>(static_cast<unsigned>(value) << al));
      ++k;
    } else if (run == 15) {
      k += 16;
      if (k > se) Irregular(cinfo, e, "a zero run past the band");
    } else {
      e->eobrun = (1u << run) - 1;
      if (run) e->eobrun += r.Get(run);
      break;
    }
  }
  return EndMcu(r);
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
PIXTRIM_INLINE boolean AcRefine(j_decompress_ptr cinfo, JBLOCKROW* data) {
  Entropy* e = Ours(cinfo);
  BeginMcu(cinfo, e, data);
  Reader r(cinfo, e);
  JCOEF* block = *data[0];
  const int se = e->Se, p1 = 1 << e->Al;
  int k = e->Ss;
  const uint64_t nonzero = NonzeroZigzag(block) & Band(k, se);
  if (e->eobrun == 0) {
    const HuffTable& t = *e->ac;
    while (k <= se) {
      int value;
      const int sym = DecodeSymbol(r, t, value);
      const int run = sym >> 4, s = sym & 15;
      if (s == 0 && run != 15) {
        e->eobrun = 1u << run;
        if (run) e->eobrun += r.Get(run);
        break;
      }
      if (s > 1) Irregular(cinfo, e, "a refinement coefficient larger than one");
      // Skip `run` zeros (ZRL: 15) and the nonzero coefficients among them,
      // which take a correction bit each; stop on the next zero.
      const uint64_t zero = NthBit<kBmi2>(~nonzero & Band(k, se), static_cast<unsigned>(run));
      if (!zero) Irregular(cinfo, e, "a zero run past the band");
      Correct(r, block, nonzero & Band(k, se) & (zero - 1), p1);
      const int target = __builtin_ctzll(zero);
      // The new coefficient is +-1 in the bit position, or for a ZRL the
      // zero already there: value is 0 then. No branch on a random sign.
      block[kNatural[target]] = static_cast<JCOEF>(value * p1);
      k = target + 1;
    }
  }
  if (e->eobrun) {
    if (k <= se) Correct(r, block, nonzero & Band(k, se), p1);
    --e->eobrun;
  }
  return EndMcu(r);
}

#define PIXTRIM_BMI2 __attribute__((target("bmi,bmi2,popcnt")))

boolean DcFirstPortable(j_decompress_ptr c, JBLOCKROW* d) { return DcFirst(c, d); }
boolean DcRefinePortable(j_decompress_ptr c, JBLOCKROW* d) { return DcRefine(c, d); }
boolean AcFirstPortable(j_decompress_ptr c, JBLOCKROW* d) { return AcFirst(c, d); }
boolean AcRefinePortable(j_decompress_ptr c, JBLOCKROW* d) { return AcRefine<false>(c, d); }
#if defined(__x86_64__)
PIXTRIM_BMI2 boolean DcFirstBmi2(j_decompress_ptr c, JBLOCKROW* d) { return DcFirst(c, d); }
PIXTRIM_BMI2 boolean DcRefineBmi2(j_decompress_ptr c, JBLOCKROW* d) { return DcRefine(c, d); }
PIXTRIM_BMI2 boolean AcFirstBmi2(j_decompress_ptr c, JBLOCKROW* d) { return AcFirst(c, d); }
PIXTRIM_BMI2 boolean AcRefineBmi2(j_decompress_ptr c, JBLOCKROW* d) { return AcRefine<true>(c, d); }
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
  e->Ss = cinfo->Ss;
  e->Se = cinfo->Se;
  e->Al = cinfo->Al;
  const bool dc = cinfo->Ss == 0;
  const ScanKind kind = cinfo->Ah == 0 ? (dc ? kDcFirst : kAcFirst) : (dc ? kDcRefine : kAcRefine);
  for (int ci = 0; ci < cinfo->comps_in_scan; ++ci) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[ci];
    if (kind == kDcFirst) {
      const int n = comp->dc_tbl_no;
      if (n < 0 || n >= NUM_HUFF_TBLS) Irregular(cinfo, e, "a scan without its Huffman table");
      BuildTable(cinfo, e, cinfo->dc_huff_tbl_ptrs[n], e->tables[0][n]);
      e->dc[ci] = &e->tables[0][n];
    } else if (kind == kAcFirst || kind == kAcRefine) {
      const int n = comp->ac_tbl_no;
      if (n < 0 || n >= NUM_HUFF_TBLS) Irregular(cinfo, e, "a scan without its Huffman table");
      BuildTable(cinfo, e, cinfo->ac_huff_tbl_ptrs[n], e->tables[1][n]);
      e->ac = &e->tables[1][n];
    }
    e->last_dc[ci] = 0;
  }
  e->eobrun = 0;
  e->restarts_to_go = cinfo->restart_interval;
  e->mcus_left = static_cast<unsigned long>(cinfo->MCUs_per_row) * cinfo->MCU_rows_in_scan;
  e->state = BitState{};
  e->pub.insufficient_data = FALSE;
  e->pub.decode_mcu = kDecoders[e->path == EntropyPath::kBmi2 ? 0 : 1][kind];
  if (e->mcus_left == 0) Irregular(cinfo, e, "an empty scan");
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

bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr cinfo) { return Attach(cinfo, ChosenEntropyPath()); }

bool ProgressiveEntropyDecoder::Attach(j_decompress_ptr cinfo, EntropyPath path) {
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
  e->pub.start_pass = StartPass;
  cinfo->entropy = &e->pub;
  path_ = path;
  attached_ = true;
  declined_ = false;
  SetUpScan(cinfo, e);
  return true;
}

#endif  // PIXTRIM_ENTROPY_SLOT

}  // namespace pixtrim
