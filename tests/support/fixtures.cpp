/*
 * Builds test pictures and colour profiles in memory and computes the colours to expect from them.
 * Stripes paints flat bands and StripeMeans measures them again after a decode, away from their
 * edges. WritePngPicture collects libpng's output in a string and writes the file at the end. The
 * profile functions hand a Little CMS profile to SaveProfile, which serialises and closes it, and
 * ToSrgb and GrayToSrgb read such bytes back to convert one colour. The CMYK profile has no
 * formula: its grid is filled by sampling a model of inks on white paper.
 */
#include "support/fixtures.h"

#include "support/run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <lcms2.h>
#include <png.h>

namespace testing_support {
namespace {

// Fixture writers run in this process; exceptions through libpng are
// acceptable here (Debian builds it with unwind tables).
[[noreturn]] void ThrowPngError(png_structp, png_const_charp message) {
  // libpng requires that its error handler does not return; throwing meets that and lets the Guard
  // in WritePngPicture free the structures.
  throw std::runtime_error(std::string("png: ") + message);
}

// sRGB's tone curve: a straight line near black, then a 2.4 power.
const cmsFloat64Number kSrgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};

// Takes over the profile and closes it, so a caller must not use or close the handle afterwards.
std::string SaveProfile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // With no buffer, this call only reports the size needed; the second call fills a string of that
  // size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// Takes over the curve, which serves all three channels. It can be freed once the profile is
// created, because Little CMS stores its own copy in the profile.
std::string RgbProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(curve);
  return SaveProfile(profile);
}

// The transform from `icc` (grey or RGB) to 8-bit sRGB.
std::array<uint8_t, 3> Convert(const std::string& icc, cmsUInt32Number input_type, const uint8_t* input) {
  cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // Relative colorimetric intent maps the profile's white to sRGB white, so profiles with
  // different white points still give comparable colours.
  cmsHTRANSFORM transform = cmsCreateTransform(source, input_type, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  if (!transform) throw std::runtime_error("lcms cannot use the profile");
  std::array<uint8_t, 3> out{};
  cmsDoTransform(transform, input, out.data(), 1);
  cmsDeleteTransform(transform);
  cmsCloseProfile(source);
  cmsCloseProfile(srgb);
  return out;
}

// The printer model behind CmykProfile: every ink multiplies the light by
// its colour, in proportion to its amount.
int CmykToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  // Starts from white paper, with light as 0 to 1 per channel. Half cyan {0, 158, 224} leaves red
  // 1 - 0.5 * 1 = 0.5 and green 1 - 0.5 * (1 - 158/255) = 0.81; further inks multiply what is
  // left.
  double rgb[3] = {1, 1, 1};
  for (int ink = 0; ink < 4; ++ink) {
    const double amount = in[ink] / 65535.0;
    const std::array<uint8_t, 3> colour = InkColour(static_cast<Ink>(ink));
    for (int c = 0; c < 3; ++c) rgb[c] *= 1 - amount * (1 - colour[c] / 255.0);
  }
  cmsCIELab lab;
  cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  // A nonzero result tells Little CMS to go on to the next grid node; zero would stop the
  // sampling.
  return 1;
}

}  // namespace

// `colours` must not be empty, and its first entry sets the component count for the picture. The
// others need the same count, since each is copied at its full length into a pixel.
Pixels Stripes(int width, int height, const std::vector<std::vector<uint8_t>>& colours) {
  const int n = static_cast<int>(colours.size());
  Pixels pixels(width, height, static_cast<int>(colours[0].size()));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Multiplying before dividing spreads the remainder over the stripes: 10 pixels in 3 colours
      // give widths 4, 3 and 3. As x stays below width, the index stays below n.
      const std::vector<uint8_t>& colour = colours[static_cast<size_t>(x * n / width)];
      std::copy(colour.begin(), colour.end(), pixels.At(x, y));
    }
  return pixels;
}

std::vector<Colour> StripeMeans(const Image& image, int count) {
  std::vector<Colour> means;
  for (int i = 0; i < count; ++i) {
    const int x0 = i * image.width / count, x1 = (i + 1) * image.width / count;
    // Skips a quarter at each side, where scaling or JPEG coding may mix neighbouring colours. For
    // 4 stripes in 100 pixels, the second spans 25 to 50 and is measured from 31 to 44. The margin
    // also absorbs the one pixel by which these rounded bounds can differ from those of Stripes,
    // once a stripe is at least 4 wide.
    const int margin_x = (x1 - x0) / 4, margin_y = image.height / 4;
    means.push_back(Mean(image, x0 + margin_x, margin_y, x1 - margin_x, image.height - margin_y));
  }
  return means;
}

