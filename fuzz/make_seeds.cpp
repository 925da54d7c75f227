// Writes the fuzzer's seed corpus into the directory given: small JPEG and
// PNG files of the kinds the decoders branch on (sampling factors,
// progressive and arithmetic coding, restart markers, grey, CMYK and YCCK,
// metadata markers, a truncated stream; PNG colour types, bit depths,
// palettes with transparency, interlacing), embedded ICC profiles of every
// kind Little CMS reads (seed_profiles.h), damaged ones, and baseline files
// with restart markers large enough for the decoder to split them. Most
// files are a few hundred bytes to a few kilobytes, so the fuzzer spends its
// time on structure; none is over the fuzzer's largest input (64 KiB).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "progressive_seeds.h"
#include "seed_profiles.h"
#include "support/images.h"

namespace {

using testing_support::Image;
using testing_support::JpegCoding;
using testing_support::Pixels;
using testing_support::Quadrants;

std::string g_dir;

std::string PathOf(const std::string& name) { return g_dir + "/" + name; }

struct File {
  FILE* f;
  explicit File(const std::string& name) : f(std::fopen(PathOf(name).c_str(), "wb")) {
    if (!f) throw std::runtime_error("cannot write " + name);
  }
  ~File() { std::fclose(f); }
};

// The quadrant pattern in CMYK: the complement of each colour, and some
// black.
Pixels QuadrantInks(int width, int height) {
  const Image picture = Quadrants(width, height);
  Pixels pixels(width, height, 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = picture.At(x, y);
      uint8_t* out = pixels.At(x, y);
      out[0] = 255 - p[0], out[1] = 255 - p[1], out[2] = 255 - p[2], out[3] = 200;
    }
  return pixels;
}

// Pseudo-random pixels: entropy-coded data full of stuffed 0xFF bytes.
Pixels Noise(int width, int height, int components) {
  Pixels pixels(width, height, components);
  uint32_t state = 2463534242u;
  for (uint8_t& v : pixels.data) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    v = static_cast<uint8_t>(state);
  }
  return pixels;
}

// A PNG of the given colour type and bit depth made from the quadrant
// pattern; `extra` may add chunks before the image data.
void WritePngWith(const std::string& name, int width, int height, int color_type, int bit_depth, bool interlaced,
                  const std::function<void(png_structp, png_infop)>& extra = {}) {
  const Image picture = Quadrants(width, height);
  File file(name);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed on " + name);
  }
  png_init_io(png, file.f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bit_depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    png_byte alpha[4] = {255, 128, 0, 255};
    png_set_PLTE(png, info, palette, 4);
    png_set_tRNS(png, info, alpha, 4, nullptr);
  }
  if (extra) extra(png, info);
  png_write_info(png, info);
  if (bit_depth == 16) png_set_swap(png);  // rows below are little-endian samples
  if (bit_depth < 8) png_set_packing(png);

  const int channels = png_get_channels(png, info);
  const int bytes = bit_depth == 16 ? 2 : 1;
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(height),
                                          std::vector<png_byte>(static_cast<size_t>(width) * channels * bytes));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = picture.At(x, y);
      const int grey = (p[0] + p[1] + p[2]) / 3;
      int samples[4] = {p[0], p[1], p[2], (x + y) % 2 ? 255 : 96};
      if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) samples[0] = grey, samples[1] = samples[3];
      if (color_type == PNG_COLOR_TYPE_PALETTE) samples[0] = (x * 2 / width) + 2 * (y * 2 / height);
      for (int c = 0; c < channels; ++c) {
        int value = samples[c];
        if (bit_depth < 8 && color_type != PNG_COLOR_TYPE_PALETTE) value >>= 8 - bit_depth;
        png_byte* out = &rows[static_cast<size_t>(y)][(static_cast<size_t>(x) * channels + c) * bytes];
        out[0] = static_cast<png_byte>(value);
        if (bytes == 2) out[1] = static_cast<png_byte>(value);
      }
    }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

void WriteBytes(const std::string& name, const std::string& bytes) {
  File file(name);
  std::fwrite(bytes.data(), 1, bytes.size(), file.f);
}

