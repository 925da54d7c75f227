// Writes the fuzzer's seed corpus into the directory given: small JPEG and
// PNG files of the kinds the decoders branch on (sampling factors,
// progressive and arithmetic coding, restart markers, grey, CMYK and YCCK,
// metadata markers, a truncated stream; PNG colour types, bit depths,
// palettes with transparency, interlacing). Every file is a few hundred bytes
// to a few kilobytes, so the fuzzer spends its time on structure.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "progressive_seeds.h"
#include "support/images.h"

namespace {

using testing_support::Image;
using testing_support::JpegCoding;
using testing_support::Pixels;
using testing_support::Quadrants;

std::string g_dir;

std::string PathOf(const std::string& name) { return g_dir + "/" + name; }

struct File {
  FILE* f;
  explicit File(const std::string& name) : f(std::fopen(PathOf(name).c_str(), "wb")) {
    if (!f) throw std::runtime_error("cannot write " + name);
  }
  ~File() { std::fclose(f); }
};

// The quadrant pattern in CMYK: the complement of each colour, and some
// black.
Pixels QuadrantInks(int width, int height) {
  const Image picture = Quadrants(width, height);
  Pixels pixels(width, height, 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = picture.At(x, y);
      uint8_t* out = pixels.At(x, y);
      out[0] = 255 - p[0], out[1] = 255 - p[1], out[2] = 255 - p[2], out[3] = 200;
    }
  return pixels;
}

// A PNG of the given colour type and bit depth made from the quadrant
// pattern; `extra` may add chunks before the image data.
void WritePngWith(const std::string& name, int width, int height, int color_type, int bit_depth, bool interlaced,
                  const std::function<void(png_structp, png_infop)>& extra = {}) {
  const Image picture = Quadrants(width, height);
  File file(name);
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
  if (bit_depth == 16) png_set_swap(png);  // rows below are little-endian samples
  if (bit_depth < 8) png_set_packing(png);

  const int channels = png_get_channels(png, info);
  const int bytes = bit_depth == 16 ? 2 : 1;
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(height),
                                          std::vector<png_byte>(static_cast<size_t>(width) * channels * bytes));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = picture.At(x, y);
      const int grey = (p[0] + p[1] + p[2]) / 3;
      int samples[4] = {p[0], p[1], p[2], (x + y) % 2 ? 255 : 96};
      if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) samples[0] = grey, samples[1] = samples[3];
      if (color_type == PNG_COLOR_TYPE_PALETTE) samples[0] = (x * 2 / width) + 2 * (y * 2 / height);
      for (int c = 0; c < channels; ++c) {
        int value = samples[c];
        if (bit_depth < 8 && color_type != PNG_COLOR_TYPE_PALETTE) value >>= 8 - bit_depth;
        png_byte* out = &rows[static_cast<size_t>(y)][(static_cast<size_t>(x) * channels + c) * bytes];
        out[0] = static_cast<png_byte>(value);
        if (bytes == 2) out[1] = static_cast<png_byte>(value);
      }
    }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

void WriteBytes(const std::string& name, const std::string& bytes) {
  File file(name);
  std::fwrite(bytes.data(), 1, bytes.size(), file.f);
}

