/*
 * Fills pixel buffers from formulas of position, channel and a generator with a fixed or given
 * seed, so the same arguments give the same bytes on every run. Quadrants is the base of two
 * others: NoisyQuadrants shifts its samples and QuadrantInks inverts them. The photo-like pictures
 * do their sums in int and clamp to 0 to 255 before narrowing to a byte, as a plain cast would
 * wrap a bright sample to a dark one.
 */
#include "support/pictures.h"

#include <algorithm>
#include <random>
#include <utility>

namespace testing_support {

Pixels FromImage(const Image& image) {
  Pixels pixels(image.width, image.height, 3);
  pixels.data = image.rgb;
  return pixels;
}

Image Quadrants(int width, int height) {
  Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Integer halves: at width 5 the left side has 2 columns and the right side 3.
      bool right = x >= width / 2, bottom = y >= height / 2;
      uint8_t* p = image.At(x, y);
      if (!right && !bottom) p[0] = 255, p[1] = 0, p[2] = 0;
      if (right && !bottom) p[0] = 0, p[1] = 255, p[2] = 0;
      if (!right && bottom) p[0] = 0, p[1] = 0, p[2] = 255;
      if (right && bottom) p[0] = 255, p[1] = 255, p[2] = 255;
    }
  return image;
}

Image Solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  Image image(width, height);
  for (size_t i = 0; i < image.rgb.size(); i += 3) image.rgb[i] = r, image.rgb[i + 1] = g, image.rgb[i + 2] = b;
  return image;
}

Image NoisyQuadrants(int width, int height, uint32_t seed) {
  Image image = Quadrants(width, height);
  std::mt19937 random(seed);
  // The remainder is 0 to 40, so the shift is -20 to 20; samples start at 0 or 255, so the clamp
  // swallows about half of the shifts.
  for (uint8_t& v : image.rgb)
    v = static_cast<uint8_t>(std::clamp(int{v} + static_cast<int>(random() % 41) - 20, 0, 255));
  return image;
}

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

Pixels Photo(int width, int height) {
  Pixels pixels(width, height, 3);
  uint32_t seed = 99;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        // The product wraps modulo 2^32, as unsigned arithmetic may. Only the top bits are used
        // below, since the low bits of such a generator repeat after a few steps.
        seed = seed * 1664525u + 1013904223u;
        const int smooth = (x * (c + 2) + y * (4 - c)) / 7 % 256;
        // The top 4 bits less 8 give noise of -8 to 7.
        pixels.At(x, y)[c] = static_cast<uint8_t>(std::clamp(smooth + static_cast<int>(seed >> 28) - 8, 0, 255));
      }
  return pixels;
}

Pixels GrainyPhoto(int width, int height, int components) {
  Pixels pixels(width, height, components);
  uint32_t seed = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = pixels.At(x, y);
      for (int c = 0; c < components; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const int smooth = (x * (c + 1) * 3 + y * (5 - c) * 2) % 256;
        // The top 5 bits less 16: -16 to 15, twice the spread of Photo.
        const int noise = static_cast<int>(seed >> 27) - 16;
        p[c] = static_cast<uint8_t>(std::clamp(smooth + noise, 0, 255));
      }
    }
  return pixels;
}

Pixels Detailed(int width, int height, int components, uint32_t seed) {
  Pixels p(width, height, components);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) {
        int v = (x * (3 + c) + y * (5 - c)) % 256;
        v += ((x / (3 + c)) + (y / 4)) % 2 ? 60 : -60;
        v += static_cast<int>(random() % 41) - 20;
        // Inverts whole 16 x 16 squares, a different third of them in each component. It comes
        // before the clamp, so v may still lie outside 0 to 255 here.
        if ((x / 16 + y / 16 + c) % 3 == 0) v = 255 - v;
        p.At(x, y)[c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
  return p;
}

Pixels Noise(int width, int height, int components, uint32_t seed) {
  Pixels pixels(width, height, components);
  uint32_t state = seed;
  for (uint8_t& v : pixels.data) {
    // A xorshift step; a state of 0 would stay 0 and give a flat picture, so the seed must not be
    // 0.
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    v = static_cast<uint8_t>(state);
  }
  return pixels;
}

Pixels SkewedDcBlocks(int width, int height) {
  Pixels grey(width, height, 1);
  const int counts[12] = {1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1, 1};  // size class 0 to 11
  std::vector<int> classes;
  for (int c = 11; c >= 0; --c)
    for (int i = 0; i < counts[c]; ++i) classes.push_back(c);
  // A fixed shuffle of all but the first (class 11, from DC 0, must go down).
  uint32_t state = 12345;
  // Stops at 2 and swaps only with places 1 to i, so place 0 keeps the class 11 pushed first.
  for (size_t i = classes.size() - 1; i > 1; --i) {
    state = state * 1103515245 + 12345;
    std::swap(classes[i], classes[1 + (state >> 8) % i]);
  }
  const int blocks_x = width / 8, blocks_y = height / 8;
  int dc = 0;
  for (int b = 0; b < blocks_x * blocks_y; ++b) {
    const int c = classes[static_cast<size_t>(b) % classes.size()];
    // The smallest difference of its class: 1 for class 1, 1024 for class 11.
    const int step = c == 0 ? 0 : 1 << (c - 1);
    dc += dc >= 0 ? -step : step;  // towards 0: stays within -1024 to 1016
    // A block's DC term is the sum of its samples less 128, over 8.
    const int sum = 8 * dc, base = sum >= 0 ? sum / 64 : -((-sum + 63) / 64), extra = sum - 64 * base;
    // Spreads the sum over 64 samples, with base rounded down so that extra is 0 to 63. For dc -1
    // the sum is -8, base -1 and extra 56: 56 samples of 128 and 8 of 127.
    for (int i = 0; i < 64; ++i) {
      const int x = (b % blocks_x) * 8 + i % 8, y = (b / blocks_x) * 8 + i / 8;
      *grey.At(x, y) = static_cast<uint8_t>(128 + base + (i < extra ? 1 : 0));
    }
  }
  return grey;
}

}  // namespace testing_support