void WriteSeeds() {
  using testing_support::WriteJpeg;
  using testing_support::WritePng;
  using Space = JpegCoding::Space;
  // Coding options over libjpeg's defaults for a photo: 4:2:0, quality 75.
  auto coding = [](const std::function<void(JpegCoding&)>& tweak = {}) {
    JpegCoding c;
    c.h_sampling = c.v_sampling = 2;
    c.quality = 75;
    if (tweak) tweak(c);
    return c;
  };
  auto sampled = [](int h, int v, bool progressive, Space space, int quality) {
    JpegCoding c;
    c.h_sampling = h, c.v_sampling = v, c.progressive = progressive, c.space = space, c.quality = quality;
    return c;
  };
  const Space rgb = Space::kDefault, grey = Space::kGray;
  WriteJpeg(PathOf("444.jpg"), Quadrants(33, 17), sampled(1, 1, false, rgb, 95));
  WriteJpeg(PathOf("420.jpg"), Quadrants(64, 48), sampled(2, 2, false, rgb, 85));
  WriteJpeg(PathOf("422.jpg"), Quadrants(31, 9), sampled(2, 1, false, rgb, 75));
  WriteJpeg(PathOf("440.jpg"), Quadrants(18, 30), sampled(1, 2, false, rgb, 75));
  WriteJpeg(PathOf("progressive.jpg"), Quadrants(40, 30), sampled(2, 2, true, rgb, 80));
  WriteJpeg(PathOf("grey.jpg"), Quadrants(17, 23), sampled(1, 1, false, grey, 90));
  WriteJpeg(PathOf("grey-progressive.jpg"), Quadrants(20, 20), sampled(1, 1, true, grey, 60));
  WriteJpeg(PathOf("one-pixel.jpg"), Quadrants(1, 1));
  WriteJpeg(PathOf("tall.jpg"), Quadrants(3, 200), sampled(2, 2, false, rgb, 50));
  WriteJpeg(PathOf("wide.jpg"), Quadrants(300, 2), sampled(2, 2, false, rgb, 50));
  WriteJpeg(PathOf("quality5.jpg"), Quadrants(50, 50), sampled(2, 2, false, rgb, 5));

  // CMYK as libjpeg stores it by default: every ink at full resolution.
  WriteJpeg(PathOf("cmyk-adobe.jpg"), QuadrantInks(24, 16), sampled(1, 1, false, rgb, 75));
  WriteJpeg(PathOf("cmyk-plain.jpg"), QuadrantInks(24, 16), coding([](JpegCoding& c) {
    c.h_sampling = c.v_sampling = 1;
    c.adobe_marker = false;
  }));
  WriteJpeg(PathOf("ycck.jpg"), QuadrantInks(16, 24), coding([](JpegCoding& c) { c.space = Space::kYcck; }));
  WriteJpeg(PathOf("rgb-unconverted.jpg"), Quadrants(16, 16), coding([](JpegCoding& c) {
    c.space = Space::kRgb;
    c.h_sampling = c.v_sampling = 1;
  }));
  WriteJpeg(PathOf("arithmetic.jpg"), Quadrants(30, 20), coding([](JpegCoding& c) { c.arithmetic = true; }));
  WriteJpeg(PathOf("arithmetic-progressive.jpg"), Quadrants(30, 20),
            coding([](JpegCoding& c) { c.arithmetic = c.progressive = true; }));
  // One restart marker for each row of MCUs (48 pixels are 3 MCUs of 16).
  WriteJpeg(PathOf("restarts.jpg"), Quadrants(48, 48), coding([](JpegCoding& c) { c.restart_interval = 3; }));
  // Wide enough to be decoded at 1/8 for the 64-pixel width: its DC terms
  // go through a baseline stream of their own.
  WriteJpeg(PathOf("progressive-dc-only.jpg"), Quadrants(1040, 64), coding([](JpegCoding& c) {
    c.h_sampling = 2, c.v_sampling = 1, c.progressive = true, c.restart_interval = 5;
  }));
  WriteJpeg(PathOf("optimised.jpg"), Quadrants(40, 40), coding([](JpegCoding& c) { c.optimize_coding = true; }));
  WriteJpeg(PathOf("no-jfif.jpg"), Quadrants(16, 8), coding([](JpegCoding& c) { c.jfif = false; }));
  WriteJpeg(PathOf("odd-sampling.jpg"), Quadrants(37, 29), coding([](JpegCoding& c) {
    c.sampling = {{4, 1}, {2, 1}, {1, 1}};  // every component differently
  }));
  WriteJpeg(PathOf("metadata.jpg"), Quadrants(16, 16), coding([](JpegCoding& c) {
    static const char exif[] =
        "Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0";
    c.markers = {{JPEG_APP0 + 1, std::string(exif, sizeof exif - 1)}, {JPEG_COM, "a comment"}};
    c.icc = std::string(160, '\x11');
  }));

  // A stream cut short: the decoder delivers what it has, with a warning.
  const std::string whole = testing_support::EncodeJpeg(testing_support::FromImage(Quadrants(64, 48)),
                                                        sampled(2, 2, false, rgb, 85));
  WriteBytes("truncated.jpg", whole.substr(0, whole.size() * 2 / 3));
  WriteBytes("header-only.jpg", whole.substr(0, whole.find("\xFF\xDA")));

  std::vector<uint8_t> alpha(20 * 10);
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>(i * 37);
  WritePng(PathOf("rgba.png"), Quadrants(20, 10), alpha);
  WritePng(PathOf("opaque.png"), Quadrants(7, 3));
  WritePngWith("rgb8.png", 12, 9, PNG_COLOR_TYPE_RGB, 8, false);
  WritePngWith("rgb16.png", 9, 7, PNG_COLOR_TYPE_RGB, 16, false);
  WritePngWith("rgba16.png", 6, 6, PNG_COLOR_TYPE_RGB_ALPHA, 16, false);
  WritePngWith("grey8.png", 11, 5, PNG_COLOR_TYPE_GRAY, 8, false);
  WritePngWith("grey1.png", 13, 4, PNG_COLOR_TYPE_GRAY, 1, false);
  WritePngWith("grey-alpha.png", 8, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false);
  WritePngWith("palette-trns.png", 10, 10, PNG_COLOR_TYPE_PALETTE, 2, false);
  WritePngWith("interlaced.png", 17, 13, PNG_COLOR_TYPE_RGB_ALPHA, 8, true);
  WritePngWith("colour-chunks.png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false, [](png_structp png, png_infop info) {
    png_set_gAMA(png, info, 0.45455);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_color_16 background{};
    background.red = 10, background.green = 20, background.blue = 30;
    png_set_bKGD(png, info, &background);
  });
}


// ---- Embedded ICC profiles ----

std::string IccChunk(int sequence, int count, const std::string& data) {
  return std::string("ICC_PROFILE\0", 12) + static_cast<char>(sequence) + static_cast<char>(count) + data;
}

