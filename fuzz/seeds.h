// The families of the fuzzer's seed corpus, one file each; make_seeds.cpp
// writes them all. Each seed is made with the tests' own support (the
// pictures, the JPEG writer, JPEG and PNG bytes): small files of the kinds
// the decoders branch on, most a few hundred bytes to a few kilobytes, so
// that the fuzzer spends its time on structure.
#pragma once

#include "seed_directory.h"

// JPEG codings: sampling factors, progressive and arithmetic coding,
// restart markers, grey, CMYK and YCCK, metadata markers, cut short.
void WriteJpegKindSeeds(const SeedDirectory& seeds);
// Progressive files of every kind of progression, with restart markers,
// cut short, and with damaged scan headers and tables (progression-*).
void WriteProgressionSeeds(const SeedDirectory& seeds);
// ICC profiles of every kind Little CMS reads (seed_profiles.h) embedded in
// JPEG files whose pixels they fit and do not fit, damaged, and split over
// markers.
void WriteJpegProfileSeeds(const SeedDirectory& seeds);
// Baseline files with restart markers large enough for the decoder to split
// them, and damaged in the ways the split must notice.
void WriteRestartSeeds(const SeedDirectory& seeds);
// Scan scripts, kinds libjpeg-turbo refuses, headers weighed against their
// bytes, progressive files decoded at a reduced scale, the DC stream.
void WriteCodingSeeds(const SeedDirectory& seeds);
// PNG colour types, bit depths, palettes with transparency, interlacing;
// image data cut short; headers claiming more than their data holds.
void WritePngKindSeeds(const SeedDirectory& seeds);
// PNG colour chunks: iCCP profiles (fitting, not fitting, damaged), gamma
// and chromaticities, sRGB.
void WritePngColourSeeds(const SeedDirectory& seeds);
