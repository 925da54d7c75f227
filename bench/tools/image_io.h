// Reading and writing 8-bit RGB images for the benchmark's tools (PNG
// through libpng, JPEG through libjpeg-turbo). Not product code: a bad file
// ends the tool with a message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Rgb8 {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3, rows top to bottom
};

// PNG (grey, palette, 16-bit and alpha are flattened to 8-bit RGB; alpha is
// dropped) or JPEG, told apart by the first bytes. Throws std::runtime_error.
Rgb8 ReadImage(const std::string& path);
// JPEG bytes in memory to RGB with libjpeg-turbo's defaults (islow, fancy
// upsampling), as a viewer decodes them.
Rgb8 DecodeJpeg(const std::vector<uint8_t>& bytes);
void WritePng(const std::string& path, const Rgb8& image);
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace bench