// Each profile in a file whose pixels it fits, and in files whose pixels it
// does not fit (the decoder must ignore it, or fail cleanly).
void WriteProfileSeeds() {
  using Space = JpegCoding::Space;
  namespace sp = seed_profiles;
  const Pixels rgb = testing_support::FromImage(Quadrants(16, 16));
  const Pixels inks = QuadrantInks(16, 16);
  auto with = [](Space space, const std::string& icc, int h = 2, bool adobe = true) {
    JpegCoding c;
    c.space = space, c.h_sampling = c.v_sampling = h, c.quality = 75, c.icc = icc, c.adobe_marker = adobe;
    return c;
  };
  const Space colour = Space::kDefault, grey = Space::kGray, ycck = Space::kYcck;
  auto jpeg = [](const std::string& name, const Pixels& pixels, const JpegCoding& coding) {
    testing_support::WriteJpeg(PathOf(name + ".jpg"), pixels, coding);
  };
  for (const sp::Profile& p : sp::RgbProfiles()) {
    jpeg("icc-" + p.name, rgb, with(colour, p.bytes));
    jpeg("icc-" + p.name + "-on-grey", rgb, with(grey, p.bytes, 1));
  }
  for (const sp::Profile& p : sp::GreyProfiles()) {
    jpeg("icc-" + p.name, rgb, with(grey, p.bytes, 1));
    jpeg("icc-" + p.name + "-on-rgb", rgb, with(colour, p.bytes));
  }
  for (const sp::Profile& p : sp::CmykProfiles()) {
    jpeg("icc-" + p.name + "-adobe", inks, with(colour, p.bytes, 1));
    jpeg("icc-" + p.name + "-plain", inks, with(colour, p.bytes, 1, false));
    jpeg("icc-" + p.name + "-ycck", inks, with(ycck, p.bytes, 2));
    jpeg("icc-" + p.name + "-on-rgb", rgb, with(colour, p.bytes));
  }
  jpeg("icc-wide-rgb-on-cmyk", inks, with(colour, sp::WideRgb(), 1));
  for (const sp::Profile& p : sp::OtherProfiles()) {
    jpeg("icc-" + p.name, rgb, with(colour, p.bytes));
    jpeg("icc-" + p.name + "-on-grey", rgb, with(grey, p.bytes, 1));
    jpeg("icc-" + p.name + "-on-cmyk", inks, with(colour, p.bytes, 1));
  }
  for (const sp::Profile& p : sp::Damaged("wide-rgb", sp::WideRgb())) jpeg("icc-" + p.name, rgb, with(colour, p.bytes));
  for (const sp::Profile& p : sp::Damaged("cmyk", sp::Cmyk())) jpeg("icc-" + p.name, inks, with(colour, p.bytes, 1));
  // Profiles that claim the image's colour space but hold another's tables.
  jpeg("icc-rgb-labelled-cmyk", inks, with(colour, sp::WithColourSpace(sp::WideRgb(), "CMYK"), 1));
  jpeg("icc-cmyk-labelled-rgb", rgb, with(colour, sp::WithColourSpace(sp::Cmyk(), "RGB "), 1));
  jpeg("icc-rgb-labelled-grey", rgb, with(grey, sp::WithColourSpace(sp::WideRgb(), "GRAY"), 1));

  // A profile over several APP2 markers, as libjpeg reassembles it: in
  // order, out of order, with a chunk missing or doubled, numbered wrongly,
  // or empty.
  const std::string wide = sp::WideRgb();
  const size_t third = wide.size() / 3;
  const std::string a = wide.substr(0, third), b = wide.substr(third, third), c = wide.substr(2 * third);
  auto chunks = [&](const std::string& name, std::vector<std::string> payloads) {
    JpegCoding coding = with(colour, "");
    for (std::string& payload : payloads) coding.markers.push_back({JPEG_APP0 + 2, std::move(payload)});
    jpeg("icc-chunks-" + name, rgb, coding);
  };
  chunks("in-order", {IccChunk(1, 3, a), IccChunk(2, 3, b), IccChunk(3, 3, c)});
  chunks("reversed", {IccChunk(3, 3, c), IccChunk(2, 3, b), IccChunk(1, 3, a)});
  chunks("missing", {IccChunk(1, 3, a), IccChunk(3, 3, c)});
  chunks("doubled", {IccChunk(1, 3, a), IccChunk(2, 3, b), IccChunk(2, 3, b), IccChunk(3, 3, c)});
  chunks("count-differs", {IccChunk(1, 3, a), IccChunk(2, 2, b), IccChunk(3, 3, c)});
  chunks("number-zero", {IccChunk(0, 3, a), IccChunk(2, 3, b), IccChunk(3, 3, c)});
  chunks("beyond-count", {IccChunk(1, 2, a), IccChunk(2, 2, b), IccChunk(3, 2, c)});
  chunks("empty", {IccChunk(1, 1, "")});
  chunks("header-cut", {std::string("ICC_PROFILE\0\1", 13)});
  chunks("not-icc", {std::string("ICC_PROFILX\0\1\1", 14) + wide});
  {
    JpegCoding coding = with(colour, "");
    coding.markers = {{JPEG_APP0 + 2, IccChunk(1, 2, a + b)}, {JPEG_COM, "between"}, {JPEG_APP0 + 2, IccChunk(2, 2, c)}};
    jpeg("icc-chunks-comment-between", rgb, coding);
  }
  // A CMYK file's profile over two markers, in a YCCK file.
  {
    const std::string cmyk = sp::Cmyk();
    JpegCoding coding = with(ycck, "", 2);
    coding.markers = {{JPEG_APP0 + 2, IccChunk(1, 2, cmyk.substr(0, 100))},
                      {JPEG_APP0 + 2, IccChunk(2, 2, cmyk.substr(100))}};
    jpeg("icc-chunks-ycck", inks, coding);
  }
}

// ---- Restart markers: the split decode ----

// The offsets of the restart markers (of their 0xFF) in a baseline file.
std::vector<size_t> RestartMarkers(const std::string& jpeg) {
  std::vector<size_t> at;
  for (size_t i = jpeg.find("\xFF\xDA"); i != std::string::npos && i + 1 < jpeg.size(); ++i)
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && (static_cast<uint8_t>(jpeg[i + 1]) & 0xF8) == 0xD0) at.push_back(i);
  return at;
}

