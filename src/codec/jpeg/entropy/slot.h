// pixtrim's decoder in libjpeg's entropy slot: libjpeg's progressive
// Huffman decoder's two function pointers (start_pass, decode_mcu) taken
// over, an MCU decoded at each call of decode_mcu, the bytes read through
// libjpeg's source. Anything irregular hands the file back (HandBack): the
// owner is marked irregular and libjpeg's error_exit is taken.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "codec/jpeg/entropy/block_decoders.h"
#include "codec/jpeg/libjpeg/internals.h"
#include "codec/jpeg/syntax/huffman_tables.h"

#if PIXTRIM_ENTROPY_SLOT

namespace pixtrim::jpeg {

class ProgressiveEntropyDecoder;
struct SlotDecoder;

// libjpeg's source, and the error exit.
struct SlotFeed {
  Feed base;  // first: a Feed* is this feed's address
  j_decompress_ptr cinfo;
  SlotDecoder* e;
};

// The reader's state between calls of decode_mcu.
struct BitState {
  uint64_t buf;
  int bits, phantom;
  bool hit_marker;
  int marker;
};

// The decoder in libjpeg's slot. `pub` comes first: cinfo->entropy points
// here. Allocated from libjpeg's image pool, so it goes when the
// decompressor's image does; plain data only (an error exit skips
// destructors).
struct SlotDecoder {
  jpeg_entropy_decoder pub;
  jpeg_entropy_decoder* libjpeg;  // libjpeg's progressive decoder: it still checks each scan's header
  ProgressiveEntropyDecoder* owner;
  EntropyPath path;
  ScanKind kind;
  ScanState scan;
  unsigned restarts_to_go;
  unsigned long mcus_left;
  BitState state;
  SlotFeed feed;
  HuffmanLookup tables[2][kHuffmanTables];  // DC, AC
};

// Puts a slot decoder for `owner` on `path` in cinfo's entropy slot,
// libjpeg's own kept to check each scan's header; SetUpScan then sets it up
// for the scan libjpeg has started.
SlotDecoder* InstallSlotDecoder(j_decompress_ptr cinfo, ProgressiveEntropyDecoder* owner, EntropyPath path);
// As libjpeg starts a scan: the scan's tables and decoder, then the owner's
// TakeScan.
void SetUpScan(j_decompress_ptr cinfo, SlotDecoder* e);
// Marks the owner irregular and leaves through libjpeg's error_exit.
[[noreturn]] void HandBack(j_decompress_ptr cinfo, SlotDecoder* e, const char* reason);
// The scan libjpeg has started is decoded elsewhere: libjpeg walks its MCUs
// for nothing.
void SkipScanInSlot(SlotDecoder* e);
// Whether libjpeg's start_pass refuses the scan libjpeg has started (it
// raises the error itself, as in the plain decode).
bool ScanRefused(j_decompress_ptr cinfo);

}  // namespace pixtrim::jpeg

#endif  // PIXTRIM_ENTROPY_SLOT
