#include "codec/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace pixtrim {
namespace {

// A colour can move by this much (XYZ of a primary, or a tone curve's value
// on a 0 to 1 scale) before a profile stops counting as sRGB: well below one
// step of an 8-bit value.
constexpr double kColorantTolerance = 0.002;
constexpr double kCurveTolerance = 0.5 / 255;

double SrgbCurve(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

cmsToneCurve* BuildSrgbCurve() {
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

// The primaries of sRGB as profiles record them (adapted to D50).
struct SrgbColourants {
  cmsCIEXYZ red{}, green{}, blue{};
  SrgbColourants() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    red = *static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, cmsSigRedColorantTag));
    green = *static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, cmsSigGreenColorantTag));
    blue = *static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, cmsSigBlueColorantTag));
    cmsCloseProfile(srgb);
  }
};

const SrgbColourants& Srgb() {
  static const SrgbColourants srgb;
  return srgb;
}

bool IsSrgbCurve(cmsHPROFILE profile, cmsTagSignature tag) {
  const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, tag));
  if (curve == nullptr) return false;
  for (int i = 0; i <= 32; ++i) {
    const double v = i / 32.0;
    if (std::abs(cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v)) - SrgbCurve(v)) > kCurveTolerance)
      return false;
  }
  return true;
}

bool SameXyz(cmsHPROFILE profile, cmsTagSignature tag, const cmsCIEXYZ& expected) {
  const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tag));
  return xyz != nullptr && std::abs(xyz->X - expected.X) <= kColorantTolerance &&
         std::abs(xyz->Y - expected.Y) <= kColorantTolerance && std::abs(xyz->Z - expected.Z) <= kColorantTolerance;
}

// Whether converting through `profile` to sRGB would change nothing: a plain
// matrix-and-curves profile with the primaries and tone curve of sRGB (or a
// grey profile with sRGB's tone curve). Profiles with lookup tables are
// converted, whatever they are called.
bool IsSrgb(cmsHPROFILE profile, PixelFormat format) {
  if (cmsIsTag(profile, cmsSigAToB0Tag) || cmsIsTag(profile, cmsSigAToB1Tag)) return false;
  if (format == PixelFormat::kGray) return IsSrgbCurve(profile, cmsSigGrayTRCTag);
  if (format != PixelFormat::kRgb || !cmsIsMatrixShaper(profile)) return false;
  const SrgbColourants& srgb = Srgb();
  return SameXyz(profile, cmsSigRedColorantTag, srgb.red) && SameXyz(profile, cmsSigGreenColorantTag, srgb.green) &&
         SameXyz(profile, cmsSigBlueColorantTag, srgb.blue) && IsSrgbCurve(profile, cmsSigRedTRCTag) &&
         IsSrgbCurve(profile, cmsSigGreenTRCTag) && IsSrgbCurve(profile, cmsSigBlueTRCTag);
}

cmsColorSpaceSignature ColourSpaceOf(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray: return cmsSigGrayData;
    case PixelFormat::kRgb: return cmsSigRgbData;
    case PixelFormat::kCmyk:
    case PixelFormat::kInvertedCmyk: return cmsSigCmykData;
  }
  return cmsSigRgbData;
}

cmsUInt32Number LcmsType(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray: return TYPE_GRAY_8;
    case PixelFormat::kRgb: return TYPE_RGB_8;
    case PixelFormat::kCmyk: return TYPE_CMYK_8;
    case PixelFormat::kInvertedCmyk: return TYPE_CMYK_8_REV;
  }
  return TYPE_RGB_8;
}

// The target: sRGB, or for grey pixels a grey with sRGB's tone curve, so
// that grey stays exactly grey.
cmsHPROFILE OpenTarget(PixelFormat format) {
  if (format != PixelFormat::kGray) return cmsCreate_sRGBProfile();
  cmsToneCurve* curve = BuildSrgbCurve();
  cmsHPROFILE grey = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return grey;
}

// The columns of the matrix from an RGB space's linear light to XYZ.
bool ReadColorants(cmsHPROFILE profile, double m[3][3]) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tags[c]));
    if (xyz == nullptr) return false;
    m[0][c] = xyz->X, m[1][c] = xyz->Y, m[2][c] = xyz->Z;
  }
  return true;
}

bool Invert(const double m[3][3], double inverse[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::abs(det) < 1e-9) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // The cofactor of (c, r), over the determinant.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inverse[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  return true;
}

