/*
 * Wraps libjpeg's calls so that an error, which jumps out of the library, comes back as a false
 * result with its text kept in the shared error state. Create comes first, then a source is
 * attached, the header read and decoding started, after which rows come one at a time. Destroy or
 * Abort lets the same object begin again.
 */
#include "codec/jpeg/libjpeg/decompressor.h"

#include <algorithm>
#include <cstddef>

#include <jerror.h>

namespace pixtrim::jpeg {
extern "C" void JpegSourceNothingToDo(j_decompress_ptr) {}

extern "C" void SkipJpegInput(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* src = cinfo->src;
  // A skip may span several buffers: with count 10 and 4 bytes left, it takes 4, refills, then
  // takes the other 6. A zero or negative count moves nothing.
  while (count > 0) {
    if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);
    const size_t skip = std::min(static_cast<size_t>(count), src->bytes_in_buffer);
    src->next_input_byte += skip;
    src->bytes_in_buffer -= skip;
    count -= static_cast<long>(skip);
  }
}

namespace {

// The kinds of JPEG that libjpeg-turbo does not decode, named for a person
// from the error it gives; empty for any other error.
std::string UnsupportedKind(int code, int parameter) {
  // Here the parameter is the sample precision, so 12 gives "12-bit JPEG is not supported"; for
  // the two codes below it is a marker.
  if (code == JERR_BAD_PRECISION) return std::to_string(parameter) + "-bit JPEG is not supported";
  if (code != JERR_SOF_UNSUPPORTED && code != JERR_UNKNOWN_MARKER) return "";
  switch (parameter) {  // the marker
    case 0xC3:
    case 0xCB: return "lossless JPEG is not supported";
    case 0xC5:
    case 0xC6:
    case 0xC7:
    case 0xCD:
    case 0xCE:
    case 0xCF:
    case 0xDE: return "hierarchical JPEG is not supported";
    case 0xF7: return "JPEG-LS is not supported";
    default: return "";
  }
}

}  // namespace

// The error handlers go in before Create, because creating the decompressor can itself fail
// through them.
Decompressor::Decompressor() { InstallJpegErrors(errors_, cinfo_); }

bool Decompressor::Create() {
  return Guarded([this] {
    jpeg_create_decompress(&cinfo_);
    // Reached only if creation did not jump out, so Destroy never tears down a decompressor that
    // was not made.
    created_ = true;
  });
}

void Decompressor::Destroy() {
  if (created_) jpeg_destroy_decompress(&cinfo_);
  created_ = false;
}

bool Decompressor::SaveMarkers(int marker) {
  return Guarded([this, marker] { jpeg_save_markers(&cinfo_, marker, 0xFFFF); });
}

// Call this after Create, which clears the struct and would lose the source. Only the pointer is
// kept, so `source` must outlive its use here.
void Decompressor::ReadThrough(jpeg_source_mgr& source, JpegFill fill) {
  source.init_source = JpegSourceNothingToDo;
  source.fill_input_buffer = fill;
  source.skip_input_data = SkipJpegInput;
  source.resync_to_restart = jpeg_resync_to_restart;
  source.term_source = JpegSourceNothingToDo;
  cinfo_.src = &source;
}

bool Decompressor::ReadHeader() {
  int result = JPEG_SUSPENDED;
  if (!Guarded([this, &result] { result = jpeg_read_header(&cinfo_, TRUE); })) return false;
  // Only a source that can suspend, which pixtrim has none of, ends early.
  return result == JPEG_HEADER_OK || Refuse("no image");
}

bool Decompressor::CalcOutput() {
  return Guarded([this] { jpeg_calc_output_dimensions(&cinfo_); });
}

bool Decompressor::ReadProfile(JOCTET** profile, unsigned* size) {
  boolean found = FALSE;
  return Guarded([&] { found = jpeg_read_icc_profile(&cinfo_, profile, size); }) && found;
}

bool Decompressor::Start() {
  return Guarded([this] { jpeg_start_decompress(&cinfo_); });
}

bool Decompressor::ReadRow(uint8_t* row) {
  JDIMENSION got = 0;
  if (!Guarded([this, row, &got] {
        JSAMPROW rows[1] = {row};
        got = jpeg_read_scanlines(&cinfo_, rows, 1);
      }))
    return false;
  // Only possible past the last row; the callers never ask for it.
  return got == 1 || Refuse("no more rows");
}

void Decompressor::LeaveCall() { std::longjmp(errors_.jump, 1); }

bool Decompressor::Refuse(const char* why) {
  // Clears the code of any earlier libjpeg error, which ErrorText could otherwise turn into an
  // unsupported-kind message in place of `why`.
  errors_.pub.msg_code = 0;
  std::snprintf(errors_.message, sizeof errors_.message, "%s", why);
  return false;
}

std::string Decompressor::ErrorText() const {
  const std::string unsupported = UnsupportedKind(errors_.pub.msg_code, errors_.pub.msg_parm.i[0]);
  return unsupported.empty() ? std::string(errors_.message) : unsupported;
}

}  // namespace pixtrim::jpeg
