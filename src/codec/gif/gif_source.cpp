#include "codec/gif/gif_source.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/errors.h"
#include "base/file_descriptor.h"
#include "codec/claims.h"
#include "sys/interrupt.h"

namespace pixtrim {
namespace {

// What a GIF may cost, and why (the README lists these figures).
//
// LZW cannot pack more than 4,096 pixels into one 12-bit code (a string
// of the code table is at most that long, and a table of strings that long
// takes 12-bit codes): 2,731 pixels a byte of compressed data. A frame whose
// data holds less than that share of its pixels is cut short or damaged.
constexpr uint64_t kMaxLzwPixelsPerByte = 2731;
constexpr uint64_t kMaxLzwStringPixels = 4096;

// Any logical screen up to this many pixels (11,585 x 11,585) is drawn,
// whatever the file holds: as for PNG, more than any real GIF's screen.
constexpr uint64_t kFreePixels = uint64_t{1} << 27;

// Beyond that, every further pixel of the screen is paid for by the first
// frame's compressed data: 64 pixels a byte. Photos from the benchmark
// corpus made into GIFs by ImageMagick hold 1.2 to 2 pixels a byte; only
// flat colour comes near the LZW limit above. A screen that dwarfs its frame
// (a few bytes of frame on a screen of billions of pixels) would cost the
// time of drawing the whole screen, and is refused here.
constexpr uint64_t kPixelsPerByte = 64;
constexpr Allowance kPixels{kFreePixels, kPixelsPerByte};

// Lines the data never reached are filled as libjpeg fills the blocks of a
// cut JPEG: mid-grey.
constexpr uint8_t kFill = 128;

// The file is read in blocks of this size (giflib asks for a byte or a
// sub-block of at most 255 at a time); the stop flag is looked at each
// time, and at every line.
constexpr size_t kReadBlock = size_t{64} << 10;

// The four passes of an interlaced frame: the first line of each and its
// step.
constexpr int kPasses = 4;
constexpr int32_t kPassStart[kPasses] = {0, 4, 2, 1}, kPassStep[kPasses] = {8, 8, 4, 2};

// The file's reads for giflib: buffered, counting the bytes giflib has
// taken (the offset of its next read), and stopping at Control-C.
struct GifReadState {
  int fd = -1;
  uint64_t offset = 0;  // of the next byte giflib reads
  std::vector<uint8_t> block;
  size_t at = 0, held = 0;  // the next byte in `block`, and how many it holds
  bool stopped = false;
  bool ended = false;  // a read found the file's end
  int read_error = 0;
};

extern "C" int ReadGif(GifFileType* gif, GifByteType* out, int count) {
  auto* state = static_cast<GifReadState*>(gif->UserData);
  int done = 0;
  while (done < count) {
    if (state->at == state->held) {
      if (StopRequested()) {
        state->stopped = true;
        break;
      }
      const ssize_t got = ReadAt(state->fd, state->block.data(), state->block.size(), state->offset);
      if (got <= 0) {
        if (got < 0) state->read_error = errno;
        state->ended = got == 0;
        break;
      }
      state->at = 0, state->held = static_cast<size_t>(got);
    }
    const size_t take = std::min(state->held - state->at, static_cast<size_t>(count - done));
    std::memcpy(out + done, &state->block[state->at], take);
    state->at += take, state->offset += take, done += static_cast<int>(take);
  }
  return done;
}

// The compressed bytes of the frame whose data sub-blocks start at
// `offset` (as far as the file of `file_size` bytes holds them): the
// evidence the pixels are measured against. Only the sub-blocks' lengths
// are read, and the count stops at `enough`: a large honest file is not
// walked to its end.
uint64_t LzwDataBytes(int fd, uint64_t offset, uint64_t file_size, uint64_t enough) {
  std::vector<uint8_t> block(kReadBlock);
  uint64_t block_offset = 0, held = 0, bytes = 0;
  while (bytes < enough && offset < file_size) {
    if (offset < block_offset || offset >= block_offset + held) {
      const ssize_t got = ReadAt(fd, block.data(), block.size(), offset);
      if (got <= 0) break;
      block_offset = offset, held = static_cast<uint64_t>(got);
    }
    const uint8_t length = block[offset - block_offset];
    if (length == 0) break;  // the frame's end
    const uint64_t data = offset + 1;
    offset = data + length;
    bytes += std::min(offset, file_size) - std::min(data, file_size);
  }
  return bytes;
}

// Content behind a .jpg name: a GIF's first frame on its logical screen.
class GifSource final : public ImageSource {
 public:
  explicit GifSource(FILE* file) : file_(file) {
    read_state_.fd = ::fileno(file);
    read_state_.block.resize(kReadBlock);
  }