double SrgbEncode(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// Photos of one camera or phone carry the same profile: the last few
// transforms are kept, with the profiles that need none.
class TransformCache {
 public:
  template <typename Make>
  std::shared_ptr<const ColourTransform> Get(const uint8_t* profile, size_t size, PixelFormat format, Make make) {
    std::string key(reinterpret_cast<const char*>(profile), size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Entry& entry : entries_)
        if (entry.format == format && entry.profile == key) return entry.transform;
    }
    std::shared_ptr<const ColourTransform> transform = make();
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() == kEntries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{format, std::move(key), transform});
    return transform;
  }

 private:
  static constexpr size_t kEntries = 4;
  struct Entry {
    PixelFormat format;
    std::string profile;
    std::shared_ptr<const ColourTransform> transform;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace

// Most embedded RGB profiles (Display P3, Adobe RGB, ProPhoto) are a tone
// curve per channel and a matrix to XYZ, as sRGB is. Their conversion is
// then tables and one 3 x 3 matrix, several times faster than the general
// path of Little CMS, with the same result to within one step.
struct ColourTransform::MatrixShaper {
  static constexpr int kSteps = 8191;  // of linear light, to sRGB's 8 bits
  float to_linear[3][256];
  float matrix[3][3];
  uint8_t to_srgb[kSteps + 1];

  static std::unique_ptr<const MatrixShaper> For(cmsHPROFILE profile) {
    if (cmsIsTag(profile, cmsSigAToB0Tag) || cmsIsTag(profile, cmsSigAToB1Tag) || !cmsIsMatrixShaper(profile))
      return nullptr;
    double source[3][3], target[3][3], from_xyz[3][3];
    const SrgbColourants& srgb = Srgb();
    const cmsCIEXYZ srgb_colorants[3] = {srgb.red, srgb.green, srgb.blue};
    for (int c = 0; c < 3; ++c)
      target[0][c] = srgb_colorants[c].X, target[1][c] = srgb_colorants[c].Y, target[2][c] = srgb_colorants[c].Z;
    if (!ReadColorants(profile, source) || !Invert(target, from_xyz)) return nullptr;
    auto shaper = std::make_unique<MatrixShaper>();
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3; ++c) {
      const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, curves[c]));
      if (curve == nullptr) return nullptr;
      for (int v = 0; v < 256; ++v)
        shaper->to_linear[c][v] = cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v / 255.0));
    }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        shaper->matrix[r][c] = static_cast<float>(from_xyz[r][0] * source[0][c] + from_xyz[r][1] * source[1][c] +
                                                  from_xyz[r][2] * source[2][c]);
    for (int i = 0; i <= kSteps; ++i)
      shaper->to_srgb[i] = static_cast<uint8_t>(std::lround(255 * SrgbEncode(static_cast<double>(i) / kSteps)));
    return shaper;
  }

  void Apply(const uint8_t* in, uint8_t* out, int32_t count) const {
    for (int32_t x = 0; x < count; ++x, in += 3, out += 3) {
      const float r = to_linear[0][in[0]], g = to_linear[1][in[1]], b = to_linear[2][in[2]];
      for (int c = 0; c < 3; ++c) {
        // A profile's curve may reach infinity (a gamma below -100), and
        // infinities of both signs make NaN: NaN, like anything below
        // zero, is black.
        const float sum = matrix[c][0] * r + matrix[c][1] * g + matrix[c][2] * b;
        const float v = sum > 0.0f ? (sum < 1.0f ? sum : 1.0f) : 0.0f;
        out[c] = to_srgb[static_cast<int>(v * kSteps + 0.5f)];
      }
    }
  }
};

ColourTransform::ColourTransform(void* handle, std::unique_ptr<const MatrixShaper> shaper, PixelFormat format)
    : handle_(handle), shaper_(std::move(shaper)), format_(format) {}

int BytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray: return 1;
    case PixelFormat::kRgb: return 3;
    case PixelFormat::kCmyk:
    case PixelFormat::kInvertedCmyk: return 4;
  }
  return 3;
}

std::shared_ptr<const ColourTransform> ColourTransform::FromProfile(const uint8_t* profile, size_t size,
                                                                    PixelFormat format) {
  if (profile == nullptr || size == 0) return nullptr;
  static TransformCache cache;
  return cache.Get(profile, size, format, [&]() -> std::shared_ptr<const ColourTransform> {
    cmsHPROFILE source = cmsOpenProfileFromMem(profile, static_cast<cmsUInt32Number>(size));
    if (source == nullptr) return nullptr;
    if (cmsGetColorSpace(source) != ColourSpaceOf(format) || IsSrgb(source, format)) {
      cmsCloseProfile(source);
      return nullptr;
    }
    std::unique_ptr<const MatrixShaper> shaper = format == PixelFormat::kRgb ? MatrixShaper::For(source) : nullptr;
    cmsHTRANSFORM handle = nullptr;
    if (!shaper) {
      cmsHPROFILE target = OpenTarget(format);
      const cmsUInt32Number target_type = format == PixelFormat::kGray ? TYPE_GRAY_8 : TYPE_RGB_8;
      // No pixel cache: one transform serves several threads at once.
      handle = cmsCreateTransform(source, LcmsType(format), target, target_type, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
      cmsCloseProfile(target);
    }
    cmsCloseProfile(source);
    if (handle == nullptr && !shaper) return nullptr;
    return std::shared_ptr<const ColourTransform>(new ColourTransform(handle, std::move(shaper), format));
  });
}

ColourTransform::~ColourTransform() {
  if (handle_ != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(handle_));
}

void ColourTransform::Apply(const uint8_t* in, uint8_t* out, int32_t count) const {
  if (count <= 0) return;
  if (shaper_) return shaper_->Apply(in, out, count);
  cmsDoTransform(static_cast<cmsHTRANSFORM>(handle_), in, out, static_cast<cmsUInt32Number>(count));
  if (format_ != PixelFormat::kGray) return;
  // Grey came out one byte a pixel at the start of the row: spread it to
  // RGB, from the end so that nothing is overwritten before it is read.
  for (int32_t x = count - 1; x >= 0; --x) {
    const uint8_t v = out[x];
    out[x * 3] = out[x * 3 + 1] = out[x * 3 + 2] = v;
  }
}

void PlainCmykToRgb(const uint8_t* cmyk, uint8_t* rgb, int32_t count, bool inverted) {
  for (int32_t x = 0; x < count; ++x, cmyk += 4, rgb += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    rgb[0] = static_cast<uint8_t>((c * k + 127) / 255);
    rgb[1] = static_cast<uint8_t>((m * k + 127) / 255);
    rgb[2] = static_cast<uint8_t>((y * k + 127) / 255);
  }
}

}  // namespace pixtrim
