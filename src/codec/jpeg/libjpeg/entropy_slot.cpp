#include "codec/jpeg/libjpeg/entropy_slot.h"

#include <cstring>

#include "codec/jpeg/libjpeg/internals.h"
// After jpeglib.h: its configuration decides which messages the table has.
#include <jerror.h>

namespace pixtrim::jpeg {

#if !PIXTRIM_ENTROPY_SLOT

EntropyModuleStatus ProgressiveEntropyStatus() {
  return {false, "not available: built against a libjpeg whose entropy slot this module was not checked with"};
}

#else

EntropyModuleStatus ProgressiveEntropyStatus() {
  static const EntropyModuleStatus status = []() -> EntropyModuleStatus {
    // libjpeg-turbo has no version function before 3.0, and the soname's
    // file (libjpeg.so.62.3.0) is the same for 2.0 and 2.1. The message
    // table is the library's own and grew by one message from each series
    // to the next (2.0: 132, 2.1: 133, 3.0: 134 or more); jpeg_std_error
    // reports its size from the loaded library, whatever the headers say.
    jpeg_error_mgr err;
    jpeg_std_error(&err);
    if (err.last_jpeg_message != static_cast<int>(JMSG_LASTMSGCODE) - 1)
      return {false, "not available: the loaded libjpeg is not of the release series this was built for"};
    const char* copyright = err.jpeg_message_table[JMSG_COPYRIGHT];
    if (!copyright || !std::strstr(copyright, "libjpeg-turbo"))
      return {false, "not available: the loaded libjpeg is not libjpeg-turbo"};
    return {true, ""};
  }();
  return status;
}

#endif

}  // namespace pixtrim::jpeg
