/*
 * Writes JPEG and PNG fixtures with libjpeg and libpng, reads JPEG files back, and averages
 * colours over areas of a picture. The JPEG writers share Compressor, which owns libjpeg's state
 * and output buffer: Encode feeds it rows of samples, EncodeGreyCoefficients feeds it finished DCT
 * coefficients, and StandardLumaTable only asks it for a table. Reading goes through
 * LibjpegDecoder.
 */
#include "support/images.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

#include "support/libjpeg_decode.h"

namespace testing_support {
namespace {

struct File {
  FILE* f;
  File(const std::string& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {
    if (!f) throw std::runtime_error("cannot open " + path);
  }
  ~File() { std::fclose(f); }
};

// libjpeg's compressor into memory for a picture of this size and number of
// components (grey, RGB or CMYK), its defaults set. The fixtures are
// written by this process, so exceptions through libjpeg are acceptable
// here (Debian builds it with unwind tables).
class Compressor {
 public:
  jpeg_compress_struct cinfo{};

  Compressor(int width, int height, int components) {
    cinfo.err = jpeg_std_error(&errors_);
    // Set after jpeg_std_error, which installs a default error_exit that would end the process.
    errors_.error_exit = ThrowJpegError;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer_, &size_);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    // jpeg_set_defaults derives the file's colour space from in_color_space, so this comes first.
    // Any count other than 1 or 3 is taken as CMYK.
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&cinfo);
  }
  // The buffer is ours (libjpeg replaces it as it grows, so `buffer_` points
  // at the latest).
  ~Compressor() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer_);
  }
  // cinfo points at errors_, and libjpeg's destination at buffer_ and size_; a copy would still
  // point into the original.
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  std::string Finish() {
    // buffer_ and size_ are final only after this call, and all rows or coefficients must be
    // supplied before it.
    jpeg_finish_compress(&cinfo);
    return std::string(reinterpret_cast<const char*>(buffer_), size_);
  }

 private:
  jpeg_error_mgr errors_{};
  unsigned char* buffer_ = nullptr;
  unsigned long size_ = 0;
};

