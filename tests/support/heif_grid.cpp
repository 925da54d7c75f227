/*
 * Builds HEIF files in memory out of nested, length-prefixed boxes. TileOf cuts the decoder
 * configuration and coded data out of a one-image file, and GridHeic joins such pieces under
 * metadata that places them on a grid. That metadata comes first yet holds absolute offsets into
 * the data behind it, so it is laid out twice.
 */
#include "support/heif_grid.h"

#include "support/png_bytes.h"

namespace testing_support {

// The size counts its own 4 bytes and the 4 of the type, so an empty body gives 8.
std::string Box(const std::string& type, const std::string& body) {
  return BigEndian32(static_cast<uint32_t>(8 + body.size())) + type + body;
}
std::string FullBox(const std::string& type, int version, uint32_t flags, const std::string& body) {
  return Box(type, std::string(1, static_cast<char>(version)) + BigEndian32(flags).substr(1) + body);
}

CodedTile TileOf(const std::string& heic) {
  CodedTile tile;
  const size_t config = heic.find("hvcC") - 4;
  // Only the low two bytes of the box's size are read, so the box must be shorter than 64 KiB: 00
  // 00 01 2C gives 1 << 8 | 44 = 300.
  tile.config =
      heic.substr(config, static_cast<uint8_t>(heic[config + 2]) << 8 | static_cast<uint8_t>(heic[config + 3]));
  const size_t mdat = heic.find("mdat") - 4;
  // Runs to the end of the file, so mdat must be its last box.
  tile.data = heic.substr(mdat + 8);
  return tile;
}

std::string GridHeic(const std::vector<CodedTile>& tiles, int columns, int rows, int tile_width, int tile_height,
                     int width, int height) {
  const uint32_t count = static_cast<uint32_t>(tiles.size());
  std::string infe = FullBox("infe", 2, 0, BigEndian16(1) + BigEndian16(0) + "grid" + std::string(1, '\0'));
  std::string refs = BigEndian16(1) + BigEndian16(count);
  std::string properties, associations = BigEndian16(1) + std::string(1, '\1') + std::string(1, static_cast<char>(1));
  // Associations name properties by their 1-based place in ipco, so this order is fixed: 1 the
  // whole picture's size, 2 a tile's size, 3 the configuration.
  properties +=
      FullBox("ispe", 0, 0, BigEndian32(static_cast<uint32_t>(width)) + BigEndian32(static_cast<uint32_t>(height)));
  properties += FullBox(
      "ispe", 0, 0, BigEndian32(static_cast<uint32_t>(tile_width)) + BigEndian32(static_cast<uint32_t>(tile_height)));
  // Tiles share the first tile's configuration (an encoder's settings do
  // not change from tile to tile).
  properties += tiles[0].config;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = i + 2;
    infe += FullBox("infe", 2, 1, BigEndian16(id) + BigEndian16(0) + "hvc1" + std::string(1, '\0'));
    refs += BigEndian16(id);
    associations +=
        BigEndian16(id) + std::string(1, '\2') + std::string(1, static_cast<char>(0x80 | 3)) + std::string(1, '\2');
  }
  // Rows and columns are stored less one, so a byte covers 1 to 256; the zero flags byte means
  // 16-bit width and height.
  const std::string grid_data = std::string(2, '\0') + static_cast<char>(rows - 1) + static_cast<char>(columns - 1) +
                                BigEndian16(static_cast<uint32_t>(width)) + BigEndian16(static_cast<uint32_t>(height));
  auto meta_with = [&](uint32_t data_start) {
    std::string locations = BigEndian16(count + 1);
    uint32_t offset = data_start;
    locations += BigEndian16(1) + BigEndian16(0) + BigEndian16(1) + BigEndian32(offset) +
                 BigEndian32(static_cast<uint32_t>(grid_data.size()));
    offset += static_cast<uint32_t>(grid_data.size());
    for (uint32_t i = 0; i < count; ++i) {
      locations += BigEndian16(i + 2) + BigEndian16(0) + BigEndian16(1) + BigEndian32(offset) +
                   BigEndian32(static_cast<uint32_t>(tiles[i].data.size()));
      offset += static_cast<uint32_t>(tiles[i].data.size());
    }
    return FullBox(
        "meta", 0, 0,
        FullBox("hdlr", 0, 0, BigEndian32(0) + "pict" + std::string(13, '\0')) + FullBox("pitm", 0, 0, BigEndian16(1)) +
            FullBox("iinf", 0, 0, BigEndian16(count + 1) + infe) + FullBox("iref", 0, 0, Box("dimg", refs)) +
            Box("iprp", Box("ipco", properties) + FullBox("ipma", 0, 0, BigEndian32(count + 1) + associations)) +
            FullBox("iloc", 0, 0, std::string("\x44\x00", 2) + locations));
  };
  const std::string ftyp = Box("ftyp", std::string("heic") + BigEndian32(0) + "mif1heic");
  // Offsets take a fixed 4 bytes, so a trial layout from 0 already has the final length; the 8 is
  // mdat's header.
  const uint32_t data_start = static_cast<uint32_t>(ftyp.size() + meta_with(0).size() + 8);
  std::string mdat = grid_data;
  for (const CodedTile& tile : tiles) mdat += tile.data;
  return ftyp + meta_with(data_start) + Box("mdat", mdat);
}

}  // namespace testing_support
