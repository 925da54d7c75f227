// Seeds for the HEIF/AVIF and JPEG 2000 decoders: small files of each form
// made with the libraries' own encoders when the seeds are written (libheif
// with x265, OpenJPEG), damaged copies of them, and hand-made headers that
// claim more than their bytes hold.
#pragma once

#include <string>

// Writes them into `dir`, named heif-*.jpg.
void WriteHeifSeeds(const std::string& dir);
// Writes them into `dir`, named jp2-*.jpg and j2k-*.jpg.
void WriteJp2Seeds(const std::string& dir);
