#include "codec/jpeg/libjpeg/range_reader.h"

#include <algorithm>

#include <jerror.h>

#include "base/file_descriptor.h"

namespace pixtrim::jpeg {
namespace {

extern "C" boolean FillFromRanges(j_decompress_ptr cinfo) {
  reinterpret_cast<RangeReader::Manager*>(cinfo->src)->reader->Fill(cinfo);
  return TRUE;
}

}  // namespace

void RangeReader::Attach(Decompressor& decoder) { decoder.ReadThrough(manager_.pub, FillFromRanges); }

void RangeReader::Rewind(std::vector<ByteRange> kept) {
  ranges_ = std::move(kept);
  range_ = 0;
  offset_ = ranges_.empty() ? 0 : ranges_.front().begin;
  std::vector<uint8_t>().swap(stream_);
  manager_.pub.next_input_byte = nullptr;
  manager_.pub.bytes_in_buffer = 0;
}

bool RangeReader::Narrow(std::vector<ByteRange> kept) {
  if (!stream_.empty() || ranges_.size() != 1 || range_ != 0 || kept.empty()) return false;
  const uint64_t next = NextOffset();
  const ByteRange first = kept.front();
  if (first.begin != ranges_[0].begin || next > first.end) return false;
  // What the buffer holds beyond the first kept range is not to be read.
  if (offset_ > first.end) {
    manager_.pub.bytes_in_buffer = static_cast<size_t>(first.end - next);
    offset_ = first.end;
  }
  ranges_ = std::move(kept);
  return true;
}

void RangeReader::ReadFromMemory(std::vector<uint8_t> bytes) {
  Rewind({});
  stream_ = std::move(bytes);
  stream_given_ = false;
}

uint64_t RangeReader::NextOffset() const {
  // The buffer holds the bytes of the range being read just before offset_.
  return offset_ - manager_.pub.bytes_in_buffer;
}

std::optional<ByteRange> RangeReader::Ahead() const {
  if (!stream_.empty() || range_ >= ranges_.size()) return std::nullopt;
  const uint64_t next = NextOffset();
  const uint64_t end = ranges_[range_].end;
  if (next >= end) return std::nullopt;
  return ByteRange{next, end};
}

void RangeReader::SkipTo(uint64_t offset) {
  const uint64_t next = NextOffset();
  if (offset - next <= manager_.pub.bytes_in_buffer) {
    manager_.pub.next_input_byte += offset - next;
    manager_.pub.bytes_in_buffer -= static_cast<size_t>(offset - next);
    return;
  }
  offset_ = offset;
  manager_.pub.bytes_in_buffer = 0;
}

void RangeReader::Fill(j_decompress_ptr cinfo) {
  if (!stream_.empty() && !stream_given_) {
    stream_given_ = true;
    manager_.pub.next_input_byte = stream_.data();
    manager_.pub.bytes_in_buffer = stream_.size();
    return;
  }
  size_t got = 0;
  while (got == 0 && range_ < ranges_.size()) {
    const ByteRange& range = ranges_[range_];
    if (offset_ >= range.end) {
      if (++range_ < ranges_.size()) offset_ = ranges_[range_].begin;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer_, range.end - offset_));
    const ssize_t n = ReadAt(fd_, buffer_, want, offset_);
    if (n <= 0) {  // cut short since it was checked, or unreadable: the data ends here
      range_ = ranges_.size();
      break;
    }
    offset_ += static_cast<uint64_t>(n);
    got = static_cast<size_t>(n);
  }
  if (got == 0) {
    // As libjpeg's own readers do at the end of the data: a warning, and an
    // end-of-image marker, so that what decoded so far is delivered.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    buffer_[0] = 0xFF;
    buffer_[1] = JPEG_EOI;
    got = 2;
  }
  manager_.pub.next_input_byte = buffer_;
  manager_.pub.bytes_in_buffer = got;
}

}  // namespace pixtrim::jpeg
