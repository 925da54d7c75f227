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
// Whole scans. Given where the scans' bytes can be read again (ScanBytes),
// the decoder takes each scan as libjpeg starts it, queues it to be decoded
// whole, straight into libjpeg's coefficient arrays, and moves libjpeg's
// source past its data: libjpeg's input side passes over the scan (its
// consume_data is replaced meanwhile) and goes on to the next scan's
// markers. The arrays are the decoder's until Settle: each is zeroed by a
// job of its own, a row ahead of the scans of its component. The jobs and
// scans run on the calling thread, and on a second core when one is free,
// a block row apart where they meet (scan_schedule.h). Settle() waits for them once libjpeg has read
// the whole file (after jpeg_start_decompress or jpeg_read_coefficients
// return), and says whether one was irregular: the caller then decodes the
// file again the plain way, as for an irregular scan in the slot. A scan
// the source cannot place, and every scan after it, is decoded in the slot,
// once those before it are done.
//
//   entropy.Attach(cinfo, path, {&bytes, second_core});  // in the progress monitor
//   bool read = jpeg_start_decompress(...);   // through setjmp
//   switch (entropy.Settle()) { ... }          // before the first row is read
//   entropy.Stop();                            // before the decompressor goes
//
// Attach can also be called right after jpeg_start_decompress in
// buffered-image mode (where scans are not decoded whole: libjpeg may read
// the arrays between scans there). It declines (returns false, libjpeg decodes) when
// the module is not available (below), the file is not progressive
// Huffman at 8 bits, or its first scan is not a DC first scan.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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

// A scan's entropy-coded data in the stream libjpeg reads: from its first
// byte to the first FF of the marker that follows it, and that marker.
struct ScanExtent {
  uint64_t begin = 0, end = 0;
  int end_marker = 0;
};

// Where the scans' data can be read again, from any thread.
class ScanBytes {
 public:
  virtual ~ScanBytes() = default;
  // The scan whose data libjpeg's source hands out next (libjpeg has just
  // read its header), or nothing where it cannot tell.
  virtual std::optional<ScanExtent> Locate(j_decompress_ptr cinfo) = 0;
  // Moves libjpeg's source to the extent's end: its next byte is the FF of
  // the marker after the data.
  virtual void Skip(j_decompress_ptr cinfo, const ScanExtent& extent) = 0;
  // Copies up to `count` bytes from `offset`; fewer only where the data ends
  // or cannot be read. Called from any thread.
  virtual size_t Read(uint64_t offset, uint8_t* out, size_t count) const = 0;
};

struct WholeScans {
  ScanBytes* bytes = nullptr;  // none: every scan in the slot
  // Asked as scans are queued and between scans while they are decoded,
  // until it says yes: whether a second thread may decode beside the
  // caller's (a core that would otherwise wait).
  std::function<bool()> second_core;
};

class ProgressiveEntropyDecoder {
 public:
  ProgressiveEntropyDecoder();
  ~ProgressiveEntropyDecoder();
  ProgressiveEntropyDecoder(const ProgressiveEntropyDecoder&) = delete;
  ProgressiveEntropyDecoder& operator=(const ProgressiveEntropyDecoder&) = delete;

  // Takes cinfo's entropy slot if it can (see above); true when ours is in
  // it. Cheap after the first call. The path is ChosenEntropyPath() at the
  // call that takes the slot. Once irregular(), it declines: the plain
  // decode's progress monitor may go on calling it.
  bool Attach(j_decompress_ptr cinfo);
  // The same on a path of the caller's choice (tests, the differential
  // fuzz target); kBmi2 is taken only where the CPU runs it.
  bool Attach(j_decompress_ptr cinfo, EntropyPath path, const WholeScans& whole = {});

  // Once libjpeg has read the whole file, or given up on it: waits for the
  // scans queued to be decoded whole.
  enum class Settled {
    kDecoded,     // every scan is in libjpeg's arrays (or none was queued)
    kHandedBack,  // irregular(): decode the file again the plain way
    kStopped,     // a stop was requested (sys/interrupt.h) while they decoded
  };
  Settled Settle();
  // Drops what is queued and waits for the second thread: before the
  // decompressor goes, whose arrays the scans write into.
  void Stop();

  bool attached() const { return attached_; }
  EntropyPath path() const { return path_; }
  // After an error exit: true when it was this decoder handing the file
  // back ("decode again the plain way"), not an error of the file.
  bool irregular() const { return irregular_; }
  // What was irregular, for tests and logs.
  const char* irregular_reason() const { return reason_; }
  // The scans queued to be decoded whole so far (for tests).
  int scans_taken_whole() const { return scans_taken_whole_; }

  // Called by the decoder itself (public for the C callbacks).
  void MarkIrregular(const char* reason) {
    irregular_ = true;
    reason_ = reason;
  }
  // As libjpeg starts a scan, our decoder set up for it in `entropy`:
  // queues it to be decoded whole where it can.
  void TakeScan(j_decompress_ptr cinfo, void* entropy);

 private:
  bool attached_ = false;
  bool declined_ = false;
  bool irregular_ = false;
  EntropyPath path_ = EntropyPath::kPortable;
  const char* reason_ = "";
  int scans_taken_whole_ = 0;
  struct Deferred;
  std::unique_ptr<Deferred> deferred_;
};

}  // namespace pixtrim
