// libjpeg reads a checked file through this source manager: the file's
// bytes straight from the disk a buffer at a time, the scans left out
// skipped over, so that a large progressive file's bytes are never held
// beside its coefficients; or a stream pixtrim made of the file, from memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codec/jpeg/libjpeg/decompressor.h"
#include "codec/jpeg/syntax/kept_ranges.h"

namespace pixtrim::jpeg {

class RangeReader {
 public:
  // Reads `fd` with pread, leaving its position alone.
  explicit RangeReader(int fd) : fd_(fd) { manager_.reader = this; }
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  // Makes `decoder` read through this reader, from where it stands.
  void Attach(Decompressor& decoder);
  // From the start of the first of `kept`, the ranges of the file in order.
  void Rewind(std::vector<ByteRange> kept);
  // From where libjpeg's source stands, only `kept`: without going back,
  // where it reads one range that the first of `kept` begins with and it
  // stands within that first range (so that what it read, and what it will
  // read, are the bytes of `kept` in order). False, and nothing changed,
  // where it does not.
  bool Narrow(std::vector<ByteRange> kept);
  // `bytes` instead of the file.
  void ReadFromMemory(std::vector<uint8_t> bytes);

  // Where libjpeg reads the file: from the file offset of the next byte its
  // source hands out to the end of the range being read. Nothing when it
  // reads memory, or is between ranges or past them.
  std::optional<ByteRange> Ahead() const;
  // Moves the source forward to file offset `offset`, within Ahead().
  void SkipTo(uint64_t offset);

  // What libjpeg's callbacks get: `pub` first, so that libjpeg's pointer is
  // this manager's.
  struct Manager {
    jpeg_source_mgr pub;
    RangeReader* reader;
  };
  // libjpeg's fill_input_buffer: at least one byte, or a warning and an
  // end-of-image marker past the end of the data.
  void Fill(j_decompress_ptr cinfo);

 private:
  // The file offset of the next byte libjpeg's source hands out.
  uint64_t NextOffset() const;

  Manager manager_{};
  const int fd_;
  std::vector<ByteRange> ranges_;
  size_t range_ = 0;             // the range being read
  uint64_t offset_ = 0;          // the next byte of the file to read
  std::vector<uint8_t> stream_;  // read instead of the file when not empty
  bool stream_given_ = false;
  JOCTET buffer_[64 * 1024];
};

}  // namespace pixtrim::jpeg
