/*
 * Decodes a JPEG held in a string, with libjpeg's own entropy decoder or with ours in its place,
 * so that tests can compare the two. Coefficients and pixels take separate routes, but both build
 * a Reading, install the error handler, create the decompressor, and then work behind a setjmp.
 * The coefficient route can feed the bytes in pieces of varying size and can offer whole scans to
 * our decoder through MemoryScanBytes, which shares its position with the piece source. Whole
 * scans have to be settled before the coefficient arrays are read, and results are collected even
 * after a failed decode.
 */
#include "support/coefficients.h"

#include <algorithm>
#include <csetjmp>

#include <jpeglib.h>
#include <jerror.h>

#include "codec/jpeg/libjpeg/decompressor.h"
#include "codec/jpeg/syntax/layout.h"

namespace testing_support {
namespace {

// Counts libjpeg's progress calls; attaches our decoder at the first, the
// first moment libjpeg's entropy decoder exists (later calls change
// nothing).
struct Progress {
  // Has to stay first, since AttachOnFirstProgress casts libjpeg's pointer to this member back to
  // the whole Progress.
  jpeg_progress_mgr pub;
  pixtrim::jpeg::ProgressiveEntropyDecoder* entropy;
  bool attach;                                     // false: libjpeg's decoder
  std::optional<pixtrim::jpeg::EntropyPath> path;  // none: the program's own choice
  const pixtrim::jpeg::WholeScanOptions* whole;    // none: in libjpeg's slot only
  long calls;
};

// A null whole, as on the pixel route, becomes default options when a path is named.
void Attach(Progress& progress, j_decompress_ptr cinfo) {
  if (!progress.attach) return;
  if (progress.path)
    progress.entropy->Attach(cinfo, *progress.path,
                             progress.whole ? *progress.whole : pixtrim::jpeg::WholeScanOptions{});
  else
    progress.entropy->Attach(cinfo);
}

extern "C" void AttachOnFirstProgress(j_common_ptr cinfo) {
  auto* progress = reinterpret_cast<Progress*>(cinfo->progress);
  ++progress->calls;
  Attach(*progress, reinterpret_cast<j_decompress_ptr>(cinfo));
}

// A source of pieces of varying size (see ReadCoefficients).
struct PieceSource {
  jpeg_source_mgr pub;  // first: libjpeg's pointer is this source's
  const std::string* data;
  // offset is the next byte to hand out, already past the piece libjpeg holds; most is the largest
  // piece, and 0 selects libjpeg's memory source instead.
  size_t offset, most;
  uint32_t state;
};

// The scans' data in the file held in memory, which either source hands
// out a piece at a time from the same bytes: where libjpeg reads is where
// its source's pointer is in them.
class MemoryScanBytes final : public pixtrim::jpeg::ScanBytes {
 public:
  // The layout is parsed once here, while the string is kept by reference and has to outlive this
  // object.
  MemoryScanBytes(const std::string& jpeg, PieceSource* pieces)
      : jpeg_(jpeg),
        pieces_(pieces),
        layout_(pixtrim::jpeg::ParseJpegLayout(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size())) {}

  std::optional<pixtrim::jpeg::ScanExtent> Locate(j_decompress_ptr cinfo) override {
    const auto* base = reinterpret_cast<const JOCTET*>(jpeg_.data());
    const JOCTET* next = cinfo->src->next_input_byte;
    // Past the data, the sources hand out an EOI of their own.
    if (next < base || next >= base + jpeg_.size()) return std::nullopt;
    const pixtrim::jpeg::JpegScan* scan = pixtrim::jpeg::ScanWithDataAt(layout_, static_cast<uint64_t>(next - base));
    if (!scan) return std::nullopt;
    return pixtrim::jpeg::ScanExtent{scan->data_begin, scan->end, scan->end_marker};
  }

  // Moves libjpeg's source to the end of the scan. With 80 bytes of scan left and 200 buffered,
  // the pointer advances 80 and 120 remain. With only 30 buffered, the next piece is made to start
  // at the scan's end.
  void Skip(j_decompress_ptr cinfo, const pixtrim::jpeg::ScanExtent& extent) override {
    jpeg_source_mgr* src = cinfo->src;
    const auto at = static_cast<uint64_t>(src->next_input_byte - reinterpret_cast<const JOCTET*>(jpeg_.data()));
    if (extent.end - at <= src->bytes_in_buffer) {
      src->next_input_byte += extent.end - at;
      src->bytes_in_buffer -= static_cast<size_t>(extent.end - at);
    } else {  // only a source of pieces ends before the scan does
      pieces_->offset = static_cast<size_t>(extent.end);
      // An empty buffer makes libjpeg call FillPiece for its next byte, which then starts from the
      // new offset.
      src->bytes_in_buffer = 0;
    }
  }

