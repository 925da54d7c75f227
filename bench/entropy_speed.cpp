// Entropy decoding speed of progressive JPEGs, per scan kind, with
// libjpeg-turbo's own decoder and with pixtrim's (codec/jpeg/
// entropy/progressive_entropy.h) on the machine's path and on the portable one.
// bench/bench.py runs it (its entropy section); it is a measurement, not a
// test.
//
// usage: entropy_speed [-runs N] FILE.jpg...
//
// Each file is decoded in libjpeg's buffered-image mode, where
// jpeg_consume_input reads the file scan by scan into the coefficient
// arrays and nothing else runs (no inverse DCT, no colour): the time from a
// scan's start to its JPEG_SCAN_COMPLETED is its entropy decoding plus the
// storing of its coefficients, which is the same for both decoders. Times
// are the thread's CPU time, so that other processes' work is not counted;
// each figure is the median of N runs. The coefficient arrays are zeroed
// and mapped before the clock starts (TouchCoefficients).
//
// Output: JSON, one object a line. First {"chosen": PATH}, then per file
// and scan kind (dc_first, dc_refine, ac_first, ac_refine):
//   {"file", "kind", "scans", "bytes" (entropy-coded bytes of those scans),
//    "ms": {DECODER: median ms}, "mbps": {DECODER: MB/s}}
// where DECODER is "libjpeg", and "bmi2" and/or "portable" for ours.
// A file that a decoder cannot read, or that ours hands back to libjpeg,
// gives {"file", "error"} and the next file is measured.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>
// For cinfo->coef->coef_arrays (below); Debian's libjpeg62-turbo-dev
// installs it.
#if __has_include(<jpegint.h>)
#define ENTROPY_SPEED_COEF_ARRAYS 1
extern "C" {
#include <jpegint.h>
}
#else
#define ENTROPY_SPEED_COEF_ARRAYS 0
#endif

#include "codec/jpeg/libjpeg/decompressor.h"
#include "codec/jpeg/entropy/block_decoders.h"
#include "codec/jpeg/entropy/progressive_entropy.h"

