#include "codec/claims.h"

#include "base/byte_size.h"

namespace pixtrim {

std::string BombReason(const std::string& claim, uint64_t bytes, const std::string& detail) {
  return "claims " + claim + " in " + ByteSizeText(bytes) + detail + ": refused as a decompression bomb";
}

std::string CutShortReason(const std::string& size) { return "file too short for " + size + ": cut short or damaged"; }

}  // namespace pixtrim
