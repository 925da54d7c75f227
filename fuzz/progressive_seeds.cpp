#include "progressive_seeds.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "support/images.h"

namespace {

using testing_support::JpegCoding;
using Script = std::vector<JpegCoding::Scan>;

// A picture with detail at every frequency, so that every coefficient
// position carries bits.
testing_support::Pixels Detailed(int width, int height, int components) {
  testing_support::Pixels pixels(width, height, components);
  unsigned seed = 11;
  for (size_t i = 0; i < pixels.data.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const size_t x = i / components % width, y = i / components / width;
    pixels.data[i] = static_cast<uint8_t>((x * 5 + y * 3) % 200 + (seed >> 16 & 31));
  }
  return pixels;
}

void Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir + "/progression-" + name + ".jpg";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// The offset of the FF of the `n`th SOS marker (0 first), or npos.
size_t NthScan(const std::string& bytes, int n) {
  size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = bytes.find("\xFF\xDA", i == 0 ? 0 : at + 2);
    if (at == std::string::npos) break;
  }
  return at;
}

}  // namespace

void WriteProgressiveSeeds(const std::string& dir) {
  struct Coding {
    const char* name;
    int components, h, v;
    Script script;  // empty: libjpeg's
  };
  const Script successive = {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2}, {{2}, 1, 63, 0, 1}, {{1}, 1, 63, 0, 1},
                             {{0}, 6, 63, 0, 2},      {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0}, {{2}, 1, 63, 1, 0},
                             {{1}, 1, 63, 1, 0},      {{0}, 1, 63, 1, 0}};
  const Script spectral = {{{0}, 0, 0, 0, 0}, {{1}, 0, 0, 0, 0}, {{2}, 0, 0, 0, 0}, {{0}, 1, 2, 0, 0},
                           {{0}, 3, 9, 0, 0}, {{0}, 10, 63, 0, 0}, {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}};
  const std::vector<Coding> codings = {
      {"grey", 1, 1, 1, {}},
      {"444", 3, 1, 1, {}},
      {"420", 3, 2, 2, {}},
      {"422", 3, 2, 1, {}},
      {"420-successive", 3, 2, 2, successive},
      {"444-spectral", 3, 1, 1, spectral},
      {"grey-single-bits", 1, 1, 1, {{{0}, 0, 0, 0, 2}, {{0}, 1, 63, 0, 3}, {{0}, 1, 63, 3, 2}, {{0}, 0, 0, 2, 1},
                                     {{0}, 1, 63, 2, 1}, {{0}, 1, 63, 1, 0}, {{0}, 0, 0, 1, 0}}},
      {"444-chroma-dc-only", 3, 1, 1, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}},
      {"grey-dc-only", 1, 1, 1, {{{0}, 0, 0, 0, 0}}},
      {"420-unrefined", 3, 2, 2, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 1}, {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}}},
  };
  for (const Coding& c : codings) {
    for (int restart_interval : {0, 3}) {
      JpegCoding coding;
      coding.progressive = true;
      coding.h_sampling = c.h, coding.v_sampling = c.v;
      coding.quality = 85;
      coding.script = c.script;
      coding.restart_interval = restart_interval;
      const std::string bytes = testing_support::EncodeJpeg(Detailed(45, 37, c.components), coding);
      const std::string name = std::string(c.name) + (restart_interval ? "-restarts" : "");
      Write(dir, name, bytes);
      if (restart_interval != 0) continue;
      // Cut inside the third scan, and just before the end marker; the
      // first with an end marker after the cut.
      const size_t third = NthScan(bytes, 2);
      if (third != std::string::npos) {
        const size_t cut = third + (NthScan(bytes, 3) == std::string::npos ? 20 : (NthScan(bytes, 3) - third) / 2);
        Write(dir, name + "-cut", bytes.substr(0, cut));
        Write(dir, name + "-cut-eoi", bytes.substr(0, cut) + "\xFF\xD9");
      }
      Write(dir, name + "-no-eoi", bytes.substr(0, bytes.size() - 2));
      // The second scan's bit positions and table selectors damaged.
      const size_t second = NthScan(bytes, 1);
      if (second != std::string::npos) {
        std::string damaged = bytes;
        damaged[second + 9] = '\x0F';
        Write(dir, name + "-al15", damaged);
        damaged = bytes;
        damaged[second + 6] = '\x03';
        Write(dir, name + "-no-table", damaged);
      }
    }
  }
}
