/*
 * Assembles WebP containers and GIF files byte by byte, so a test can set header fields freely,
 * even to sizes that disagree with the pixels. The WebP functions nest: pictures go into Anmf,
 * chunks are joined and Riff wraps them. EncodeGif writes the headers and palettes, puts the rows
 * in stored order and passes them to LzwLiterals, which codes them without compressing.
 */
#include "support/hand_made.h"

namespace testing_support {

std::string Little16(int v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
std::string Little32(uint32_t v) {
  return Little16(static_cast<int>(v & 0xFFFF)) + Little16(static_cast<int>(v >> 16));
}
// Keeps the low three bytes, so a value must be below 2^24 to survive.
std::string Little24(uint32_t v) { return Little32(v).substr(0, 3); }

std::string WebpChunk(const std::string& type, const std::string& payload) {
  // RIFF chunks start at even offsets: a 5-byte payload gets a zero after it, while the size field
  // still says 5.
  return type + Little32(static_cast<uint32_t>(payload.size())) + payload + std::string(payload.size() % 2, '\0');
}

std::string Riff(const std::string& chunks) {
  return "RIFF" + Little32(static_cast<uint32_t>(4 + chunks.size())) + "WEBP" + chunks;
}

std::string Vp8x(uint8_t flags, uint32_t width, uint32_t height) {
  // Sizes are stored less one, so a width or height of 0 would wrap around.
  return WebpChunk("VP8X", std::string(1, static_cast<char>(flags)) + std::string(3, '\0') + Little24(width - 1) +
                               Little24(height - 1));
}

std::string Anmf(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const std::string& picture) {
  // Offsets are stored halved, so an odd x or y is rounded down to even.
  return WebpChunk("ANMF", Little24(x / 2) + Little24(y / 2) + Little24(width - 1) + Little24(height - 1) +
                               Little24(100) + '\0' + picture);
}

namespace {

std::string PaletteBytes(const std::vector<std::array<uint8_t, 3>>& palette) {
  std::string bytes;
  // GIF palettes hold a power of two of entries, at least 2: 5 colours become 8, the last 3 black.
  size_t size = 2;
  while (size < palette.size()) size *= 2;
  for (size_t i = 0; i < size; ++i)
    for (int c = 0; c < 3; ++c) bytes += static_cast<char>(i < palette.size() ? palette[i][c] : 0);
  return bytes;
}

// The header field means 2^(field + 1) entries, so 5 colours give 2, matching the 8 that
// PaletteBytes writes.
int PaletteBits(size_t count) {
  int bits = 1;
  while ((size_t{1} << bits) < count) ++bits;
  return bits - 1;
}

// The LZW data of `pixels`, in sub-blocks, ended by the empty one.
std::string LzwLiterals(const std::vector<uint8_t>& pixels) {
  std::string packed;
  uint32_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t code) {
    bits |= code << count;
    count += 9;
    while (count >= 8) packed += static_cast<char>(bits & 0xFF), bits >>= 8, count -= 8;
  };
  for (size_t i = 0; i < pixels.size(); ++i) {
    // A clear code before each 250 pixels keeps the decoder's table from filling its 9-bit range:
    // 249 new entries from 258 end at 506. Without it the decoder would move to 10-bit codes while
    // these stay at 9.
    if (i % 250 == 0) put(256);
    put(pixels[i]);
  }
  put(257);
  if (count > 0) packed += static_cast<char>(bits & 0xFF);
  std::string blocks(1, '\x08');  // the code size
  // A sub-block's length is one byte, hence at most 255 bytes each.
  for (size_t at = 0; at < packed.size(); at += 255) {
    const std::string piece = packed.substr(at, 255);
    blocks += static_cast<char>(piece.size()) + piece;
  }
  return blocks + '\0';
}

}  // namespace

std::string EncodeGif(const GifPicture& gif) {
  std::string out = gif.version87 ? "GIF87a" : "GIF89a";
  out += Little16(gif.screen_width) + Little16(gif.screen_height);
  out += static_cast<char>(gif.global_palette.empty() ? 0 : 0x80 | 0x70 | PaletteBits(gif.global_palette.size()));
  out += std::string("\0\0", 2);
  if (!gif.global_palette.empty()) out += PaletteBytes(gif.global_palette);
  if (gif.transparent >= 0)
    out += std::string("\x21\xF9\x04\x01\x00\x00", 6) + static_cast<char>(gif.transparent) + '\0';
  out += ',' + Little16(gif.left) + Little16(gif.top) + Little16(gif.claimed_width ? gif.claimed_width : gif.width) +
         Little16(gif.claimed_height ? gif.claimed_height : gif.height);
  out += static_cast<char>((gif.local_palette.empty() ? 0 : 0x80 | PaletteBits(gif.local_palette.size())) |
                           (gif.interlaced ? 0x40 : 0));
  if (!gif.local_palette.empty()) out += PaletteBytes(gif.local_palette);
  std::vector<uint8_t> stored;
  // Interlaced rows go out in four passes, for height 10 as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  // Otherwise the loop runs only its last pass, from row 0 in steps of 1.
  const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
  for (int p = gif.interlaced ? 0 : 3; p < 4; ++p)
    for (int y = gif.interlaced ? starts[p] : 0; y < gif.height; y += gif.interlaced ? steps[p] : 1)
      stored.insert(stored.end(), gif.indices.begin() + static_cast<long>(y) * gif.width,
                    gif.indices.begin() + static_cast<long>(y + 1) * gif.width);
  return out + LzwLiterals(stored) + ';';
}

}  // namespace testing_support
