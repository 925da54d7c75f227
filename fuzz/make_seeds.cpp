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

#include "support/images.h"

namespace {

using testing_support::Image;
using testing_support::JpegOptions;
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

[[noreturn]] void ThrowJpegError(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  throw std::runtime_error(message);
}

// A JPEG of `components` channels (1, 3 or 4) made from the quadrant pattern,
// with `tweak` applied to the encoder after its defaults.
void WriteJpegWith(const std::string& name, int width, int height, J_COLOR_SPACE in_space, int components,
                   const std::function<void(jpeg_compress_struct&)>& tweak,
                   const std::function<void(jpeg_compress_struct&)>& markers = {}) {
  const Image picture = Quadrants(width, height);
  File file(name);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = ThrowJpegError;
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file.f);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = in_space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  tweak(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (markers) markers(cinfo);
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * components);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = picture.At(x, y);
      JSAMPLE* out = &row[static_cast<size_t>(x) * components];
      if (components == 1) out[0] = static_cast<JSAMPLE>((p[0] + p[1] + p[2]) / 3);
      if (components == 3) out[0] = p[0], out[1] = p[1], out[2] = p[2];
      if (components == 4) out[0] = 255 - p[0], out[1] = 255 - p[1], out[2] = 255 - p[2], out[3] = 200;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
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

std::string ReadAll(const std::string& name) {
  std::string bytes;
  if (FILE* f = std::fopen(PathOf(name).c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

void WriteBytes(const std::string& name, const std::string& bytes) {
  File file(name);
  std::fwrite(bytes.data(), 1, bytes.size(), file.f);
}

void WriteSeeds() {
  using testing_support::WriteJpeg;
  using testing_support::WritePng;
  auto options = [](int h, int v, bool progressive, bool grey, int quality) {
    JpegOptions o;
    o.h_sampling = h, o.v_sampling = v, o.progressive = progressive, o.grayscale = grey, o.quality = quality;
    return o;
  };
  WriteJpeg(PathOf("444.jpg"), Quadrants(33, 17), options(1, 1, false, false, 95));
  WriteJpeg(PathOf("420.jpg"), Quadrants(64, 48), options(2, 2, false, false, 85));
  WriteJpeg(PathOf("422.jpg"), Quadrants(31, 9), options(2, 1, false, false, 75));
  WriteJpeg(PathOf("440.jpg"), Quadrants(18, 30), options(1, 2, false, false, 75));
  WriteJpeg(PathOf("progressive.jpg"), Quadrants(40, 30), options(2, 2, true, false, 80));
  WriteJpeg(PathOf("grey.jpg"), Quadrants(17, 23), options(1, 1, false, true, 90));
  WriteJpeg(PathOf("grey-progressive.jpg"), Quadrants(20, 20), options(1, 1, true, true, 60));
  WriteJpeg(PathOf("one-pixel.jpg"), Quadrants(1, 1));
  WriteJpeg(PathOf("tall.jpg"), Quadrants(3, 200), options(2, 2, false, false, 50));
  WriteJpeg(PathOf("wide.jpg"), Quadrants(300, 2), options(2, 2, false, false, 50));
  WriteJpeg(PathOf("quality5.jpg"), Quadrants(50, 50), options(2, 2, false, false, 5));

  auto none = [](jpeg_compress_struct&) {};
  WriteJpegWith("cmyk-adobe.jpg", 24, 16, JCS_CMYK, 4, none);
  WriteJpegWith("cmyk-plain.jpg", 24, 16, JCS_CMYK, 4, [](jpeg_compress_struct& c) { c.write_Adobe_marker = FALSE; });
  WriteJpegWith("ycck.jpg", 16, 24, JCS_CMYK, 4, [](jpeg_compress_struct& c) { jpeg_set_colorspace(&c, JCS_YCCK); });
  WriteJpegWith("rgb-unconverted.jpg", 16, 16, JCS_RGB, 3, [](jpeg_compress_struct& c) { jpeg_set_colorspace(&c, JCS_RGB); });
  WriteJpegWith("arithmetic.jpg", 30, 20, JCS_RGB, 3, [](jpeg_compress_struct& c) { c.arith_code = TRUE; });
  WriteJpegWith("arithmetic-progressive.jpg", 30, 20, JCS_RGB, 3, [](jpeg_compress_struct& c) {
    c.arith_code = TRUE;
    jpeg_simple_progression(&c);
  });
  WriteJpegWith("restarts.jpg", 48, 48, JCS_RGB, 3, [](jpeg_compress_struct& c) { c.restart_in_rows = 1; });
  WriteJpegWith("optimised.jpg", 40, 40, JCS_RGB, 3, [](jpeg_compress_struct& c) { c.optimize_coding = TRUE; });
  WriteJpegWith("no-jfif.jpg", 16, 8, JCS_RGB, 3, [](jpeg_compress_struct& c) { c.write_JFIF_header = FALSE; });
  WriteJpegWith("odd-sampling.jpg", 37, 29, JCS_RGB, 3, [](jpeg_compress_struct& c) {
    c.comp_info[0].h_samp_factor = 4, c.comp_info[0].v_samp_factor = 1;
    c.comp_info[1].h_samp_factor = 2, c.comp_info[1].v_samp_factor = 1;
  });
  WriteJpegWith("metadata.jpg", 16, 16, JCS_RGB, 3, none, [](jpeg_compress_struct& c) {
    static const char exif[] =
        "Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0";
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif), sizeof exif - 1);
    static const char comment[] = "a comment";
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment), sizeof comment - 1);
    const std::string profile(160, '\x11');
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(profile.data()), static_cast<unsigned>(profile.size()));
  });

  // A stream cut short: the decoder delivers what it has, with a warning.
  const std::string whole = ReadAll("420.jpg");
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
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
