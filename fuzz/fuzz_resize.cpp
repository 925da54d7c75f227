// libFuzzer target: arbitrary bytes as a file named x.jpg through the whole
// per-image path (open, header, size rules, decode, resize, encode into a
// temporary file beside the output), under four requests, two of them with
// each encoder.
//
// Besides the sanitizers' findings, an input fails when the path raises an
// error that would end a batch, when a committed output is not a complete
// JPEG of the asked width, or when a temporary file or a file descriptor is
// left behind.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "base/errors.h"
#include "app/file_job.h"
#include "app/run_settings.h"
#include "sys/spare_cores.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_resize: %s\n", what.c_str());
  std::abort();
}

// The open file descriptors, each as "fd -> target" (the listing's own
// descriptor among them).
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      ssize_t n = ::readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target - 1);
      open.push_back(std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?"));
    }
    ::closedir(dir);
  }
  return open;
}

std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// A scratch directory for the source and its outputs, removed at exit.
struct Scratch {
  std::string dir, source, output;

  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pixtrim-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp failed");
    dir = pattern;
    source = dir + "/x.jpg";
    output = dir + "/x.jpg_s.jpg";
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Scratch* g_scratch = nullptr;

struct HeaderReader {
  jpeg_error_mgr errors;
  std::jmp_buf jump;
};

extern "C" void OnJpegError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<HeaderReader*>(cinfo->err)->jump, 1); }

// The width in a complete JPEG file's header, or -1.
int32_t CompleteJpegWidth(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return -1;
  unsigned char tail[2] = {};
  const bool ends_with_eoi =
      std::fseek(file, -2, SEEK_END) == 0 && std::fread(tail, 1, 2, file) == 2 && tail[0] == 0xFF && tail[1] == 0xD9;
  std::rewind(file);
  int32_t width = -1;
  jpeg_decompress_struct cinfo{};
  HeaderReader reader{};
  cinfo.err = jpeg_std_error(&reader.errors);
  reader.errors.error_exit = OnJpegError;
  if (ends_with_eoi && setjmp(reader.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) width = static_cast<int32_t>(cinfo.image_width);
  }
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
  return width;
}

void WriteSource(const uint8_t* data, size_t size) {
  int fd = ::open(g_scratch->source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot write the source");
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) Fail("cannot write the source");
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

constexpr int32_t kWidth = 64;

// The restart split (a helper thread decoding the bottom of a baseline file
// from a restart marker) is taken under the program's rule only from 2
// megapixels on, which few fuzz inputs claim: every other request takes it
// at any size (the decoder's test-only switch, read as each file is
// opened), the others keep the rule. A setting given in the environment
// holds for all.
constexpr const char* kSplitSwitch = "PIXTRIM_TEST_RESTART_SPLIT";
bool g_split_fixed = false;

// The program's own encoder (tables, a look at the image, progressive
// scans) is not the default: the requests alternate between it and the
// plain one (the encoder's test-only switch, read as each output is
// begun). A setting given in the environment holds for all.
constexpr const char* kEncoderSwitch = "PIXTRIM_TEST_ENCODER";
bool g_encoder_fixed = false;

// Rendering takes time in proportion to the pixels a header claims, and a few
// hundred bytes of arithmetic-coded data can claim two gigapixels (the
// decoder fills in what the file lacks). Such inputs are planned but not
// rendered, so that a timeout still means a hang, not a big picture.
constexpr int64_t kMaxRenderedPixels = int64_t{1} << 22;

pixtrim::RunSettings Request(pixtrim::Float80 ratio, int32_t width, int32_t height) {
  pixtrim::RunSettings settings;
  settings.Ratio = ratio;
  settings.TargetWidth = width;
  settings.TargetHeight = height;
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // CommitFile prints the file's lines; they are of no interest here.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) Fail("cannot silence standard output");
  ::close(null);
  static Scratch scratch;
  g_scratch = &scratch;
  // One idle worker lends its core, as in a batch: the restart split, under
  // the program's own rule, needs one.
  pixtrim::SpareCores::WorkerIdle();
  g_split_fixed = std::getenv(kSplitSwitch) != nullptr;
  g_encoder_fixed = std::getenv(kEncoderSwitch) != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pixtrim;
  Scratch& s = *g_scratch;
  WriteSource(data, size);
  // libFuzzer itself opens descriptors between inputs (its symbolizer).
  const size_t descriptors = OpenDescriptors().size();

  // A width (committed and checked), a ratio, a ratio small enough for the
  // decoder to reduce the image itself, a box. The sizes are small: a fuzz
  // input is a few hundred pixels at most, unless its header lies.
  static const RunSettings kRequests[] = {Request(-1, kWidth, -1), Request(50, -1, -1), Request(10, -1, -1),
                                          Request(-1, 48, 32)};
  for (size_t i = 0; i < std::size(kRequests); ++i) {
    if (!g_split_fixed) {
      if (i % 2 == 0)
        ::setenv(kSplitSwitch, "always", 1);
      else
        ::unsetenv(kSplitSwitch);
    }
    if (!g_encoder_fixed) ::setenv(kEncoderSwitch, i % 2 == 0 ? "own" : "plain", 1);
    FileJob file = PlanFile(s.source, s.output, kRequests[i]);
    const bool render = file.pixels <= kMaxRenderedPixels;
    if (render) RenderFile(file);
    if (file.error) {
      try {
        std::rethrow_exception(file.error);
      } catch (const Exception& error) {
        Fail(std::string("an error that ends the batch: ") + error.ClassName() + ": " + error.Message());
      } catch (...) {
        Fail("an error that ends the batch, of no known class");
      }
    }
    if (i > 0 || !render) continue;  // the prepared output is discarded with `file`
    if (CommitFile(file)) {
      int32_t width = CompleteJpegWidth(s.output);
      if (width != kWidth)
        Fail("the output is not a complete JPEG " + std::to_string(kWidth) + " pixels wide: " + std::to_string(width));
      ::unlink(s.output.c_str());
    } else if (file.skip_reason.empty()) {
      Fail("a file neither saved nor skipped");
    }
  }

  std::vector<std::string> left = Entries(s.dir);
  if (left.size() != 1 || left[0] != "x.jpg")
    Fail("left in the output directory: " + std::to_string(left.size()) + " entries");
  if (std::vector<std::string> open = OpenDescriptors(); open.size() != descriptors) {
    std::string list;
    for (const std::string& fd : open) list += "\n  " + fd;
    Fail("open file descriptors: " + std::to_string(open.size()) + ", before " + std::to_string(descriptors) + ":" +
         list);
  }
  return 0;
}
