// JPEG encoding with libjpeg-turbo, fed a row at a time: baseline, quality
// 85, 4:2:0 chroma (or the program's own tables and scans, not yet the
// default: codec/jpeg/encode/setup.h), a JFIF header without resolution,
// and nothing else (no EXIF, no ICC profile, no comment). The own encoder
// looks at a whole image before it encodes it, so where the image's
// coefficients are held anyway it also holds the rows it is given until
// Finish (3 bytes a pixel more); the plain one streams its rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pixtrim::jpeg {

// The largest side a JPEG can have.
constexpr int64_t kMaxJpegSide = 65500;

class JpegWriter {
 public:
  // Writes to the open file descriptor `fd` (which stays the caller's).
  // Throws SinkError.
  JpegWriter(int fd, int32_t width, int32_t height);
  ~JpegWriter();
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  // The memory the encoder takes for an image of that size, in bytes.
  static size_t MemoryEstimate(int32_t width, int32_t height);

  // One row of width x 3 bytes of RGB. Throws SinkError.
  void WriteRow(const uint8_t* rgb);
  // After the last row: completes the file. Throws SinkError.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pixtrim::jpeg
