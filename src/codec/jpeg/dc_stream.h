// A progressive JPEG decoded at 1/8 as a small baseline JPEG of its DC terms.
//
// At 1/8 scale libjpeg-turbo makes each block one pixel from its DC term
// alone (when no component is scaled up to meet another's sampling). The
// AC scans are then left out of the stream (scans_needed.h), but libjpeg
// still holds every coefficient of a progressive image until its last scan:
// 128 bytes a block, 72 MB for a 5640 x 3172 photo, to show 705 x 397
// pixels. So pixtrim decodes the DC scans itself (they are a small part of
// the file) and writes the same DC terms as one baseline scan, each block a
// DC difference and an end-of-block, under Huffman tables of its own. That
// stream decodes row by row in a few hundred kilobytes, to the same bytes:
// the same frame, quantisation tables and DC terms go through the same
// scaled transform, upsampling and colour conversion.
//
// Only what is plainly regular is rewritten: a complete progressive Huffman
// file, its DC terms built scan by scan to full precision, every Huffman
// code valid, every restart marker in its place. For anything else the
// result is empty and the file is decoded as before, with libjpeg's own
// warnings and repairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/jpeg/syntax/layout.h"

namespace pixtrim::jpeg {

// The baseline stream for the progressive stream `data` of `size` bytes,
// whose markers `layout` holds; empty when the file is not one this handles.
// Its frame is the file's, so that libjpeg reads the same size and sampling;
// APPn markers are not copied (the caller keeps the file's colour space).
std::vector<uint8_t> DcOnlyBaseline(const uint8_t* data, size_t size, const JpegLayout& layout);

}  // namespace pixtrim::jpeg
