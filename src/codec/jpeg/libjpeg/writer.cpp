#include "codec/jpeg/libjpeg/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "base/errors.h"
#include "codec/jpeg/encode/setup.h"
#include "codec/jpeg/libjpeg/errors.h"
#include "sys/output_file.h"
#include "sys/interrupt.h"

namespace pixtrim::jpeg {
namespace {

// Optimised Huffman tables and progressive scans need the whole image's
// coefficients in memory (about 3 bytes a pixel at 4:2:0); above this many
// pixels the standard Huffman tables and one baseline scan are used and the
// encoder streams.
constexpr int64_t kOptimiseUpToPixels = int64_t{8} << 20;
constexpr size_t kBufferSize = 64 * 1024;

bool Optimise(int32_t width, int32_t height) { return int64_t{width} * height <= kOptimiseUpToPixels; }

// The own encoder looks at a whole image before it encodes it; it can
// where the image is held anyway.
bool HoldsRows(EncoderKind kind, int32_t width, int32_t height) {
  return kind == EncoderKind::kOwn && Optimise(width, height);
}

}  // namespace

size_t JpegWriter::MemoryEstimate(int32_t width, int32_t height) {
  const size_t rows = static_cast<size_t>(width) * 3 * 2 * 2 * DCTSIZE;  // two rows of MCUs, converted
  const size_t pixels = static_cast<size_t>(width) * height;
  return rows + kBufferSize + (Optimise(width, height) ? pixels * 3 : 0) +
         (HoldsRows(EncoderKindFromEnvironment(), width, height) ? pixels * 3 : 0);
}

struct JpegWriter::State {
  jpeg_compress_struct cinfo{};
  JpegErrorManager errors{};
  jpeg_destination_mgr destination{};
  jpeg_progress_mgr progress{};
  int write_errno = 0;   // set when the file system refused the bytes
  bool stopped = false;  // the run was told to stop
  int fd = -1;
  bool created = false;
  EncoderKind kind = EncoderKind::kPlain;
  // The own encoder on a whole image looks at it before it encodes it
  // (encode/luma_fineness.h): its rows are held until Finish.
  bool holding = false;
  std::vector<uint8_t> held;
  size_t stride = 0;
  int32_t rows_held = 0;
  std::vector<JOCTET> buffer = std::vector<JOCTET>(kBufferSize);

  static State* From(j_common_ptr cinfo) { return static_cast<State*>(cinfo->client_data); }

  // libjpeg calls this before each row written and, in jpeg_finish_compress,
  // before each row of blocks of every pass. The pass that writes the
  // optimised Huffman codes runs over the whole image inside that one call
  // (long enough on a large noisy picture to be felt: docs/measurements.md),
  // so the stop is looked at here too. It leaves through the error path: libjpeg's frames unwind by
  // its own longjmp, never by a C++ exception, and EControlC is raised
  // after.
  static void OnProgress(j_common_ptr cinfo) {
    if (!StopRequested()) return;
    From(cinfo)->stopped = true;
    (*cinfo->err->error_exit)(cinfo);
  }

  bool Flush(const JOCTET* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  static void InitDestination(j_compress_ptr cinfo) {
    State* state = From(reinterpret_cast<j_common_ptr>(cinfo));
    state->destination.next_output_byte = state->buffer.data();
    state->destination.free_in_buffer = state->buffer.size();
  }
  static boolean EmptyBuffer(j_compress_ptr cinfo) {
    State* state = From(reinterpret_cast<j_common_ptr>(cinfo));
    if (!state->Flush(state->buffer.data(), state->buffer.size())) ERREXIT(cinfo, JERR_FILE_WRITE);
    InitDestination(cinfo);
    return TRUE;
  }
  static void TermDestination(j_compress_ptr cinfo) {
    State* state = From(reinterpret_cast<j_common_ptr>(cinfo));
    size_t used = state->buffer.size() - state->destination.free_in_buffer;
    if (!state->Flush(state->buffer.data(), used)) ERREXIT(cinfo, JERR_FILE_WRITE);
  }

  [[noreturn]] void Fail() {
    if (stopped) throw EControlC();
    throw SinkError(write_errno ? std::strerror(write_errno) : errors.message);
  }

  bool TryCreate(int32_t width, int32_t height) {
    if (setjmp(errors.jump)) return false;
    jpeg_create_compress(&cinfo);
    created = true;
    cinfo.dest = &destination;
    progress.progress_monitor = OnProgress;
    cinfo.progress = &progress;
    destination.init_destination = InitDestination;
    destination.empty_output_buffer = EmptyBuffer;
    destination.term_destination = TermDestination;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);  // 4:2:0, JFIF with density unit 0 at 1:1
    return true;
  }

