// Progressive Huffman entropy decoding of our own, in libjpeg's entropy slot:
// the facade of entropy/ (the slot decoder in slot.h, whole scans in
// whole_scans.h, the block decoders they share in block_decoders.h).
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
// a block row apart where they meet (scan_schedule.h). Settle() waits for
// them once libjpeg has read the whole file (after jpeg_start_decompress or jpeg_read_coefficients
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
// the arrays between scans there). It declines (returns false, libjpeg
// decodes) when the slot is not available (libjpeg/entropy_slot.h), the
// file is not progressive Huffman at 8 bits, or its first scan is not a DC
// first scan.
#pragma once

#include <cstdio>
#include <memory>

#include <jpeglib.h>

#include "codec/jpeg/entropy/cpu.h"
#include "codec/jpeg/entropy/scan_bytes.h"
#include "codec/jpeg/libjpeg/entropy_slot.h"

namespace pixtrim::jpeg {

struct SlotDecoder;
class WholeScanDecoder;

class ProgressiveEntropyDecoder {
 public:
  ProgressiveEntropyDecoder();
  ~ProgressiveEntropyDecoder();
  ProgressiveEntropyDecoder(const ProgressiveEntropyDecoder&) = delete;
  ProgressiveEntropyDecoder& operator=(const ProgressiveEntropyDecoder&) = delete;

  // Takes cinfo's entropy slot if it can (see above); true when ours is in
  // it. Cheap after the first call. The path is ChosenEntropyPath() (the
  // CPU's) at the call that takes the slot. Once irregular(), it declines: the plain
  // decode's progress monitor may go on calling it.
  bool Attach(j_decompress_ptr cinfo);
  // The same on a path of the caller's choice (tests, the differential
  // fuzz target); kBmi2 is taken only where the CPU runs it.
  bool Attach(j_decompress_ptr cinfo, EntropyPath path, const WholeScanOptions& whole = {});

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

  // Called by the slot decoder (public for libjpeg's callbacks).
  void MarkIrregular(const char* reason) {
    irregular_ = true;
    reason_ = reason;
  }
  // As libjpeg starts a scan, the slot decoder set up for it: queues it to
  // be decoded whole where it can.
  void TakeScan(j_decompress_ptr cinfo, SlotDecoder& slot);

 private:
  bool attached_ = false;
  bool declined_ = false;
  bool irregular_ = false;
  EntropyPath path_ = EntropyPath::kPortable;
  const char* reason_ = "";
  int scans_taken_whole_ = 0;
  std::unique_ptr<WholeScanDecoder> whole_;  // none: every scan in the slot
};

}  // namespace pixtrim::jpeg