// The encoder over rows of `components` samples; both Image and Pixels come
// here without a copy (some tests write photos of tens of megapixels).
std::string Encode(const uint8_t* samples, int width, int height, int components, const JpegCoding& coding) {
  using Space = JpegCoding::Space;
  Compressor compressor(width, height, components);
  jpeg_compress_struct& cinfo = compressor.cinfo;
  // The colour space goes first: jpeg_set_colorspace resets the sampling factors and the JFIF and
  // Adobe flags that the lines below adjust.
  if (coding.space == Space::kGray) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  if (coding.space == Space::kRgb) jpeg_set_colorspace(&cinfo, JCS_RGB);
  if (coding.space == Space::kYcck) jpeg_set_colorspace(&cinfo, JCS_YCCK);
  if (components == 4 && coding.space != Space::kYcck) cinfo.write_Adobe_marker = coding.adobe_marker;
  // Can only switch the marker off; libjpeg has already chosen whether the colour space has one.
  cinfo.write_JFIF_header = cinfo.write_JFIF_header && coding.jfif;
  jpeg_set_quality(&cinfo, coding.quality, TRUE);
  // 100 is a percentage, so the 64 steps go in unscaled, and TRUE limits them to 1 to 255. An
  // earlier call would be overwritten by jpeg_set_quality.
  if (!coding.luma_steps.empty()) jpeg_add_quant_table(&cinfo, 0, coding.luma_steps.data(), 100, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    // Luma (and YCCK's black) carry the sampling; the rest are 1 x 1.
    const bool full = c == 0 || (c == 3 && coding.space == Space::kYcck);
    cinfo.comp_info[c].h_samp_factor = full ? coding.h_sampling : 1;
    cinfo.comp_info[c].v_samp_factor = full ? coding.v_sampling : 1;
    // A `sampling` shorter than the component count leaves the rest as just set: YCCK at 2 x 2
    // starts as 2x2, 1x1, 1x1, 2x2, and a single entry changes only the first.
    if (static_cast<size_t>(c) < coding.sampling.size()) {
      cinfo.comp_info[c].h_samp_factor = coding.sampling[c][0];
      cinfo.comp_info[c].v_samp_factor = coding.sampling[c][1];
    }
  }
  cinfo.arith_code = coding.arithmetic;
  cinfo.optimize_coding = coding.optimize_coding;
  cinfo.restart_interval = static_cast<unsigned>(coding.restart_interval);
  if (coding.progressive) jpeg_simple_progression(&cinfo);
  // cinfo.scan_info will point into this vector, which libjpeg reads until compression finishes,
  // so it lives to the end of the function.
  std::vector<jpeg_scan_info> scans;
  for (const JpegCoding::Scan& s : coding.script) {
    jpeg_scan_info info{};
    info.comps_in_scan = static_cast<int>(s.components.size());
    // component_index has MAX_COMPS_IN_SCAN places. A longer list is cut here but keeps its full
    // count, which libjpeg then refuses with an error.
    for (size_t i = 0; i < s.components.size() && i < MAX_COMPS_IN_SCAN; ++i) info.component_index[i] = s.components[i];
    info.Ss = s.ss, info.Se = s.se, info.Ah = s.ah, info.Al = s.al;
    scans.push_back(info);
  }
  if (coding.progressive && !scans.empty()) {
    cinfo.scan_info = scans.data();
    cinfo.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  // Markers can go in only between jpeg_start_compress, which writes the start of the file and the
  // JFIF or Adobe marker, and the first row.
  for (const auto& [marker, payload] : coding.markers)
    jpeg_write_marker(&cinfo, marker, reinterpret_cast<const JOCTET*>(payload.data()),
                      static_cast<unsigned>(payload.size()));
  if (!coding.icc.empty())
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(coding.icc.data()),
                           static_cast<unsigned>(coding.icc.size()));
  const size_t stride = static_cast<size_t>(width) * components;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, though the compressor only reads the samples.
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(&samples[cinfo.next_scanline * stride]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  return compressor.Finish();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  File file(path, "wb");
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.f) != bytes.size())
    throw std::runtime_error("cannot write " + path);
}

}  // namespace

JpegCoding Progressive(int h, int v, std::vector<JpegCoding::Scan> script) {
  JpegCoding coding;
  coding.progressive = true;
  coding.h_sampling = h, coding.v_sampling = v;
  coding.script = std::move(script);
  return coding;
}

JpegCoding CameraCoding(int width) {
  JpegCoding coding;
  coding.h_sampling = coding.v_sampling = 2;
  coding.quality = 90;
  // A 4:2:0 MCU is 16 pixels wide, and a partial one at the edge counts whole: width 1000 gives
  // 1015 / 16 = 63 MCUs a row.
  coding.restart_interval = (width + 15) / 16;
  return coding;
}

std::string EncodeJpeg(const Pixels& pixels, const JpegCoding& coding) {
  return Encode(pixels.data.data(), pixels.width, pixels.height, pixels.components, coding);
}

std::string EncodeGreyCoefficients(int blocks_wide, int blocks_high, int quality,
                                   const std::function<int16_t(int row, int column, int k)>& coefficient) {
  Compressor compressor(blocks_wide * 8, blocks_high * 8, 1);
  jpeg_compress_struct& cinfo = compressor.cinfo;
  jpeg_set_quality(&cinfo, quality, TRUE);
  jvirt_barray_ptr arrays[1];
  // Requested before jpeg_write_coefficients, which allocates the arrays asked for so far.
  arrays[0] =
      (*cinfo.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, TRUE,
                                        static_cast<JDIMENSION>(blocks_wide), static_cast<JDIMENSION>(blocks_high), 8);
  // Only sets up the output: the coefficients are read in jpeg_finish_compress, so the array can
  // be filled after this call.
  jpeg_write_coefficients(&cinfo, arrays);
  for (int row = 0; row < blocks_high; ++row) {
    JBLOCKARRAY blocks = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[0],
                                                          static_cast<JDIMENSION>(row), 1, TRUE);
    for (int column = 0; column < blocks_wide; ++column)
      for (int k = 0; k < DCTSIZE2; ++k) blocks[0][column][k] = coefficient(row, column, k);
  }
  return compressor.Finish();
}

