// Progressive Huffman entropy decoding of our own, in libjpeg's entropy slot.
//
// libjpeg-turbo reads progressive scans one symbol at a time; its decoding
// of them is most of the time pixtrim spends on a large progressive photo.
// This decoder takes over the two function pointers of cinfo->entropy
// (start_pass, decode_mcu) of a progressive Huffman decompressor. libjpeg
// keeps everything else: markers, the coefficient buffer, the progress
// monitor calls (once per row of blocks, as before), inverse DCT,
// upsampling and colour. Bytes are read through cinfo->src, so any source
// manager works, pixtrim's own (byte ranges, scans left out) included.
//
// It gives exactly libjpeg's coefficients, or none: wherever a file departs
// from what libjpeg's encoder writes in a way that libjpeg would notice,
// repair or treat in its own fashion (a code not in the table, a marker or
// the end of the data inside a scan, bytes between a scan's end and the
// next marker, an EOB run or a zero run past the end of its band or
// interval, a scan that does not follow the progression, anything on which
// libjpeg would warn) it stops the decompressor at once through
// cinfo->err->error_exit (with libjpeg's JERR_NOTIMPL, a message never to
// be shown) and marks the decoder irregular. The caller then
// throws that decompressor away, with whatever it counted or kept, and
// decodes the file again with a fresh one and libjpeg's own decoder, which
// gives the plain decode's pixels, warnings and messages because it is the
// plain decode.
//
// Use (one ProgressiveEntropyDecoder per decompressor, outliving it):
//
//   ProgressiveEntropyDecoder entropy;
//   // in the progress monitor, before anything else:
//   entropy.Attach(cinfo);   // takes the slot at the first call, once
//                            // libjpeg has made its entropy decoder
//   ...
//   // where libjpeg's error_exit lands:
//   if (entropy.irregular()) { jpeg_destroy_decompress(cinfo);
//                              decode again with a fresh decompressor
//                              (Attach now declines) }
//
// Attach can also be called right after jpeg_start_decompress in
// buffered-image mode. It declines (returns false, libjpeg decodes) when
// the module is not available (below), the file is not progressive
// Huffman at 8 bits, or its first scan is not a DC first scan.
#pragma once

#include <cstdio>
#include <string>

#include <jpeglib.h>

namespace pixtrim {

// Whether this build and the loaded libjpeg allow taking the entropy slot;
// when not, `reason` says why. The slot is libjpeg's internal interface:
// the module is compiled only against the libjpeg-turbo releases whose
// layout it was checked with, and at run time the loaded library must be
// of the same release series (its message table, which jpeg_std_error
// hands out from the library itself, has the count of messages of that
// series and names libjpeg-turbo).
struct EntropyModuleStatus {
  bool available = false;
  const char* reason = "";
};
EntropyModuleStatus ProgressiveEntropyStatus();

// The BMI2 path resolves zero runs of refinement scans with pdep; it is
// taken on Intel CPUs with BMI2 and on AMD from Zen 3 on (earlier AMD
// microcodes pdep, slower than the portable loop).
enum class EntropyPath { kBmi2, kPortable };

// The path this machine takes. Test-only: PIXTRIM_TEST_ENTROPY_PORTABLE=1
// in the environment forces the portable path (read at each call, so that
// a test can run both); it is not an option of the program.
EntropyPath ChosenEntropyPath();
// Whether this CPU runs the BMI2 path (and runs it fast).
bool CpuTakesBmi2Path();

// The rule CpuTakesBmi2Path applies to what CPUID says (here for tests).
struct CpuIdentity {
  std::string vendor;   // "GenuineIntel", "AuthenticAMD", ...
  unsigned family = 0;  // with the extended family added
  bool bmi1 = false, bmi2 = false, popcnt = false;
};
bool Bmi2PathIsFast(const CpuIdentity& cpu);

class ProgressiveEntropyDecoder {
 public:
  ProgressiveEntropyDecoder() = default;
  ProgressiveEntropyDecoder(const ProgressiveEntropyDecoder&) = delete;
  ProgressiveEntropyDecoder& operator=(const ProgressiveEntropyDecoder&) = delete;

  // Takes cinfo's entropy slot if it can (see above); true when ours is in
  // it. Cheap after the first call. The path is ChosenEntropyPath() at the
  // call that takes the slot. Once irregular(), it declines: the plain
  // decode's progress monitor may go on calling it.
  bool Attach(j_decompress_ptr cinfo);
  // The same on a path of the caller's choice (tests, the differential
  // fuzz target); kBmi2 is taken only where the CPU runs it.
  bool Attach(j_decompress_ptr cinfo, EntropyPath path);

  bool attached() const { return attached_; }
  EntropyPath path() const { return path_; }
  // After an error exit: true when it was this decoder handing the file
  // back ("decode again the plain way"), not an error of the file.
  bool irregular() const { return irregular_; }
  // What was irregular, for tests and logs.
  const char* irregular_reason() const { return reason_; }

  // Called by the decoder itself (public for the C callbacks).
  void MarkIrregular(const char* reason) {
    irregular_ = true;
    reason_ = reason;
  }

 private:
  bool attached_ = false;
  bool declined_ = false;
  bool irregular_ = false;
  EntropyPath path_ = EntropyPath::kPortable;
  const char* reason_ = "";
};

}  // namespace pixtrim
