// The source manager that libjpeg reads a checked file through: narrowing
// what it reads, once libjpeg has read a file's header, to the ranges of the
// scans that are kept, without going back. The bytes are taken through the
// manager as libjpeg takes them (its buffer, then fill_input_buffer).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codec/jpeg/libjpeg/decompressor.h"
#include "codec/jpeg/libjpeg/range_reader.h"
#include "support/run.h"

namespace pixtrim::jpeg {
namespace {

using testing_support::TempDir;

// The byte at each offset of the test file: no two of the offsets the tests
// read alike within 251.
uint8_t At(uint64_t offset) { return static_cast<uint8_t>(offset % 251); }

std::vector<uint8_t> Expected(const std::vector<ByteRange>& ranges) {
  std::vector<uint8_t> bytes;
  for (const ByteRange& r : ranges)
    for (uint64_t o = r.begin; o < r.end; ++o) bytes.push_back(At(o));
  return bytes;
}

std::string Text(const std::optional<ByteRange>& range) {
  return range ? std::to_string(range->begin) + ".." + std::to_string(range->end) : "none";
}

// A file of `size` bytes and a decompressor reading it through a
// RangeReader over one range, the whole file.
class ReaderFixture {
 public:
  explicit ReaderFixture(uint64_t size) {
    const std::string path = dir_ / "file";
    FILE* file = std::fopen(path.c_str(), "wb");
    for (uint64_t o = 0; o < size; ++o) std::fputc(At(o), file);
    std::fclose(file);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    reader_.emplace(fd_);
    EXPECT_TRUE(decoder_.Create());
    reader_->Attach(decoder_);
    reader_->Rewind({{0, size}});
  }
  ~ReaderFixture() {
    reader_.reset();
    decoder_.Destroy();
    ::close(fd_);
  }
  RangeReader& reader() { return *reader_; }
  long Warnings() const { return decoder_.Warnings(); }

  // The next `count` bytes, as libjpeg takes them.
  std::vector<uint8_t> Take(size_t count) {
    jpeg_source_mgr* source = decoder_.cinfo().src;
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
      if (source->bytes_in_buffer == 0) (*source->fill_input_buffer)(&decoder_.cinfo());
      bytes.push_back(*source->next_input_byte++);
      --source->bytes_in_buffer;
    }
    return bytes;
  }

 private:
  TempDir dir_;
  int fd_ = -1;
  Decompressor decoder_;
  std::optional<RangeReader> reader_;
};

// libjpeg has read the header (the first 40 bytes, with the file read a
// buffer ahead); narrowed to the kept ranges, it reads on to the first
// one's end, not into what its buffer holds beyond it, then each of the
// others in turn; past the last, a warning and an end-of-image marker.
TEST(RangeReaderNarrow, ReadsOnThroughTheKeptRangesOnly) {
  ReaderFixture f(1000);
  EXPECT_EQ(f.Take(40), Expected({{0, 40}}));
  EXPECT_EQ(Text(f.reader().Ahead()), "40..1000");

  const std::vector<ByteRange> kept = {{0, 100}, {200, 300}, {600, 650}};
  ASSERT_TRUE(f.reader().Narrow(kept));
  EXPECT_EQ(Text(f.reader().Ahead()), "40..100");
  EXPECT_EQ(f.Take(60 + 100 + 50), Expected({{40, 100}, {200, 300}, {600, 650}}));
  EXPECT_EQ(f.Warnings(), 0);
  EXPECT_EQ(f.Take(2), (std::vector<uint8_t>{0xFF, JPEG_EOI}));
  EXPECT_EQ(f.Warnings(), 1) << "the data's end";
}

// Where the reader cannot narrow without going back, it says so and stands
// where it stood, reading on as before: the caller then reads the kept
// ranges again from their start.
TEST(RangeReaderNarrow, RefusesWhereItWouldHaveToGoBack) {
  struct Case {
    const char* name;
    size_t taken;          // the bytes libjpeg has taken of the range 0..1000
    bool narrowed_before;  // the reader reads two ranges already
    std::vector<ByteRange> kept;
  };
  const Case cases[] = {
      {"nothing kept", 40, false, {}},
      {"the first kept range begins elsewhere", 40, false, {{10, 100}, {200, 300}}},
      {"already past the first kept range", 150, false, {{0, 100}, {200, 300}}},
      {"already narrowed", 40, true, {{0, 100}, {200, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f(1000);
    f.Take(c.taken);
    if (c.narrowed_before) {
      ASSERT_TRUE(f.reader().Narrow({{0, 500}, {600, 1000}}));
    }
    const std::string before = Text(f.reader().Ahead());
    EXPECT_FALSE(f.reader().Narrow(c.kept));
    EXPECT_EQ(Text(f.reader().Ahead()), before);
    EXPECT_EQ(f.Take(10), Expected({{c.taken, c.taken + 10}}));
  }

  // A stream made in memory is read whole, never narrowed.
  ReaderFixture f(1000);
  f.reader().ReadFromMemory(std::vector<uint8_t>(64, 7));
  EXPECT_FALSE(f.reader().Narrow({{0, 100}}));
  EXPECT_EQ(f.Take(3), (std::vector<uint8_t>{7, 7, 7}));
}

}  // namespace
}  // namespace pixtrim::jpeg
