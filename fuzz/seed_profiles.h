// ICC profiles for the fuzzer's seeds, made with Little CMS's own API when the
// seeds are written: one of each kind it reads (matrix and tone curves, grey
// tone curve, lookup tables for RGB, grey and CMYK, Lab, XYZ, abstract,
// device links, named colours) and damaged copies of them. Each is a few
// hundred bytes to a few kilobytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace seed_profiles {

struct Profile {
  std::string name;   // for the seed's file name
  std::string bytes;  // as embedded in a file
};

// The profiles an RGB image may carry: sRGB itself (nothing to convert),
// wide-gamut matrix profiles, near misses of sRGB, a lookup-table profile.
std::vector<Profile> RgbProfiles();
// Grey: sRGB's tone curve (nothing to convert), gamma 2.2, a lookup table.
std::vector<Profile> GreyProfiles();
// CMYK output profiles (lookup tables, version 2 and 4) and a
// device link.
std::vector<Profile> CmykProfiles();
// What no image colour space matches: Lab, XYZ, abstract, named colours, the
// null profile, an RGB linearisation device link.
std::vector<Profile> OtherProfiles();

// The one wide-gamut RGB matrix profile and the CMYK profile of the lists
// above, for the seeds that damage or split them.
std::string WideRgb();
std::string Cmyk();

// Damaged copies of a profile: cut at several lengths (with and without the
// size in its header agreeing), tag offsets and sizes past the end or onto
// another tag, a tag count beyond the data, a wrong signature or version.
std::vector<Profile> Damaged(const std::string& name, const std::string& bytes);

// The profile with its colour space field replaced (a four-letter
// signature such as "CMYK"): a profile that lies about the pixels.
std::string WithColourSpace(std::string bytes, const char space[4]);

}  // namespace seed_profiles
