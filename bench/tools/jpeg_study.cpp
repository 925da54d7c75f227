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
// Two more kinds of line ask the program's own encoder
// (codec/jpeg/encode):
//   own QUALITY [THRESHOLD STEP]   (the rule in thousandths)
//                 each reference encoded as pixtrim's own encoder writes it
//                 whole: its luma fineness chosen from the pixels (by the
//                 encoder's rule, or the one given), its tables at QUALITY,
//                 4:2:0, its progressive scans ("BYTES SCORE")
//   bits L0 .. L63 B0 .. B63 R0 .. R63
//                 the encoder's bit estimate of each reference under these
//                 tables and under libjpeg's at quality 85 ("OWN REFERENCE")
//   fineness [THRESHOLD STEP]
//                 the luma fineness the encoder chooses for each reference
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

#include "codec/jpeg/encode/luma_fineness.h"
#include "codec/jpeg/encode/quant_tables.h"
#include "codec/jpeg/encode/setup.h"
#include "image_io.h"
#include "ssimulacra2.h"

namespace {

// One baseline scan, libjpeg's simple progression, or the own encoder's
// progressive scans.
enum class Scans { kBaseline, kSimpleProgression, kOwn };

struct Setting {
  bool subsample = true;
  Scans scans = Scans::kBaseline;
  unsigned int luma[64];
  unsigned int cb[64];
  unsigned int cr[64];
};

pixtrim::jpeg::RgbView View(const bench::Rgb8& image) {
  return {image.pixels.data(), static_cast<int32_t>(image.width), static_cast<int32_t>(image.height),
          static_cast<size_t>(image.width) * 3};
}

// A compressor at libjpeg's defaults for RGB input, to ask for tables.
struct Defaults {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  Defaults() {
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
  }
  ~Defaults() { jpeg_destroy_compress(&cinfo); }
};

// The luma fineness pixtrim's own encoder chooses for the image.
int Fineness(const bench::Rgb8& image, pixtrim::jpeg::FinenessRule rule) {
  Defaults d;
  return pixtrim::jpeg::ChooseLumaFineness(&d.cinfo, View(image), rule);
}

Setting OwnSetting(const bench::Rgb8& image, int quality, pixtrim::jpeg::FinenessRule rule) {
  const pixtrim::jpeg::QuantTables t = pixtrim::jpeg::OwnQuantTables(quality, Fineness(image, rule));
  Setting setting;
  setting.scans = Scans::kOwn;
  std::copy(t.luma.begin(), t.luma.end(), setting.luma);
  std::copy(t.cb.begin(), t.cb.end(), setting.cb);
  std::copy(t.cr.begin(), t.cr.end(), setting.cr);
  return setting;
}

pixtrim::jpeg::QuantTables AnnexK85() {
  Defaults d;
  return pixtrim::jpeg::PlainQuantTables(&d.cinfo);
}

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
  if (setting.scans == Scans::kOwn)
    pixtrim::jpeg::SetOwnScans(&cinfo);
  else if (setting.scans == Scans::kSimpleProgression)
    jpeg_simple_progression(&cinfo);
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
      std::ostringstream out;
      if (line.rfind("own ", 0) == 0 || line.rfind("fineness", 0) == 0 || line.rfind("bits ", 0) == 0) {
        std::string kind;
        int quality = 0;
        pixtrim::jpeg::QuantTables tables;
        pixtrim::jpeg::FinenessRule rule;
        in >> kind;
        if (kind == "own") in >> quality;
        if (kind == "own" || kind == "fineness") {
          // An optional rule in place of the encoder's: THRESHOLD STEP.
          int64_t threshold = 0, step = 0;
          if (in >> threshold >> step) rule = {threshold, step};
          in.clear();
        }
        if (kind == "bits")
          for (auto* t : {&tables.luma, &tables.cb, &tables.cr})
            for (auto& v : *t) in >> v;
        if (!in) throw std::runtime_error("bad line: " + line);
        const pixtrim::jpeg::QuantTables annex_k = AnnexK85();
        for (size_t i = 0; i < images.size(); ++i) {
          out << (i ? " " : "");
          if (kind == "fineness") {
            out << Fineness(images[i], rule);
          } else if (kind == "bits") {
            const pixtrim::jpeg::BitEstimate bits = pixtrim::jpeg::EstimateBits(View(images[i]), tables, annex_k);
            out << bits.own << ' ' << bits.reference;
          } else {
            std::vector<uint8_t> jpeg = Encode(images[i], OwnSetting(images[i], quality, rule));
            if (!save.empty()) bench::WriteFile(save + "/" + std::to_string(i) + ".jpg", jpeg);
            out << jpeg.size() << ' ' << references[i].Score(bench::DecodeJpeg(jpeg));
          }
        }
        std::cout << out.str() << std::endl;
        continue;
      }
      Setting setting;
      int subsampling = 0, progressive = 0;
      in >> subsampling >> progressive;
      for (auto& v : setting.luma) in >> v;
      for (auto& v : setting.cb) in >> v;
      for (auto& v : setting.cr) in >> v;
      if (!in || (subsampling != 420 && subsampling != 444)) throw std::runtime_error("bad setting: " + line);
      setting.subsample = subsampling == 420;
      setting.scans = progressive != 0 ? Scans::kSimpleProgression : Scans::kBaseline;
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