  // Clamps to the data: of 10 bytes, a request for 8 at offset 7 copies 3, and one at offset 10
  // copies none.
  size_t Read(uint64_t offset, uint8_t* out, size_t count) const override {
    if (offset >= jpeg_.size()) return 0;
    const size_t n = std::min<size_t>(count, jpeg_.size() - static_cast<size_t>(offset));
    std::copy_n(jpeg_.data() + offset, n, reinterpret_cast<char*>(out));
    return n;
  }

 private:
  const std::string& jpeg_;
  PieceSource* pieces_;
  const pixtrim::jpeg::JpegLayout layout_;
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

extern "C" boolean FillPiece(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<PieceSource*>(cinfo->src);
  if (source->offset >= source->data->size()) {
    // Running out of data is a warning and not an error, so a truncated file still decodes and the
    // shortfall shows in the warning count.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->pub.next_input_byte = kEndOfImage;
    source->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  // Unsigned arithmetic wraps at 32 bits, so the sequence of sizes depends only on the starting
  // state. From 18 the state becomes 2683417571, whose upper half is 40945; with most at 10 the
  // first piece is 1 + 5 = 6 bytes, or fewer if the data ends sooner.
  source->state = source->state * 1103515245u + 12345u;
  const size_t size = std::min(1 + (source->state >> 16) % source->most, source->data->size() - source->offset);
  source->pub.next_input_byte = reinterpret_cast<const JOCTET*>(source->data->data()) + source->offset;
  source->pub.bytes_in_buffer = size;
  source->offset += size;
  return TRUE;
}

// Everything the jump may cross lives outside this function's frame.
struct Reading {
  // The braces zero the plain members, which the pixel route relies on for a null whole.
  PieceSource pieces{};
  jpeg_decompress_struct cinfo{};
  pixtrim::jpeg::JpegErrorManager errors{};
  Progress progress{};
  pixtrim::jpeg::ProgressiveEntropyDecoder entropy;
};

// Runs between setjmp and the decoder; false when libjpeg's error exit
// jumped out.
bool Decode(Reading& r, const std::string& jpeg, Coefficients& out) {
  // A longjmp runs no destructors, so the vectors that grow below belong to the caller's out.
  if (setjmp(r.errors.jump)) return false;
  if (r.pieces.most) {
    r.pieces.data = &jpeg;
    r.pieces.pub.init_source = pixtrim::jpeg::JpegSourceNothingToDo;
    r.pieces.pub.term_source = pixtrim::jpeg::JpegSourceNothingToDo;
    r.pieces.pub.fill_input_buffer = FillPiece;
    r.pieces.pub.skip_input_data = pixtrim::jpeg::SkipJpegInput;
    r.pieces.pub.resync_to_restart = jpeg_resync_to_restart;
    r.cinfo.src = &r.pieces.pub;
  } else {
    jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()),
                 static_cast<unsigned long>(jpeg.size()));
  }
  // Has to be set before jpeg_read_coefficients, which calls the monitor while it reads the scans.
  r.cinfo.progress = &r.progress.pub;
  jpeg_read_header(&r.cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&r.cinfo);
  // The scans decoded whole, if any, are in the arrays once settled.
  if (r.entropy.Settle() != pixtrim::jpeg::ProgressiveEntropyDecoder::Settled::kDecoded) return false;
  for (int ci = 0; ci < r.cinfo.num_components; ++ci) {
    const jpeg_component_info& comp = r.cinfo.comp_info[ci];
    const int h = comp.h_samp_factor, v = comp.v_samp_factor;
    // libjpeg pads its arrays to whole multiples of the sampling factors, and the padding blocks
    // are compared too. A width of 5 blocks with a factor of 2 gives 6.
    const JDIMENSION width = (comp.width_in_blocks + h - 1) / h * h;
    const JDIMENSION height = (comp.height_in_blocks + v - 1) / v * v;
    std::vector<int16_t>& blocks = out.blocks.emplace_back();
    out.width_in_blocks.push_back(static_cast<int>(width));
    for (JDIMENSION row = 0; row < height; row += v) {
      // The rows are valid only until the next access to the array, so they are copied at once;
      // FALSE asks for reading only.
      JBLOCKARRAY rows = (*r.cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&r.cinfo), arrays[ci], row,
                                                            static_cast<JDIMENSION>(v), FALSE);
      // Stores 64 coefficients per block, blocks left to right, rows top to bottom.
      // FirstCoefficientDifference turns an index back into a position on this basis.
      for (int y = 0; y < v; ++y)
        for (JDIMENSION x = 0; x < width; ++x) blocks.insert(blocks.end(), rows[y][x], rows[y][x] + DCTSIZE2);
    }
  }
  jpeg_finish_decompress(&r.cinfo);
  return true;
}

}  // namespace

