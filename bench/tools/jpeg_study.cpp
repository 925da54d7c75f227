// The encoder study's worker: encodes reference images with libjpeg-turbo
// at given quantisation tables, chroma subsampling and scan layout, decodes
// the result as a viewer would and scores it with SSIMULACRA2 against the
// reference. bench/encoder_study.py drives it; it is a measurement, not
// product code.
//
// usage: jpeg_study REFERENCE.png... < CONFIGS
// The references are read and their side of the metric computed once. Then
// each line of standard input is one encoder setting:
//   SUBSAMPLING PROGRESSIVE L0 .. L63 B0 .. B63 R0 .. R63
// SUBSAMPLING 420 or 444; PROGRESSIVE 0 (baseline) or 1 (libjpeg's simple
// progression); L, B and R the tables of Y, Cb and Cr, 1..255, in natural
// (row-major) order, written as they are (Cr shares Cb's table when equal). Huffman tables are optimised.
// For each line one line is printed: per reference, in the order given,
// "BYTES SCORE", separated by spaces. An empty line or end of input ends.
// `-save DIR` also writes each encoded file as DIR/INDEX.jpg (last setting).
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image_io.h"
#include "ssimulacra2.h"

namespace {

struct Setting {
  bool subsample = true;
  bool progressive = false;
  unsigned int luma[64];
  unsigned int cb[64];
  unsigned int cr[64];
};

std::vector<uint8_t> Encode(const bench::Rgb8& image, const Setting& setting) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_add_quant_table(&cinfo, 0, setting.luma, 100, TRUE);
  jpeg_add_quant_table(&cinfo, 1, setting.cb, 100, TRUE);
  if (!std::equal(setting.cb, setting.cb + 64, setting.cr)) {
    jpeg_add_quant_table(&cinfo, 2, setting.cr, 100, TRUE);
    cinfo.comp_info[2].quant_tbl_no = 2;
  }
  const int h = setting.subsample ? 2 : 1;
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = h;
  cinfo.optimize_coding = TRUE;
  if (setting.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(image.pixels.data() + static_cast<size_t>(cinfo.next_scanline) * image.width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  free(buffer);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string save;
    std::vector<bench::Rgb8> images;
    std::vector<bench::Ssimulacra2Reference> references;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "-save" && i + 1 < argc) {
        save = argv[++i];
        continue;
      }
      images.push_back(bench::ReadImage(arg));
      references.emplace_back(images.back());
    }
    std::string line;
    while (std::getline(std::cin, line) && !line.empty()) {
      std::istringstream in(line);
      Setting setting;
      int subsampling = 0, progressive = 0;
      in >> subsampling >> progressive;
      for (auto& v : setting.luma) in >> v;
      for (auto& v : setting.cb) in >> v;
      for (auto& v : setting.cr) in >> v;
      if (!in || (subsampling != 420 && subsampling != 444)) throw std::runtime_error("bad setting: " + line);
      setting.subsample = subsampling == 420;
      setting.progressive = progressive != 0;
      std::ostringstream out;
      for (size_t i = 0; i < images.size(); ++i) {
        std::vector<uint8_t> jpeg = Encode(images[i], setting);
        if (!save.empty()) bench::WriteFile(save + "/" + std::to_string(i) + ".jpg", jpeg);
        double score = references[i].Score(bench::DecodeJpeg(jpeg));
        out << (i ? " " : "") << jpeg.size() << ' ' << score;
      }
      std::cout << out.str() << std::endl;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jpeg_study: %s\n", e.what());
    return 1;
  }
  return 0;
}
