// Test images: fixtures written with libjpeg-turbo and libpng (the pictures
// of pictures.h), outputs read back for their size, markers and pixels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/pictures.h"

namespace testing_support {

struct Colour {
  double r = 0, g = 0, b = 0;
};

// How a JPEG fixture is coded. The pixels' components decide the input: 1
// grey, 3 RGB, 4 CMYK (the values stored as given).
struct JpegCoding {
  // kDefault: grey, YCbCr or CMYK as the input has it; kGray: RGB input
  // stored as luminance only; kRgb: RGB stored unconverted; kYcck: CMYK
  // stored as YCCK.
  enum class Space { kDefault, kGray, kRgb, kYcck };
  Space space = Space::kDefault;
  int h_sampling = 1, v_sampling = 1;  // the first component's factors (and YCCK's black): 2,2 is 4:2:0; the rest 1,1
  // Any other layout: every component's {h, v} factors in order, in place
  // of the two above.
  std::vector<std::array<int, 2>> sampling;
  bool progressive = false;
  // A progression of one's own (progressive only; empty: libjpeg's): each
  // scan's components (frame indexes), spectral band and bit positions.
  struct Scan {
    std::vector<int> components;
    int ss = 0, se = 0, ah = 0, al = 0;
  };
  std::vector<Scan> script;
  bool arithmetic = false;
  bool optimize_coding = false;  // Huffman tables fitted to the image rather than the standard ones
  int restart_interval = 0;      // in MCUs; 0: none
  bool jfif = true;              // a JFIF APP0 marker (for grey and YCbCr; libjpeg writes none for the others)
  bool adobe_marker = true;      // for CMYK (YCCK always has it)
  int quality = 95;
  // Quantisation table 0 in natural order, in place of the quality's (empty:
  // the quality's), as libjpeg's baseline-limited steps.
  std::vector<unsigned> luma_steps;
  std::string icc;  // embedded as APP2 ICC_PROFILE markers
  // Further markers (APPn, COM) as {marker, payload}, written after the
  // header and before the ICC profile.
  std::vector<std::pair<int, std::string>> markers;
};

// A progressive coding: luma sampled h x v (chroma 1 x 1), by `script`
// (empty: libjpeg's progression); the rest as JpegCoding's defaults.
JpegCoding Progressive(int h = 1, int v = 1, std::vector<JpegCoding::Scan> script = {});

// A camera's kind of file `width` pixels wide: 4:2:0 at quality 90, a
// restart marker after every row of MCUs.
JpegCoding CameraCoding(int width);

// The one JPEG writer of the tests and the fuzzer's seeds: the file's bytes,
// made with libjpeg-turbo.
std::string EncodeJpeg(const Pixels& pixels, const JpegCoding& coding = {});
// A grey file of `blocks_wide` x `blocks_high` blocks whose quantised
// coefficients (k in natural order) are coefficient(block row, block column,
// k), written as they are with the tables of `quality`: no pixels, no
// transform.
std::string EncodeGreyCoefficients(int blocks_wide, int blocks_high, int quality,
                                   const std::function<int16_t(int row, int column, int k)>& coefficient);
// The same, written to `path`; an Image is RGB.
void WriteJpeg(const std::string& path, const Pixels& pixels, const JpegCoding& coding = {});
void WriteJpeg(const std::string& path, const Image& image, const JpegCoding& coding = {});

// An RGBA PNG; `alpha` is width x height values (empty: opaque).
void WritePng(const std::string& path, const Image& image, const std::vector<uint8_t>& alpha = {});

// What a JPEG file holds besides its pixels.
struct JpegInfo {
  int width = 0, height = 0, components = 0;
  bool progressive = false;
  bool has_jfif = false;
  int density_unit = -1, x_density = -1, y_density = -1;
  int markers_app1_to_15 = 0;  // EXIF, ICC, Adobe and the like
  int comments = 0;
  int luma_h = 0, luma_v = 0, chroma_h = 0, chroma_v = 0;
  unsigned quant0_first = 0;  // the first entry of the luminance table
  unsigned quant0[64] = {};   // natural order
};
JpegInfo ReadJpegInfo(const std::string& path);
Image ReadJpeg(const std::string& path);

// The mean colour of the rectangle [x0, x1) x [y0, y1).
Colour Mean(const Image& image, int x0, int y0, int x1, int y1);
bool Near(const Colour& c, double r, double g, double b, double tolerance);

// The mean colour of the middle of each quadrant of the rectangle at (x0, y0)
// of width x height (the whole image when width is 0): top left, top right,
// bottom left, bottom right. The middles stay clear of the seams, where a
// filter blends the quadrants.
std::vector<Colour> QuadrantMeans(const Image& image, int x0 = 0, int y0 = 0, int width = 0, int height = 0);

// The luminance quantisation table libjpeg writes for `quality`.
void StandardLumaTable(int quality, unsigned out[64]);

}  // namespace testing_support
