/*
 * Both overloads fill the caller's manager through Install and leave cinfo.err pointing into it,
 * so the manager must outlive the libjpeg object.
 */
#include "codec/jpeg/libjpeg/errors.h"

namespace pixtrim::jpeg {
namespace {

extern "C" void OnJpegFatalError(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  // The setjmp that filled jump must be in a function that has not yet returned.
  std::longjmp(manager->jump, 1);
}

extern "C" void CountJpegWarning(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

jpeg_error_mgr* Install(JpegErrorManager& errors) {
  // jpeg_std_error fills in every handler, so the two replacements come after it.
  jpeg_error_mgr* err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = OnJpegFatalError;
  errors.pub.emit_message = CountJpegWarning;
  return err;
}

}  // namespace

void InstallJpegErrors(JpegErrorManager& errors, jpeg_decompress_struct& cinfo) { cinfo.err = Install(errors); }

void InstallJpegErrors(JpegErrorManager& errors, jpeg_compress_struct& cinfo) { cinfo.err = Install(errors); }

}  // namespace pixtrim::jpeg
