// Whether this build and the loaded libjpeg allow taking libjpeg's entropy
// slot (internals.h).
#pragma once

namespace pixtrim::jpeg {

// When not available, `reason` says why. The slot is libjpeg's internal
// interface: the entropy decoder is compiled only against the libjpeg-turbo
// releases whose layout it was checked with, and at run time the loaded
// library must be of the same release series (its message table, which
// jpeg_std_error hands out from the library itself, has the count of
// messages of that series and names libjpeg-turbo).
struct EntropyModuleStatus {
  bool available = false;
  const char* reason = "";
};
EntropyModuleStatus ProgressiveEntropyStatus();

}  // namespace pixtrim::jpeg
