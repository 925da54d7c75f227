// The JPEG decoder's fast paths, each of which must give the bytes libjpeg's
// plain decode of the whole file gives:
//   - leaving out the AC scans whose coefficients a reduced transform never
//     reads (scans_needed.h, proven exact by pruning_proof.h);
//   - at 1/8, decoding a baseline stream of a progressive file's DC terms
//     instead of the file (dc_stream.h);
//   - decoding the bottom of a baseline file with restart markers on a spare
//     core (restart_split.h);
//   - decoding a progressive file's entropy-coded data with pixtrim's own
//     decoder in libjpeg's entropy slot (entropy/progressive_entropy.h),
//     which hands anything irregular back to libjpeg's, on the BMI2 path
//     where the CPU runs it fast;
//   - with it, decoding whole scans off libjpeg's path, two at once on two
//     cores (entropy/whole_scans.h).
// Each is taken where it is proven exact and worth it. The settings below
// exist for the tests, which compare every path with the plain decode on
// the same files; they are not options of the program.
#pragma once

#include "codec/jpeg/entropy/cpu.h"

namespace pixtrim::jpeg {

enum class FastPath {
  kWhereExact,  // the program's own rule: where proven exact (and worth it)
  kOff,         // never: the plain decode
  kAlways,      // wherever the path can be built at all, the proof and the
                // thresholds not consulted (to show what the proof guards)
};

struct JpegFastPaths {
  FastPath leave_out_scans = FastPath::kWhereExact;
  FastPath dc_stream = FastPath::kWhereExact;
  FastPath restart_split = FastPath::kWhereExact;
  FastPath entropy_decoder = FastPath::kWhereExact;  // always: the same as where exact
  // With the entropy decoder, whole scans decoded off libjpeg's path (on
  // a second core where one is free); always: with a second thread
  // whatever the file and the cores; off: every scan in libjpeg's slot.
  FastPath whole_scans = FastPath::kWhereExact;
  // The entropy decoder's portable path even where the CPU takes the BMI2
  // one.
  bool entropy_portable = false;
};

// The path the entropy decoder takes under `paths`.
inline EntropyPath EntropyPathOf(const JpegFastPaths& paths) {
  return paths.entropy_portable ? EntropyPath::kPortable : ChosenEntropyPath();
}

// Test hook only: the environment variables PIXTRIM_TEST_LEAVE_OUT_SCANS,
// PIXTRIM_TEST_DC_STREAM, PIXTRIM_TEST_RESTART_SPLIT,
// PIXTRIM_TEST_ENTROPY_DECODER and PIXTRIM_TEST_WHOLE_SCANS, each "off" or
// "always" (anything else, or unset, is the program's own rule), and
// PIXTRIM_TEST_ENTROPY_PORTABLE=1 for the portable entropy path. Read at
// each call, so that an in-process test can switch between files.
JpegFastPaths JpegFastPathsFromEnvironment();

}  // namespace pixtrim::jpeg
