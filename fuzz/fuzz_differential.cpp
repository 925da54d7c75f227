// libFuzzer target: one input as a JPEG file, decoded in process by
// pixtrim's JPEG decoder at 1/8, 1/4, 1/2 and full size, once with each set
// of fast paths below and once with none. Each fast path promises the plain
// decode's outcome to the byte: the same decoded size and RGB bytes, or the
// same refusal. Any difference aborts with both outcomes described, and so
// is a finding.
//
// A new fast path joins by a row of kFastPaths (or, for one that produces
// coefficients rather than pixels, by a comparison of its coefficients with
// libjpeg's at the same place, before the pixels are compared).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "codec/jpeg/jpeg_source.h"
#include "support/decode.h"

namespace {

using testing_support::DecodeJpegFile;
using testing_support::DecodeOutcome;
using testing_support::Describe;

struct FastPaths {
  const char* name;
  pixtrim::JpegFastPaths paths;
};

const FastPaths kFastPaths[] = {
    {"the fast paths where exact, the restart split forced", testing_support::FastPathsWhereExact()},
};

// Decoding takes time in proportion to the pixels a header claims, and a
// few hundred bytes can claim a great many (the decoder fills in what the
// file lacks). Larger pictures are left to the other target, so that a
// timeout still means a hang.
constexpr int64_t kMaxPixels = int64_t{1} << 22;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_differential: %s\n", what.c_str());
  std::abort();
}

// A scratch directory for the input, removed at exit.
struct Scratch {
  std::string dir, path;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pixtrim-differential-XXXXXX";
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp failed");
    dir = pattern;
    path = dir + "/x.jpg";
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// The pixels the file's header claims; 0 if it has none.
int64_t ClaimedPixels(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  try {
    const auto source = pixtrim::OpenJpegSource(file, testing_support::PlainDecode());
    return int64_t{source->Width()} * source->Height();
  } catch (const std::exception&) {
    return 0;
  }
}

void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot write the input");
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) Fail("cannot write the input");
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  WriteInput(scratch.path, data, size);
  if (ClaimedPixels(scratch.path) > kMaxPixels) return 0;
  for (int reduction : {1, 2, 4, 8}) {
    const DecodeOutcome plain = DecodeJpegFile(scratch.path, reduction, testing_support::PlainDecode());
    for (const FastPaths& fast : kFastPaths) {
      const DecodeOutcome outcome = DecodeJpegFile(scratch.path, reduction, fast.paths);
      if (!(outcome == plain))
        Fail(std::string(fast.name) + " at 1/" + std::to_string(reduction) + ": " + Describe(outcome) +
             "; the plain decode: " + Describe(plain));
    }
  }
  return 0;
}
