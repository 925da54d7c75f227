// libFuzzer target: one input as a JPEG file, decoded in process by
// pixtrim's JPEG decoder at 1/8, 1/4, 1/2 and full size, once with each set
// of fast paths below and once with none. Each fast path promises the plain
// decode's outcome to the byte: the same decoded size and RGB bytes, or the
// same refusal. Before the pixels, the coefficients: pixtrim's progressive
// entropy decoder, on each of its paths, must give libjpeg's own decoder's
// coefficients one by one (and its refusal, warnings and progress calls),
// or hand the file back, whether it decodes in libjpeg's slot or whole
// scans on two threads. Any difference aborts with both sides described,
// and so is a finding.
//
// A new fast path joins by a row of kFastPaths; one that produces
// coefficients rather than pixels, by a comparison like the entropy
// decoder's.
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "codec/jpeg/libjpeg/decompressor.h"
#include "codec/jpeg/syntax/layout.h"
#include "support/coefficients.h"
#include "support/decode.h"

namespace {

using testing_support::DecodeJpegFile;
using testing_support::DecodeOutcome;
using testing_support::Describe;

struct FastPaths {
  const char* name;
  pixtrim::jpeg::JpegFastPaths paths;
};

pixtrim::jpeg::JpegFastPaths InTheSlot() {
  pixtrim::jpeg::JpegFastPaths paths = testing_support::FastPathsWhereExact();
  paths.whole_scans = pixtrim::jpeg::FastPath::kOff;
  return paths;
}

const FastPaths kFastPaths[] = {
    {"the fast paths where exact, the restart split and two threads of whole scans forced",
     testing_support::FastPathsWhereExact()},
    {"the fast paths where exact, every scan in libjpeg's entropy slot", InTheSlot()},
};

// Decoding takes time in proportion to the pixels a header claims, and a
// few hundred bytes can claim a great many (the decoder fills in what the
// file lacks). Larger pictures are left to the other target, so that a
// timeout still means a hang.
constexpr int64_t kMaxPixels = int64_t{1} << 22;
// The coefficient comparison runs libjpeg without pixtrim's limits: a few
// bytes can hold thousands of scans, each a walk over every block. Inputs
// past this many block visits are compared by their pixels only (pixtrim
// refuses most of them before decoding).
constexpr uint64_t kMaxComparedBlockVisits = uint64_t{1} << 22;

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

// The pixels the file's header claims, as libjpeg reads it with no limit
// of pixtrim's (the coefficient comparison decodes with libjpeg alone); 0 if
// it has none.
int64_t ClaimedPixels(const uint8_t* data, size_t size) {
  jpeg_decompress_struct cinfo{};
  pixtrim::jpeg::JpegErrorManager errors{};
  pixtrim::jpeg::InstallJpegErrors(errors, cinfo);
  jpeg_create_decompress(&cinfo);
  int64_t pixels = 0;
  if (setjmp(errors.jump) == 0) {
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) pixels = int64_t{cinfo.image_width} * cinfo.image_height;
  }
  jpeg_destroy_decompress(&cinfo);
  return pixels;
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
  if (ClaimedPixels(data, size) > kMaxPixels) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool compare_coefficients = pixtrim::jpeg::ParseJpegLayout(data, size).block_visits <= kMaxComparedBlockVisits;
  using testing_support::WholeScanThreads;
  for (const pixtrim::jpeg::EntropyPath path :
       {pixtrim::jpeg::EntropyPath::kBmi2, pixtrim::jpeg::EntropyPath::kPortable})
    for (const WholeScanThreads whole : {WholeScanThreads::kNone, WholeScanThreads::kTwo}) {
      if (!compare_coefficients) break;
      const std::string difference = testing_support::FirstCoefficientDifference(bytes, path, nullptr, 0, whole);
      if (!difference.empty())
        Fail(std::string("the entropy decoder's ") + (path == pixtrim::jpeg::EntropyPath::kBmi2 ? "BMI2" : "portable") +
             " path" + (whole == WholeScanThreads::kTwo ? ", whole scans on two threads" : "") + ": " + difference);
    }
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