void WriteJpeg(const std::string& path, const Pixels& pixels, const JpegCoding& coding) {
  WriteBytes(path, EncodeJpeg(pixels, coding));
}

void WriteJpeg(const std::string& path, const Image& image, const JpegCoding& coding) {
  WriteBytes(path, Encode(image.rgb.data(), image.width, image.height, 3, coding));
}

void WritePng(const std::string& path, const Image& image, const std::vector<uint8_t>& alpha) {
  std::vector<uint8_t> rgba(static_cast<size_t>(image.width) * image.height * 4);
  for (size_t i = 0, n = static_cast<size_t>(image.width) * image.height; i < n; ++i) {
    std::memcpy(&rgba[i * 4], &image.rgb[i * 3], 3);
    // A non-empty `alpha` must have a value for each pixel.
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

// Reads the header only, up to the first scan, so tables and markers further on in the file do not
// show.
JpegInfo ReadJpegInfo(const std::string& path) {
  LibjpegOptions options;
  options.save_markers = true;
  LibjpegDecoder decoder(JpegFile{path}, options);
  const jpeg_decompress_struct& cinfo = decoder.cinfo();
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
  // The decoder saves just COM and APP1 to APP15, so whatever is not a comment is one of those.
  // Markers are counted singly: an ICC profile split over three adds 3.
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_COM)
      ++info.comments;
    else
      ++info.markers_app1_to_15;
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
  LibjpegDecoder decoder(JpegFile{path});
  Image image;
  // Decoded first, because output_width and output_height are worked out when decompression
  // starts.
  image.rgb = decoder.DecodeAll();
  image.width = static_cast<int>(decoder.cinfo().output_width);
  image.height = static_cast<int>(decoder.cinfo().output_height);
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
  // An empty rectangle keeps the zeros (black) instead of dividing by zero.
  if (n > 0) c.r /= n, c.g /= n, c.b /= n;
  return c;
}

bool Near(const Colour& c, double r, double g, double b, double tolerance) {
  return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance && std::abs(c.b - b) <= tolerance;
}

std::vector<Colour> QuadrantMeans(const Image& image, int x0, int y0, int width, int height) {
  // A width of 0 selects the whole image, and `height` is then ignored too.
  const int w = width > 0 ? width : image.width, h = width > 0 ? height : image.height;
  std::vector<Colour> means;
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx) {
      // Centres lie at 1/4 and 3/4 of each side, and an area reaches a tenth of the side around
      // them: in 100 x 80 the first is centred on (25, 20) and covers [15, 35) x [12, 28).
      const int cx = x0 + w * (2 * qx + 1) / 4, cy = y0 + h * (2 * qy + 1) / 4;
      const int rx = std::max(1, w / 10), ry = std::max(1, h / 10);
      means.push_back(Mean(image, cx - rx, cy - ry, cx + rx, cy + ry));
    }
  return means;
}

// Nothing is compressed: jpeg_set_quality fills table 0 at once, and the 8 x 8 size merely sets up
// a Compressor. Encode makes the same call, so its files at this quality carry this table unless
// luma_steps is given.
void StandardLumaTable(int quality, unsigned out[64]) {
  Compressor compressor(8, 8, 3);
  jpeg_set_quality(&compressor.cinfo, quality, TRUE);
  for (int i = 0; i < 64; ++i) out[i] = compressor.cinfo.quant_tbl_ptrs[0]->quantval[i];
}

}  // namespace testing_support
