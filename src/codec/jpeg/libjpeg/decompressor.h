// One libjpeg decompressor with every call that can fail guarded, used alike
// by the file's own decoder (jpeg_source.cpp) and by the one that decodes a
// band of it on another core (restart_split.cpp).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>

#include <jpeglib.h>

#include "codec/jpeg/libjpeg/errors.h"

namespace pixtrim::jpeg {

// libjpeg's fill_input_buffer: the one callback that tells source managers
// apart.
using JpegFill = boolean (*)(j_decompress_ptr);

extern "C" {
// A source manager's init_source and term_source, where there is nothing
// to do, and its skip_input_data, through its own fill_input_buffer.
void JpegSourceNothingToDo(j_decompress_ptr cinfo);
void SkipJpegInput(j_decompress_ptr cinfo, long count);
}

class Decompressor {
 public:
  Decompressor();
  ~Decompressor() { Destroy(); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  jpeg_decompress_struct& cinfo() { return cinfo_; }
  const jpeg_decompress_struct& cinfo() const { return cinfo_; }

  // Each of these returns false where libjpeg gave up; ErrorText() then
  // says why.
  bool Create();
  bool SaveMarkers(int marker);  // e.g. JPEG_APP0 + 2, where an ICC profile comes
  bool ReadHeader();
  bool CalcOutput();
  // False also where the file has no profile; `*profile` is the caller's
  // to free.
  bool ReadProfile(JOCTET** profile, unsigned* size);
  bool Start();
  bool ReadRow(uint8_t* row);

  // Reads through `source`, a manager whose only work is `fill`.
  void ReadThrough(jpeg_source_mgr& source, JpegFill fill);
  // Back to before the header, for reading it again from another source.
  void Abort() { jpeg_abort_decompress(&cinfo_); }
  // Frees what Create made; Create may follow.
  void Destroy();

  // For a callback libjpeg makes inside one of the calls above (a progress
  // monitor): leaves that call, which returns false. Nothing on the stack
  // between them may have a destructor.
  [[noreturn]] void LeaveCall();

  // Warnings (a truncated file, corrupt data the decoder works around) are
  // not errors: libjpeg still delivers the image. They are counted, never
  // printed.
  long Warnings() const { return errors_.pub.num_warnings; }
  int ErrorCode() const { return errors_.pub.msg_code; }
  // The last error, for a person: the kind of JPEG where libjpeg does not
  // decode that kind, else libjpeg's own message.
  std::string ErrorText() const;

 private:
  // Runs `call` (libjpeg's calls) where an error jumps back to; false if one
  // did. `call` and what it calls hold nothing with a destructor, so the
  // jump skips no clean-up.
  template <typename Call>
  bool Guarded(Call call) {
    if (setjmp(errors_.jump)) return false;
    call();
    return true;
  }

  // Fails a call that libjpeg ended without an error.
  bool Refuse(const char* why);

  jpeg_decompress_struct cinfo_{};
  JpegErrorManager errors_{};
  bool created_ = false;
};

}  // namespace pixtrim::jpeg