void WritePngPicture(const std::string& path, const PngPicture& picture) {
  using Kind = PngPicture::Kind;
  // Both tables are indexed by the value of Kind, so their order must follow the enum's.
  static const int kChannels[] = {1, 2, 3, 4, 1};
  static const int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_PALETTE};
  const int kind = static_cast<int>(picture.kind);
  const int channels = kChannels[kind];

  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, ThrowPngError, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Guard {  // both structures, or the info structure leaks
    png_structp& png;
    png_infop& info;
    ~Guard() { png_destroy_write_struct(&png, &info); }
  } guard{png, info};
  png_set_write_fn(
      png, &bytes,
      [](png_structp p, png_bytep data, size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height),
               picture.bit_depth, kColourTypes[kind], picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (picture.kind == Kind::kPalette) {
    std::vector<png_color> colours;
    std::vector<png_byte> alphas;
    for (const auto& entry : picture.palette) {
      colours.push_back(png_color{entry[0], entry[1], entry[2]});
      alphas.push_back(entry[3]);
    }
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    while (!alphas.empty() && alphas.back() == 255) alphas.pop_back();
    // tRNS may be shorter than the palette, and entries beyond its end count as opaque. Alphas
    // 255, 0, 255, 255 are therefore cut to 255, 0, and a fully opaque palette gets no chunk.
    if (!alphas.empty()) png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  }
  if (!picture.icc.empty())
    png_set_iCCP(png, info, "embedded", PNG_COMPRESSION_TYPE_BASE,
                 reinterpret_cast<png_const_bytep>(picture.icc.data()), static_cast<png_uint_32>(picture.icc.size()));
  if (picture.gamma > 0) png_set_gAMA(png, info, picture.gamma);
  // Writes the chunks that precede the pixels, so the palette, transparency, profile and gamma
  // must be set by now.
  png_write_info(png, info);

  // Pack the samples, big-endian for 16 bits, most significant bits first
  // below 8.
  const size_t row_bytes = png_get_rowbytes(png, info);
  // Has to start as zeros, because samples below 8 bits are ORed into their bytes.
  std::vector<uint8_t> packed(row_bytes * static_cast<size_t>(picture.height), 0);
  std::vector<png_bytep> rows;
  const size_t per_row = static_cast<size_t>(picture.width) * channels;
  for (int y = 0; y < picture.height; ++y) {
    uint8_t* row = &packed[row_bytes * y];
    // These pointers stay valid because `packed` is not resized again. libpng needs the whole list
    // at once, as it goes over the rows several times for an interlaced picture.
    rows.push_back(row);
    for (size_t i = 0; i < per_row; ++i) {
      const unsigned v = picture.samples[y * per_row + i];
      if (picture.bit_depth == 16) {
        row[i * 2] = static_cast<uint8_t>(v >> 8);
        row[i * 2 + 1] = static_cast<uint8_t>(v & 0xFF);
      } else if (picture.bit_depth == 8) {
        row[i] = static_cast<uint8_t>(v);
      } else {
        const size_t bit = i * picture.bit_depth;
        // At 2 bits, sample 5 starts at bit 10, so it goes to byte 1 shifted left by 8 - 2 - 2 =
        // 4. A value too large for the bit depth would spill into its neighbours.
        row[bit / 8] |= static_cast<uint8_t>(v << (8 - picture.bit_depth - bit % 8));
      }
    }
  }
  png_write_image(png, rows.data());
  png_write_end(png, info);
  // Reached only when libpng has finished, so an error thrown earlier writes nothing to `path`.
  WriteFile(path, bytes);
}

std::string SrgbProfile() { return SaveProfile(cmsCreate_sRGBProfile()); }

std::string TabulatedSrgbProfile() {
  std::vector<cmsUInt16Number> table(1024);
  for (size_t i = 0; i < table.size(); ++i) {
    // Dividing by 1023 makes the last entry exactly 1, stored as 65535. Entries 0 to 41 fall on
    // the straight part: 41/1023 = 0.0401, divided by 12.92 and scaled, gives 203.
    const double v = i / 1023.0;
    const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    table[i] = static_cast<cmsUInt16Number>(std::lround(linear * 65535));
  }
  return RgbProfile({{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}},
                    cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data()));
}

std::string SrgbGrayProfile() {
  // Type 4 is Little CMS's curve with a power part and a linear part, taking the five values in
  // the order kSrgbCurve holds them.
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, kSrgbCurve);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return SaveProfile(profile);
}

std::string DisplayP3Profile() {
  return RgbProfile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}},
                    cmsBuildParametricToneCurve(nullptr, 4, kSrgbCurve));
}

std::string AdobeRgbProfile() {
  return RgbProfile({{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, cmsBuildGamma(nullptr, 563.0 / 256));
}

std::string AdobeRgbProfileWithGamma(double gamma) {
  return RgbProfile({{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, cmsBuildGamma(nullptr, gamma));
}

std::string GrayProfile(double gamma) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return SaveProfile(profile);
}

std::array<uint8_t, 3> InkColour(Ink ink) {
  switch (ink) {
    case Ink::kCyan: return {0, 158, 224};
    case Ink::kMagenta: return {226, 0, 122};
    case Ink::kYellow: return {255, 236, 0};
    case Ink::kBlack: return {35, 31, 32};
  }
  // Reached only by a value outside the enum, and gives black.
  return {};
}

std::string CmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  // The transform keeps what it needs from both profiles, so they can be closed at once. It must
  // itself outlive the sampling below, which passes it to CmykToLab as cargo.
  cmsHTRANSFORM to_lab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);

  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, 5, 4, 3, nullptr);  // 0, 25, 50, 75, 100 % of each ink
  // Calls CmykToLab for each of the 5^4 = 625 nodes and stores the Lab values it returns.
  cmsStageSampleCLut16bit(table, CmykToLab, to_lab, 0);
  // An A-to-B table is stored as curves, grid, curves; the curves do nothing.
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // The pipeline now owns the stage, and cmsPipelineFree releases it with the others.
  cmsPipelineInsertStage(pipeline, cmsAT_END, table);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  // The profile receives its own copy, so the pipeline can be freed before the profile is saved.
  cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipelineFree(pipeline);
  cmsDeleteTransform(to_lab);
  return SaveProfile(profile);
}

std::array<uint8_t, 3> ToSrgb(const std::string& icc, uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t rgb[3] = {r, g, b};
  return Convert(icc, TYPE_RGB_8, rgb);
}

// A grey input gives a neutral result, so one channel, here green, stands for it.
uint8_t GrayToSrgb(const std::string& icc, uint8_t v) { return Convert(icc, TYPE_GRAY_8, &v)[1]; }

}  // namespace testing_support
