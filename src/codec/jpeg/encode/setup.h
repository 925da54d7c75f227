// How the JPEG writer sets libjpeg-turbo up for one image: the plain
// encoder of libjpeg's defaults, or the program's own tables and scans
// (docs/encoder.md: fewer bytes at the same look).
//
// The own encoder is not the default: on many small photos it costs 1.7 x
// the plain encoder's CPU (docs/encoder.md).
#pragma once

#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include "codec/jpeg/encode/luma_fineness.h"
#include "codec/jpeg/encode/quant_tables.h"

namespace pixtrim::jpeg {

enum class EncoderKind {
  kPlain,  // libjpeg's Annex K tables at quality 85, 4:2:0, baseline
  kOwn,    // the program's own tables (encode/quant_tables.h) and scans
};

// Test hook only: PIXTRIM_TEST_ENCODER=own gives kOwn; anything else (or
// unset, or "plain") kPlain.
EncoderKind EncoderKindFromEnvironment();

// After jpeg_set_defaults: the plain encoder's tables (libjpeg's own at
// quality 85, Cb and Cr alike), set in `cinfo` and returned.
QuantTables PlainQuantTables(jpeg_compress_struct* cinfo);

// After jpeg_set_defaults: how much finer the own luma steps are made for
// this image (encode/luma_fineness.h), the plain encoder's tables being
// the reference. Leaves the plain tables set in `cinfo`.
int ChooseLumaFineness(jpeg_compress_struct* cinfo, const RgbView& image, FinenessRule rule = {});

// After jpeg_set_defaults (YCbCr, 4:2:0, JFIF): the quantisation tables,
// and, when the whole image's coefficients may be held (`whole_image`:
// optimised Huffman tables), the optimised coding and the scans. A
// streaming encode keeps the standard Huffman tables and a single
// baseline scan whatever the kind, so that its memory stays two rows of
// blocks. `luma_fineness` is the own kind's (0 when the image was not
// looked at).
void SetUpEncoder(jpeg_compress_struct* cinfo, EncoderKind kind, bool whole_image, int luma_fineness = 0);

// The own kind's progressive scans on a whole image (setup.cpp tells
// which), in `cinfo` after jpeg_set_defaults; also for the encoder study.
void SetOwnScans(jpeg_compress_struct* cinfo);

}  // namespace pixtrim::jpeg
