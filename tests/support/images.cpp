#include "support/images.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

namespace testing_support {
namespace {

struct File {
  FILE* f;
  File(const std::string& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {
    if (!f) throw std::runtime_error("cannot open " + path);
  }
  ~File() { std::fclose(f); }
};

[[noreturn]] void ThrowJpegError(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  throw std::runtime_error(message);
}

}  // namespace

Image Quadrants(int width, int height) {
  Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      bool right = x >= width / 2, bottom = y >= height / 2;
      uint8_t* p = image.At(x, y);
      if (!right && !bottom) p[0] = 255, p[1] = 0, p[2] = 0;
      if (right && !bottom) p[0] = 0, p[1] = 255, p[2] = 0;
      if (!right && bottom) p[0] = 0, p[1] = 0, p[2] = 255;
      if (right && bottom) p[0] = 255, p[1] = 255, p[2] = 255;
    }
  return image;
}

Image Solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  Image image(width, height);
  for (size_t i = 0; i < image.rgb.size(); i += 3) image.rgb[i] = r, image.rgb[i + 1] = g, image.rgb[i + 2] = b;
  return image;
}

// The fixtures are written by this process; exceptions through libjpeg are
// acceptable here (the library is built with unwind tables on Debian).
void WriteJpeg(const std::string& path, const Image& image, const JpegOptions& options) {
  File file(path, "wb");
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = ThrowJpegError;
  jpeg_create_compress(&cinfo);
  std::unique_ptr<jpeg_compress_struct, void (*)(jpeg_compress_struct*)> guard(&cinfo, jpeg_destroy_compress);
  jpeg_stdio_dest(&cinfo, file.f);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (options.grayscale) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  if (!options.grayscale) {
    cinfo.comp_info[0].h_samp_factor = options.h_sampling;
    cinfo.comp_info[0].v_samp_factor = options.v_sampling;
  }
  if (options.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.At(0, static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
}

void WritePng(const std::string& path, const Image& image, const std::vector<uint8_t>& alpha) {
  std::vector<uint8_t> rgba(static_cast<size_t>(image.width) * image.height * 4);
  for (size_t i = 0, n = static_cast<size_t>(image.width) * image.height; i < n; ++i) {
    std::memcpy(&rgba[i * 4], &image.rgb[i * 3], 3);
    rgba[i * 4 + 3] = alpha.empty() ? 255 : alpha[i];
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&png, path.c_str(), 0, rgba.data(), 0, nullptr))
    throw std::runtime_error(std::string("png: ") + png.message);
}

JpegInfo ReadJpegInfo(const std::string& path) {
  File file(path, "rb");
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = ThrowJpegError;
  jpeg_create_decompress(&cinfo);
  std::unique_ptr<jpeg_decompress_struct, void (*)(jpeg_decompress_struct*)> guard(&cinfo, jpeg_destroy_decompress);
  jpeg_stdio_src(&cinfo, file.f);
  jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
  for (int m = 1; m < 16; ++m) jpeg_save_markers(&cinfo, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  JpegInfo info;
  info.width = static_cast<int>(cinfo.image_width);
  info.height = static_cast<int>(cinfo.image_height);
  info.components = cinfo.num_components;
  info.progressive = cinfo.progressive_mode;
  info.has_jfif = cinfo.saw_JFIF_marker;
  if (cinfo.saw_JFIF_marker) {
    info.density_unit = cinfo.density_unit;
    info.x_density = cinfo.X_density;
    info.y_density = cinfo.Y_density;
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_COM) ++info.comments;
    else ++info.markers_app1_to_15;
  }
  info.luma_h = cinfo.comp_info[0].h_samp_factor;
  info.luma_v = cinfo.comp_info[0].v_samp_factor;
  if (cinfo.num_components > 1) {
    info.chroma_h = cinfo.comp_info[1].h_samp_factor;
    info.chroma_v = cinfo.comp_info[1].v_samp_factor;
  }
  if (cinfo.quant_tbl_ptrs[0]) {
    for (int i = 0; i < 64; ++i) info.quant0[i] = cinfo.quant_tbl_ptrs[0]->quantval[i];
    info.quant0_first = info.quant0[0];
  }
  return info;
}

Image ReadJpeg(const std::string& path) {
  File file(path, "rb");
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = ThrowJpegError;
  jpeg_create_decompress(&cinfo);
  std::unique_ptr<jpeg_decompress_struct, void (*)(jpeg_decompress_struct*)> guard(&cinfo, jpeg_destroy_decompress);
  jpeg_stdio_src(&cinfo, file.f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Image image(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.At(0, static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return image;
}

Colour Mean(const Image& image, int x0, int y0, int x1, int y1) {
  Colour c;
  double n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const uint8_t* p = image.At(x, y);
      c.r += p[0], c.g += p[1], c.b += p[2], n += 1;
    }
  if (n > 0) c.r /= n, c.g /= n, c.b /= n;
  return c;
}

bool Near(const Colour& c, double r, double g, double b, double tolerance) {
  return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance && std::abs(c.b - b) <= tolerance;
}

std::vector<Colour> QuadrantMeans(const Image& image, int x0, int y0, int width, int height) {
  const int w = width > 0 ? width : image.width, h = width > 0 ? height : image.height;
  std::vector<Colour> means;
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx) {
      const int cx = x0 + w * (2 * qx + 1) / 4, cy = y0 + h * (2 * qy + 1) / 4;
      const int rx = std::max(1, w / 10), ry = std::max(1, h / 10);
      means.push_back(Mean(image, cx - rx, cy - ry, cx + rx, cy + ry));
    }
  return means;
}

void StandardLumaTable(int quality, unsigned out[64]) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  cinfo.in_color_space = JCS_RGB;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int i = 0; i < 64; ++i) out[i] = cinfo.quant_tbl_ptrs[0]->quantval[i];
  jpeg_destroy_compress(&cinfo);
}

}  // namespace testing_support
