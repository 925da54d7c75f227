// Progressive files of every kind of progression of a picture with detail
// at every frequency, with restart markers, cut short, and with damaged scan
// headers and tables.
#include <vector>

#include "seeds.h"
#include "support/images.h"
#include "support/jpeg_bytes.h"

namespace {

using testing_support::JpegCoding;
using Script = std::vector<JpegCoding::Scan>;

// A picture with detail at every frequency, so that every coefficient
// position carries bits: a gradient that wraps every 200 levels, under five
// bits of noise. (Not the tests' Detailed picture: these seeds stay the
// bytes they have been.)
testing_support::Pixels SawtoothUnderNoise(int width, int height, int components) {
  testing_support::Pixels pixels(width, height, components);
  unsigned seed = 11;
  for (size_t i = 0; i < pixels.data.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const size_t x = i / components % width, y = i / components / width;
    pixels.data[i] = static_cast<uint8_t>((x * 5 + y * 3) % 200 + (seed >> 16 & 31));
  }
  return pixels;
}

// A progression: its name, the components (grey or YCbCr, luma sampled
// h x v) and its scans.
struct Coding {
  const char* name;
  int components, h, v;
  Script script;  // empty: libjpeg's
};

std::vector<Coding> Codings() {
  const Script successive = {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2},  {{2}, 1, 63, 0, 1},      {{1}, 1, 63, 0, 1},
                             {{0}, 6, 63, 0, 2},      {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0}, {{2}, 1, 63, 1, 0},
                             {{1}, 1, 63, 1, 0},      {{0}, 1, 63, 1, 0}};
  const Script spectral = {{{0}, 0, 0, 0, 0}, {{1}, 0, 0, 0, 0},   {{2}, 0, 0, 0, 0},  {{0}, 1, 2, 0, 0},
                           {{0}, 3, 9, 0, 0}, {{0}, 10, 63, 0, 0}, {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}};
  return {
      {"grey", 1, 1, 1, {}},
      {"444", 3, 1, 1, {}},
      {"420", 3, 2, 2, {}},
      {"422", 3, 2, 1, {}},
      {"420-successive", 3, 2, 2, successive},
      {"444-spectral", 3, 1, 1, spectral},
      {"grey-single-bits",
       1,
       1,
       1,
       {{{0}, 0, 0, 0, 2},
        {{0}, 1, 63, 0, 3},
        {{0}, 1, 63, 3, 2},
        {{0}, 0, 0, 2, 1},
        {{0}, 1, 63, 2, 1},
        {{0}, 1, 63, 1, 0},
        {{0}, 0, 0, 1, 0}}},
      {"444-chroma-dc-only", 3, 1, 1, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}},
      {"grey-dc-only", 1, 1, 1, {{{0}, 0, 0, 0, 0}}},
      {"420-unrefined", 3, 2, 2, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 1}, {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}}},
  };
}

// The file cut inside its third scan and just before its end marker (the
// first also with an end marker after the cut), and with its second scan's
// bit positions and table selectors damaged.
void WriteDamaged(const SeedDirectory& seeds, const std::string& name, const std::string& bytes) {
  auto write = [&](const std::string& suffix, const std::string& damaged) {
    seeds.Write("progression-" + name + suffix + ".jpg", damaged);
  };
  const std::vector<testing_support::ScanPlace> scans = testing_support::ScanPlaces(bytes);
  if (scans.size() > 2) {
    const size_t third = scans[2].sos;
    const size_t cut = third + (scans.size() > 3 ? (scans[3].sos - third) / 2 : 20);
    write("-cut", bytes.substr(0, cut));
    write("-cut-eoi", bytes.substr(0, cut) + "\xFF\xD9");
  }
  write("-no-eoi", bytes.substr(0, bytes.size() - 2));
  if (scans.size() > 1) {
    const size_t second = scans[1].sos;
    std::string damaged = bytes;
    damaged[second + 9] = '\x0F';
    write("-al15", damaged);
    damaged = bytes;
    damaged[second + 6] = '\x03';
    write("-no-table", damaged);
  }
}

}  // namespace

void WriteProgressionSeeds(const SeedDirectory& seeds) {
  for (const Coding& c : Codings()) {
    for (int restart_interval : {0, 3}) {
      JpegCoding coding = testing_support::Progressive(c.h, c.v, c.script);
      coding.quality = 85;
      coding.restart_interval = restart_interval;
      const std::string bytes = testing_support::EncodeJpeg(SawtoothUnderNoise(45, 37, c.components), coding);
      const std::string name = std::string(c.name) + (restart_interval ? "-restarts" : "");
      seeds.Write("progression-" + name + ".jpg", bytes);
      if (restart_interval == 0) WriteDamaged(seeds, name, bytes);
    }
  }
}
