// Running the real pixtrim binary in a scratch directory, as a user would.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  std::string out, err;
  std::vector<std::string> lines;  // stdout split at each line feed
  int exit_code = -1;              // -1 when ended by a signal
  int signal = 0;
};

struct RunOptions {
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set (empty value: unset)
  std::string stdout_path;                               // redirect stdout to this file instead
  bool close_stdout = false;
  // Runs in the child just before exec, after the redirections (resource
  // limits, signal dispositions, other descriptors).
  std::function<void()> in_child;
  // Called in the parent with the child's pid and all of its standard output
  // so far, each time more arrives.
  std::function<void(pid_t, const std::string&)> on_output;

  RunOptions& StdoutTo(std::string path) {
    stdout_path = std::move(path);
    return *this;
  }
  RunOptions& Env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Under AddressSanitizer, a quarantine of freed memory kept small, so that
  // a peak of memory measured is the program's own (no effect elsewhere).
  RunOptions& SmallSanitizerQuarantine() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return Env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1");
  }
};

// One run and the bytes of the outputs of `names` in `dir` ("" for one not
// written), each removed once read, so that the next run starts afresh.
struct RunWithOutputs {
  RunResult run;
  std::vector<std::string> outputs;  // in `names` order
};
RunWithOutputs RunCollectingOutputs(const TempDir& dir, const std::vector<std::string>& names,
                                    const std::vector<std::string>& args, const RunOptions& options);

// Expects `run` to be what `reference` was, as a user sees it: the same exit
// status, standard error, lines, and bytes of every output (`names` in
// `RunCollectingOutputs` order, for the failure messages).
void ExpectSameRun(const RunWithOutputs& run, const RunWithOutputs& reference, const std::vector<std::string>& names);

inline RunOptions InDir(std::string cwd) {
  RunOptions options;
  options.cwd = std::move(cwd);
  return options;
}

std::string PixtrimBinary();
RunResult RunPixtrim(const std::vector<std::string>& args, const RunOptions& options);

// The peak resident set size of the running process `pid` since its exec,
// in KiB; 0 once it has ended. (The rusage of a child counts the copy of the
// forking test process as well.)
long PeakRssKb(pid_t pid);

// RunPixtrim, with pixtrim's own peak resident set size in `peak_kb`: read
// every millisecond from its first line of output until it ends (the peak is
// a high-water mark, so one reading between two lines catches it).
RunResult RunPixtrimWatchingMemory(const std::vector<std::string>& args, RunOptions options, long* peak_kb);

// Whether `err` is exactly the last-resort report of a failed console write:
// "Exception EInOutError in module pixtrim at XXXXXXXX.\n<message>.\n",
// the address as 8 upper-case hexadecimal digits.
bool IsConsoleWriteReport(const std::string& err, const std::string& message);

// A file system mounted over a directory of a test, taken away when the
// object goes. Mounting needs root (CAP_SYS_ADMIN); error() says why not.
class Mount {
 public:
  Mount(const std::string& target, const char* fstype, const char* options);
  // A read-only view of the directory itself: writes under it fail with
  // EROFS, for root too, as on a file system mounted read-only.
  explicit Mount(const std::string& target);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string target_, error_;
};

// The entry names of a directory in the order the file system lists them.
std::vector<std::string> ListingOrder(const std::string& dir);
bool Exists(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Names in `dir` other than "." and "..", sorted.
std::vector<std::string> Entries(const std::string& dir);

}  // namespace testing_support