  ~GifSource() override {
    if (gif_ != nullptr) DGifCloseFile(gif_, nullptr);
    std::fclose(file_);
  }

  void Open() {
    int error = 0;
    gif_ = DGifOpen(&read_state_, ReadGif, &error);
    if (gif_ == nullptr) Fail(error);
    FindFirstFrame();
    const GifImageDesc& image = gif_->Image;
    frame_x_ = image.Left, frame_y_ = image.Top, frame_width_ = image.Width, frame_height_ = image.Height;
    interlaced_ = image.Interlace;
    // A frame that reaches beyond its screen enlarges it, as browsers do,
    // so that none of the picture is lost.
    width_ = std::max(gif_->SWidth, frame_x_ + frame_width_);
    height_ = std::max(gif_->SHeight, frame_y_ + frame_height_);
    if (frame_width_ <= 0 || frame_height_ <= 0) throw SourceError("GIF: first frame has no pixels");
    MakePalette(image.ColorMap != nullptr ? image.ColorMap : gif_->SColorMap);
    RefuseWhatTheBytesCannotHold();
    line_.resize(static_cast<size_t>(frame_width_));
  }

  // An interlaced frame is held whole, as palette indices; the rest is a
  // line and the palette.
  size_t MemoryEstimate(int /*reduction*/) const override {
    const size_t frame = static_cast<size_t>(frame_width_) * static_cast<size_t>(frame_height_);
    return kReadBlock + static_cast<size_t>(frame_width_) + (interlaced_ ? frame : 0);
  }

  void Start(int /*reduction*/) override {
    decoded_width_ = width_, decoded_height_ = height_;
    if (interlaced_) GatherPasses();
  }

  void ReadRow(uint8_t* rgb) override {
    const int32_t y = next_row_++ - frame_y_;
    std::memset(rgb, 0, static_cast<size_t>(width_) * 3);
    if (y < 0 || y >= frame_height_) return;
    uint8_t* out = rgb + static_cast<size_t>(frame_x_) * 3;
    const uint8_t* line = interlaced_ ? HeldLine(y) : NextLine();
    if (line == nullptr) {
      std::memset(out, kFill, static_cast<size_t>(frame_width_) * 3);
      return;
    }
    for (int32_t x = 0; x < frame_width_; ++x, out += 3) std::memcpy(out, palette_[line[x]].data(), 3);
  }

 private:
  [[noreturn]] void Fail(int error) {
    if (read_state_.stopped) throw EControlC();
    if (read_state_.read_error != 0) throw SourceError(std::strerror(read_state_.read_error));
    // giflib names the record it could not read; the cause is the end.
    if (read_state_.ended || error == D_GIF_ERR_READ_FAILED) throw SourceError("GIF: file ends early");
    const char* text = GifErrorString(error);
    throw SourceError(std::string("GIF: ") + (text != nullptr ? text : "damaged file"));
  }