// The same file damaged in the ways the split must notice: a marker
// misnumbered (above the helper's band, and inside it), fill bytes before
// markers, the data ending early or at an EOI in the band, garbage in the
// rows above the band (the file's decoder warns), a frame marked as
// extended-sequential (the same data).
void WriteRestartDamage(const std::string& name, const std::string& jpeg) {
  const std::vector<size_t> markers = RestartMarkers(jpeg);
  if (markers.size() < 8) throw std::runtime_error(name + ": too few restart markers");
  auto at = [&](int percent) { return markers[markers.size() * static_cast<size_t>(percent) / 100]; };
  for (int percent : {30, 60, 90}) {
    std::string misnumbered = jpeg;
    misnumbered[at(percent) + 1] = static_cast<char>(0xD0 + ((misnumbered[at(percent) + 1] - 0xD0 + 3) & 7));
    WriteBytes(name + "-misnumbered" + std::to_string(percent) + ".jpg", misnumbered);
  }
  std::string filled = jpeg;
  for (int percent : {80, 50}) filled.insert(at(percent), "\xFF\xFF\xFF");
  WriteBytes(name + "-fill-bytes.jpg", filled);
  WriteBytes(name + "-cut70.jpg", jpeg.substr(0, at(70) + 40));
  WriteBytes(name + "-cut30.jpg", jpeg.substr(0, at(30) + 20));
  WriteBytes(name + "-cut-at-marker.jpg", jpeg.substr(0, at(75) + 1));
  std::string eoi = jpeg;
  eoi[at(85) + 1] = static_cast<char>(0xD9);
  WriteBytes(name + "-eoi-in-band.jpg", eoi);
  std::string garbage = jpeg;
  for (size_t i = at(10) + 2; i < at(10) + 12 && i < at(11); ++i) garbage[i] = static_cast<char>(0xA5 ^ i);
  WriteBytes(name + "-garbage-above.jpg", garbage);
  std::string other_marker = jpeg;
  other_marker[at(65) + 1] = static_cast<char>(0xFE);  // a COM marker where a restart marker should be
  WriteBytes(name + "-com-in-band.jpg", other_marker);
  std::string extended = jpeg;
  const size_t sof = extended.find("\xFF\xC0");
  if (sof != std::string::npos) extended[sof + 1] = static_cast<char>(0xC1);
  WriteBytes(name + "-extended.jpg", extended);
}

void WriteRestartSeeds() {
  using Space = JpegCoding::Space;
  auto restart = [](int h, int v, int interval, Space space = Space::kDefault) {
    JpegCoding c;
    c.h_sampling = h, c.v_sampling = v, c.restart_interval = interval, c.space = space;
    c.quality = 20, c.optimize_coding = true;
    return c;
  };
  using testing_support::FromImage;
  // Over the split's 2^21 pixels, and small in bytes: flat quadrants at
  // quality 20 with fitted Huffman tables are a few bits a block. One restart
  // interval a row of MCUs (2048 / 16), in half rows, and in intervals that
  // meet a row's start only every third row.
  const Pixels big = FromImage(Quadrants(2048, 1032));
  const std::string big420 = testing_support::EncodeJpeg(big, restart(2, 2, 128));
  WriteBytes("restart-2mp.jpg", big420);
  WriteBytes("restart-2mp-half-rows.jpg", testing_support::EncodeJpeg(big, restart(2, 2, 64)));
  WriteBytes("restart-2mp-every-third-row.jpg", testing_support::EncodeJpeg(big, restart(2, 2, 96)));
  WriteBytes("restart-2mp-grey.jpg", testing_support::EncodeJpeg(big, restart(1, 1, 256, Space::kGray)));
  WriteRestartDamage("restart-2mp", big420);

  // Smaller ones: the fuzz target lets the split take any size.
  const Pixels small = FromImage(Quadrants(256, 256));
  const std::string small420 = testing_support::EncodeJpeg(small, restart(2, 2, 16));
  WriteBytes("restart-420.jpg", small420);
  WriteRestartDamage("restart-420", small420);
  WriteBytes("restart-444.jpg", testing_support::EncodeJpeg(small, restart(1, 1, 32)));
  WriteBytes("restart-422.jpg", testing_support::EncodeJpeg(small, restart(2, 1, 8)));
  WriteBytes("restart-440.jpg", testing_support::EncodeJpeg(small, restart(1, 2, 32)));
  WriteBytes("restart-grey.jpg", testing_support::EncodeJpeg(small, restart(1, 1, 32, Space::kGray)));
  WriteBytes("restart-grey-sampled.jpg", testing_support::EncodeJpeg(small, restart(2, 2, 16, Space::kGray)));
  WriteBytes("restart-rgb.jpg", testing_support::EncodeJpeg(small, restart(1, 1, 32, Space::kRgb)));
  WriteBytes("restart-every-mcu.jpg", testing_support::EncodeJpeg(small, restart(2, 2, 1)));
  WriteBytes("restart-interval-7.jpg", testing_support::EncodeJpeg(small, restart(2, 2, 7)));
  WriteBytes("restart-two-rows.jpg", testing_support::EncodeJpeg(small, restart(2, 2, 32)));
  const Pixels odd = FromImage(Quadrants(160, 250));  // 10 MCUs a row: an interval of 4 meets every second row
  WriteBytes("restart-step2.jpg", testing_support::EncodeJpeg(odd, restart(2, 2, 4)));
  WriteBytes("restart-cmyk.jpg", testing_support::EncodeJpeg(QuadrantInks(128, 160), restart(1, 1, 16)));
  WriteBytes("restart-ycck.jpg", testing_support::EncodeJpeg(QuadrantInks(128, 160), restart(2, 2, 8, Space::kYcck)));
  JpegCoding with_icc = restart(2, 2, 16);
  with_icc.icc = seed_profiles::WideRgb();
  WriteBytes("restart-icc.jpg", testing_support::EncodeJpeg(small, with_icc));
  // One row of MCUs (nothing to split), noise (stuffed bytes in the band),
  // a header of more segments than the helper copies (4,100 comments).
  WriteBytes("restart-one-mcu-row.jpg", testing_support::EncodeJpeg(FromImage(Quadrants(256, 16)), restart(2, 2, 16)));
  JpegCoding noisy = restart(2, 2, 8);
  noisy.quality = 40;
  WriteBytes("restart-noise.jpg", testing_support::EncodeJpeg(Noise(96, 512, 3), noisy));
  std::string comments = small420;
  std::string empty_comments;
  for (int i = 0; i < 4100; ++i) empty_comments += std::string("\xFF\xFE\x00\x02", 4);
  comments.insert(2, empty_comments);
  WriteBytes("restart-many-segments.jpg", comments);
  JpegCoding arithmetic = restart(2, 2, 16);
  arithmetic.arithmetic = true, arithmetic.optimize_coding = false;  // libjpeg fits no tables to arithmetic coding
  WriteBytes("restart-arithmetic.jpg", testing_support::EncodeJpeg(small, arithmetic));
}

