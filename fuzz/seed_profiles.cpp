/*
 * Builds ICC profiles in memory with Little CMS, returns them as byte strings, and makes broken
 * variants by patching those bytes. The builders get a profile handle from primaries and curves,
 * from a sampled lookup table or from a ready-made Little CMS constructor, then pass it to Save,
 * which turns it into bytes and closes it. Curves stay owned by the builder and must outlive the
 * call that puts them into a profile. The damaging functions work on plain bytes at fixed offsets
 * of the ICC header and tag table, whose numbers are big-endian.
 */
#include "seed_profiles.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace seed_profiles {
namespace {

// Little CMS objects freed when the scope ends.
struct Curve {
  cmsToneCurve* curve;
  // Takes ownership of the curve. When it is null the constructor throws, so the destructor does
  // not run on a null curve.
  explicit Curve(cmsToneCurve* c) : curve(c) {
    if (!curve) throw std::runtime_error("lcms2: no tone curve");
  }
  ~Curve() { cmsFreeToneCurve(curve); }
};

// The profile's bytes; the handle is closed.
std::string Save(cmsHPROFILE profile) {
  if (!profile) throw std::runtime_error("lcms2: no profile");
  cmsUInt32Number size = 0;
  std::string bytes;
  // The first call, without a buffer, only reports the size; the second fills the buffer. If
  // either fails, bytes ends up empty, and the throw waits until the handle is closed.
  if (cmsSaveProfileToMem(profile, nullptr, &size)) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  cmsCloseProfile(profile);
  if (bytes.empty()) throw std::runtime_error("lcms2: cannot save a profile");
  return bytes;
}

cmsCIExyY D65() {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  return white;
}

// All three channels share one curve, which is borrowed: the caller frees it afterwards.
std::string MatrixRgb(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  const cmsCIExyY white = D65();
  cmsToneCurve* curves[3] = {curve, curve, curve};
  return Save(cmsCreateRGBProfile(&white, &primaries, curves));
}

const cmsCIExyYTRIPLE kSrgbPrimaries = {{0.6400, 0.3300, 1.0}, {0.3000, 0.6000, 1.0}, {0.1500, 0.0600, 1.0}};
const cmsCIExyYTRIPLE kAdobePrimaries = {{0.6400, 0.3300, 1.0}, {0.2100, 0.7100, 1.0}, {0.1500, 0.0600, 1.0}};
const cmsCIExyYTRIPLE kP3Primaries = {{0.6800, 0.3200, 1.0}, {0.2650, 0.6900, 1.0}, {0.1500, 0.0600, 1.0}};

cmsToneCurve* SrgbCurve() {
  // In order the exponent, a, b, c and d of Little CMS's type 4 curve: (a * x + b) ^ 2.4 from x =
  // d upwards, and c * x below it. The caller frees the result.
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

// A lookup table of `grid` points a side from `inputs` channels to Lab
// (in version 4's 16-bit encoding): lighter as the inputs say, with a tint so
// that the channels differ.
cmsPipeline* ToLab(int inputs, int grid, bool subtractive) {
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, static_cast<cmsUInt32Number>(inputs), 3);
  // The table has grid ^ inputs nodes of three values, so 4 inputs at 2 points a side make 16
  // nodes. It starts without data and the sampler below fills it.
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, static_cast<cmsUInt32Number>(grid),
                                          static_cast<cmsUInt32Number>(inputs), 3, nullptr);
  // The sampler is a plain C callback, so the lambda cannot capture; its settings travel through
  // the void pointer.
  struct Cargo {
    int inputs;
    bool subtractive;
  } cargo{inputs, subtractive};
  cmsStageSampleCLut16bit(
      clut,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* data) -> cmsInt32Number {
        const auto* c = static_cast<const Cargo*>(data);
        double light = 0;
        for (int i = 0; i < std::min(c->inputs, 3); ++i) light += in[i] / 65535.0;
        light /= std::min(c->inputs, 3);
        // Ink darkens: the mean of the first three inks is inverted, then scaled by what the
        // fourth leaves. With that mean at 0.5 and the fourth ink at 0.5, light is 0.5 * 0.5 =
        // 0.25.
        if (c->subtractive) light = (1 - light) * (c->inputs == 4 ? 1 - in[3] / 65535.0 : 1);
        out[0] = static_cast<cmsUInt16Number>(std::lround(light * 65535));
        // 0x8080 is neutral in this encoding. The difference divided by 8 is at most 8191 either
        // way, so the result stays between 24705 and 41087 and cannot wrap.
        out[1] = static_cast<cmsUInt16Number>(0x8080 + (c->inputs > 1 ? (in[0] - in[1]) / 8 : 0));
        out[2] = static_cast<cmsUInt16Number>(0x8080 + (c->inputs > 2 ? (in[1] - in[2]) / 8 : 0));
        return TRUE;
      },
      &cargo, 0);
  // Curves on either side: Little CMS saves a table in the form
  // "A curves, table, B curves" and no other.
  cmsPipelineInsertStage(lut, cmsAT_END,
                         cmsStageAllocToneCurves(nullptr, static_cast<cmsUInt32Number>(inputs), nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  return lut;
}

// A profile of lookup tables from `space` to Lab.
std::string LutProfile(cmsColorSpaceSignature space, cmsProfileClassSignature device_class, int inputs, int grid,
                       double version, bool subtractive) {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  // The version has to be set before the tags are written, because Little CMS picks the stored
  // form of a lookup table from it.
  cmsSetProfileVersion(profile, version);
  cmsSetDeviceClass(profile, device_class);
  cmsSetColorSpace(profile, space);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline* lut = ToLab(inputs, grid, subtractive);
  cmsWriteTag(profile, cmsSigAToB0Tag, lut);
  // Writing the tag made a copy, so the pipeline can go before the profile is saved.
  cmsPipelineFree(lut);
  return Save(profile);
}

std::string Named() {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigNamedColorClass);
  cmsSetColorSpace(profile, cmsSigRgbData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsNAMEDCOLORLIST* list = cmsAllocNamedColorList(nullptr, 2, 3, "seed ", " ink");
  cmsUInt16Number pcs[3] = {0x8000, 0x8080, 0x8080}, colorant[cmsMAXCHANNELS] = {0x1000, 0x2000, 0x3000};
  cmsAppendNamedColor(list, "one", pcs, colorant);
  // The second colour differs from the first only in name and lightness, which goes from about
  // half to full.
  pcs[0] = 0xFFFF;
  cmsAppendNamedColor(list, "two", pcs, colorant);
  cmsWriteTag(profile, cmsSigNamedColor2Tag, list);
  cmsFreeNamedColorList(list);
  return Save(profile);
}

void Put32(std::string& bytes, size_t at, uint32_t value) {
  // A number that would cross the end is not written at all, so the string never grows.
  if (at + 4 > bytes.size()) return;
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Stops at the end of the data: with only the bytes 12 34 left the result is 0x1234, and beyond
  // the end it is 0.
  for (int i = 0; i < 4 && at + i < bytes.size(); ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// The header is 128 bytes, then the tag count and 12 bytes a tag:
// signature, offset, size.
constexpr size_t kTagCount = 128, kFirstTag = 132, kTagEntry = 12;

}  // namespace

std::string WideRgb() {
  Curve gamma(cmsBuildGamma(nullptr, 2.2));
  return MatrixRgb(kAdobePrimaries, gamma.curve);
}

std::string Cmyk() { return LutProfile(cmsSigCmykData, cmsSigOutputClass, 4, 2, 4.3, true); }

std::vector<Profile> RgbProfiles() {
  std::vector<Profile> out;
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  out.push_back({"srgb", Save(srgb)});
  out.push_back({"wide-rgb", WideRgb()});
  // Display P3 with its tone curve as a table, as phones write it.
  std::vector<cmsUInt16Number> table(256);
  // The ends are exact: entry 0 is 0 and entry 255 is 65535.
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = static_cast<cmsUInt16Number>(std::lround(65535 * std::pow(i / 255.0, 1.8)));
  Curve tabulated(cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data()));
  out.push_back({"p3-table", MatrixRgb(kP3Primaries, tabulated.curve)});
  // sRGB's primaries with another curve, and sRGB's curve with one primary
  // moved: each fails one test of "is this sRGB".
  Curve gamma(cmsBuildGamma(nullptr, 2.2));
  out.push_back({"srgb-primaries-gamma22", MatrixRgb(kSrgbPrimaries, gamma.curve)});
  Curve srgb_curve(SrgbCurve());
  cmsCIExyYTRIPLE moved = kSrgbPrimaries;
  moved.Blue.x = 0.16;
  out.push_back({"srgb-curve-moved-blue", MatrixRgb(moved, srgb_curve.curve)});
  moved = kSrgbPrimaries;
  moved.Green.y = 0.61;
  out.push_back({"srgb-curve-moved-green", MatrixRgb(moved, srgb_curve.curve)});
  out.push_back({"rgb-lut", LutProfile(cmsSigRgbData, cmsSigDisplayClass, 3, 5, 4.3, false)});
  out.push_back({"rgb-lut-v2", LutProfile(cmsSigRgbData, cmsSigInputClass, 3, 3, 2.1, false)});
  return out;
}

std::vector<Profile> GreyProfiles() {
  std::vector<Profile> out;
  Curve srgb_curve(SrgbCurve());
  out.push_back({"grey-srgb-curve", Save(cmsCreateGrayProfile(cmsD50_xyY(), srgb_curve.curve))});
  Curve gamma(cmsBuildGamma(nullptr, 2.2));
  out.push_back({"grey-gamma22", Save(cmsCreateGrayProfile(cmsD50_xyY(), gamma.curve))});
  out.push_back({"grey-lut", LutProfile(cmsSigGrayData, cmsSigDisplayClass, 1, 9, 4.3, false)});
  return out;
}

std::vector<Profile> CmykProfiles() {
  std::vector<Profile> out;
  out.push_back({"cmyk-lut", Cmyk()});
  out.push_back({"cmyk-lut-v2", LutProfile(cmsSigCmykData, cmsSigOutputClass, 4, 3, 2.1, true)});
  // A device link of curves (Little CMS's ink-limiting link is a table of
  // 17 points a side: 650 KB, over a seed's size).
  Curve gamma(cmsBuildGamma(nullptr, 1.3));
  // One curve object serves all four channels and is freed once, by its owner.
  cmsToneCurve* curves[4] = {gamma.curve, gamma.curve, gamma.curve, gamma.curve};
  out.push_back({"cmyk-link", Save(cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves))});
  return out;
}

