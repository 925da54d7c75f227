// Faults through the real binary: a destination that refuses the bytes or
// runs out of room, a console that cannot be written, an interrupt in the
// middle of a batch, SIGTERM, SIGHUP and SIGKILL, a directory of ten
// thousand files, hostile names and links. Each test checks the lines, the
// exit status and every file left afterwards, and that no source was opened
// for writing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "support/fixtures.h"
#include "support/heif_grid.h"
#include "support/images.h"
#include "support/run.h"
#include "support/tiff_bmp.h"

namespace {

// prefix + i with at least `digits` digits + ".jpg". (Built with appends:
// GCC 12 warns wrongly about a string literal plus std::string here.)
std::string NumberedName(const char* prefix, int i, int digits) {
  std::string number = std::to_string(i);
  std::string name(prefix);
  name.append(number.size() < static_cast<size_t>(digits) ? digits - number.size() : 0, '0');
  name += number;
  name += ".jpg";
  return name;
}

using namespace testing_support;
using Lines = std::vector<std::string>;

const std::string kBanner = "Quillmark version 2.3.";

// The sources of a directory as they were: their bytes and modification
// times, and an inotify watch that sees any of them opened for writing.
class SourceGuard {
 public:
  explicit SourceGuard(std::string dir) : dir_(std::move(dir)) {
    for (const std::string& name : Entries(dir_)) {
      struct stat st {};
      if (::lstat((dir_ + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      sources_[name] = {ReadFile(dir_ + "/" + name), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ >= 0) ::inotify_add_watch(watch_fd_, dir_.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  }
  ~SourceGuard() {
    if (watch_fd_ >= 0) ::close(watch_fd_);
  }
  SourceGuard(const SourceGuard&) = delete;
  SourceGuard& operator=(const SourceGuard&) = delete;

  bool Has(const std::string& name) const { return sources_.count(name) > 0; }

  void ExpectUntouched() {
    for (const auto& [name, was] : sources_) {
      struct stat st {};
      ASSERT_EQ(::lstat((dir_ + "/" + name).c_str(), &st), 0) << name << " has gone";
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_mtim.tv_sec, was.mtime_sec) << name << " was modified";
      EXPECT_EQ(st.st_mtim.tv_nsec, was.mtime_nsec) << name << " was modified";
      EXPECT_TRUE(ReadFile(dir_ + "/" + name) == was.bytes) << name << " changed";
    }
    // Writes into any file of the directory show here, also those that left
    // the bytes as they were.
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n;
    while (watch_fd_ >= 0 && (n = ::read(watch_fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && sources_.count(event->name)) ADD_FAILURE() << event->name << " was opened for writing";
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  struct Source {
    std::string bytes;
    time_t mtime_sec;
    long mtime_nsec;
  };
  std::string dir_;
  std::map<std::string, Source> sources_;
  int watch_fd_ = -1;
};

// A whole JPEG: the start and end markers in place and every row decodes.
bool IsCompleteJpeg(const std::string& path, int width = -1) {
  const std::string bytes = ReadFile(path);
  if (bytes.size() < 4 || bytes.compare(0, 2, "\xFF\xD8") != 0 || bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") != 0)
    return false;
  try {
    Image image = ReadJpeg(path);
    return width < 0 || image.width == width;
  } catch (const std::exception&) {
    return false;
  }
}

void SetLimit(int resource, rlim_t value) {
  struct rlimit limit {
    value, value
  };
  ::setrlimit(resource, &limit);
}

// What the run printed for each JPEG entry, checked against what it left on
// disk: every file either saved (a complete output of `width`) or skipped
// with the reason `failure`. Returns the names of the sources that were
// saved; the caller checks that nothing else was left.
std::set<std::string> ExpectSavedOrSkipped(const Lines& body, const std::string& src, const std::string& dest,
                                           const std::string& failure, int width) {
  std::set<std::string> saved;
  for (size_t i = 0; i < body.size(); ++i) {
    const std::string prefix = "Processing File " + src;
    if (body[i].rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "unexpected line: " << body[i];
      continue;
    }
    const std::string name = body[i].substr(prefix.size());
    const std::string out = dest + name + "_s.jpg";
    EXPECT_EQ(i + 1 < body.size() ? body[i + 1] : "", "Saving file : " + out);
    const bool skipped = i + 2 < body.size() && body[i + 2].rfind("Skipped ", 0) == 0;
    if (skipped) {
      EXPECT_EQ(body[i + 2], "Skipped " + src + name + ": cannot write " + out + ": " + failure);
      i += 2;
    } else {
      EXPECT_TRUE(IsCompleteJpeg(out, width)) << out;
      saved.insert(name);
      i += 1;
    }
  }
  return saved;
}

bool IsOutputName(const std::string& name) {
  return name.size() > 6 && name.compare(name.size() - 6, 6, "_s.jpg") == 0;
}

Lines Body(const RunResult& run, size_t head, size_t tail) {
  if (run.lines.size() < head + tail) return {};
  return Lines(run.lines.begin() + static_cast<long>(head), run.lines.end() - static_cast<long>(tail));
}

// ---------------------------------------------------------------------------
// The destination refuses the bytes.

TEST(Destination, ReadOnlyFileSystemSkipsEveryFileAndKeepsWhatWasThere) {
  TempDir src, out;
  WriteJpeg(src / "a.jpg", Quadrants(120, 90));
  WriteJpeg(src / "b.jpg", Quadrants(120, 90));
  WriteJpeg(out / "a.jpg_s.jpg", Quadrants(60, 45));  // from an earlier run
  const std::string earlier = ReadFile(out / "a.jpg_s.jpg");
  Mount read_only(out.path());
  if (!read_only.error().empty()) GTEST_SKIP() << "cannot mount a read-only view (needs root): " << read_only.error();
  SourceGuard sources(src.path());

  const std::string dest = out.path() + "/";
  RunResult run = RunPixtrim({"-width", "60", "-destdir", dest}, InDir(src.path()));

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.lines.size(), 9u) << run.out;
  EXPECT_EQ(run.lines[0], kBanner);
  EXPECT_TRUE(ExpectSavedOrSkipped(Body(run, 1, 2), "", dest, "Read-only file system", 60).empty());
  EXPECT_EQ(run.lines[7], "0 files processed.");
  EXPECT_EQ(run.lines[8], "Done.");
  EXPECT_EQ(Entries(out.path()), (Lines{"a.jpg_s.jpg"}));
  EXPECT_EQ(ReadFile(out / "a.jpg_s.jpg"), earlier);
  sources.ExpectUntouched();
}

// A file-size limit: small outputs fit, large ones fail part-way through the
// write. The program must survive SIGXFSZ and remove the partial file.
TEST(Destination, FileSizeLimitSkipsTheLargeFilesAndLeavesNoPartialOutput) {
  TempDir dir;
  for (const char* name : {"small1.jpg", "small2.jpg"}) WriteJpeg(dir / name, Quadrants(80, 60));
  for (const char* name : {"large1.jpg", "large2.jpg"}) WriteJpeg(dir / name, Noise(600, 450, 3, 7));
  SourceGuard sources(dir.path());
  RunOptions options = InDir(dir.path());
  options.in_child = [] {
    ::signal(SIGXFSZ, SIG_DFL);
    SetLimit(RLIMIT_FSIZE, 20 * 1024);
  };

  const std::string dest = dir.path() + "/";
  RunResult run = RunPixtrim({"-ratio", "100", "-destdir", dest}, options);

  EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_GE(run.lines.size(), 3u) << run.out;
  std::set<std::string> saved = ExpectSavedOrSkipped(Body(run, 1, 2), "", dest, "File too large", 80);
  EXPECT_EQ(saved, (std::set<std::string>{"small1.jpg", "small2.jpg"}));
  EXPECT_EQ(run.lines[run.lines.size() - 2], "2 files processed.");
  EXPECT_EQ(run.lines.back(), "Done.");
  EXPECT_EQ(Entries(dir.path()),
            (Lines{"large1.jpg", "large2.jpg", "small1.jpg", "small1.jpg_s.jpg", "small2.jpg", "small2.jpg_s.jpg"}));
  sources.ExpectUntouched();
}

// A small file system that fills up part-way through the batch. Which file
// is the first to fail depends on how far the workers are ahead; what must
// hold is that each file is either saved whole or skipped with nothing left.
TEST(Destination, FillingUpMidBatchSkipsTheRestAndKeepsEarlierOutputs) {
  TempDir src, out;
  const int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) WriteJpeg(src / NumberedName("n", i, 1), Noise(400, 300, 3, i + 1));
  SourceGuard sources(src.path());
  // Room for about three outputs (each some 60 to 70 KB).
  Mount small(out.path(), "tmpfs", "size=200k,mode=0755");
  if (!small.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << small.error();
  WriteJpeg(out / "earlier.jpg_s.jpg", Quadrants(64, 48));
  const std::string earlier = ReadFile(out / "earlier.jpg_s.jpg");

  const std::string dest = out.path() + "/";
  RunResult run = RunPixtrim({"-ratio", "100", "-destdir", dest}, InDir(src.path()));

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_GE(run.lines.size(), 3u) << run.out;
  std::set<std::string> saved = ExpectSavedOrSkipped(Body(run, 1, 2), "", dest, "No space left on device", 400);
  EXPECT_GE(saved.size(), 1u) << run.out;
  EXPECT_LT(saved.size(), static_cast<size_t>(kFiles)) << "the file system never filled up";
  EXPECT_EQ(run.lines[run.lines.size() - 2], std::to_string(saved.size()) + " files processed.");
  EXPECT_EQ(run.lines.back(), "Done.");
  Lines expected = {"earlier.jpg_s.jpg"};
  for (const std::string& name : saved) expected.push_back(name + "_s.jpg");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(out.path()), expected) << "a partial or temporary file was left";
  EXPECT_EQ(ReadFile(out / "earlier.jpg_s.jpg"), earlier);
  sources.ExpectUntouched();
}

// ---------------------------------------------------------------------------
// Standard output cannot be written: the last-resort report on standard
// error and exit status 1, never a silent death by SIGPIPE.

struct ConsoleFault {
  const char* name;
  std::function<void(RunOptions&)> setup;
  const char* message;
};

void PrintTo(const ConsoleFault& fault, std::ostream* os) { *os << fault.name; }

class Console : public ::testing::TestWithParam<ConsoleFault> {};

TEST_P(Console, FailedWriteGetsTheLastResortReport) {
  TempDir dir;
  WriteJpeg(dir / "a.jpg", Quadrants(64, 48));
  SourceGuard sources(dir.path());
  RunOptions options = InDir(dir.path());
  GetParam().setup(options);

  RunResult run = RunPixtrim({"-width", "32"}, options);

  EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(IsConsoleWriteReport(run.err, GetParam().message)) << run.err;
  EXPECT_EQ(Entries(dir.path()), (Lines{"a.jpg"})) << "the batch ran without its console";
  sources.ExpectUntouched();
}

INSTANTIATE_TEST_SUITE_P(Faults, Console,
                         ::testing::Values(ConsoleFault{"Closed", [](RunOptions& o) { o.close_stdout = true; },
                                                        "Bad file descriptor"},
                                           ConsoleFault{"DevFull", [](RunOptions& o) { o.StdoutTo("/dev/full"); },
                                                        "No space left on device"},
                                           ConsoleFault{"BrokenPipe",
                                                        [](RunOptions& o) {
                                                          o.in_child = [] {
                                                            int fds[2];
                                                            if (::pipe(fds) != 0) _exit(127);
                                                            ::dup2(fds[1], STDOUT_FILENO);
                                                            ::close(fds[0]);  // nobody will ever read
                                                            ::close(fds[1]);
                                                            ::signal(SIGPIPE, SIG_DFL);
                                                          };
                                                        },
                                                        "Broken pipe"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader goes away in the middle of a batch (`pixtrim | head -1`): the
// next line fails, the error guard's own line fails too, and the run ends
// with the report. Outputs on disk are whole.
TEST(ConsoleReader, GoneMidBatch) {
  TempDir dir;
  const int kFiles = 30;
  WriteJpeg(dir / "0.jpg", Quadrants(640, 480));
  const std::string bytes = ReadFile(dir / "0.jpg");
  for (int i = 1; i < kFiles; ++i) WriteFile(dir / (std::to_string(i) + ".jpg"), bytes);
  SourceGuard sources(dir.path());

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread head([read_end = fds[0]] {
    char buffer[64];
    (void)::read(read_end, buffer, sizeof buffer);  // the banner, perhaps more
    ::close(read_end);
  });
  RunOptions options = InDir(dir.path());
  options.in_child = [write_end = fds[1]] {
    ::dup2(write_end, STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
  };
  RunResult run = RunPixtrim({"-width", "100"}, options);
  head.join();
  ::close(fds[1]);

  EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(IsConsoleWriteReport(run.err, "Broken pipe")) << run.err;
  int outputs = 0;
  for (const std::string& name : Entries(dir.path())) {
    if (sources.Has(name)) continue;
    ++outputs;
    EXPECT_TRUE(IsOutputName(name) && IsCompleteJpeg(dir / name, 100)) << "left behind: " << name;
  }
  EXPECT_LT(outputs, kFiles) << "the batch did not stop at the failed line";
  sources.ExpectUntouched();
}

// ---------------------------------------------------------------------------
// SIGINT in the middle of a batch: "Control-C hit", "Done.", status 0, and
// on disk only outputs that are whole.

// A batch of copies of one 1600 x 1200 photo, resized to 800 wide.
constexpr int kBatchFiles = 40;

void WriteBatch(const TempDir& dir) {
  WriteJpeg(dir / "00.jpg", Quadrants(1600, 1200));
  const std::string bytes = ReadFile(dir / "00.jpg");
  for (int i = 1; i < kBatchFiles; ++i) WriteFile(dir / NumberedName("", i, 2), bytes);
}

// Sends `signal` as soon as the first output is announced; `sent` says
// whether it went.
void SignalAtFirstSave(RunOptions& options, int signal, bool& sent) {
  options.on_output = [&sent, signal](pid_t pid, const std::string& out) {
    if (!sent && out.find("Saving file : ") != std::string::npos) sent = ::kill(pid, signal) == 0;
  };
}

// Every output on disk was announced, and is whole; some were, not all.
void ExpectOnlyAnnouncedWholeOutputs(const RunResult& run, const TempDir& dir, SourceGuard& sources) {
  std::set<std::string> announced;
  for (const std::string& line : run.lines)
    if (line.rfind("Saving file : ", 0) == 0) announced.insert(line.substr(14));
  EXPECT_LT(announced.size(), static_cast<size_t>(kBatchFiles)) << "the signal came too late to test anything";
  size_t outputs = 0;
  for (const std::string& name : Entries(dir.path())) {
    if (sources.Has(name)) continue;
    ++outputs;
    EXPECT_EQ(announced.count(name), 1u) << "not announced, or left behind: " << name;
    EXPECT_TRUE(IsCompleteJpeg(dir / name, 800)) << name;
  }
  EXPECT_GE(outputs, 1u);
  sources.ExpectUntouched();
}

TEST(Interrupt, MidBatchEndsWithDoneAndLeavesOnlyWholeOutputs) {
  TempDir dir;
  WriteBatch(dir);
  SourceGuard sources(dir.path());

  bool sent = false;
  RunOptions options = InDir(dir.path());
  SignalAtFirstSave(options, SIGINT, sent);
  RunResult run = RunPixtrim({}, options);

  ASSERT_TRUE(sent);
  EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_GE(run.lines.size(), 8u) << run.out;
  EXPECT_EQ(run.lines[run.lines.size() - 2], "Control-C hit");
  EXPECT_EQ(run.lines.back(), "Done.");
  ExpectOnlyAnnouncedWholeOutputs(run, dir, sources);
}

// ---------------------------------------------------------------------------
// Control-C inside one long decode: libjpeg reading the scans of a large
// progressive file at full size, a PNG of 256 megapixels of 16-bit RGBA
// being gathered (as large as its bytes allow), a TIFF's strips, a HEIF
// grid's tiles, a camera's file decoded on two cores. The run ends promptly with "Control-C hit" and "Done.", status
// 0, the source as it was, and nothing half-written.

struct LongDecode {
  const char* name;
  const char* file;
  std::function<void(const std::string& path)> write;
  Lines args;
  std::vector<std::pair<std::string, std::string>> env;
  int wait_ms;            // after "Processing File", before the signal: well into the decode
  Lines last_lines;       // what the run printed last
  Lines may_remain;       // besides the source: an output finished before the signal
  double within_seconds;  // after the signal; a bound for a hang only
};

void PrintTo(const LongDecode& decode, std::ostream* os) { *os << decode.name; }

class ControlC : public ::testing::TestWithParam<LongDecode> {};

TEST_P(ControlC, InsideALongDecodeEndsTheRunAtOnce) {
  const LongDecode& decode = GetParam();
  TempDir dir;
  decode.write(dir / decode.file);
  const std::string before = ReadFile(dir / decode.file);

  std::chrono::steady_clock::time_point sent_at;
  bool sent = false;
  RunOptions options = InDir(dir.path());
  for (const auto& [name, value] : decode.env) options.Env(name, value);
  options.on_output = [&](pid_t pid, const std::string& out) {
    if (sent || out.find(std::string("Processing File ") + decode.file) == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(decode.wait_ms));
    sent_at = std::chrono::steady_clock::now();
    sent = ::kill(pid, SIGINT) == 0;
  };
  const RunResult run = RunPixtrim(decode.args, options);
  const double after_signal = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count();

  ASSERT_TRUE(sent);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_GE(run.lines.size(), decode.last_lines.size()) << run.out;
  EXPECT_EQ(Lines(run.lines.end() - static_cast<long>(decode.last_lines.size()), run.lines.end()), decode.last_lines);
  EXPECT_TRUE(ReadFile(dir / decode.file) == before);
  for (const std::string& name : Entries(dir.path()))
    EXPECT_TRUE(name == decode.file || std::count(decode.may_remain.begin(), decode.may_remain.end(), name) > 0)
        << "left behind: " << name;
  EXPECT_LT(after_signal, decode.within_seconds) << "a decode that ignored the interrupt";
  std::printf("ended %.3f s after the signal\n", after_signal);
}

INSTANTIATE_TEST_SUITE_P(
    LongDecodes, ControlC,
    ::testing::Values(
        // Decoding and writing it take several seconds; the monitor looks
        // every row of blocks.
        LongDecode{"ProgressiveJpeg",
                   "big.jpg",
                   [](const std::string& path) {
                     JpegCoding progressive;
                     progressive.progressive = true;
                     progressive.quality = 98;
                     WriteJpeg(path, NoisyQuadrants(4000, 3000, 11), progressive);
                   },
                   {"-ratio", "100"},
                   {},
                   0,
                   {kBanner, "Processing File big.jpg", "Control-C hit", "Done."},
                   {},
                   3.0},
        LongDecode{"InterlacedPng",
                   "long.jpg",
                   [](const std::string& path) { WriteFile(path, ZeroPng(16000, 16000, 16, 6, true)); },
                   {},
                   {},
                   300,
                   {"Processing File long.jpg", "Control-C hit", "Done."},
                   {},
                   3.0},
        // 1.07 GB of 16-bit RGBA in deflated zeros, at the free allowance:
        // libtiff is told to stop at its next read of a strip.
        LongDecode{"TiffStrips",
                   "long.jpg",
                   [](const std::string& path) {
                     HandTiff tiff;
                     const uint32_t side = 11585, rows = 64;
                     tiff.Tag(256, 4, {side});
                     tiff.Tag(257, 4, {side});
                     tiff.Tag(258, 3, {16, 16, 16, 16});
                     tiff.Tag(259, 3, {8});
                     tiff.Tag(262, 3, {2});
                     tiff.Tag(277, 3, {4});
                     tiff.Tag(278, 4, {rows});
                     tiff.Tag(338, 3, {2});
                     const std::string strip = DeflatedZeros(uint64_t{side} * 8 * rows);
                     for (uint32_t y = 0; y < side; y += rows)
                       tiff.Strip(y + rows <= side ? strip : DeflatedZeros(uint64_t{side} * 8 * (side - y)));
                     WriteFile(path, tiff.Bytes());
                   },
                   {},
                   {},
                   300,
                   {"Processing File long.jpg", "Control-C hit", "Done."},
                   {},
                   3.0},
        // A grid of 1,000 tiles of 128 x 128, each a decoder's start and a
        // decode: seen at the read of the next tile.
        LongDecode{
            "HeifGrid",
            "long.jpg",
            [](const std::string& path) {
              TempDir work;
              JpegCoding fine;
              fine.quality = 95;
              WriteJpeg(work / "tile.jpg", NoisyQuadrants(128, 128, 5), fine);
              ASSERT_EQ(std::system(
                            ("cd " + work.path() + " && heif-enc -q 95 tile.jpg -o tile.heic >/dev/null 2>&1").c_str()),
                        0);
              const CodedTile tile = TileOf(ReadFile(work / "tile.heic"));
              WriteFile(path, GridHeic(std::vector<CodedTile>(1000, tile), 40, 25, 128, 128, 5120, 3200));
            },
            {"-width", "200"},
            {},
            300,
            {"Processing File long.jpg", "Control-C hit", "Done."},
            {},
            1.0},
        // The interrupt reaches the helper thread of the restart split,
        // and no thread keeps the process alive (a generous bound).
        LongDecode{"RestartSplit",
                   "camera.jpg",
                   [](const std::string& path) { WriteJpeg(path, Photo(4800, 3200), CameraCoding(4800)); },
                   {"-ratio", "100"},
                   {{"PIXTRIM_TEST_RESTART_SPLIT", "always"}},
                   0,
                   {"Control-C hit", "Done."},
                   {"camera.jpg_s.jpg"},
                   120.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// SIGINT, SIGTERM and SIGHUP in the middle of a long encode (a 65,500 x
// 65,500 frame around a small photo, some 25 s of work): each is seen within
// a moment, the temporary file goes, and the output of an earlier run stays
// as it was. SIGINT ends the batch as Control-C does; SIGTERM and SIGHUP end
// the process by that signal (the shell sees 128 + n) with nothing more
// printed.

struct EndingSignal {
  const char* name;
  int signal;
  bool named = false;  // the named temporary file (test hook), as on NFS
};

void PrintTo(const EndingSignal& ending, std::ostream* os) { *os << ending.name; }

class Signals : public ::testing::TestWithParam<EndingSignal> {};

// A run whose dispositions are the defaults, whatever the test was started
// under (nohup ignores SIGHUP, a background job SIGINT).
RunOptions WithDefaultSignals(const std::string& dir, const EndingSignal& ending) {
  RunOptions options = InDir(dir);
  options.in_child = [] {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
  };
  if (ending.named) options.Env("PIXTRIM_TEST_NAMED_TEMPORARY", "1");
  return options;
}

TEST_P(Signals, LongEncodeEndsAtOnceAndLeavesNoTemporaryFile) {
  TempDir dir, out;
  WriteJpeg(dir / "photo.jpg", Quadrants(640, 480));
  WriteJpeg(out / "photo.jpg_s.jpg", Quadrants(64, 48));  // from an earlier run
  const std::string earlier = ReadFile(out / "photo.jpg_s.jpg");
  SourceGuard sources(dir.path());

  const int signal = GetParam().signal;
  std::chrono::steady_clock::time_point sent{};
  RunOptions options = WithDefaultSignals(dir.path(), GetParam());
  options.on_output = [&](pid_t pid, const std::string& out) {
    if (sent != std::chrono::steady_clock::time_point{} || out.find("Processing File") == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // well into the encode
    if (::kill(pid, signal) == 0) sent = std::chrono::steady_clock::now();
  };
  RunResult run = RunPixtrim({"-width", "65500", "-height", "65500", "-destdir", out.path()}, options);
  const auto took = std::chrono::steady_clock::now() - sent;

  ASSERT_NE(sent, std::chrono::steady_clock::time_point{});
  RecordProperty("signal_to_end_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(15)) << "the signal was not seen before the encode ended";
  EXPECT_EQ(run.err, "");
  Lines expected = {kBanner, "Processing File photo.jpg"};
  if (signal == SIGINT) {
    EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal;
    EXPECT_EQ(run.exit_code, 0);
    expected.insert(expected.end(), {"Control-C hit", "Done."});
  } else {
    EXPECT_EQ(run.signal, signal);
  }
  EXPECT_EQ(run.lines, expected) << run.out;
  EXPECT_EQ(Entries(dir.path()), (Lines{"photo.jpg"}));
  EXPECT_EQ(Entries(out.path()), (Lines{"photo.jpg_s.jpg"}));
  EXPECT_EQ(ReadFile(out / "photo.jpg_s.jpg"), earlier);
  sources.ExpectUntouched();
}

// SIGTERM and SIGHUP between files: the outputs already renamed into place
// stay, whole; nothing else is left; no "Done.".
// (SIGINT between files is Interrupt.MidBatchEndsWithDoneAndLeavesOnlyWholeOutputs.)
class Terminations : public Signals {};

TEST_P(Terminations, MidBatchKeepsTheCompleteOutputsOnly) {
  TempDir dir;
  WriteBatch(dir);
  SourceGuard sources(dir.path());

  bool sent = false;
  RunOptions options = WithDefaultSignals(dir.path(), GetParam());
  SignalAtFirstSave(options, GetParam().signal, sent);
  RunResult run = RunPixtrim({"-width", "800"}, options);

  ASSERT_TRUE(sent);
  EXPECT_EQ(run.signal, GetParam().signal);
  EXPECT_EQ(run.err, "");
  for (const std::string& line : run.lines)
    EXPECT_TRUE(line == kBanner || line.rfind("Processing File ", 0) == 0 || line.rfind("Saving file : ", 0) == 0)
        << "printed after the signal: " << line;
  ExpectOnlyAnnouncedWholeOutputs(run, dir, sources);
}

INSTANTIATE_TEST_SUITE_P(Endings, Signals,
                         ::testing::Values(EndingSignal{"SIGINT", SIGINT}, EndingSignal{"SIGTERM", SIGTERM},
                                           EndingSignal{"SIGHUP", SIGHUP}, EndingSignal{"SIGINT_Named", SIGINT, true},
                                           EndingSignal{"SIGTERM_Named", SIGTERM, true},
                                           EndingSignal{"SIGHUP_Named", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Endings, Terminations,
                         ::testing::Values(EndingSignal{"SIGTERM", SIGTERM}, EndingSignal{"SIGHUP", SIGHUP},
                                           EndingSignal{"SIGTERM_Named", SIGTERM, true},
                                           EndingSignal{"SIGHUP_Named", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started under nohup, a run ignores SIGHUP as asked and completes.
TEST(Signals, IgnoredHangupIsLeftIgnored) {
  TempDir dir;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) WriteJpeg(dir / name, Quadrants(1600, 1200));
  bool sent = false;
  RunOptions options = InDir(dir.path());
  options.in_child = [] { ::signal(SIGHUP, SIG_IGN); };
  options.on_output = [&sent](pid_t pid, const std::string& out) {
    if (!sent && out.find("Processing File") != std::string::npos) sent = ::kill(pid, SIGHUP) == 0;
  };
  RunResult run = RunPixtrim({"-width", "100"}, options);

  ASSERT_TRUE(sent);
  EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GE(run.lines.size(), 2u) << run.out;
  EXPECT_EQ(run.lines[run.lines.size() - 2], "3 files processed.");
  EXPECT_EQ(run.lines.back(), "Done.");
}

// ---------------------------------------------------------------------------
// SIGKILL (or the OOM killer, or a power cut) cannot be caught. Where the
// destination has O_TMPFILE an output is an unnamed file until complete and
// nothing is left; elsewhere the named temporary files that stay are removed
// by the next run over that directory, but only those of this machine whose
// run is gone.

bool HasUnnamedFiles(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The outputs a process has open as unnamed files ("/dir/#123 (deleted)").
int UnnamedFilesOpen(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  int count = 0;
  for (const std::string& fd : Entries(fds)) {
    char target[4096];
    ssize_t n = ::readlink((fds + fd).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).find("/#") != std::string::npos) ++count;
  }
  return count;
}

bool IsTemporaryName(const std::string& name) { return name.rfind(".pixtrim-", 0) == 0; }

int TemporaryFiles(const std::string& dir) {
  const Lines names = Entries(dir);
  return static_cast<int>(std::count_if(names.begin(), names.end(), IsTemporaryName));
}

// Runs the batch and kills it outright once `ready` says the run has
// temporary files in flight (or after 20 s); returns the run and whether
// the kill found them.
std::pair<RunResult, bool> KillMidBatch(const std::string& dir, RunOptions options,
                                        const std::function<bool(pid_t)>& ready) {
  bool killed = false, in_flight = false;
  options.on_output = [&](pid_t pid, const std::string& out) {
    if (killed || out.find("Saving file : ") == std::string::npos) return;
    for (int i = 0; i < 2000 && !in_flight; ++i) {
      in_flight = ready(pid);
      if (!in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    killed = ::kill(pid, SIGKILL) == 0;
  };
  RunResult run = RunPixtrim({"-width", "800", "-destdir", dir}, options);
  EXPECT_TRUE(killed);
  EXPECT_EQ(run.signal, SIGKILL);
  return {run, in_flight};
}

// Every entry of `dir` is a whole output; returns how many there are.
size_t ExpectOnlyWholeOutputs(const std::string& dir) {
  const Lines names = Entries(dir);
  for (const std::string& name : names)
    EXPECT_TRUE(IsOutputName(name) && IsCompleteJpeg(dir + "/" + name, 800)) << "left behind: " << name;
  return names.size();
}

TEST(Kill, MidBatchLeavesNoTemporaryFileWhereFilesCanBeUnnamed) {
  TempDir src, out;
  WriteBatch(src);
  SourceGuard sources(src.path());
  std::optional<Mount> tmpfs;
  if (!HasUnnamedFiles(out.path())) {
    tmpfs.emplace(out.path(), "tmpfs", "mode=0755");
    if (!tmpfs->error().empty()) GTEST_SKIP() << "no O_TMPFILE here and cannot mount a tmpfs: " << tmpfs->error();
  }

  // Killed with an output in place and another being written.
  auto [run, in_flight] = KillMidBatch(out.path(), InDir(src.path()), [&out](pid_t pid) {
    return !Entries(out.path()).empty() && UnnamedFilesOpen(pid) > 0;
  });

  EXPECT_TRUE(in_flight) << "no output was being written when the run was killed";
  EXPECT_EQ(TemporaryFiles(out.path()), 0);
  EXPECT_GE(ExpectOnlyWholeOutputs(out.path()), 1u);
  sources.ExpectUntouched();
}

// The named temporary file, forced by the test hook as on NFS or FAT: a
// killed run leaves its files, and the next run removes them before its
// first file, silently.
TEST(Kill, NamedTemporaryFilesOfAKilledRunAreRemovedByTheNextRun) {
  TempDir src, out;
  WriteBatch(src);
  SourceGuard sources(src.path());
  RunOptions named = InDir(src.path());
  named.Env("PIXTRIM_TEST_NAMED_TEMPORARY", "1");

  auto [killed, in_flight] = KillMidBatch(out.path(), named, [&out](pid_t) { return TemporaryFiles(out.path()) > 0; });
  ASSERT_TRUE(in_flight);
  ASSERT_GE(TemporaryFiles(out.path()), 1);

  RunResult again = RunPixtrim({"-width", "800", "-destdir", out.path()}, named);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "");
  ASSERT_EQ(again.lines.size(), static_cast<size_t>(2 * kBatchFiles + 3)) << again.out;
  EXPECT_EQ(again.lines[again.lines.size() - 2], std::to_string(kBatchFiles) + " files processed.");
  EXPECT_EQ(TemporaryFiles(out.path()), 0);
  EXPECT_EQ(ExpectOnlyWholeOutputs(out.path()), static_cast<size_t>(kBatchFiles));
  sources.ExpectUntouched();
}

std::string ThisHost() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// When a process started, in clock ticks since boot (field 22 of its stat).
std::string StartTicks(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::string::size_type at = stat.rfind(')');
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  return at == std::string::npos ? "" : stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

// A process id that no process has: that of a child that has ended.
pid_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// This process's id namespace, as in /proc/self/ns/pid ("pid:[N]").
std::string PidNamespace() {
  char link[64] = {};
  if (::readlink("/proc/self/ns/pid", link, sizeof link - 1) <= 0 || std::strchr(link, '[') == nullptr) return "";
  return std::to_string(std::strtoull(std::strchr(link, '[') + 1, nullptr, 10));
}

// A temporary name as a run writes it.
std::string TemporaryName(const std::string& host, const std::string& pid_namespace, const std::string& pid,
                          const std::string& start, const char* random = "0badcafe") {
  std::string name = ".pixtrim-";
  for (const std::string* part : {&host, &pid_namespace, &pid, &start}) name += *part + "-";
  return name + random + ".tmp";
}

// Leftovers of every kind in the destination; a run removes exactly those of
// this host (and process id namespace) whose run is gone.
TEST(Kill, OnlyTemporaryFilesOfThisHostWhoseRunIsGoneAreRemoved) {
  TempDir src, out;
  WriteJpeg(src / "a.jpg", Quadrants(160, 120));
  const std::string host = ThisHost(), ns = PidNamespace(), self = std::to_string(::getpid());
  const std::string dead = std::to_string(DeadPid()), self_start = StartTicks(::getpid());
  ASSERT_FALSE(self_start.empty());
  ASSERT_FALSE(ns.empty());
  const std::string other_start = std::to_string(std::stoull(self_start) + 1);
  const std::string other_ns = std::to_string(std::stoull(ns) + 1);
  struct Leftover {
    std::string name;
    bool removed;
    const char* why;
  };
  const std::vector<Leftover> leftovers = {
      {TemporaryName(host, ns, dead, self_start), true, "this host, process gone"},
      {TemporaryName(host, ns, self, other_start), true, "this host, id used again"},
      {TemporaryName(host, ns, self, self_start), false, "this host, run alive"},
      {TemporaryName(host, ns, self, "0"), false, "this host, alive, start unknown"},
      {TemporaryName(host + "x", ns, dead, self_start), false, "another host"},
      {TemporaryName("build-farm-7", ns, dead, self_start), false, "another host with dashes"},
      {TemporaryName(host, other_ns, dead, self_start), false, "another container with this host name"},
      {".pixtrim-" + dead + "-0badcafe-3.tmp", false, "no host in the name"},
      {TemporaryName(host, ns, dead, self_start) + ".jpg", false, "not a temporary name"},
  };
  for (const Leftover& leftover : leftovers) WriteFile(out / leftover.name, "partial");
  // A directory and a symbolic link with a stale name are not files to remove.
  const std::string stale_dir = TemporaryName(host, ns, dead, self_start, "0000beef");
  const std::string stale_link = TemporaryName(host, ns, dead, self_start, "0000f00d");
  ASSERT_EQ(::mkdir((out / stale_dir).c_str(), 0755), 0);
  ASSERT_EQ(::symlink((src / "a.jpg").c_str(), (out / stale_link).c_str()), 0);

  RunResult run = RunPixtrim({"-width", "80", "-destdir", out.path()}, InDir(src.path()));

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, (Lines{kBanner, "Processing File a.jpg", "Saving file : " + out.path() + "/a.jpg_s.jpg",
                              "1 files processed.", "Done."}));
  for (const Leftover& leftover : leftovers)
    EXPECT_EQ(Exists(out / leftover.name), !leftover.removed) << leftover.why << ": " << leftover.name;
  EXPECT_TRUE(Exists(out / stale_dir));
  EXPECT_TRUE(Exists(out / stale_link));
  EXPECT_TRUE(IsCompleteJpeg(out / "a.jpg_s.jpg", 80));
  EXPECT_EQ(ReadFile(src / "a.jpg"), ReadFile(out / stale_link));
}

// ---------------------------------------------------------------------------
// Ten thousand files: every one handled, no descriptor left open (the run
// succeeds with 64 descriptors and never holds many), and memory that does
// not grow with the number of files.

struct LargeRun {
  RunResult run;
  size_t most_descriptors = 0;
  long peak_rss_kb = 0;
};

void WriteManyFiles(const TempDir& dir, int count) {
  WriteJpeg(dir / "tiny.tmp", Quadrants(16, 16));
  const std::string bytes = ReadFile(dir / "tiny.tmp");
  ::unlink((dir / "tiny.tmp").c_str());
  for (int i = 0; i < count; ++i) WriteFile(dir / NumberedName("f", i, 1), bytes);
}

LargeRun RunOverManyFiles(const TempDir& dir) {
  LargeRun result;
  RunOptions options = InDir(dir.path());
  options.in_child = [] { SetLimit(RLIMIT_NOFILE, 64); };
  // A sanitizer's quarantine of freed memory would grow with the run.
  options.SmallSanitizerQuarantine();
  options.on_output = [&result](pid_t pid, const std::string&) {
    const size_t entries = ListingOrder("/proc/" + std::to_string(pid) + "/fd").size();  // with "." and ".."
    if (entries > 2) result.most_descriptors = std::max(result.most_descriptors, entries - 2);
  };
  result.run = RunPixtrimWatchingMemory({"-width", "8"}, options, &result.peak_rss_kb);
  return result;
}

void ExpectEveryFileHandled(const TempDir& dir, const LargeRun& large, int count) {
  const RunResult& run = large.run;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.lines.size(), static_cast<size_t>(2 * count + 3));
  EXPECT_EQ(run.lines[run.lines.size() - 2], std::to_string(count) + " files processed.");
  EXPECT_EQ(run.lines.back(), "Done.");
  int saved = 0;
  for (const std::string& line : run.lines) saved += line.rfind("Saving file : ", 0) == 0;
  EXPECT_EQ(saved, count);
  EXPECT_EQ(Entries(dir.path()).size(), static_cast<size_t>(2 * count));
  for (int i = 0; i < count; i += count / 10)
    EXPECT_TRUE(IsCompleteJpeg(dir / (NumberedName("f", i, 1) + "_s.jpg"), 8));
  EXPECT_LE(large.most_descriptors, 16u) << "descriptors open at once";
}

TEST(Scale, TenThousandFilesInFlatMemoryWithFewDescriptors) {
  TempDir thousand_dir, ten_thousand_dir;
  WriteManyFiles(thousand_dir, 1000);
  LargeRun thousand = RunOverManyFiles(thousand_dir);
  ExpectEveryFileHandled(thousand_dir, thousand, 1000);
  WriteManyFiles(ten_thousand_dir, 10000);
  SourceGuard sources(ten_thousand_dir.path());
  LargeRun ten_thousand = RunOverManyFiles(ten_thousand_dir);
  ExpectEveryFileHandled(ten_thousand_dir, ten_thousand, 10000);
  sources.ExpectUntouched();

  // Ten times the files may cost the names themselves (some hundred bytes
  // each, more under a sanitizer), not more: anything the run kept of every
  // file, a buffer or a stream, would show as 9,000 times its size.
  RecordProperty("peak_rss_kb_1000", std::to_string(thousand.peak_rss_kb));
  RecordProperty("peak_rss_kb_10000", std::to_string(ten_thousand.peak_rss_kb));
  ASSERT_GT(thousand.peak_rss_kb, 0);
  EXPECT_LE(ten_thousand.peak_rss_kb - thousand.peak_rss_kb, 8 * 1024)
      << "peak RSS " << thousand.peak_rss_kb << " KB for 1,000 files, " << ten_thousand.peak_rss_kb << " KB for 10,000";
}

// ---------------------------------------------------------------------------
// Names and links.

// File and directory names with blanks, line feeds, leading dashes and bytes
// that are not UTF-8 go through as bytes, in the lines and on disk.
TEST(Names, HostileNamesAreHandledAsBytes) {
  TempDir root;
  const std::string src = "-src dir\n\xFF", dest = "--out \xC3(";
  ASSERT_EQ(::mkdir((root / src).c_str(), 0755), 0);
  const Lines names = {"with space.jpg", "line\nfeed.jpg", "-width.jpg",   "--.jpg",
                       "\xFF\xFE.jpg",   " .jpg",          "\xE9t\xE9.JPG"};
  for (const std::string& name : names) WriteJpeg(root / (src + "/" + name), Quadrants(80, 60));
  SourceGuard sources(root / src);

  RunResult run = RunPixtrim({"-width", "40", "-srcdir", "./" + src, "-destdir", "./" + dest}, InDir(root.path()));

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  Lines expected = {kBanner, "Destination Directory ./" + dest + "/ does not exist.",
                    "Created Destination Directory ./" + dest + "/"};
  for (const std::string& name : ListingOrder(root / src)) {
    if (name == "." || name == "..") continue;
    expected.push_back("Processing File ./" + src + "/" + name);
    expected.push_back("Saving file : ./" + dest + "/" + name + "_s.jpg");
  }
  expected.push_back(std::to_string(names.size()) + " files processed.");
  expected.push_back("Done.");
  // Lines are split at line feeds, so compare the whole text.
  std::string text;
  for (const std::string& line : expected) text += line + "\n";
  EXPECT_EQ(run.out, text);
  for (const std::string& name : names) EXPECT_TRUE(IsCompleteJpeg(root / (dest + "/" + name + "_s.jpg"), 40)) << name;
  EXPECT_EQ(Entries(root / dest).size(), names.size());
  sources.ExpectUntouched();
}

// An output path that already names a source, by a symbolic link or a hard
// link: the link is replaced by the new file, the source stays as it was.
TEST(Names, AnOutputPathLinkedToASourceIsReplacedNotWrittenThrough) {
  TempDir src, out;
  WriteJpeg(src / "a.jpg", Quadrants(100, 80));
  WriteJpeg(src / "b.jpg", Quadrants(100, 80));
  SourceGuard sources(src.path());
  // Into another directory: a symbolic link and a hard link to the sources.
  ASSERT_EQ(::symlink((src / "a.jpg").c_str(), (out / "a.jpg_s.jpg").c_str()), 0);
  ASSERT_EQ(::link((src / "b.jpg").c_str(), (out / "b.jpg_s.jpg").c_str()), 0);

  RunResult run = RunPixtrim({"-width", "50", "-destdir", out.path()}, InDir(src.path()));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines[run.lines.size() - 2], "2 files processed.");
  sources.ExpectUntouched();
  for (const char* name : {"a.jpg_s.jpg", "b.jpg_s.jpg"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((out / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
    EXPECT_TRUE(IsCompleteJpeg(out / name, 50)) << name;
  }
  EXPECT_EQ(Entries(out.path()), (Lines{"a.jpg_s.jpg", "b.jpg_s.jpg"}));

  // In the source directory itself: the link is a JPEG entry too and is read
  // (through the link) before or after its own output replaces it.
  TempDir same;
  WriteJpeg(same / "a.jpg", Quadrants(100, 80));
  SourceGuard same_sources(same.path());
  ASSERT_EQ(::symlink("a.jpg", (same / "a.jpg_s.jpg").c_str()), 0);
  RunResult again = RunPixtrim({"-width", "50"}, InDir(same.path()));
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.lines[again.lines.size() - 2], "2 files processed.") << again.out;
  same_sources.ExpectUntouched();
  struct stat st {};
  ASSERT_EQ(::lstat((same / "a.jpg_s.jpg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(IsCompleteJpeg(same / "a.jpg_s.jpg", 50));
  EXPECT_TRUE(IsCompleteJpeg(same / "a.jpg_s.jpg_s.jpg", 50));
  EXPECT_EQ(Entries(same.path()), (Lines{"a.jpg", "a.jpg_s.jpg", "a.jpg_s.jpg_s.jpg"}));
}

}  // namespace