  // Reads the records up to the first frame's descriptor, taking the
  // transparent colour from the graphics control extension before it.
  void FindFirstFrame() {
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &type) == GIF_ERROR) Fail(gif_->Error);
      if (type == IMAGE_DESC_RECORD_TYPE) {
        if (DGifGetImageDesc(gif_) == GIF_ERROR) Fail(gif_->Error);
        return;
      }
      if (type == TERMINATE_RECORD_TYPE) throw SourceError("GIF: no picture in the file");
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) Fail(gif_->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4)
        transparent_ = (block[1] & 0x01) != 0 ? block[4] : -1;
      while (block != nullptr)
        if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) Fail(gif_->Error);
    }
  }

  // The frame's colours, with the transparent one black. An index beyond
  // the palette (a table shorter than the codes' range) is black too.
  void MakePalette(const ColorMapObject* map) {
    if (map == nullptr) throw SourceError("GIF: no colour table");
    for (auto& colour : palette_) colour = {0, 0, 0};
    const int count = std::min(map->ColorCount, 256);
    for (int i = 0; i < count; ++i)
      palette_[static_cast<size_t>(i)] = {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue};
    if (transparent_ >= 0) palette_[static_cast<size_t>(transparent_)] = {0, 0, 0};
  }

  // The screen can claim 65,535 x 65,535 pixels and the frame as much. The
  // time spent follows the screen's pixels, and LZW's limit bounds what the
  // frame's data can decode to: both must follow the compressed bytes.
  void RefuseWhatTheBytesCannotHold() const {
    const uint64_t frame = uint64_t{static_cast<uint32_t>(frame_width_)} * static_cast<uint32_t>(frame_height_);
    const uint64_t screen = uint64_t{static_cast<uint32_t>(width_)} * static_cast<uint32_t>(height_);
    const uint64_t floor = frame > kMaxLzwStringPixels ? (frame - kMaxLzwStringPixels) / kMaxLzwPixelsPerByte : 0;
    const uint64_t paid = kPixels.BytesNeeded(screen);
    struct stat st {};
    const uint64_t size = ::fstat(read_state_.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t data = LzwDataBytes(read_state_.fd, read_state_.offset, size, std::max(floor, paid));
    if (data < floor) throw SourceError(CutShortReason(PixelSizeText(frame_width_, frame_height_)));
    if (data < paid) throw SourceError(BombReason(SizeText(), data));
  }

  // The next line of a plain frame, or nothing once the data has ended.
  const uint8_t* NextLine() {
    if (cut_) return nullptr;
    if (DGifGetLine(gif_, line_.data(), frame_width_) == GIF_ERROR) {
      Cut();
      return nullptr;
    }
    ++lines_read_;
    return line_.data();
  }

  // The data ended or broke: what decoded is kept and the rest is filled;
  // a file of which not one line decodes is not a picture.
  void Cut() {
    if (read_state_.stopped) throw EControlC();
    if (lines_read_ == 0) Fail(gif_->Error);
    cut_ = true;
  }

  // Reads every line of an interlaced frame, in the order stored, into its
  // place.
  void GatherPasses() {
    held_.assign(static_cast<size_t>(frame_width_) * static_cast<size_t>(frame_height_), 0);
    for (int p = 0; p < kPasses && !cut_; ++p)
      for (int32_t y = kPassStart[p]; y < frame_height_; y += kPassStep[p]) {
        CheckStop();
        if (DGifGetLine(gif_, &held_[static_cast<size_t>(y) * static_cast<size_t>(frame_width_)], frame_width_) ==
            GIF_ERROR) {
          Cut();
          break;
        }
        ++lines_read_;
      }
  }

  // Whether line y of an interlaced frame came before the data ended.
  bool Held(int32_t y) const {
    int32_t index = 0;  // the line's place in the stored order
    for (int p = 0; p < kPasses; ++p) {
      const int32_t lines =
          frame_height_ > kPassStart[p] ? (frame_height_ - kPassStart[p] + kPassStep[p] - 1) / kPassStep[p] : 0;
      if (y % kPassStep[p] == kPassStart[p] % kPassStep[p] && y >= kPassStart[p])
        return index + (y - kPassStart[p]) / kPassStep[p] < lines_read_;
      index += lines;
    }
    return false;
  }

  // Line y of an interlaced frame; where the data ended, a missing line
  // shows the line of an earlier pass above it (as a viewer shows a picture
  // still loading), and mid-grey where none came.
  const uint8_t* HeldLine(int32_t y) const {
    for (int32_t mask : {0, 1, 3, 7}) {
      const int32_t from = y & ~mask;
      if (Held(from)) return &held_[static_cast<size_t>(from) * static_cast<size_t>(frame_width_)];
    }
    return nullptr;
  }

  FILE* file_;
  GifReadState read_state_;
  GifFileType* gif_ = nullptr;
  int transparent_ = -1;
  std::array<std::array<uint8_t, 3>, 256> palette_{};
  int32_t frame_x_ = 0, frame_y_ = 0, frame_width_ = 0, frame_height_ = 0;
  bool interlaced_ = false;
  std::vector<uint8_t> line_;  // a plain frame's line
  std::vector<uint8_t> held_;  // an interlaced frame, whole
  int32_t lines_read_ = 0;
  bool cut_ = false;
  int32_t next_row_ = 0;
};

}  // namespace

bool LooksLikeGif(const uint8_t* head, size_t size) {
  return size >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
}

std::unique_ptr<ImageSource> OpenGifSource(FILE* file) {
  auto source = std::make_unique<GifSource>(file);
  source->Open();
  return source;
}

}  // namespace pixtrim
