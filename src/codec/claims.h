// What a file's bytes can pay for. A header can claim far more pixels (or
// tiles, or images) than its bytes could ever describe; decoding them would
// only invent a picture, at the time and memory a real one of that size
// takes. So every decoder lets a file claim a free allowance, and beyond it
// each claimed unit must be backed by coded bytes, at a rate the format's
// real files never come near. The rates are the formats' own; the rule, and
// the words a refused file is skipped with, are written here once.
#pragma once

#include <cstdint>
#include <string>

namespace pixtrim {

struct Allowance {
  uint64_t free;      // claimed without any bytes behind them
  uint64_t per_byte;  // beyond those, this many for each byte of coded data

  // The coded bytes that `claimed` needs.
  constexpr uint64_t BytesNeeded(uint64_t claimed) const {
    return claimed > free ? (claimed - free + per_byte - 1) / per_byte : 0;
  }
  // Whether `bytes` of coded data pay for `claimed`.
  constexpr bool Pays(uint64_t claimed, uint64_t bytes) const { return BytesNeeded(claimed) <= bytes; }
};

// "claims CLAIM in SIZE[ DETAIL]: refused as a decompression bomb", e.g.
// "claims 60000 x 60000 pixels in 1.2 KB: refused as a decompression bomb".
std::string BombReason(const std::string& claim, uint64_t bytes, const std::string& detail = "");

// "file too short for SIZE: cut short or damaged": fewer bytes than any
// encoding of the claimed picture takes.
std::string CutShortReason(const std::string& size);

}  // namespace pixtrim
