// The entropy decoder's one bit reader: a scan's entropy-coded bytes as
// bits, stuffed bytes taken out, the marker that ends the data noted and
// zeros fed past it, as libjpeg's reader does (jdhuff.c); from libjpeg's
// source in its entropy slot, from the file for a scan decoded whole, from
// memory for the DC stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pixtrim::jpeg {

#define PIXTRIM_INLINE inline __attribute__((always_inline))

PIXTRIM_INLINE uint64_t LoadBigEndian(const uint8_t* p) {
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
  void (*refill)(Feed* feed, const uint8_t** pos, const uint8_t** end);
  void (*fail)(Feed* feed, const char* reason);  // does not return
};

// Hands the scan back through the feed: never returns.
[[noreturn]] __attribute__((noinline, cold)) void Fail(Feed* feed, const char* reason);

struct Reader;
__attribute__((noinline)) void FillSlow(Reader& r);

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
  const uint8_t* pos = nullptr;
  const uint8_t* end = nullptr;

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

// The next marker, which must follow the data at once: bytes skipped to
// find it would be warned about (or silently dropped) by libjpeg, in ways
// that depend on how far its reader had read.
int MarkerAfterData(Reader& r, const char* what);

}  // namespace pixtrim::jpeg
