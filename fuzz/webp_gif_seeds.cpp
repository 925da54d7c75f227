#include "webp_gif_seeds.h"

#include <webp/encode.h>

#include <stdexcept>

#include "seed_profiles.h"
#include "support/hand_made.h"
#include "support/pictures.h"

using namespace testing_support;

namespace {

// A small picture with detail in every channel, and alpha from opaque at the
// left to transparent at the right.
std::vector<uint8_t> Rgba(int width, int height) {
  const Pixels photo = Photo(width, height);
  std::vector<uint8_t> rgba;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &photo.data[(static_cast<size_t>(y) * width + x) * 3];
      rgba.insert(rgba.end(), {p[0], p[1], p[2], static_cast<uint8_t>(255 - x * 255 / (width - 1))});
    }
  return rgba;
}

// A WebP file made by libwebp's encoder: lossy (`quality`) or lossless, with
// or without alpha.
std::string EncodeWebp(int width, int height, bool lossless, bool alpha) {
  const std::vector<uint8_t> rgba = Rgba(width, height);
  uint8_t* out = nullptr;
  const size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out)
                               : WebPEncodeRGBA(rgba.data(), width, height, width * 4, 75, &out);
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  std::string file(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  if (!alpha) {  // the same picture made opaque
    std::vector<uint8_t> opaque = rgba;
    for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    uint8_t* plain = nullptr;
    const size_t plain_size = lossless ? WebPEncodeLosslessRGBA(opaque.data(), width, height, width * 4, &plain)
                                       : WebPEncodeRGBA(opaque.data(), width, height, width * 4, 75, &plain);
    file.assign(reinterpret_cast<const char*>(plain), plain_size);
    WebPFree(plain);
  }
  return file;
}

// The chunks of a simple or extended WebP file after its RIFF header, from
// the picture's ALPH or VP8/VP8L chunk on.
std::string PictureChunks(const std::string& webp) {
  size_t at = 12;
  while (at + 8 <= webp.size() && webp.compare(at, 4, "ALPH") != 0 && webp.compare(at, 4, "VP8 ") != 0 &&
         webp.compare(at, 4, "VP8L") != 0) {
    const uint32_t size = static_cast<uint8_t>(webp[at + 4]) | static_cast<uint8_t>(webp[at + 5]) << 8 |
                          static_cast<uint8_t>(webp[at + 6]) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(webp[at + 7])) << 24;
    at += 8 + size + (size & 1);
  }
  return webp.substr(at);
}

const std::vector<std::array<uint8_t, 3>> kColours = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255}, {255, 255, 255},
                                                      {40, 80, 120}, {200, 100, 0}, {0, 0, 0},   {128, 128, 128}};