// Without a path libjpeg's own decoder does the work, which gives the baseline for comparison;
// whole then has no effect.
Coefficients ReadCoefficients(const std::string& jpeg, std::optional<pixtrim::jpeg::EntropyPath> path, size_t pieces,
                              WholeScanThreads whole) {
  Coefficients out;
  Reading r;
  MemoryScanBytes scan_bytes(jpeg, &r.pieces);
  pixtrim::jpeg::WholeScanOptions whole_scans;
  if (whole != WholeScanThreads::kNone) whole_scans.bytes = &scan_bytes;
  if (whole == WholeScanThreads::kTwo) whole_scans.second_core = [] { return true; };
  r.progress.whole = &whole_scans;
  r.pieces.most = pieces;
  // A fixed start, so two readings with the same piece limit get the same pieces.
  r.pieces.state = 18;
  // Comes before jpeg_create_decompress, which reports its own errors through this handler.
  // Creating clears the other fields of cinfo, so source and progress are set afterwards, in
  // Decode.
  pixtrim::jpeg::InstallJpegErrors(r.errors, r.cinfo);
  jpeg_create_decompress(&r.cinfo);
  r.progress.pub.progress_monitor = AttachOnFirstProgress;
  r.progress.entropy = &r.entropy;
  r.progress.attach = path.has_value();
  r.progress.path = path;
  if (!Decode(r, jpeg, out)) {
    // libjpeg gave up, or a scan decoded whole was irregular: the scans
    // decoded whole before libjpeg's failure decide which.
    r.entropy.Settle();
    out.error = r.errors.message;
    // Components copied before a failure are dropped, so an error never comes with partial blocks.
    out.blocks.clear();
    out.width_in_blocks.clear();
  }
  out.warnings = r.cinfo.err->num_warnings;
  out.progress_calls = r.progress.calls;
  out.attached = r.entropy.attached();
  out.irregular = r.entropy.irregular();
  out.irregular_reason = r.entropy.irregular_reason();
  out.scans_taken_whole = r.entropy.scans_taken_whole();
  // Our decoder is stopped before libjpeg frees the memory that holds the coefficient arrays.
  r.entropy.Stop();
  jpeg_destroy_decompress(&r.cinfo);
  return out;
}

