// HEIF grid images laid out by hand, as phones write them: the tiles coded
// by heif-enc, the grid around them made here (a grid of any size and tile
// count, which no encoder writes on request).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// ISO boxes as HEIF and JPEG 2000 files frame their parts (their integers:
// BigEndian32 and BigEndian16 of support/png_bytes.h).
std::string Box(const std::string& type, const std::string& body);
// A full box: version and flags before the body.
std::string FullBox(const std::string& type, int version, uint32_t flags, const std::string& body);

// One coded HEVC image as heif-enc stores it: its decoder configuration box
// and the coded data (the whole of the file's one media data box).
struct CodedTile {
  std::string config, data;
};
CodedTile TileOf(const std::string& heic);

// A HEIC file whose primary image is a grid of `columns` x `rows` tiles
// (item 1 the grid, items 2... the tiles, row by row), shown at `width` x
// `height`: the tiles' decoder configurations, sizes and data as given.
std::string GridHeic(const std::vector<CodedTile>& tiles, int columns, int rows, int tile_width, int tile_height,
                     int width, int height);

}  // namespace testing_support