// ---- Scan scripts, unsupported kinds, weighed files ----

[[noreturn]] void ThrowJpegError(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  throw std::runtime_error(message);
}

// The pixels (1 or 3 components) coded progressively with the scans given,
// at the quality given, every component at full resolution. With
// `dc_alone`, quality is moot: the DC terms are kept to the unit and the AC
// terms quantised to nothing (steps of 255), so that a file whose scans
// bring every coefficient costs about a bit a block for them.
std::string EncodeWithScans(const Pixels& pixels, const std::vector<jpeg_scan_info>& scans, int quality = 75,
                            bool dc_alone = false) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = ThrowJpegError;
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::string bytes;
  try {
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(pixels.width);
    cinfo.image_height = static_cast<JDIMENSION>(pixels.height);
    cinfo.input_components = pixels.components;
    cinfo.in_color_space = pixels.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (dc_alone) {
      unsigned steps[DCTSIZE2];
      std::fill(std::begin(steps), std::end(steps), 255u);
      steps[0] = 1;
      jpeg_add_quant_table(&cinfo, 0, steps, 100, TRUE);
    }
    for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    cinfo.scan_info = scans.data();
    cinfo.num_scans = static_cast<int>(scans.size());
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(pixels.width) * pixels.components;
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW rows[1] = {const_cast<JSAMPROW>(&pixels.data[cinfo.next_scanline * stride])};
      jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    bytes.assign(reinterpret_cast<const char*>(buffer), size);
  } catch (...) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    throw;
  }
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return bytes;
}

// A 16 x 16 grey gradient coded progressively with the scans given.
std::string EncodeGreyWithScans(const std::vector<jpeg_scan_info>& scans) {
  Pixels grey(16, 16, 1);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) *grey.At(x, y) = static_cast<uint8_t>(x * 16 + y);
  return EncodeWithScans(grey, scans);
}

// Grey blocks whose DC terms (with a DC step of one unit)
// differ from one block to the next by every size class, each class half as
// often as the one below: Huffman codes of up to 12 bits, longer than the DC
// stream's 9-bit lookup. 2,048 blocks.
Pixels SkewedDcBlocks(int width, int height) {
  Pixels grey(width, height, 1);
  const int counts[12] = {1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1, 1};  // size class 0 to 11
  std::vector<int> classes;
  for (int c = 11; c >= 0; --c)
    for (int i = 0; i < counts[c]; ++i) classes.push_back(c);
  // A fixed shuffle of all but the first (class 11, from DC 0, must go down).
  uint32_t state = 12345;
  for (size_t i = classes.size() - 1; i > 1; --i) {
    state = state * 1103515245 + 12345;
    std::swap(classes[i], classes[1 + (state >> 8) % i]);
  }
  const int blocks_x = width / 8, blocks_y = height / 8;
  int dc = 0;
  for (int b = 0; b < blocks_x * blocks_y; ++b) {
    const int c = classes[static_cast<size_t>(b) % classes.size()];
    const int step = c == 0 ? 0 : 1 << (c - 1);
    dc += dc >= 0 ? -step : step;  // towards 0: stays within -1024 to 1016
    // A block's DC term is the sum of its samples less 128, over 8.
    const int sum = 8 * dc, base = sum >= 0 ? sum / 64 : -((-sum + 63) / 64), extra = sum - 64 * base;
    for (int i = 0; i < 64; ++i) {
      const int x = (b % blocks_x) * 8 + i % 8, y = (b / blocks_x) * 8 + i / 8;
      *grey.At(x, y) = static_cast<uint8_t>(128 + base + (i < extra ? 1 : 0));
    }
  }
  return grey;
}

// The file with the frame's height and width (after the SOFn marker given)
// replaced.
std::string WithSize(std::string jpeg, int sof, int width, int height) {
  const size_t at = jpeg.find(std::string{'\xFF', static_cast<char>(sof)});
  if (at == std::string::npos) throw std::runtime_error("no frame to resize");
  jpeg[at + 5] = static_cast<char>(height >> 8), jpeg[at + 6] = static_cast<char>(height);
  jpeg[at + 7] = static_cast<char>(width >> 8), jpeg[at + 8] = static_cast<char>(width);
  return jpeg;
}

// A marker segment: the marker, its length, its body.
std::string Segment(int marker, const std::string& body) {
  const size_t length = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8), static_cast<char>(length)} + body;
}

