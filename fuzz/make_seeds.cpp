// Writes the fuzzer's seed corpus into the directory given: every family of
// seeds.h, then checks that none is over the fuzzer's largest input (64
// KiB).
#include <cstdio>
#include <exception>

#include "seeds.h"
#include "heif_jp2_seeds.h"
#include "tiff_bmp_seeds.h"
#include "webp_gif_seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const SeedDirectory seeds(argv[1]);
  try {
    WriteJpegKindSeeds(seeds);
    WritePngKindSeeds(seeds);
    WriteProgressionSeeds(seeds);
    WriteJpegProfileSeeds(seeds);
    WriteRestartSeeds(seeds);
    WriteCodingSeeds(seeds);
    WritePngColourSeeds(seeds);
    WriteTiffSeeds(seeds.Directory());
    WriteBmpSeeds(seeds.Directory());
    WriteWebpSeeds(seeds);
    WriteGifSeeds(seeds);
    WriteHeifSeeds(seeds.Directory());
    WriteJp2Seeds(seeds.Directory());
    seeds.CheckSizes();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
