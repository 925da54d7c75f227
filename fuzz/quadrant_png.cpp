/*
 * Turns the quadrant picture into a PNG in the seed directory through libpng. Each pixel's RGB
 * becomes samples of the requested colour type, which are narrowed or widened to the bit depth and
 * laid out in one buffer a row. Writing follows libpng's order: header, palette, the caller's
 * chunks, then transformations, pixel data and the end. A file that cannot be opened or an error
 * inside libpng comes out as std::runtime_error.
 */
#include "quadrant_png.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "support/pictures.h"

namespace {

// The samples of one pixel of the picture in the PNG's colour type: grey
// is the mean, alpha alternates, a palette index is the quadrant's.
void Samples(const testing_support::Image& picture, int x, int y, int color_type, int out[4]) {
  const uint8_t* p = picture.At(x, y);
  const int grey = (p[0] + p[1] + p[2]) / 3;
  out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = (x + y) % 2 ? 255 : 96;
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) out[0] = grey, out[1] = out[3];
  // Integer division gives 0 or 1 on each axis: in a picture 10 wide, x = 4 gives 0 and x = 5
  // gives 1. The index is therefore 0 to 3, one for each palette entry.
  if (color_type == PNG_COLOR_TYPE_PALETTE) out[0] = (x * 2 / picture.width) + 2 * (y * 2 / picture.height);
}

// The rows libpng takes: little-endian 16-bit samples (it swaps them), or
// one sample a byte below 8 bits (it packs them).
std::vector<std::vector<png_byte>> Rows(const testing_support::Image& picture, int color_type, int bit_depth,
                                        int channels) {
  const int bytes = bit_depth == 16 ? 2 : 1;
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(picture.height),
                                          std::vector<png_byte>(static_cast<size_t>(picture.width) * channels * bytes));
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      int samples[4];
      Samples(picture, x, y, color_type, samples);
      for (int c = 0; c < channels; ++c) {
        int value = samples[c];
        // Keeps the top bits, so 255 at 2 bits becomes 3 and 96 at 4 bits becomes 6. Palette
        // indexes are small already, and the shift would turn them into 0.
        if (bit_depth < 8 && color_type != PNG_COLOR_TYPE_PALETTE) value >>= 8 - bit_depth;
        png_byte* out = &rows[static_cast<size_t>(y)][(static_cast<size_t>(x) * channels + c) * bytes];
        out[0] = static_cast<png_byte>(value);
        // The same byte twice scales 8 bits to 16: 96 becomes 0x6060 and 255 becomes 0xFFFF.
        if (bytes == 2) out[1] = static_cast<png_byte>(value);
      }
    }
  return rows;
}

struct File {
  FILE* f;
  explicit File(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  ~File() { std::fclose(f); }
};

}  // namespace

void WriteQuadrantPng(const SeedDirectory& seeds, const std::string& name, int width, int height, int color_type,
                      int bit_depth, bool interlaced, const std::function<void(png_structp, png_infop)>& extra) {
  const testing_support::Image picture = testing_support::Quadrants(width, height);
  File file(seeds.Path(name));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed on " + name);
  }
  png_init_io(png, file.f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bit_depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    png_byte alpha[4] = {255, 128, 0, 255};
    png_set_PLTE(png, info, palette, 4);
    png_set_tRNS(png, info, alpha, 4, nullptr);
  }
  if (extra) extra(png, info);
  png_write_info(png, info);
  // Both calls describe the row buffers, not the file's bit depth, and libpng wants them after
  // png_write_info.
  if (bit_depth == 16) png_set_swap(png);
  if (bit_depth < 8) png_set_packing(png);
  std::vector<std::vector<png_byte>> rows = Rows(picture, color_type, bit_depth, png_get_channels(png, info));
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}