// A progressive grey file of 1024 x 64 (1024 blocks) written by hand: one DC
// scan whose first two differences are of the largest size class, 15 bits
// (+16384, then -32767), which no encoder of 8-bit samples writes but
// libjpeg decodes, and an AC scan of nothing but ends of block. The DC
// stream made of it at 1/8 must code a 15-bit difference of its own (16384
// to -16383).
std::string DcClass15() {
  std::string file = "\xFF\xD8";
  file += Segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));  // table 0: every step 1
  file += Segment(0xC2, std::string{8, 0, 64, 4, 0, 1, 1, 0x11, 0});       // 8 bits, 64 x 1024, one component
  // DC table 0: "0" is class 0, "10" is class 15.
  std::string table = {0x00, 1, 1};
  table += std::string(14, '\0');
  table += std::string{0, 15};
  file += Segment(0xC4, table);
  file += Segment(0xDA, std::string{1, 1, 0, 0, 0, 0});  // component 1, table 0, Ss 0, Se 0, Ah 0, Al 0
  // "10" and 16384 in 15 bits, "10" and -32767 (as 0 in 15 bits), then "0"
  // for each of the other 1022 blocks: 1056 bits, 132 bytes, no 0xFF among
  // them.
  file += std::string{static_cast<char>(0xA0), 0, 0x40, 0};
  file += std::string(128, '\0');
  // AC table 0: "0" is the end of a block; one for each block, 128 bytes.
  std::string ac_table = {0x10, 1};
  ac_table += std::string(15, '\0');
  ac_table += '\0';
  file += Segment(0xC4, ac_table);
  file += Segment(0xDA, std::string{1, 1, 0, 1, 63, 0});  // component 1, AC table 0, Ss 1, Se 63, Ah 0, Al 0
  file += std::string(128, '\0');
  return file + "\xFF\xD9";
}

void WriteCodingSeeds() {
  using testing_support::EncodeJpeg;
  using testing_support::FromImage;
  // More scans than pixtrim accepts (500): each coefficient of a grey block
  // sent in a first scan and eight refinements.
  std::vector<jpeg_scan_info> scans{{1, {0}, 0, 0, 0, 0}};
  for (int k = 1; k < DCTSIZE2; ++k) {
    scans.push_back({1, {0}, k, k, 0, 8});
    for (int al = 7; al >= 0; --al) scans.push_back({1, {0}, k, k, al + 1, al});
  }
  WriteBytes("progressive-568-scans.jpg", EncodeGreyWithScans(scans));
  // A DC-only file, and one whose AC terms are never refined to the last bit.
  WriteBytes("progressive-dc-only-scans.jpg", EncodeGreyWithScans({{1, {0}, 0, 0, 0, 0}}));
  WriteBytes("progressive-unrefined.jpg",
             EncodeGreyWithScans({{1, {0}, 0, 0, 0, 1}, {1, {0}, 1, 63, 0, 2}, {1, {0}, 0, 0, 1, 0}}));

  // The kinds libjpeg-turbo refuses, by their frame marker, and 12-bit.
  const std::string plain = EncodeJpeg(FromImage(Quadrants(16, 16)));
  const size_t sof = plain.find("\xFF\xC0");
  for (int marker : {0xC3, 0xC5, 0xCB, 0xCD, 0xF7}) {
    std::string kind = plain;
    kind[sof + 1] = static_cast<char>(marker);
    char name[32];
    std::snprintf(name, sizeof name, "sof-%02x.jpg", marker);
    WriteBytes(name, kind);
  }
  std::string twelve = plain;
  twelve[sof + 4] = 12;
  WriteBytes("precision-12.jpg", twelve);

  // Progressive files large enough to be decoded at a reduced scale, where
  // scans are left out, in several samplings, and cut short.
  JpegCoding progressive;
  progressive.progressive = true, progressive.quality = 40;
  progressive.h_sampling = progressive.v_sampling = 2;
  const std::string p420 = EncodeJpeg(FromImage(Quadrants(520, 392)), progressive);
  WriteBytes("progressive-520.jpg", p420);
  for (int percent : {20, 50, 80, 97})
    WriteBytes("progressive-520-cut" + std::to_string(percent) + ".jpg", p420.substr(0, p420.size() * percent / 100));
  progressive.h_sampling = progressive.v_sampling = 1;
  WriteBytes("progressive-444-400.jpg", EncodeJpeg(FromImage(Quadrants(400, 304)), progressive));
  progressive.h_sampling = 2;
  WriteBytes("progressive-422-400.jpg", EncodeJpeg(FromImage(Quadrants(400, 304)), progressive));
  progressive.space = JpegCoding::Space::kGray;
  WriteBytes("progressive-grey-400.jpg", EncodeJpeg(FromImage(Quadrants(400, 304)), progressive));
  progressive.space = JpegCoding::Space::kDefault;
  progressive.h_sampling = 1;
  WriteBytes("progressive-cmyk-400.jpg", EncodeJpeg(QuadrantInks(400, 304), progressive));
  progressive.arithmetic = true;
  const std::string arithmetic = EncodeJpeg(FromImage(Quadrants(400, 304)), progressive);
  WriteBytes("arithmetic-progressive-400.jpg", arithmetic);
  WriteBytes("arithmetic-progressive-400-cut.jpg", arithmetic.substr(0, arithmetic.size() / 2));

  // Arithmetic coding claiming more blocks than its bytes can hold: grey
  // (within the visits of the scans, beyond the blocks a byte) and colour
  // (beyond the visits too).
  JpegCoding arith;
  arith.arithmetic = true;
  arith.space = JpegCoding::Space::kGray;
  WriteBytes("arithmetic-claims-20000.jpg", WithSize(EncodeJpeg(FromImage(Quadrants(16, 16)), arith), 0xC9, 20000, 20000));
  arith.space = JpegCoding::Space::kDefault;
  arith.h_sampling = arith.v_sampling = 2;
  WriteBytes("arithmetic-claims-60000.jpg", WithSize(EncodeJpeg(FromImage(Quadrants(16, 16)), arith), 0xC9, 60000, 60000));
  // A baseline header claiming far more blocks than the file has bits.
  WriteBytes("baseline-claims-30000.jpg", WithSize(plain, 0xC0, 30000, 30000));
  // Markers libjpeg knows and refuses, and one it does not know.
  std::string jpg = plain;
  jpg[sof + 1] = static_cast<char>(0xC8);
  WriteBytes("sof-c8.jpg", jpg);
  std::string unknown = plain;
  unknown[3] = 0x4F;  // the APP0 marker
  WriteBytes("unknown-marker.jpg", unknown);

  // A progressive file with a long comment between its scans (passed over
  // by the decoder's reader), fill bytes and a standalone marker between its
  // header's segments, and cut inside that comment.
  const size_t second_scan = p420.find("\xFF\xDA", p420.find("\xFF\xDA") + 2);
  std::string between = p420;
  between.insert(second_scan, std::string("\xFF\xFE\x0B\xB8", 4) + std::string(3000 - 2, 'c'));
  between.insert(p420.find("\xFF\xDB"), std::string("\xFF\xFF\xFF\x01", 4));
  WriteBytes("progressive-comment-between-scans.jpg", between);
  WriteBytes("progressive-cut-in-comment.jpg", between.substr(0, second_scan + 4 + 1500));

  // The DC stream at 1/8 (a progressive file over 512 pixels wide): Huffman
  // codes longer than its lookup, DC terms refined over three scans (and a
  // refinement whose bit positions are out of order), and a colour file
  // whose DC terms come one component a scan.
  const Pixels skewed = SkewedDcBlocks(1024, 128);
  // Every coefficient brought to its last bit (the DC stream is taken only
  // where the plain decode does not smooth).
  WriteBytes("dc-long-codes.jpg", EncodeWithScans(skewed, {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}}, 0, true));
  const std::string refined = EncodeWithScans(
      Pixels(SkewedDcBlocks(1024, 128)),
      {{1, {0}, 0, 0, 0, 2}, {1, {0}, 1, 63, 0, 0}, {1, {0}, 0, 0, 2, 1}, {1, {0}, 0, 0, 1, 0}}, 30);
  WriteBytes("dc-refined.jpg", refined);
  WriteBytes("dc-class-15.jpg", DcClass15());
  std::string disordered = refined;
  const size_t last_sos = disordered.rfind("\xFF\xDA");
  disordered[last_sos + 2 + 2 + 1 + 2 + 2] = 0x21;  // Ah 2, Al 1 again: libjpeg refuses it
  WriteBytes("dc-refined-out-of-order.jpg", disordered);
  const Pixels colour = testing_support::FromImage(Quadrants(1040, 32));
  WriteBytes("dc-per-component.jpg",
             EncodeWithScans(colour, {{1, {0}, 0, 0, 0, 0}, {1, {1}, 0, 0, 0, 0}, {1, {2}, 0, 0, 0, 0},
                                      {1, {0}, 1, 63, 0, 0}, {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0}}));

  // Eight rows of noise, repeated down 4,000 rows: a few kilobytes of PNG
  // (deflate refers back to them), well over 64 KB once written as a JPEG of
  // the same 64 pixels' width: the writer's buffer fills more than once.
  const Pixels noise = Noise(64, 8, 3);
  testing_support::Image tall(64, 4000);
  for (int y = 0; y < tall.height; ++y) std::memcpy(tall.At(0, y), &noise.data[static_cast<size_t>(y % 8) * 64 * 3], 64 * 3);
  testing_support::WritePng(PathOf("tall-noise.png"), tall);
}