namespace {

using pixtrim::jpeg::EntropyPath;

// The decoder's own scan kinds (its dispatch), indexed by their value; the
// names are those bench/sections.py reads (SCAN_KINDS there).
using pixtrim::jpeg::ScanKind;
constexpr int kKinds = 4;
const char* KindName(int kind) {
  switch (static_cast<ScanKind>(kind)) {
    case ScanKind::kDcFirst: return "dc_first";
    case ScanKind::kAcFirst: return "ac_first";
    case ScanKind::kDcRefine: return "dc_refine";
    case ScanKind::kAcRefine: break;
  }
  return "ac_refine";
}
int Classify(int ss, int ah) { return static_cast<int>(pixtrim::jpeg::KindOfScan(ss, ah)); }

// The kind and entropy-coded bytes of each scan, in file order, read from
// the markers: the decoders' own read positions would count the bytes they
// read ahead.
struct ScanBytes {
  int kind;  // a ScanKind
  size_t bytes;
};

std::vector<ScanBytes> ScansOf(const std::string& jpeg) {
  std::vector<ScanBytes> scans;
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  const size_t n = jpeg.size();
  size_t i = 2;  // after SOI
  while (i + 4 <= n) {
    if (p[i] != 0xFF) return scans;  // not a marker where one must be: give up
    const unsigned marker = p[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD9) break;  // EOI
    const size_t length = static_cast<size_t>(p[i + 2]) << 8 | p[i + 3];
    const size_t header_end = i + 2 + length;
    if (header_end > n) break;
    if (marker != 0xDA) {
      i = header_end;
      continue;
    }
    // SOS: count of components, then two bytes each, then Ss, Se, Ah/Al.
    const size_t count = p[i + 4];
    const size_t params = i + 5 + 2 * count;
    if (params + 3 > n) break;
    const int kind = Classify(p[params], p[params + 2] >> 4);
    size_t j = header_end;
    // The data ends at the first marker that is not a stuffed zero or a
    // restart marker.
    while (j + 1 < n && !(p[j] == 0xFF && p[j + 1] != 0x00 && (p[j + 1] < 0xD0 || p[j + 1] > 0xD7))) ++j;
    scans.push_back({kind, j - header_end});
    i = j;
  }
  return scans;
}

// libjpeg zeroes the coefficient arrays where a scan first writes, on
// pages the kernel maps at the first touch: on a large file most of the
// first scan's time. Touching every row here, untimed, leaves the scans
// their decoding alone.
void TouchCoefficients(j_decompress_ptr cinfo) {
#if ENTROPY_SPEED_COEF_ARRAYS
  jvirt_barray_ptr* arrays = cinfo->coef->coef_arrays;
  if (!arrays) return;
  for (int ci = 0; ci < cinfo->num_components; ++ci) {
    const jpeg_component_info& comp = cinfo->comp_info[ci];
    const JDIMENSION v = static_cast<JDIMENSION>(comp.v_samp_factor);
    const JDIMENSION height = (comp.height_in_blocks + v - 1) / v * v;
    for (JDIMENSION row = 0; row < height; row += v)
      (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo), arrays[ci], row, v, TRUE);
  }
#else
  (void)cinfo;
#endif
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One decode's seconds per kind. Everything the jump may cross lives
// outside the guarded function's frame.
struct Run {
  jpeg_decompress_struct cinfo{};
  pixtrim::jpeg::JpegErrorManager errors{};
  pixtrim::jpeg::ProgressiveEntropyDecoder entropy;
  std::array<double, kKinds> seconds{};
  const char* problem = nullptr;  // why the file was not read through
};

// Reads the file scan by scan, timing each; what it has to say it leaves
// in r.problem. Kept out of Guarded's frame (noinline), so that no local of
// it lives across the setjmp there.
[[gnu::noinline]] void ReadScans(Run& r, const std::string& jpeg, bool ours, EntropyPath path) {
  jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&r.cinfo, TRUE);
  r.cinfo.buffered_image = TRUE;
  // In buffered-image mode this reads no scan data: the first scan's header
  // is read and its entropy decoder started, nothing more.
  jpeg_start_decompress(&r.cinfo);
  TouchCoefficients(&r.cinfo);
  if (ours && !r.entropy.Attach(&r.cinfo, path)) {
    r.problem = "ours declined the file";
    return;
  }
  int kind = Classify(r.cinfo.Ss, r.cinfo.Ah);
  bool in_scan = true;
  double start = ThreadSeconds();
  for (;;) {
    const int status = jpeg_consume_input(&r.cinfo);
    if (status == JPEG_SCAN_COMPLETED && in_scan) {
      r.seconds[kind] += ThreadSeconds() - start;
      in_scan = false;
    } else if (status == JPEG_REACHED_SOS) {
      // The new scan's parameters are in cinfo and its entropy decoder has
      // been started; the markers before it are not timed.
      kind = Classify(r.cinfo.Ss, r.cinfo.Ah);
      in_scan = true;
      start = ThreadSeconds();
    } else if (status == JPEG_REACHED_EOI) {
      return;
    } else if (status == JPEG_SUSPENDED) {
      r.problem = "the data ended early";
      return;
    }
  }
}

// False when libjpeg's error exit jumped out (or ours handed the file back).
bool Guarded(Run& r, const std::string& jpeg, bool ours, EntropyPath path) {
  if (setjmp(r.errors.jump)) return false;
  ReadScans(r, jpeg, ours, path);
  return true;
}

