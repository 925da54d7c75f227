// usage: ssimulacra2 REFERENCE DISTORTED
// Prints the SSIMULACRA2 score of DISTORTED against REFERENCE (PNG or JPEG
// files of the same size) with eight decimals, as the metric's own tool does.
#include <cstdio>
#include <exception>

#include "image_io.h"
#include "ssimulacra2.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ssimulacra2 REFERENCE DISTORTED\n");
    return 2;
  }
  try {
    std::printf("%.8f\n", bench::Ssimulacra2(bench::ReadImage(argv[1]), bench::ReadImage(argv[2])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ssimulacra2: %s\n", e.what());
    return 1;
  }
  return 0;
}