// Reports the first mismatch, going from errors through warnings and progress calls to
// coefficients. An empty result means equal or irregular, so a caller who needs to tell them apart
// has to look at ours_out.
std::string FirstCoefficientDifference(const std::string& jpeg, pixtrim::jpeg::EntropyPath path, Coefficients* ours_out,
                                       size_t pieces, WholeScanThreads whole) {
  const Coefficients plain = ReadCoefficients(jpeg, std::nullopt, pieces);
  Coefficients ours = ReadCoefficients(jpeg, path, pieces, whole);
  std::string difference;
  if (ours.irregular) {
    // handed back: the caller decodes the plain way
  } else if (plain.error != ours.error) {
    difference = "libjpeg: \"" + plain.error + "\", ours: \"" + ours.error + "\"";
  } else if (plain.warnings != ours.warnings) {
    difference = "libjpeg warned " + std::to_string(plain.warnings) + " times, ours " + std::to_string(ours.warnings);
  } else if (whole == WholeScanThreads::kNone && plain.progress_calls != ours.progress_calls) {
    // (Scans decoded whole are not walked by libjpeg a row at a time, so
    // it calls the progress monitor once a scan.)
    difference = "libjpeg called the progress monitor " + std::to_string(plain.progress_calls) + " times, ours " +
                 std::to_string(ours.progress_calls);
  } else if (plain.blocks.size() != ours.blocks.size()) {
    difference = "different numbers of components";
  } else {
    for (size_t ci = 0; ci < plain.blocks.size() && difference.empty(); ++ci) {
      const std::vector<int16_t>& a = plain.blocks[ci];
      const std::vector<int16_t>& b = ours.blocks[ci];
      // Equal sizes keep the index into b in range below.
      if (a.size() != b.size()) {
        difference = "component " + std::to_string(ci) + ": different sizes";
        break;
      }
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        // With a width of 6 blocks, index 1000 is block 15, coefficient 40, which is block row 2,
        // column 3.
        const size_t block = i / DCTSIZE2, width = static_cast<size_t>(plain.width_in_blocks[ci]);
        difference = "component " + std::to_string(ci) + ", block row " + std::to_string(block / width) + " column " +
                     std::to_string(block % width) + ", coefficient " + std::to_string(i % DCTSIZE2) +
                     " (natural order): libjpeg " + std::to_string(a[i]) + ", ours " + std::to_string(b[i]);
        break;
      }
    }
  }
  if (ours_out) *ours_out = std::move(ours);
  return difference;
}

namespace {

// Runs between setjmp and the decoder; false when libjpeg's error exit
// jumped out.
bool DecodeRgb(Reading& r, const std::string& jpeg, int scale, AttachAt at, std::vector<uint8_t>& rgb) {
  if (setjmp(r.errors.jump)) return false;
  jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&r.cinfo, TRUE);
  // Output settings go between the header, which fills in defaults, and jpeg_start_decompress,
  // which fixes the output size from them.
  r.cinfo.out_color_space = JCS_RGB;
  r.cinfo.scale_num = 1;
  r.cinfo.scale_denom = static_cast<unsigned>(scale);
  r.cinfo.buffered_image = at == AttachAt::kBufferedImage;
  if (at == AttachAt::kProgress) r.cinfo.progress = &r.progress.pub;
  jpeg_start_decompress(&r.cinfo);
  if (at == AttachAt::kBufferedImage) {
    // In buffered-image mode jpeg_start_decompress returns before reading the scans' data, with
    // the entropy decoder already set up, so ours can be attached directly without the monitor.
    Attach(r.progress, &r.cinfo);
    // Takes in the whole file first, so the single output pass below shows the last scan's state.
    while (jpeg_consume_input(&r.cinfo) != JPEG_REACHED_EOI) {
    }
    jpeg_start_output(&r.cinfo, r.cinfo.input_scan_number);
  }
  const size_t row = static_cast<size_t>(r.cinfo.output_width) * 3;
  rgb.resize(row * r.cinfo.output_height);
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    // output_scanline advances with each line read, so it both places the row and ends the loop.
    JSAMPROW line = rgb.data() + row * r.cinfo.output_scanline;
    jpeg_read_scanlines(&r.cinfo, &line, 1);
  }
  if (at == AttachAt::kBufferedImage) jpeg_finish_output(&r.cinfo);
  jpeg_finish_decompress(&r.cinfo);
  return true;
}

}  // namespace

// Here a missing path still attaches our decoder and leaves the path to it; only kNone keeps
// libjpeg's. After a failure rgb may hold unfinished rows, so decoded has to be checked first.
EntropyRgb DecodeRgbWithOurEntropy(const std::string& jpeg, int scale, AttachAt at,
                                   std::optional<pixtrim::jpeg::EntropyPath> path) {
  Reading r;
  EntropyRgb out;
  pixtrim::jpeg::InstallJpegErrors(r.errors, r.cinfo);
  jpeg_create_decompress(&r.cinfo);
  r.progress.pub.progress_monitor = AttachOnFirstProgress;
  r.progress.entropy = &r.entropy;
  r.progress.attach = at != AttachAt::kNone;
  r.progress.path = path;
  out.decoded = DecodeRgb(r, jpeg, scale, at, out.rgb);
  if (!out.decoded) out.error = r.errors.message;
  jpeg_destroy_decompress(&r.cinfo);
  // An irregular decode counts as not attached, even if our decoder had been put in place.
  out.attached = r.entropy.attached() && !r.entropy.irregular();
  out.path = r.entropy.path();
  return out;
}

}  // namespace testing_support
