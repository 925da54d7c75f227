/*
 * Builds PNG files as strings from the inside out: PngChunk frames data with its length and
 * checksum, PngHeader and PngFile are made of such chunks, and ZeroPng joins them all. For
 * ZeroPng, StoredBytes works out how many bytes the decoder expects and DeflatedZeros makes a
 * stream of just that many. Nothing checks the values passed in, so a caller can describe a
 * picture that its data does not match.
 */
#include "support/png_bytes.h"

#include <vector>

#include <zlib.h>

namespace testing_support {

std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string BigEndian16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string PngChunk(const std::string& type, const std::string& data) {
  std::string chunk;
  // The length counts the data alone, not the type or the checksum.
  for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(data.size() >> shift);
  chunk += type + data;
  // The checksum covers type and data but not the length, hence the skip of 4 bytes.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
  for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(crc >> shift);
  return chunk;
}

std::string DeflatedZeros(uint64_t count) {
  constexpr size_t kBlock = size_t{1} << 20;
  std::vector<Bytef> zeros(kBlock, 0);
  z_stream z{};
  deflateInit(&z, 9);
  auto deflate_zeros = [&](size_t n, int flush) {
    std::string out;
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(n);
    Bytef buffer[1 << 16];
    // A full buffer may mean that more output is waiting, so deflate is called again until it
    // leaves room.
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  // After a full flush deflate starts afresh, so every further block of
  // zeros comes out as the same bytes.
  std::string stream;
  uint64_t left = count;
  // The first block also carries the zlib header, so the second is the one to repeat. For 3 MiB:
  // the first block, two copies of the second, then an empty finish.
  if (left >= 2 * kBlock) {
    stream += deflate_zeros(kBlock, Z_FULL_FLUSH);
    const std::string repeat = deflate_zeros(kBlock, Z_FULL_FLUSH);
    for (left -= kBlock; left >= kBlock; left -= kBlock) stream += repeat;
  }
  stream += deflate_zeros(static_cast<size_t>(left), Z_FINISH);
  deflateEnd(&z);
  // The checksum covers every byte: for n zeros Adler-32 is (n mod 65521) << 16 | 1.
  const uint32_t adler = static_cast<uint32_t>(count % 65521) << 16 | 1;
  // zlib's own checksum counted the repeated block once only, so the last four bytes are
  // overwritten.
  for (int i = 0; i < 4; ++i) stream[stream.size() - 4 + i] = static_cast<char>(adler >> (24 - 8 * i));
  return stream;
}

std::string PngHeader(uint32_t width, uint32_t height, int depth, int colour_type, bool interlaced) {
  return PngChunk("IHDR", BigEndian32(width) + BigEndian32(height) +
                              std::string{static_cast<char>(depth), static_cast<char>(colour_type), 0, 0,
                                          static_cast<char>(interlaced)});
}

uint64_t StoredBytes(uint64_t width, uint64_t height, int bits, bool interlaced) {
  // Rows are padded to whole bytes: 10 pixels of 1 bit take 2 bytes, and 3 with the filter byte.
  if (!interlaced) return height * (1 + (width * bits + 7) / 8);
  static const int x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
  static const int dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t bytes = 0;
  for (int p = 0; p < 7; ++p) {
    // Rounds up the pixels left after the pass's first column or row. At width 4 the second pass,
    // which starts at column 4, has (4 + 7 - 4) / 8 = 0 columns.
    const uint64_t cols = (width + dx[p] - 1 - x0[p]) / dx[p], rows = (height + dy[p] - 1 - y0[p]) / dy[p];
    // A pass without columns has no rows either, so it must not count filter bytes.
    if (cols > 0) bytes += rows * (1 + (cols * bits + 7) / 8);
  }
  return bytes;
}

std::string PngFile(const std::string& ihdr, const std::string& before, const std::string& data) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + ihdr + before;
  for (size_t at = 0; at < data.size(); at += size_t{1} << 20)
    png += PngChunk("IDAT", data.substr(at, size_t{1} << 20));
  return png + PngChunk("IEND", "");
}

std::string ZeroPng(uint32_t width, uint32_t height, int depth, int colour_type, bool interlaced,
                    const std::string& before) {
  // Colour types 0 (grey) and 3 (palette) have one channel.
  const int channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
  return PngFile(PngHeader(width, height, depth, colour_type, interlaced), before,
                 DeflatedZeros(StoredBytes(width, height, channels * depth, interlaced)));
}

}  // namespace testing_support
