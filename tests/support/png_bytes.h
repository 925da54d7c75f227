// PNG files as bytes, for the tests and the fuzzer's seeds that craft
// damaged, hostile or unusual files by hand: chunks, headers, whole files
// and image data of zeros of any size; and the big-endian integers that PNG,
// HEIF and JPEG 2000 files are made of.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// Four bytes, most significant first.
std::string BigEndian32(uint32_t value);
// Two bytes, most significant first (the low 16 bits of `value`).
std::string BigEndian16(uint32_t value);

// A PNG chunk (length, type, data, checksum).
std::string PngChunk(const std::string& type, const std::string& data);

// An IHDR chunk: deflate, filter method 0, interlaced (Adam7) or not.
std::string PngHeader(uint32_t width, uint32_t height, int depth, int colour_type, bool interlaced);

// A whole PNG: the signature, `ihdr`, the chunks `before` the image data,
// `data` in IDAT chunks of 1 MiB, the end.
std::string PngFile(const std::string& ihdr, const std::string& before, const std::string& data);

// The stored size of the image data: each row of each pass with its filter
// byte.
uint64_t StoredBytes(uint64_t width, uint64_t height, int bits, bool interlaced);

// A zlib stream of `count` zero bytes, made in a moment whatever its size:
// one flushed deflate block, repeated.
std::string DeflatedZeros(uint64_t count);

// A picture of nothing but zeros, as small as deflate makes it, with the
// chunks `before` its image data.
std::string ZeroPng(uint32_t width, uint32_t height, int depth, int colour_type, bool interlaced = false,
                    const std::string& before = "");

}  // namespace testing_support