std::vector<Profile> OtherProfiles() {
  std::vector<Profile> out;
  out.push_back({"lab4", Save(cmsCreateLab4Profile(nullptr))});
  out.push_back({"lab2", Save(cmsCreateLab2Profile(nullptr))});
  out.push_back({"xyz", Save(cmsCreateXYZProfile())});
  out.push_back({"abstract", Save(cmsCreateBCHSWabstractProfile(9, 10, 1.2, 5, 1.1, 5000, 6500))});
  out.push_back({"null", Save(cmsCreateNULLProfile())});
  out.push_back({"named", Named()});
  Curve gamma(cmsBuildGamma(nullptr, 1.8));
  cmsToneCurve* curves[3] = {gamma.curve, gamma.curve, gamma.curve};
  out.push_back({"rgb-link", Save(cmsCreateLinearizationDeviceLink(cmsSigRgbData, curves))});
  return out;
}

std::vector<Profile> Damaged(const std::string& name, const std::string& bytes) {
  std::vector<Profile> out;
  for (int eighth : {1, 3, 5, 7}) {
    // Multiplies before dividing, so 1000 bytes at three eighths give 375. The lower bound of 1
    // keeps a tiny profile from yielding an empty seed.
    const size_t length = std::max<size_t>(bytes.size() * eighth / 8, 1);
    out.push_back({name + "-cut" + std::to_string(eighth), bytes.substr(0, length)});
    std::string agreeing = bytes.substr(0, length);
    // The header's first four bytes hold the profile's size. The copy above still states the full
    // length; this one states the shortened length, so a plain size comparison does not reject it.
    Put32(agreeing, 0, static_cast<uint32_t>(length));
    out.push_back({name + "-cut" + std::to_string(eighth) + "-sized", agreeing});
  }
  out.push_back({name + "-header-only", bytes.substr(0, 128)});
  const uint32_t tags = Get32(bytes, kTagCount);
  for (uint32_t t = 0; t < tags; ++t) {
    const size_t entry = kFirstTag + t * kTagEntry;
    std::string past = bytes;
    // The offset field follows the four-byte signature, and 16 bytes beyond the end leaves no byte
    // of the tag inside the data.
    Put32(past, entry + 4, static_cast<uint32_t>(bytes.size()) + 16);
    out.push_back({name + "-tag" + std::to_string(t) + "-past-end", past});
    std::string onto = bytes;  // this tag's offset and size are the next (or first) tag's
    // The last tag wraps round to the first: of three tags, tag 2 takes the place of tag 0. With
    // no tags the loop does not run, so the remainder never divides by zero.
    const size_t other = kFirstTag + ((t + 1) % tags) * kTagEntry;
    Put32(onto, entry + 4, Get32(bytes, other + 4));
    Put32(onto, entry + 8, Get32(bytes, other + 8));
    out.push_back({name + "-tag" + std::to_string(t) + "-onto-another", onto});
    std::string short_size = bytes;
    // Four bytes hold just the type signature that opens a tag's data, with nothing after it.
    Put32(short_size, entry + 8, 4);
    out.push_back({name + "-tag" + std::to_string(t) + "-size4", short_size});
  }
  std::string many = bytes;
  // 65536 entries of 12 bytes would need 786432 bytes of tag table.
  Put32(many, kTagCount, 0x10000);
  out.push_back({name + "-tag-count", many});
  std::string signature = bytes;
  // Offset 36 is the first letter of the "acsp" signature that ICC profiles carry, so the bytes
  // must be longer than that.
  signature[36] = 'x';
  out.push_back({name + "-signature", signature});
  std::string version = bytes;
  Put32(version, 8, 0x09000000);
  out.push_back({name + "-version9", version});
  return out;
}

std::string WithColourSpace(std::string bytes, const char space[4]) {
  // The colour space field is bytes 16 to 19; shorter input comes back unchanged. The explicit
  // length means space needs no terminating zero.
  if (bytes.size() >= 20) bytes.replace(16, 4, space, 4);
  return bytes;
}

}  // namespace seed_profiles
