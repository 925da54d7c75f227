// Colour conversion of embedded profiles to sRGB, and when there is none.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>

#include "codec/colour.h"
#include "support/fixtures.h"

namespace {

using pixtrim::ColourTransform;
using pixtrim::PixelFormat;
using namespace testing_support;

// An empty string arrives as a size of zero, which is how pixels without a profile are put to
// FromProfile. A null result means that they are taken unconverted, so tests that go on to Apply
// assert against it first.
std::shared_ptr<const ColourTransform> For(const std::string& icc, PixelFormat format) {
  return ColourTransform::FromProfile(reinterpret_cast<const uint8_t*>(icc.data()), icc.size(), format);
}

struct NoTransformRow {
  const char* name;
  std::string icc;
  PixelFormat format;
};

// Each row expects null: there is no profile, it already amounts to sRGB, or it cannot be read or
// does not fit the pixel format. The row cut short at 200 bytes still has its whole 128-byte ICC
// header, so a readable header alone must not be enough.
TEST(ColourTransform, PixelsAreTakenAsTheyAreWithoutAUsableNonSrgbProfile) {
  const NoTransformRow rows[] = {
      {"none", "", PixelFormat::kRgb},
      {"sRGB", SrgbProfile(), PixelFormat::kRgb},
      {"sRGB with a tabulated curve", TabulatedSrgbProfile(), PixelFormat::kRgb},
      {"grey with sRGB's curve", SrgbGrayProfile(), PixelFormat::kGray},
      {"not a profile", std::string(600, 'x'), PixelFormat::kRgb},
      {"cut short", DisplayP3Profile().substr(0, 200), PixelFormat::kRgb},
      {"grey profile on RGB pixels", GrayProfile(1.8), PixelFormat::kRgb},
      {"RGB profile on CMYK pixels", DisplayP3Profile(), PixelFormat::kCmyk},
      {"CMYK profile on RGB pixels", CmykProfile(), PixelFormat::kRgb},
  };
  for (const NoTransformRow& row : rows) EXPECT_EQ(For(row.icc, row.format), nullptr) << row.name;
}

// Every colour of a grid through the cube, against Little CMS's own
// colorimetric conversion: within one step, clipped where out of gamut.
TEST(ColourTransform, WideGamutRgbBecomesWhatLittleCmsMakesOfIt) {
  std::vector<uint8_t> grid;
  // Steps of 15 hit both ends, since 255 is 17 x 15: 18 values a channel, 5832 colours and 17496
  // bytes in all.
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) grid.insert(grid.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  const int count = static_cast<int>(grid.size() / 3);
  for (const std::string& icc : {DisplayP3Profile(), AdobeRgbProfile()}) {
    cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM reference = cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    std::vector<uint8_t> expected(grid.size());
    cmsDoTransform(reference, grid.data(), expected.data(), static_cast<cmsUInt32Number>(count));
    // Freed before the ASSERT_NE below, which returns from the test on failure and would leave the
    // handles open.
    cmsDeleteTransform(reference);
    cmsCloseProfile(source);
    cmsCloseProfile(srgb);

    auto transform = For(icc, PixelFormat::kRgb);
    ASSERT_NE(transform, nullptr);
    std::vector<uint8_t> row = grid;
    transform->Apply(row.data(), row.data(), count);  // in place
    int worst = 0, changed = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      worst = std::max(worst, std::abs(row[i] - expected[i]));
      // Counts bytes, not pixels: over 8748 of the 17496 must differ from the input.
      changed += row[i] != grid[i];
    }
    EXPECT_LE(worst, 1);
    EXPECT_GT(changed, static_cast<int>(row.size()) / 2) << "most colours move";
  }
}

// A gamma of -200 takes the curve to infinity in mid-grey, and the matrix
// then subtracts infinities (NaN): such pixels come out black, and
// nothing is read outside the tables (the sanitizers' suite would see it).
TEST(ColourTransform, ACurveThatReachesInfinityGivesBlack) {
  auto transform = For(AdobeRgbProfileWithGamma(-200), PixelFormat::kRgb);
  ASSERT_NE(transform, nullptr);
  std::vector<uint8_t> row = {128, 128, 128, 0, 0, 0, 255, 255, 255};
  transform->Apply(row.data(), row.data(), 3);
  EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + 3), std::vector<uint8_t>({0, 0, 0}));
  // The same input is converted again from a fresh buffer and all three pixels are compared, since
  // a value picked up from outside the tables could differ between runs.
  const std::vector<uint8_t> again = [&] {
    std::vector<uint8_t> r = {128, 128, 128, 0, 0, 0, 255, 255, 255};
    transform->Apply(r.data(), r.data(), 3);
    return r;
  }();
  EXPECT_EQ(row, again);
}

