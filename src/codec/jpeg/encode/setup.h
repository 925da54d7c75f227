// How the JPEG writer sets libjpeg-turbo up for one image: the plain
// encoder of libjpeg's defaults, or the program's own tables and scans.
//
// The own encoder is not the default yet: on the bench corpus it writes
// 0.86 x the bytes at the same mean SSIMULACRA2, but one picture of the
// second corpus (a smooth blue ripple) scores 2.45 points below the plain
// encoder's output, past the 2 points allowed to any one image
// (docs/encoder.md).
#pragma once

#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

namespace pixtrim::jpeg {

enum class EncoderKind {
  kPlain,  // libjpeg's Annex K tables at quality 85, 4:2:0, baseline
  kOwn,    // the program's own tables (encode/quant_tables.h) and scans
};

// Test hook only: PIXTRIM_TEST_ENCODER=own gives kOwn; anything else (or
// unset, or "plain") kPlain.
EncoderKind EncoderKindFromEnvironment();

// After jpeg_set_defaults (YCbCr, 4:2:0, JFIF): the quantisation tables,
// and, when the whole image's coefficients may be held (`whole_image`:
// optimised Huffman tables), the optimised coding and the scans. A
// streaming encode keeps the standard Huffman tables and a single
// baseline scan whatever the kind, so that its memory stays two rows of
// blocks.
void SetUpEncoder(jpeg_compress_struct* cinfo, EncoderKind kind, bool whole_image);

}  // namespace pixtrim::jpeg