  // The tables set and the file begun: at once when streaming, or after
  // the last row when the rows are held and looked at first.
  bool TryStart(int luma_fineness) {
    if (setjmp(errors.jump)) return false;
    SetUpEncoder(&cinfo, kind, Optimise(cinfo.image_width, cinfo.image_height), luma_fineness);
    jpeg_start_compress(&cinfo, TRUE);
    return true;
  }

  bool TryChooseFineness(int* fineness) {
    if (setjmp(errors.jump)) return false;
    *fineness = ChooseLumaFineness(&cinfo, RgbView{held.data(), static_cast<int32_t>(cinfo.image_width),
                                                   static_cast<int32_t>(cinfo.image_height), stride});
    return true;
  }

  // The held rows to libjpeg, a band at a time.
  bool TryWriteHeld() {
    if (setjmp(errors.jump)) return false;
    constexpr JDIMENSION kBand = 16;
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW rows[kBand];
      const JDIMENSION n = std::min(kBand, cinfo.image_height - cinfo.next_scanline);
      for (JDIMENSION i = 0; i < n; ++i) rows[i] = held.data() + (cinfo.next_scanline + i) * stride;
      jpeg_write_scanlines(&cinfo, rows, n);
    }
    return true;
  }

  bool TryWriteRow(const uint8_t* rgb) {
    if (setjmp(errors.jump)) return false;
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(rgb)};
    jpeg_write_scanlines(&cinfo, rows, 1);
    return true;
  }

  bool TryFinish() {
    if (setjmp(errors.jump)) return false;
    jpeg_finish_compress(&cinfo);
    return true;
  }
};

JpegWriter::JpegWriter(int fd, int32_t width, int32_t height) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = fd;
  InstallJpegErrors(s.errors, s.cinfo);
  s.cinfo.client_data = &s;
  s.kind = EncoderKindFromEnvironment();
  if (!s.TryCreate(width, height)) s.Fail();
  if (HoldsRows(s.kind, width, height)) {
    s.holding = true;
    s.stride = static_cast<size_t>(width) * 3;
    s.held.resize(s.stride * static_cast<size_t>(height));
  } else if (!s.TryStart(0)) {
    s.Fail();
  }
}

JpegWriter::~JpegWriter() {
  if (state_->created) jpeg_destroy_compress(&state_->cinfo);
}

void JpegWriter::WriteRow(const uint8_t* rgb) {
  State& s = *state_;
  if (s.holding) {
    // libjpeg's progress monitor looks at the stop before each row it
    // takes; held rows reach it only at Finish, so the stop is looked at here.
    if (StopRequested()) throw EControlC();
    if (s.rows_held >= static_cast<int32_t>(s.cinfo.image_height)) throw SinkError("too many rows");
    std::memcpy(s.held.data() + static_cast<size_t>(s.rows_held++) * s.stride, rgb, s.stride);
    return;
  }
  if (!s.TryWriteRow(rgb)) s.Fail();
}

void JpegWriter::Finish() {
  State& s = *state_;
  if (s.holding) {
    if (s.rows_held != static_cast<int32_t>(s.cinfo.image_height)) throw SinkError("too few rows");
    int fineness = 0;
    if (!s.TryChooseFineness(&fineness) || !s.TryStart(fineness) || !s.TryWriteHeld()) s.Fail();
  }
  if (!s.TryFinish()) s.Fail();
}

}  // namespace pixtrim::jpeg
