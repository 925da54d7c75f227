// Seeds for the TIFF and BMP decoders: every form each is read in (strips
// and tiles, each codec, byte order and depth; each BMP header, depth and
// compression), small, and some damaged (strips past the end, cut files,
// RLE escapes and cut RLE data, overlapping bit fields).
#pragma once

#include <string>

// Write them into `dir`, named tiff-*.tif and bmp-*.bmp.
void WriteTiffSeeds(const std::string& dir);
void WriteBmpSeeds(const std::string& dir);
