#include "codec/webp/webp_container.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_descriptor.h"
#include "codec/image_source.h"

namespace pixtrim {
namespace {

// Chunks read before the picture is found. Writers put at most a handful
// there (VP8X, ICCP, ANIM, sometimes EXIF or XMP); a file of countless empty
// chunks would otherwise cost a read for each.
constexpr int kMaxChunks = 4096;

constexpr uint64_t kChunkHeader = 8;
constexpr uint64_t kFrameHeader = 16;  // an ANMF chunk's place, size, duration and flags

// The VP8X flags pixtrim looks at.
constexpr uint8_t kAnimationFlag = 0x02;

uint32_t Little24(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }
uint32_t Little32(const uint8_t* p) { return Little24(p) | uint32_t{p[3]} << 24; }

struct Chunk {
  char type[5] = "";
  uint64_t offset = 0;  // of the chunk header
  uint64_t size = 0;    // the payload's size as the header states it

  uint64_t Payload() const { return offset + kChunkHeader; }
  // The next chunk: payloads are padded to an even size.
  uint64_t Next() const { return Payload() + size + (size & 1); }
  bool Is(const char* fourcc) const { return std::memcmp(type, fourcc, 4) == 0; }
};

class Walker {
 public:
  Walker(int fd, uint64_t end) : fd_(fd), end_(end) {}

  // The chunk at `offset`, or false when the file ends before its header.
  bool ChunkAt(uint64_t offset, Chunk* chunk) {
    if (++chunks_ > kMaxChunks) throw SourceError("WebP: more than 4096 chunks before the picture");
    uint8_t header[kChunkHeader];
    if (offset + kChunkHeader > end_ || !Read(offset, header, sizeof header)) return false;
    std::memcpy(chunk->type, header, 4);
    chunk->offset = offset;
    chunk->size = Little32(header + 4);
    return true;
  }

  bool Read(uint64_t offset, uint8_t* out, size_t count) {
    const ssize_t got = ReadAt(fd_, out, count, offset);
    if (got < 0) throw SourceError(std::strerror(errno));
    return static_cast<size_t>(got) == count;
  }

  // The chunk whole with its padding (libwebp reads the next chunk after
  // it), as far as the file holds it.
  WebpLayout::Range Whole(const Chunk& chunk) const {
    return {chunk.offset, std::min(chunk.Next(), end_) - chunk.offset};
  }

 private:
  int fd_;
  uint64_t end_;
  int chunks_ = 0;
};

[[noreturn]] void Broken(const char* what) { throw SourceError(std::string("WebP: ") + what); }

// The chunks of a picture from `offset` to `end` (the top level of a still
// image, or inside an animation frame): an optional ALPH chunk, then VP8 or
// VP8L. Returns false when the file ends first.
bool FindPicture(Walker& walker, uint64_t offset, uint64_t end, WebpLayout* layout) {
  Chunk chunk;
  while (offset < end && walker.ChunkAt(offset, &chunk)) {
    if (chunk.Is("VP8 ") || chunk.Is("VP8L")) {
      // An alpha chunk belongs to a lossy picture; lossless carries its own.
      if (chunk.Is("VP8L")) layout->data.clear(), layout->has_alpha_chunk = false;
      layout->data.push_back(walker.Whole(chunk));
      return true;
    }
    if (chunk.Is("ALPH") && !layout->has_alpha_chunk) {
      layout->data.push_back(walker.Whole(chunk));
      layout->has_alpha_chunk = true;
    } else if (chunk.Is("ICCP") && layout->profile.size == 0) {
      layout->profile = {chunk.Payload(), chunk.size};
    } else if (chunk.Is("ANMF") && layout->animated) {
      uint8_t frame[kFrameHeader];
      if (!walker.Read(chunk.Payload(), frame, sizeof frame)) return false;
      layout->frame_x = static_cast<int32_t>(Little24(frame) * 2);
      layout->frame_y = static_cast<int32_t>(Little24(frame + 3) * 2);
      layout->frame_width = static_cast<int32_t>(Little24(frame + 6) + 1);
      layout->frame_height = static_cast<int32_t>(Little24(frame + 9) + 1);
      return FindPicture(walker, chunk.Payload() + kFrameHeader, std::min(end, chunk.Payload() + chunk.size), layout);
    }
    offset = chunk.Next();
  }
  return false;
}

}  // namespace

WebpLayout ReadWebpLayout(int fd, uint64_t file_size) {
  uint8_t riff[12];
  Walker walker(fd, file_size);
  if (!walker.Read(0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WEBP", 4) != 0)
    Broken("not a RIFF WEBP file");
  // A RIFF size that claims less than the file holds ends the chunks there
  // (what follows is not WebP's); one that claims more is a cut file.
  const uint64_t end = std::min<uint64_t>(file_size, kChunkHeader + Little32(riff + 4));
  Walker chunks(fd, end);
  WebpLayout layout;
  Chunk first;
  if (!chunks.ChunkAt(12, &first)) Broken("file ends before the picture");
  if (first.Is("VP8X")) {
    uint8_t header[10];
    if (first.size < sizeof header || !chunks.Read(first.Payload(), header, sizeof header))
      Broken("file ends before the picture");
    layout.extended = true;
    layout.animated = (header[0] & kAnimationFlag) != 0;
    layout.canvas_width = static_cast<int32_t>(Little24(header + 4) + 1);
    layout.canvas_height = static_cast<int32_t>(Little24(header + 7) + 1);
  }
  // The walk stops only at a picture or at the end of the chunks.
  if (!FindPicture(chunks, layout.extended ? first.Next() : 12, end, &layout)) Broken("file ends before the picture");
  return layout;
}

}  // namespace pixtrim
