// WebP containers and GIF files written by hand, for the tests and the
// fuzzer's seeds: the forms and the damage that the format's own tools do
// not make (a frame anywhere on a larger screen, forged sizes, chunk
// floods, palettes too short for their indices).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

std::string Little16(int v);
std::string Little24(uint32_t v);
std::string Little32(uint32_t v);

// A RIFF chunk: type, size, payload, padded to an even size.
std::string WebpChunk(const std::string& type, const std::string& payload);
// A WebP file of these chunks.
std::string Riff(const std::string& chunks);
// The extended format's header (flags: 0x02 animation, 0x10 alpha, 0x20 ICC).
std::string Vp8x(uint8_t flags, uint32_t width, uint32_t height);
// An animation frame: its place and size on the canvas (x and y even), and
// its picture's chunks (ALPH and VP8, or VP8L).
std::string Anmf(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const std::string& picture);

// A GIF of one frame. Every pixel is an 8-bit literal LZW code (9 bits, a
// clear code often enough that the codes never widen).
struct GifPicture {
  int screen_width = 0, screen_height = 0;
  std::vector<std::array<uint8_t, 3>> global_palette;  // empty: none
  std::vector<std::array<uint8_t, 3>> local_palette;
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  int transparent = -1;          // the graphics control extension's index
  std::vector<uint8_t> indices;  // width x height, top-down
  bool version87 = false;
  int claimed_width = 0, claimed_height = 0;  // the descriptor's size, when not the pixels'
};

std::string EncodeGif(const GifPicture& gif);

}  // namespace testing_support
