// Each ICC profile in a JPEG file whose pixels it fits, and in files whose
// pixels it does not fit (the decoder must ignore it, or fail cleanly);
// damaged profiles; profiles that lie about their colour space; a profile
// over several APP2 markers, as libjpeg reassembles it.
#include <string>
#include <vector>

#include <jpeglib.h>

#include "seed_profiles.h"
#include "seeds.h"
#include "support/images.h"

namespace {

namespace sp = seed_profiles;
using testing_support::JpegCoding;
using testing_support::Pixels;
using Space = JpegCoding::Space;

// The two pictures every profile goes into: RGB quadrants and their inks.
struct Pictures {
  // Both pictures are 16 x 16, a single MCU at 2 x 2 sampling, and are built once and shared by
  // the three writers below.
  Pixels rgb = testing_support::FromImage(testing_support::Quadrants(16, 16));
  Pixels inks = testing_support::QuadrantInks(16, 16);
};

// One factor `h` serves both directions: 2 is 4:2:0, 1 is full resolution. Callers pass 1 for grey
// files, which have no chroma, and for plain CMYK.
JpegCoding With(Space space, const std::string& icc, int h = 2, bool adobe = true) {
  JpegCoding c;
  c.space = space, c.h_sampling = c.v_sampling = h, c.quality = 75, c.icc = icc, c.adobe_marker = adobe;
  return c;
}

void Write(const SeedDirectory& seeds, const std::string& name, const Pixels& pixels, const JpegCoding& coding) {
  testing_support::WriteJpeg(seeds.Path(name + ".jpg"), pixels, coding);
}

std::string IccChunk(int sequence, int count, const std::string& data) {
  // The identifier is 12 bytes with its zero, hence the explicit length; with the two number bytes
  // a chunk has 14 bytes before its data. The numbers are not checked, and callers below rely on
  // being able to pass wrong ones.
  return std::string("ICC_PROFILE\0", 12) + static_cast<char>(sequence) + static_cast<char>(count) + data;
}

void WriteFittingAndNot(const SeedDirectory& seeds, const Pictures& p) {
  // kDefault lets the pixels decide the file's space, so `colour` means a three-component file for
  // p.rgb and a CMYK one for p.inks.
  const Space colour = Space::kDefault, grey = Space::kGray, ycck = Space::kYcck;
  for (const sp::Profile& profile : sp::RgbProfiles()) {
    Write(seeds, "icc-" + profile.name, p.rgb, With(colour, profile.bytes));
    Write(seeds, "icc-" + profile.name + "-on-grey", p.rgb, With(grey, profile.bytes, 1));
  }
  for (const sp::Profile& profile : sp::GreyProfiles()) {
    Write(seeds, "icc-" + profile.name, p.rgb, With(grey, profile.bytes, 1));
    Write(seeds, "icc-" + profile.name + "-on-rgb", p.rgb, With(colour, profile.bytes));
  }
  for (const sp::Profile& profile : sp::CmykProfiles()) {
    Write(seeds, "icc-" + profile.name + "-adobe", p.inks, With(colour, profile.bytes, 1));
    Write(seeds, "icc-" + profile.name + "-plain", p.inks, With(colour, profile.bytes, 1, false));
    Write(seeds, "icc-" + profile.name + "-ycck", p.inks, With(ycck, profile.bytes, 2));
    Write(seeds, "icc-" + profile.name + "-on-rgb", p.rgb, With(colour, profile.bytes));
  }
  Write(seeds, "icc-wide-rgb-on-cmyk", p.inks, With(colour, sp::WideRgb(), 1));
  for (const sp::Profile& profile : sp::OtherProfiles()) {
    Write(seeds, "icc-" + profile.name, p.rgb, With(colour, profile.bytes));
    Write(seeds, "icc-" + profile.name + "-on-grey", p.rgb, With(grey, profile.bytes, 1));
    Write(seeds, "icc-" + profile.name + "-on-cmyk", p.inks, With(colour, profile.bytes, 1));
  }
}

void WriteDamagedAndLying(const SeedDirectory& seeds, const Pictures& p) {
  const Space colour = Space::kDefault, grey = Space::kGray;
  for (const sp::Profile& profile : sp::Damaged("wide-rgb", sp::WideRgb()))
    Write(seeds, "icc-" + profile.name, p.rgb, With(colour, profile.bytes));
  for (const sp::Profile& profile : sp::Damaged("cmyk", sp::Cmyk()))
    Write(seeds, "icc-" + profile.name, p.inks, With(colour, profile.bytes, 1));
  // Profiles that claim the image's colour space but hold another's tables.
  Write(seeds, "icc-rgb-labelled-cmyk", p.inks, With(colour, sp::WithColourSpace(sp::WideRgb(), "CMYK"), 1));
  // The picture follows the label and not the tables. RGB pixels here meet tables for four inks,
  // so comparing the header with the image shows no mismatch. ICC signatures have four characters,
  // hence the space after RGB.
  Write(seeds, "icc-cmyk-labelled-rgb", p.rgb, With(colour, sp::WithColourSpace(sp::Cmyk(), "RGB "), 1));
  Write(seeds, "icc-rgb-labelled-grey", p.rgb, With(grey, sp::WithColourSpace(sp::WideRgb(), "GRAY"), 1));
}

// In order, out of order, with a chunk missing or doubled, numbered wrongly,
// or empty; with a comment between; a CMYK file's profile in a YCCK file.
void WriteChunked(const SeedDirectory& seeds, const Pictures& p) {
  const std::string wide = sp::WideRgb();
  const size_t third = wide.size() / 3;
  // The last part takes the remainder: 500 bytes would split into 166, 166 and 168, and a + b + c
  // is the whole profile again.
  const std::string a = wide.substr(0, third), b = wide.substr(third, third), c = wide.substr(2 * third);
  auto chunks = [&](const std::string& name, std::vector<std::string> payloads) {
    // The icc argument is empty so that the markers added below are the only carriers of the
    // profile.
    JpegCoding coding = With(Space::kDefault, "");
    for (std::string& payload : payloads) coding.markers.push_back({JPEG_APP0 + 2, std::move(payload)});
    Write(seeds, "icc-chunks-" + name, p.rgb, coding);
  };
  chunks("in-order", {IccChunk(1, 3, a), IccChunk(2, 3, b), IccChunk(3, 3, c)});
  // libjpeg orders chunks by their numbers, not their places, so this one gives the same profile
  // as "in-order".
  chunks("reversed", {IccChunk(3, 3, c), IccChunk(2, 3, b), IccChunk(1, 3, a)});
  chunks("missing", {IccChunk(1, 3, a), IccChunk(3, 3, c)});
  chunks("doubled", {IccChunk(1, 3, a), IccChunk(2, 3, b), IccChunk(2, 3, b), IccChunk(3, 3, c)});
  chunks("count-differs", {IccChunk(1, 3, a), IccChunk(2, 2, b), IccChunk(3, 3, c)});
  // Chunk numbers start at 1, so 0 is out of range and number 1 is never given.
  chunks("number-zero", {IccChunk(0, 3, a), IccChunk(2, 3, b), IccChunk(3, 3, c)});
  chunks("beyond-count", {IccChunk(1, 2, a), IccChunk(2, 2, b), IccChunk(3, 2, c)});
  chunks("empty", {IccChunk(1, 1, "")});
  // 13 bytes: the identifier and the number, one short of the 14-byte header.
  chunks("header-cut", {std::string("ICC_PROFILE\0\1", 13)});
  // One letter of the identifier differs, so the whole profile behind it does not count as ICC
  // data.
  chunks("not-icc", {std::string("ICC_PROFILX\0\1\1", 14) + wide});
  JpegCoding between = With(Space::kDefault, "");
  between.markers = {{JPEG_APP0 + 2, IccChunk(1, 2, a + b)}, {JPEG_COM, "between"}, {JPEG_APP0 + 2, IccChunk(2, 2, c)}};
  Write(seeds, "icc-chunks-comment-between", p.rgb, between);
  const std::string cmyk = sp::Cmyk();
  JpegCoding ycck = With(Space::kYcck, "", 2);
  // 100 bytes is less than the 128-byte ICC header, so the header itself is divided between the
  // markers.
  ycck.markers = {{JPEG_APP0 + 2, IccChunk(1, 2, cmyk.substr(0, 100))},
                  {JPEG_APP0 + 2, IccChunk(2, 2, cmyk.substr(100))}};
  Write(seeds, "icc-chunks-ycck", p.inks, ycck);
}

}  // namespace

void WriteJpegProfileSeeds(const SeedDirectory& seeds) {
  const Pictures pictures;
  WriteFittingAndNot(seeds, pictures);
  WriteDamagedAndLying(seeds, pictures);
  WriteChunked(seeds, pictures);
}