// ---- PNG colour chunks ----

// An iCCP chunk's data: name, compression method, the deflated profile.
std::string IccpData(const std::string& profile) {
  uLongf size = compressBound(static_cast<uLong>(profile.size()));
  std::string deflated(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(profile.data()),
               static_cast<uLong>(profile.size())) != Z_OK)
    throw std::runtime_error("zlib failed");
  deflated.resize(size);
  return std::string("seed\0\0", 6) + deflated;
}

// Writes a raw chunk after the header (libpng checks nothing of it here: a
// damaged iCCP reaches the reader as written).
std::function<void(png_structp, png_infop)> RawChunk(const char type[5], const std::string& data) {
  const std::string name(type), bytes(data);
  return [name, bytes](png_structp png, png_infop info) {
    png_write_info_before_PLTE(png, info);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(name.c_str()), reinterpret_cast<png_const_bytep>(bytes.data()),
                    bytes.size());
  };
}

std::string ReadSeed(const std::string& name) {
  FILE* f = std::fopen(PathOf(name).c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + name);
  std::string bytes;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

void WritePngColourSeeds() {
  namespace sp = seed_profiles;
  const std::string wide = IccpData(sp::WideRgb());
  std::string grey22, lut;
  for (const sp::Profile& p : sp::GreyProfiles())
    if (p.name == "grey-gamma22") grey22 = IccpData(p.bytes);
  for (const sp::Profile& p : sp::RgbProfiles()) {
    if (p.name == "rgb-lut") lut = IccpData(p.bytes);
    WritePngWith("iccp-" + p.name + ".png", 12, 9, PNG_COLOR_TYPE_RGB, 8, false, RawChunk("iCCP", IccpData(p.bytes)));
  }
  WritePngWith("iccp-rgba-lut.png", 10, 6, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, RawChunk("iCCP", lut));
  WritePngWith("iccp-rgb16-wide.png", 9, 7, PNG_COLOR_TYPE_RGB, 16, false, RawChunk("iCCP", wide));
  WritePngWith("iccp-palette-wide.png", 10, 10, PNG_COLOR_TYPE_PALETTE, 2, false, RawChunk("iCCP", wide));
  WritePngWith("iccp-interlaced-wide.png", 33, 21, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, RawChunk("iCCP", wide));
  WritePngWith("iccp-grey-gamma22.png", 11, 5, PNG_COLOR_TYPE_GRAY, 8, false, RawChunk("iCCP", grey22));
  WritePngWith("iccp-grey16-gamma22.png", 7, 5, PNG_COLOR_TYPE_GRAY, 16, false, RawChunk("iCCP", grey22));
  WritePngWith("iccp-grey-alpha-gamma22.png", 8, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, RawChunk("iCCP", grey22));
  WritePngWith("iccp-grey-interlaced.png", 19, 17, PNG_COLOR_TYPE_GRAY, 4, true, RawChunk("iCCP", grey22));
  // Profiles the image cannot use, or that are not whole.
  WritePngWith("iccp-grey-on-rgb.png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false, RawChunk("iCCP", grey22));
  WritePngWith("iccp-rgb-on-grey.png", 8, 4, PNG_COLOR_TYPE_GRAY, 8, false, RawChunk("iCCP", wide));
  WritePngWith("iccp-cmyk.png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false, RawChunk("iCCP", IccpData(sp::Cmyk())));
  WritePngWith("iccp-lab.png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false,
               RawChunk("iCCP", IccpData(sp::OtherProfiles().front().bytes)));
  std::string bad_zlib = wide;
  for (size_t i = 12; i < bad_zlib.size(); i += 7) bad_zlib[i] = static_cast<char>(bad_zlib[i] ^ 0x5A);
  WritePngWith("iccp-bad-zlib.png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false, RawChunk("iCCP", bad_zlib));
  WritePngWith("iccp-cut.png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false, RawChunk("iCCP", wide.substr(0, wide.size() / 2)));
  int damaged = 0;
  for (const sp::Profile& p : sp::Damaged("wide-rgb", sp::WideRgb()))
    if (damaged++ % 3 == 0)  // a sample: libpng itself refuses most of them
      WritePngWith("iccp-" + p.name + ".png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false, RawChunk("iCCP", IccpData(p.bytes)));
  // Gamma without sRGB (corrected), with chromaticities, and 1.0.
  for (double gamma : {0.55, 1.0, 0.2}) {
    WritePngWith("gamma-" + std::to_string(static_cast<int>(gamma * 100)) + ".png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false,
                 [gamma](png_structp png, png_infop info) {
                   png_set_gAMA(png, info, gamma);
                   png_set_cHRM(png, info, 0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06);
                 });
  }
  WritePngWith("gamma-grey.png", 8, 4, PNG_COLOR_TYPE_GRAY, 8, false,
               [](png_structp png, png_infop info) { png_set_gAMA(png, info, 0.8); });
  WritePngWith("gamma-palette.png", 10, 10, PNG_COLOR_TYPE_PALETTE, 2, false,
               [](png_structp png, png_infop info) { png_set_gAMA(png, info, 0.6); });
  WritePngWith("iccp-and-srgb.png", 8, 4, PNG_COLOR_TYPE_RGB, 8, false, [wide](png_structp png, png_infop info) {
    png_set_sRGB(png, info, PNG_sRGB_INTENT_RELATIVE);
    RawChunk("iCCP", wide)(png, info);
  });

  // Image data cut short: plain (rows filled), interlaced at each scale (the
  // passes that arrived), and before the first row.
  WritePngWith("cut-rgb.png", 64, 64, PNG_COLOR_TYPE_RGB, 8, false);
  const std::string plain = ReadSeed("cut-rgb.png");
  WriteBytes("cut-rgb.png", plain.substr(0, plain.size() * 3 / 5));
  WriteBytes("cut-rgb-first-row.png", plain.substr(0, 70));
  WritePngWith("cut-interlaced.png", 150, 100, PNG_COLOR_TYPE_RGB, 8, true);
  const std::string interlaced = ReadSeed("cut-interlaced.png");
  for (int percent : {3, 15, 40, 70, 95})
    WriteBytes("cut-interlaced-" + std::to_string(percent) + ".png", interlaced.substr(0, interlaced.size() * percent / 100));
  std::remove(PathOf("cut-interlaced.png").c_str());
}

// A PNG header claiming `width` x `height` 1-bit grey, and an IDAT of the
// given stored bytes deflated at the best ratio (all zero rows).
void WriteClaimingPng(const std::string& name, uint32_t width, uint32_t height, uint64_t stored) {
  std::string data(static_cast<size_t>(stored), '\0');
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string deflated(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), 9) != Z_OK)
    throw std::runtime_error("zlib failed");
  deflated.resize(size);
  auto chunk = [](const char* type, const std::string& body) {
    std::string out(4, '\0');
    const uint32_t length = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
    const std::string typed = type + body;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
    out += typed;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(crc >> (24 - 8 * i));
    return out;
  };
  std::string header(13, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(width >> (24 - 8 * i)), header[4 + i] = static_cast<char>(height >> (24 - 8 * i));
  header[8] = 1;  // bit depth; colour type 0 (grey), deflate, filter 0, not interlaced
  WriteBytes(name, std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", header) + chunk("IDAT", deflated) + chunk("IEND", ""));
}

void WritePngClaims() {
  // 12,000 x 12,000 of 1-bit grey: more than its data pays for (a bomb).
  WriteClaimingPng("claims-12000.png", 12000, 12000, uint64_t{12000} * (1 + 12000 / 8));
  // 100,000 x 100,000 in a few bytes: less data than deflate can hold so many rows in.
  WriteClaimingPng("claims-100000-short.png", 100000, 100000, 1000);
}

// No seed may be longer than the fuzzer reads (scripts/fuzz: -max_len).
void CheckSizes() {
  for (const auto& entry : std::filesystem::directory_iterator(g_dir))
    if (entry.file_size() > 65536)
      throw std::runtime_error(entry.path().filename().string() + " is " + std::to_string(entry.file_size()) +
                               " bytes, over the fuzzer's 65536");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  try {
    WriteSeeds();
    WriteProgressiveSeeds(g_dir);
    WriteProfileSeeds();
    WriteRestartSeeds();
    WriteCodingSeeds();
    WritePngColourSeeds();
    WritePngClaims();
    CheckSizes();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
