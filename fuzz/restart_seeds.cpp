// Baseline files with restart markers: large enough for the decoder to
// split them (and small ones, since the fuzz target lets the split take any
// size), in every sampling and colour space, and damaged in the ways the
// split must notice.
#include <stdexcept>
#include <string>
#include <vector>

#include "seed_profiles.h"
#include "seeds.h"
#include "support/images.h"
#include "support/jpeg_bytes.h"

namespace {

using testing_support::EncodeJpeg;
using testing_support::FromImage;
using testing_support::JpegCoding;
using testing_support::Pixels;
using testing_support::Quadrants;
using Space = JpegCoding::Space;

// Flat quadrants at quality 20 with fitted Huffman tables: a few bits a
// block, so that even two megapixels stay small in bytes.
JpegCoding Restart(int h, int v, int interval, Space space = Space::kDefault) {
  JpegCoding c;
  c.h_sampling = h, c.v_sampling = v, c.restart_interval = interval, c.space = space;
  c.quality = 20, c.optimize_coding = true;
  return c;
}

// The same file damaged in the ways the split must notice: a marker
// misnumbered (above the helper's band, and inside it), fill bytes before
// markers, the data ending early or at an EOI in the band, garbage in the
// rows above the band (the file's decoder warns), a frame marked as
// extended-sequential (the same data).
void WriteRestartDamage(const SeedDirectory& seeds, const std::string& name, const std::string& jpeg) {
  const std::vector<size_t> markers = testing_support::RestartMarkers(jpeg);
  if (markers.size() < 8) throw std::runtime_error(name + ": too few restart markers");
  auto at = [&](int percent) { return markers[markers.size() * static_cast<size_t>(percent) / 100]; };
  for (int percent : {30, 60, 90}) {
    std::string misnumbered = jpeg;
    misnumbered[at(percent) + 1] = static_cast<char>(0xD0 + ((misnumbered[at(percent) + 1] - 0xD0 + 3) & 7));
    seeds.Write(name + "-misnumbered" + std::to_string(percent) + ".jpg", misnumbered);
  }
  std::string filled = jpeg;
  for (int percent : {80, 50}) filled.insert(at(percent), "\xFF\xFF\xFF");
  seeds.Write(name + "-fill-bytes.jpg", filled);
  seeds.Write(name + "-cut70.jpg", jpeg.substr(0, at(70) + 40));
  seeds.Write(name + "-cut30.jpg", jpeg.substr(0, at(30) + 20));
  seeds.Write(name + "-cut-at-marker.jpg", jpeg.substr(0, at(75) + 1));
  std::string eoi = jpeg;
  eoi[at(85) + 1] = static_cast<char>(0xD9);
  seeds.Write(name + "-eoi-in-band.jpg", eoi);
  std::string garbage = jpeg;
  for (size_t i = at(10) + 2; i < at(10) + 12 && i < at(11); ++i) garbage[i] = static_cast<char>(0xA5 ^ i);
  seeds.Write(name + "-garbage-above.jpg", garbage);
  std::string other_marker = jpeg;
  other_marker[at(65) + 1] = static_cast<char>(0xFE);  // a COM marker where a restart marker should be
  seeds.Write(name + "-com-in-band.jpg", other_marker);
  std::string extended = jpeg;
  const size_t sof = testing_support::FirstSegment(extended, 0xC0);
  if (sof != std::string::npos) extended[sof + 1] = static_cast<char>(0xC1);
  seeds.Write(name + "-extended.jpg", extended);
}

// Over the split's 2^21 pixels. One restart interval a row of MCUs (2048 /
// 16), in half rows, and in intervals that meet a row's start only every
// third row.
void WriteLarge(const SeedDirectory& seeds) {
  const Pixels big = FromImage(Quadrants(2048, 1032));
  const std::string big420 = EncodeJpeg(big, Restart(2, 2, 128));
  seeds.Write("restart-2mp.jpg", big420);
  seeds.Write("restart-2mp-half-rows.jpg", EncodeJpeg(big, Restart(2, 2, 64)));
  seeds.Write("restart-2mp-every-third-row.jpg", EncodeJpeg(big, Restart(2, 2, 96)));
  seeds.Write("restart-2mp-grey.jpg", EncodeJpeg(big, Restart(1, 1, 256, Space::kGray)));
  WriteRestartDamage(seeds, "restart-2mp", big420);
}

void WriteSmall(const SeedDirectory& seeds) {
  const Pixels small = FromImage(Quadrants(256, 256));
  const std::string small420 = EncodeJpeg(small, Restart(2, 2, 16));
  seeds.Write("restart-420.jpg", small420);
  WriteRestartDamage(seeds, "restart-420", small420);
  seeds.Write("restart-444.jpg", EncodeJpeg(small, Restart(1, 1, 32)));
  seeds.Write("restart-422.jpg", EncodeJpeg(small, Restart(2, 1, 8)));
  seeds.Write("restart-440.jpg", EncodeJpeg(small, Restart(1, 2, 32)));
  seeds.Write("restart-grey.jpg", EncodeJpeg(small, Restart(1, 1, 32, Space::kGray)));
  seeds.Write("restart-grey-sampled.jpg", EncodeJpeg(small, Restart(2, 2, 16, Space::kGray)));
  seeds.Write("restart-rgb.jpg", EncodeJpeg(small, Restart(1, 1, 32, Space::kRgb)));
  seeds.Write("restart-every-mcu.jpg", EncodeJpeg(small, Restart(2, 2, 1)));
  seeds.Write("restart-interval-7.jpg", EncodeJpeg(small, Restart(2, 2, 7)));
  seeds.Write("restart-two-rows.jpg", EncodeJpeg(small, Restart(2, 2, 32)));
  const Pixels odd = FromImage(Quadrants(160, 250));  // 10 MCUs a row: an interval of 4 meets every second row
  seeds.Write("restart-step2.jpg", EncodeJpeg(odd, Restart(2, 2, 4)));
  const Pixels inks = testing_support::QuadrantInks(128, 160);
  seeds.Write("restart-cmyk.jpg", EncodeJpeg(inks, Restart(1, 1, 16)));
  seeds.Write("restart-ycck.jpg", EncodeJpeg(inks, Restart(2, 2, 8, Space::kYcck)));
  JpegCoding with_icc = Restart(2, 2, 16);
  with_icc.icc = seed_profiles::WideRgb();
  seeds.Write("restart-icc.jpg", EncodeJpeg(small, with_icc));
  JpegCoding arithmetic = Restart(2, 2, 16);
  arithmetic.arithmetic = true, arithmetic.optimize_coding = false;  // libjpeg fits no tables to arithmetic coding
  seeds.Write("restart-arithmetic.jpg", EncodeJpeg(small, arithmetic));
}

// One row of MCUs (nothing to split), noise (stuffed bytes in the band), a
// header of more segments than the helper copies (4,100 comments).
void WriteOdd(const SeedDirectory& seeds) {
  seeds.Write("restart-one-mcu-row.jpg", EncodeJpeg(FromImage(Quadrants(256, 16)), Restart(2, 2, 16)));
  JpegCoding noisy = Restart(2, 2, 8);
  noisy.quality = 40;
  seeds.Write("restart-noise.jpg", EncodeJpeg(testing_support::Noise(96, 512), noisy));
  std::string comments = EncodeJpeg(FromImage(Quadrants(256, 256)), Restart(2, 2, 16));
  std::string empty_comments;
  for (int i = 0; i < 4100; ++i) empty_comments += testing_support::JpegSegment(0xFE, "");
  comments.insert(2, empty_comments);
  seeds.Write("restart-many-segments.jpg", comments);
}

}  // namespace

void WriteRestartSeeds(const SeedDirectory& seeds) {
  WriteLarge(seeds);
  WriteSmall(seeds);
  WriteOdd(seeds);
}
