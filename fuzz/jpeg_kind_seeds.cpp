// JPEG codings over libjpeg's defaults for a photo, each of the quadrant
// picture.
#include <functional>
#include <string>

#include <jpeglib.h>

#include "seeds.h"
#include "support/images.h"
#include "support/jpeg_bytes.h"

namespace {

using testing_support::EncodeJpeg;
using testing_support::FromImage;
using testing_support::JpegCoding;
using testing_support::Quadrants;
using Space = JpegCoding::Space;

// Coding options over libjpeg's defaults for a photo: 4:2:0, quality 75.
JpegCoding Coding(const std::function<void(JpegCoding&)>& tweak = {}) {
  JpegCoding c;
  c.h_sampling = c.v_sampling = 2;
  c.quality = 75;
  // The tweak runs last, so it can override the values above; an empty std::function is tested for
  // because calling one would throw.
  if (tweak) tweak(c);
  return c;
}

JpegCoding Sampled(int h, int v, bool progressive, Space space, int quality) {
  JpegCoding c;
  c.h_sampling = h, c.v_sampling = v, c.progressive = progressive, c.space = space, c.quality = quality;
  return c;
}

void WriteSamplings(const SeedDirectory& seeds) {
  auto jpeg = [&seeds](const std::string& name, const testing_support::Image& image, const JpegCoding& coding) {
    testing_support::WriteJpeg(seeds.Path(name), image, coding);
  };
  const Space rgb = Space::kDefault, grey = Space::kGray;
  // 33 x 17 is one pixel over 4 x 2 blocks of 8, so the last column and row of blocks are nearly
  // all padding.
  jpeg("444.jpg", Quadrants(33, 17), Sampled(1, 1, false, rgb, 95));
  jpeg("420.jpg", Quadrants(64, 48), Sampled(2, 2, false, rgb, 85));
  jpeg("422.jpg", Quadrants(31, 9), Sampled(2, 1, false, rgb, 75));
  jpeg("440.jpg", Quadrants(18, 30), Sampled(1, 2, false, rgb, 75));
  jpeg("progressive.jpg", Quadrants(40, 30), Sampled(2, 2, true, rgb, 80));
  jpeg("grey.jpg", Quadrants(17, 23), Sampled(1, 1, false, grey, 90));
  jpeg("grey-progressive.jpg", Quadrants(20, 20), Sampled(1, 1, true, grey, 60));
  // These are JpegCoding's own defaults, without the values that Coding() sets.
  jpeg("one-pixel.jpg", Quadrants(1, 1), {});
  // At 2 x 2 sampling an MCU covers 16 x 16 pixels, so this is one MCU wide and 13 high; the wide
  // picture below is 19 MCUs in a single row.
  jpeg("tall.jpg", Quadrants(3, 200), Sampled(2, 2, false, rgb, 50));
  jpeg("wide.jpg", Quadrants(300, 2), Sampled(2, 2, false, rgb, 50));
  jpeg("quality5.jpg", Quadrants(50, 50), Sampled(2, 2, false, rgb, 5));
}

void WriteColourSpaces(const SeedDirectory& seeds) {
  using testing_support::QuadrantInks;
  using testing_support::WriteJpeg;
  // CMYK as libjpeg stores it by default: every ink at full resolution.
  WriteJpeg(seeds.Path("cmyk-adobe.jpg"), QuadrantInks(24, 16), Sampled(1, 1, false, Space::kDefault, 75));
  // The Adobe marker is what says whether four components are CMYK or YCCK, so without it a reader
  // has to assume. Coding()'s 2 x 2 sampling is undone to keep the inks at full resolution.
  WriteJpeg(seeds.Path("cmyk-plain.jpg"), QuadrantInks(24, 16), Coding([](JpegCoding& c) {
              c.h_sampling = c.v_sampling = 1;
              c.adobe_marker = false;
            }));
  WriteJpeg(seeds.Path("ycck.jpg"), QuadrantInks(16, 24), Coding([](JpegCoding& c) { c.space = Space::kYcck; }));
  WriteJpeg(seeds.Path("rgb-unconverted.jpg"), Quadrants(16, 16), Coding([](JpegCoding& c) {
              c.space = Space::kRgb;
              c.h_sampling = c.v_sampling = 1;
            }));
}

void WriteCodings(const SeedDirectory& seeds) {
  auto jpeg = [&seeds](const std::string& name, const testing_support::Image& image, const JpegCoding& coding) {
    testing_support::WriteJpeg(seeds.Path(name), image, coding);
  };
  jpeg("arithmetic.jpg", Quadrants(30, 20), Coding([](JpegCoding& c) { c.arithmetic = true; }));
  jpeg("arithmetic-progressive.jpg", Quadrants(30, 20),
       Coding([](JpegCoding& c) { c.arithmetic = c.progressive = true; }));
  // One restart marker for each row of MCUs (48 pixels are 3 MCUs of 16).
  jpeg("restarts.jpg", Quadrants(48, 48), Coding([](JpegCoding& c) { c.restart_interval = 3; }));
  // Wide enough to be decoded at 1/8 for the 64-pixel width: its DC terms
  // go through a baseline stream of their own.
  jpeg("progressive-dc-only.jpg", Quadrants(1040, 64),
       Coding([](JpegCoding& c) { c.h_sampling = 2, c.v_sampling = 1, c.progressive = true, c.restart_interval = 5; }));
  // libjpeg then counts the symbols and builds Huffman tables for this picture instead of using
  // the standard ones.
  jpeg("optimised.jpg", Quadrants(40, 40), Coding([](JpegCoding& c) { c.optimize_coding = true; }));
  jpeg("no-jfif.jpg", Quadrants(16, 8), Coding([](JpegCoding& c) { c.jfif = false; }));
  jpeg("odd-sampling.jpg", Quadrants(37, 29), Coding([](JpegCoding& c) {
         // An MCU then holds 4 + 2 + 1 = 7 blocks, within the 10 that JPEG allows in an
         // interleaved scan.
         c.sampling = {{4, 1}, {2, 1}, {1, 1}};  // every component differently
       }));
  jpeg("metadata.jpg", Quadrants(16, 16), Coding([](JpegCoding& c) {
         // The data has zero bytes in it, so the string is built with a length; the 1 taken off is
         // the literal's terminator.
         static const char exif[] = "Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0";
         c.markers = {{JPEG_APP0 + 1, std::string(exif, sizeof exif - 1)}, {JPEG_COM, "a comment"}};
         // Filler, not a profile: it is longer than the 128-byte ICC header but holds only one
         // repeated byte.
         c.icc = std::string(160, '\x11');
       }));
}

}  // namespace

void WriteJpegKindSeeds(const SeedDirectory& seeds) {
  WriteSamplings(seeds);
  WriteColourSpaces(seeds);
  WriteCodings(seeds);
  // A stream cut short: the decoder delivers what it has, with a warning.
  const std::string whole = EncodeJpeg(FromImage(Quadrants(64, 48)), Sampled(2, 2, false, Space::kDefault, 85));
  seeds.Write("truncated.jpg", whole.substr(0, whole.size() * 2 / 3));
  // The cut falls at the first scan's `sos`, so the headers are kept and no image data follows.
  // at(0) throws if no scan was found.
  seeds.Write("header-only.jpg", whole.substr(0, testing_support::ScanPlaces(whole).at(0).sos));
}