std::optional<std::array<double, kKinds>> TimeOnce(const std::string& jpeg, std::optional<EntropyPath> path,
                                                   std::string& why) {
  Run r;
  pixtrim::jpeg::InstallJpegErrors(r.errors, r.cinfo);
  jpeg_create_decompress(&r.cinfo);
  if (!Guarded(r, jpeg, path.has_value(), path.value_or(EntropyPath::kPortable))) {
    why = r.entropy.irregular() ? std::string("ours handed it back: ") + r.entropy.irregular_reason()
                                : std::string(r.errors.message);
  } else if (r.problem) {
    why = r.problem;
  } else if (r.cinfo.err->num_warnings) {
    why = "libjpeg warned on the file";
  }
  jpeg_destroy_decompress(&r.cinfo);
  if (!why.empty()) return std::nullopt;
  return r.seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Decoder {
  const char* name;
  std::optional<EntropyPath> path;  // none: libjpeg's own
};

int Usage() {
  std::fprintf(stderr, "usage: entropy_speed [-runs N] FILE.jpg...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-runs" || arg == "--runs") {
      if (i + 1 >= argc) return Usage();
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(argv[++i], &end, 10);
      if (errno || *end || n < 1 || n > 1000) return Usage();
      runs = static_cast<int>(n);
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return Usage();
  const pixtrim::jpeg::EntropyModuleStatus status = pixtrim::jpeg::ProgressiveEntropyStatus();
  if (!status.available) {
    std::fprintf(stderr, "entropy_speed: pixtrim's entropy decoder is not available: %s\n", status.reason);
    return 1;
  }
  std::vector<Decoder> decoders = {{"libjpeg", std::nullopt}};
  if (pixtrim::jpeg::ChosenEntropyPath() == EntropyPath::kBmi2) decoders.push_back({"bmi2", EntropyPath::kBmi2});
  decoders.push_back({"portable", EntropyPath::kPortable});
  std::printf("{\"chosen\": %s, \"runs\": %d}\n", Quoted(decoders[1].name).c_str(), runs);

  int failures = 0;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::printf("{\"file\": %s, \"error\": \"cannot be read\"}\n", Quoted(file).c_str());
      ++failures;
      continue;
    }
    const std::string jpeg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::array<size_t, kKinds> bytes{}, scans{};
    for (const ScanBytes& s : ScansOf(jpeg)) {
      bytes[s.kind] += s.bytes;
      ++scans[s.kind];
    }
    // samples[decoder][kind]: one a run. The decoders take turns within a
    // run, so that a slow spell of the machine falls on all of them.
    std::vector<std::array<std::vector<double>, kKinds>> samples(decoders.size());
    std::string why;
    for (int run = 0; run < runs && why.empty(); ++run) {
      for (size_t d = 0; d < decoders.size() && why.empty(); ++d) {
        const auto seconds = TimeOnce(jpeg, decoders[d].path, why);
        if (!seconds) {
          why = std::string(decoders[d].name) + ": " + why;
          break;
        }
        for (int k = 0; k < kKinds; ++k) samples[d][k].push_back((*seconds)[k]);
      }
    }
    if (!why.empty()) {
      std::printf("{\"file\": %s, \"error\": %s}\n", Quoted(file).c_str(), Quoted(why).c_str());
      ++failures;
      continue;
    }
    for (int k = 0; k < kKinds; ++k) {
      if (!scans[k]) continue;
      std::ostringstream ms, mbps;
      for (size_t d = 0; d < decoders.size(); ++d) {
        const double seconds = Median(samples[d][k]);
        const char* sep = d ? ", " : "";
        char text[64];
        std::snprintf(text, sizeof text, "%s\"%s\": %.4f", sep, decoders[d].name, seconds * 1e3);
        ms << text;
        std::snprintf(text, sizeof text, "%s\"%s\": %.2f", sep, decoders[d].name,
                      seconds > 0 ? static_cast<double>(bytes[k]) / 1e6 / seconds : 0.0);
        mbps << text;
      }
      std::printf("{\"file\": %s, \"kind\": \"%s\", \"scans\": %zu, \"bytes\": %zu, \"ms\": {%s}, \"mbps\": {%s}}\n",
                  Quoted(file).c_str(), KindName(k), scans[k], bytes[k], ms.str().c_str(), mbps.str().c_str());
    }
  }
  return failures ? 1 : 0;
}