TEST(ColourTransform, GreyStaysExactlyGrey) {
  const std::string icc = GrayProfile(1.8);
  auto transform = For(icc, PixelFormat::kGray);
  ASSERT_NE(transform, nullptr);
  // Sized for the output: the 256 grey bytes fill the first third and Apply widens them in the
  // same buffer. Pixel 1 is written to bytes 3 to 5, where the inputs of pixels 3 to 5 lie, so
  // Apply must not overwrite grey values it has yet to read.
  std::vector<uint8_t> row(256 * 3);
  for (int v = 0; v < 256; ++v) row[v] = static_cast<uint8_t>(v);
  transform->Apply(row.data(), row.data(), 256);  // one byte a pixel in, three out
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(row[v * 3], row[v * 3 + 1]) << v;
    EXPECT_EQ(row[v * 3], row[v * 3 + 2]) << v;
  }
  for (int v = 0; v < 256; v += 15) EXPECT_NEAR(row[v * 3], GrayToSrgb(icc, static_cast<uint8_t>(v)), 1) << v;
  // (64/255)^1.8 is about 0.083 of full light, which sRGB's curve stores as about 81, past the 74
  // asked for.
  EXPECT_GT(row[64 * 3], 64 + 10) << "gamma 1.8 is lighter than sRGB in the shadows";
}

TEST(ColourTransform, CmykGoesThroughItsProfileStoredEitherWay) {
  const std::string icc = CmykProfile();
  const uint8_t inks[][4] = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}};
  // In the order of the inks: bare paper first, then one ink at a time at full strength, so ink 0
  // in a failure message is the paper.
  const std::array<uint8_t, 3> expected[] = {{255, 255, 255},
                                             InkColour(Ink::kCyan),
                                             InkColour(Ink::kMagenta),
                                             InkColour(Ink::kYellow),
                                             InkColour(Ink::kBlack)};
  for (bool inverted : {false, true}) {
    auto transform = For(icc, inverted ? PixelFormat::kInvertedCmyk : PixelFormat::kCmyk);
    ASSERT_NE(transform, nullptr);
    uint8_t in[5 * 4], out[5 * 3];
    // i / 4 is the pixel and i % 4 the ink. Inverted storage keeps 255 minus the ink, so full cyan
    // becomes 0, 255, 255, 255, and both forms must give the same colours.
    for (int i = 0; i < 5 * 4; ++i) in[i] = inverted ? 255 - inks[i / 4][i % 4] : inks[i / 4][i % 4];
    transform->Apply(in, out, 5);
    for (int i = 0; i < 5; ++i)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(out[i * 3 + c], expected[i][c], 6) << "inverted " << inverted << " ink " << i << " channel " << c;
  }
}

TEST(PlainCmykToRgb, InksTakeAwayTheirShareOfTheLight) {
  struct Row {
    uint8_t cmyk[4];
    uint8_t rgb[3];
  };
  // A channel is the light its own ink leaves times the light black leaves: cyan 128 with black
  // 128 gives red 127 x 127 / 255 = 63, while green and blue lose only the black's share and stay
  // at 127.
  const Row rows[] = {{{0, 0, 0, 0}, {255, 255, 255}},   {{255, 0, 0, 0}, {0, 255, 255}},
                      {{0, 255, 0, 0}, {255, 0, 255}},   {{0, 0, 255, 0}, {255, 255, 0}},
                      {{0, 0, 0, 255}, {0, 0, 0}},       {{0, 0, 0, 128}, {127, 127, 127}},
                      {{128, 0, 0, 128}, {63, 127, 127}}};
  for (const Row& row : rows) {
    uint8_t inverted[4], out[3], out_inverted[3];
    for (int c = 0; c < 4; ++c) inverted[c] = static_cast<uint8_t>(255 - row.cmyk[c]);
    pixtrim::PlainCmykToRgb(row.cmyk, out, 1, false);
    pixtrim::PlainCmykToRgb(inverted, out_inverted, 1, true);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(out[c], row.rgb[c]);
      EXPECT_EQ(out_inverted[c], row.rgb[c]);
    }
  }
}

}  // namespace