void WriteSeeds() {
  using testing_support::WriteJpeg;
  using testing_support::WritePng;
  using Space = JpegCoding::Space;
  // Coding options over libjpeg's defaults for a photo: 4:2:0, quality 75.
  auto coding = [](const std::function<void(JpegCoding&)>& tweak = {}) {
    JpegCoding c;
    c.h_sampling = c.v_sampling = 2;
    c.quality = 75;
    if (tweak) tweak(c);
    return c;
  };
  auto sampled = [](int h, int v, bool progressive, Space space, int quality) {
    JpegCoding c;
    c.h_sampling = h, c.v_sampling = v, c.progressive = progressive, c.space = space, c.quality = quality;
    return c;
  };
  const Space rgb = Space::kDefault, grey = Space::kGray;
  WriteJpeg(PathOf("444.jpg"), Quadrants(33, 17), sampled(1, 1, false, rgb, 95));
  WriteJpeg(PathOf("420.jpg"), Quadrants(64, 48), sampled(2, 2, false, rgb, 85));
  WriteJpeg(PathOf("422.jpg"), Quadrants(31, 9), sampled(2, 1, false, rgb, 75));
  WriteJpeg(PathOf("440.jpg"), Quadrants(18, 30), sampled(1, 2, false, rgb, 75));
  WriteJpeg(PathOf("progressive.jpg"), Quadrants(40, 30), sampled(2, 2, true, rgb, 80));
  WriteJpeg(PathOf("grey.jpg"), Quadrants(17, 23), sampled(1, 1, false, grey, 90));
  WriteJpeg(PathOf("grey-progressive.jpg"), Quadrants(20, 20), sampled(1, 1, true, grey, 60));
  WriteJpeg(PathOf("one-pixel.jpg"), Quadrants(1, 1));
  WriteJpeg(PathOf("tall.jpg"), Quadrants(3, 200), sampled(2, 2, false, rgb, 50));
  WriteJpeg(PathOf("wide.jpg"), Quadrants(300, 2), sampled(2, 2, false, rgb, 50));
  WriteJpeg(PathOf("quality5.jpg"), Quadrants(50, 50), sampled(2, 2, false, rgb, 5));

  // CMYK as libjpeg stores it by default: every ink at full resolution.
  WriteJpeg(PathOf("cmyk-adobe.jpg"), QuadrantInks(24, 16), sampled(1, 1, false, rgb, 75));
  WriteJpeg(PathOf("cmyk-plain.jpg"), QuadrantInks(24, 16), coding([](JpegCoding& c) {
    c.h_sampling = c.v_sampling = 1;
    c.adobe_marker = false;
  }));
  WriteJpeg(PathOf("ycck.jpg"), QuadrantInks(16, 24), coding([](JpegCoding& c) { c.space = Space::kYcck; }));
  WriteJpeg(PathOf("rgb-unconverted.jpg"), Quadrants(16, 16), coding([](JpegCoding& c) {
    c.space = Space::kRgb;
    c.h_sampling = c.v_sampling = 1;
  }));
  WriteJpeg(PathOf("arithmetic.jpg"), Quadrants(30, 20), coding([](JpegCoding& c) { c.arithmetic = true; }));
  WriteJpeg(PathOf("arithmetic-progressive.jpg"), Quadrants(30, 20),
            coding([](JpegCoding& c) { c.arithmetic = c.progressive = true; }));
  // One restart marker for each row of MCUs (48 pixels are 3 MCUs of 16).
  WriteJpeg(PathOf("restarts.jpg"), Quadrants(48, 48), coding([](JpegCoding& c) { c.restart_interval = 3; }));
  // Wide enough to be decoded at 1/8 for the 64-pixel width: its DC terms
  // go through a baseline stream of their own.
  WriteJpeg(PathOf("progressive-dc-only.jpg"), Quadrants(1040, 64), coding([](JpegCoding& c) {
    c.h_sampling = 2, c.v_sampling = 1, c.progressive = true, c.restart_interval = 5;
  }));
  WriteJpeg(PathOf("optimised.jpg"), Quadrants(40, 40), coding([](JpegCoding& c) { c.optimize_coding = true; }));
  WriteJpeg(PathOf("no-jfif.jpg"), Quadrants(16, 8), coding([](JpegCoding& c) { c.jfif = false; }));
  WriteJpeg(PathOf("odd-sampling.jpg"), Quadrants(37, 29), coding([](JpegCoding& c) {
    c.sampling = {{4, 1}, {2, 1}, {1, 1}};  // every component differently
  }));
  WriteJpeg(PathOf("metadata.jpg"), Quadrants(16, 16), coding([](JpegCoding& c) {
    static const char exif[] =
        "Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0";
    c.markers = {{JPEG_APP0 + 1, std::string(exif, sizeof exif - 1)}, {JPEG_COM, "a comment"}};
    c.icc = std::string(160, '\x11');
  }));

  // A stream cut short: the decoder delivers what it has, with a warning.
  const std::string whole = testing_support::EncodeJpeg(testing_support::FromImage(Quadrants(64, 48)),
                                                        sampled(2, 2, false, rgb, 85));
  WriteBytes("truncated.jpg", whole.substr(0, whole.size() * 2 / 3));
  WriteBytes("header-only.jpg", whole.substr(0, whole.find("\xFF\xDA")));

  std::vector<uint8_t> alpha(20 * 10);
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>(i * 37);
  WritePng(PathOf("rgba.png"), Quadrants(20, 10), alpha);
  WritePng(PathOf("opaque.png"), Quadrants(7, 3));
  WritePngWith("rgb8.png", 12, 9, PNG_COLOR_TYPE_RGB, 8, false);
  WritePngWith("rgb16.png", 9, 7, PNG_COLOR_TYPE_RGB, 16, false);
  WritePngWith("rgba16.png", 6, 6, PNG_COLOR_TYPE_RGB_ALPHA, 16, false);
  WritePngWith("grey8.png", 11, 5, PNG_COLOR_TYPE_GRAY, 8, false);
  WritePngWith("grey1.png", 13, 4, PNG_COLOR_TYPE_GRAY, 1, false);
  WritePngWith("grey-alpha.png", 8, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false);
  WritePngWith("palette-trns.png", 10, 10, PNG_COLOR_TYPE_PALETTE, 2, false);
  WritePngWith("interlaced.png", 17, 13, PNG_COLOR_TYPE_RGB_ALPHA, 8, true);
  WritePngWith("colour-chunks.png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false, [](png_structp png, png_infop info) {
    png_set_gAMA(png, info, 0.45455);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_color_16 background{};
    background.red = 10, background.green = 20, background.blue = 30;
    png_set_bKGD(png, info, &background);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  try {
    WriteSeeds();
    WriteProgressiveSeeds(g_dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
