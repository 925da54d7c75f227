/*
 * Handles what the reader's inline fast path leaves over: it tops up the buffer byte by byte
 * around stuffed bytes and markers, and checks that a marker directly follows the data.
 */
#include "codec/jpeg/entropy/bit_reader.h"

#include <cstdlib>

namespace pixtrim::jpeg {
namespace {

uint64_t HighBits(int n) { return n == 0 ? 0 : ~uint64_t{0} << (64 - n); }

}  // namespace

__attribute__((noinline, cold)) void Fail(Feed* feed, const char* reason) {
  feed->fail(feed, reason);
  std::abort();  // fail must not return
}

__attribute__((noinline)) void FillSlow(Reader& r) {
  r.buf &= HighBits(r.bits);
  while (r.bits <= 55) {
    if (r.hit_marker) {
      // libjpeg too feeds zeros past a marker, but warns when it uses one.
      const int add = (63 - r.bits) & ~7;
      // With 20 valid bits left, 40 zeros are added, giving 60 bits of which 40 are phantom.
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

int MarkerAfterData(Reader& r, const char* what) {
  // Up to seven real bits may remain as padding of the last byte; eight mean a whole byte was left
  // undecoded.
  if (r.bits - r.phantom >= 8) Fail(r.feed, what);
  if (r.hit_marker) return r.marker;
  if (r.NextByte() != 0xFF) Fail(r.feed, what);
  const int code = r.MarkerCode();
  if (code == 0) Fail(r.feed, what);
  return code;
}

}  // namespace pixtrim::jpeg
