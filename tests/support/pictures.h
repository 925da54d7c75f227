// The pictures the tests and the fuzzer's seeds are made of, each kind
// written once: flat quadrants whose colours show a shift, flip or wrong
// scale; a photo's smooth colours under fine noise; detail at every
// frequency for the entropy coder; noise that compresses badly; inks for
// CMYK; DC terms of every size class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width x height x 3

  Image() = default;
  Image(int w, int h) : width(w), height(h), rgb(static_cast<size_t>(w) * h * 3) {}
  uint8_t* At(int x, int y) { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Pixels of 1 (grey), 3 (RGB) or 4 (CMYK) components.
struct Pixels {
  int width = 0, height = 0, components = 0;
  std::vector<uint8_t> data;

  Pixels(int w, int h, int c) : width(w), height(h), components(c), data(static_cast<size_t>(w) * h * c) {}
  uint8_t* At(int x, int y) { return &data[(static_cast<size_t>(y) * width + x) * components]; }
  const uint8_t* At(int x, int y) const { return &data[(static_cast<size_t>(y) * width + x) * components]; }
};

Pixels FromImage(const Image& image);

// A picture whose four quadrants are red (top left), green (top right), blue
// (bottom left) and white (bottom right): a shift, flip, swap or wrong scale
// shows in the mean colour of each quadrant.
Image Quadrants(int width, int height);
Image Solid(int width, int height, uint8_t r, uint8_t g, uint8_t b);

// The quadrants under strong noise (each sample moved by up to 20): a
// picture that compresses as little as a photo does; `seed` varies it.
Image NoisyQuadrants(int width, int height, uint32_t seed);

// The quadrants in CMYK: the complement of each colour, and some black.
Pixels QuadrantInks(int width, int height);

// A photo's kind of RGB picture: smooth colours under fine noise, so that
// every row differs, in luma and chroma, and every coefficient carries bits.
Pixels Photo(int width, int height);

// The same kind of picture with steeper gradients and coarser grain, whose
// chroma differs from row to row so that upsampling across a band's edge
// shows in the bytes (the restart split's tests are tuned to it).
Pixels GrainyPhoto(int width, int height, int components);

// Detail at every frequency (gradients, a fine pattern, noise, hard edges),
// so that every band and every bit plane of a progressive file has
// coefficients to send, in every component; `seed` varies the noise.
Pixels Detailed(int width, int height, int components, uint32_t seed = 1);

// Pseudo-random samples: a picture that compresses badly (its JPEG has a
// predictable size and takes a while to decode), and entropy-coded data full
// of stuffed 0xFF bytes.
Pixels Noise(int width, int height, int components = 3, uint32_t seed = 2463534242u);

// Grey blocks whose DC terms (with a DC step of one unit) differ from one
// block to the next by every size class, each class half as often as the
// one below: Huffman codes of up to 12 bits, longer than the DC stream's
// 9-bit lookup. 2,048 blocks before the pattern repeats.
Pixels SkewedDcBlocks(int width, int height);

}  // namespace testing_support