std::vector<uint8_t> Indices(int width, int height, int colours) {
  std::vector<uint8_t> indices(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      indices[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((x / 3 + y / 5) % colours);
  return indices;
}

}  // namespace

void WriteWebpSeeds(const SeedDirectory& seeds) {
  const std::string lossy = EncodeWebp(48, 32, false, false), lossless = EncodeWebp(48, 32, true, false);
  const std::string lossy_alpha = EncodeWebp(48, 32, false, true), lossless_alpha = EncodeWebp(48, 32, true, true);
  seeds.Write("webp-lossy.jpg", lossy);
  seeds.Write("webp-lossless.jpg", lossless);
  seeds.Write("webp-lossy-alpha.jpg", lossy_alpha);
  seeds.Write("webp-lossless-alpha.jpg", lossless_alpha);
  // Sides the reductions divide, so that the scaled decode is taken.
  seeds.Write("webp-lossy-64x64.jpg", EncodeWebp(64, 64, false, false));
  // An embedded profile (Display P3 or the like) in the extended format.
  const seed_profiles::Profile profile = seed_profiles::RgbProfiles().at(1);
  seeds.Write("webp-profile.jpg", Riff(Vp8x(0x20, 48, 32) + WebpChunk("ICCP", profile.bytes) + PictureChunks(lossy)));
  // Animations: a frame filling the canvas, and one placed on a larger one.
  const std::string anim = Vp8x(0x02 | 0x10, 48, 32) + WebpChunk("ANIM", std::string(6, '\0'));
  seeds.Write("webp-animated.jpg", Riff(anim + Anmf(0, 0, 48, 32, PictureChunks(lossy_alpha)) +
                                        Anmf(0, 0, 48, 32, PictureChunks(lossless))));
  seeds.Write("webp-animated-offset.jpg", Riff(Vp8x(0x02, 80, 60) + WebpChunk("ANIM", std::string(6, '\0')) +
                                               Anmf(10, 20, 48, 32, PictureChunks(lossless))));
  // Cut short: in the data, in the frame header.
  seeds.Write("webp-lossy-cut.jpg", lossy.substr(0, lossy.size() * 2 / 3));
  seeds.Write("webp-lossless-cut.jpg", lossless.substr(0, lossless.size() / 2));
  seeds.Write("webp-cut-header.jpg", lossy.substr(0, 26));
  // Claims: a canvas of 16384 x 16384 around a small frame; a canvas that
  // differs from its picture.
  seeds.Write("webp-canvas-bomb.jpg", Riff(Vp8x(0x02, 16384, 16384) + WebpChunk("ANIM", std::string(6, '\0')) +
                                           Anmf(0, 0, 48, 32, PictureChunks(lossless))));
  seeds.Write("webp-canvas-mismatch.jpg", Riff(Vp8x(0, 100, 100) + PictureChunks(lossless)));
}

void WriteGifSeeds(const SeedDirectory& seeds) {
  GifPicture plain;
  plain.screen_width = plain.width = 40, plain.screen_height = plain.height = 30;
  plain.global_palette = kColours, plain.indices = Indices(40, 30, 8);
  const std::string plain_bytes = EncodeGif(plain);
  seeds.Write("gif-plain.jpg", plain_bytes);
  GifPicture interlaced = plain;
  interlaced.interlaced = true;
  const std::string interlaced_bytes = EncodeGif(interlaced);
  seeds.Write("gif-interlaced.jpg", interlaced_bytes);
  GifPicture old = plain;
  old.version87 = true;
  seeds.Write("gif-87a.jpg", EncodeGif(old));
  // The frame on a larger screen, with a local palette and a transparent colour.
  GifPicture placed = plain;
  placed.screen_width = 64, placed.screen_height = 48, placed.left = 9, placed.top = 7;
  placed.global_palette.clear(), placed.local_palette = kColours, placed.transparent = 3;
  seeds.Write("gif-placed-local-transparent.jpg", EncodeGif(placed));
  // A frame beyond its screen (which grows to hold it), indices beyond a
  // short palette, no palette at all.
  GifPicture beyond = plain;
  beyond.screen_width = 20, beyond.screen_height = 10, beyond.left = 5;
  seeds.Write("gif-beyond-screen.jpg", EncodeGif(beyond));
  GifPicture short_palette = plain;
  short_palette.global_palette.resize(2);
  seeds.Write("gif-short-palette.jpg", EncodeGif(short_palette));
  GifPicture bare = plain;
  bare.global_palette.clear();
  seeds.Write("gif-no-palette.jpg", EncodeGif(bare));
  // Cut short, plain and interlaced.
  seeds.Write("gif-cut.jpg", plain_bytes.substr(0, plain_bytes.size() / 2));
  seeds.Write("gif-interlaced-cut.jpg", interlaced_bytes.substr(0, interlaced_bytes.size() / 3));
  // Claims: a screen that dwarfs its frame; a frame its data cannot fill.
  GifPicture screen = plain;
  screen.screen_width = screen.screen_height = 65535;
  seeds.Write("gif-screen-bomb.jpg", EncodeGif(screen));
  GifPicture claims = plain;
  claims.claimed_width = claims.claimed_height = 10000;
  claims.screen_width = claims.screen_height = 10000;
  seeds.Write("gif-lzw-short.jpg", EncodeGif(claims));
}
