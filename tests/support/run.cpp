/*
 * Starts the pixtrim binary in a child process, gathers what it prints and how it ended, and
 * offers the scratch directories, mounts and file helpers that tests need around it. RunPixtrim is
 * the core: it forks, redirects, execs, drains both pipes and only then waits for the child.
 * RunCollectingOutputs and RunPixtrimWatchingMemory wrap it, the second by hooking the output
 * callback to learn the child's pid.
 */
#include "support/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pixtrim-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failure instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ExpectSameRun(const RunWithOutputs& run, const RunWithOutputs& reference, const std::vector<std::string>& names) {
  EXPECT_EQ(run.run.exit_code, reference.run.exit_code);
  EXPECT_EQ(run.run.err, reference.run.err);
  EXPECT_EQ(run.run.lines, reference.run.lines);
  // An ASSERT leaves the function, so the loop never indexes past the shorter list.
  ASSERT_EQ(run.outputs.size(), reference.outputs.size());
  // Compared with == inside EXPECT_TRUE, so that a mismatch prints the name and not two whole
  // files of binary data.
  for (size_t i = 0; i < run.outputs.size(); ++i)
    EXPECT_TRUE(run.outputs[i] == reference.outputs[i]) << (i < names.size() ? names[i] : std::to_string(i));
}

std::string PixtrimBinary() { return PIXTRIM_BINARY; }

Mount::Mount(const std::string& target, const char* fstype, const char* options) : target_(target) {
  if (::mount(fstype, target.c_str(), fstype, 0, options) != 0) error_ = std::strerror(errno);
}

Mount::Mount(const std::string& target) : target_(target) {
  // Two steps, because Linux ignores the read-only flag on the call that makes the bind; only a
  // remount applies it.
  if (::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::strerror(errno);
  } else if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    // Saved before umount2 can change errno. The undo matters: the destructor skips unmounting
    // when there is an error, so the writable bind would stay.
    error_ = std::strerror(errno);
    ::umount2(target.c_str(), MNT_DETACH);
  }
}

Mount::~Mount() {
  // MNT_DETACH takes the mount away even while something still uses it.
  if (error_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
}

namespace {

// Reads both pipes as data arrives. Reading one to its end first could hang: the child would block
// on the other once that pipe was full, and never close the first.
void DrainPipes(int out_fd, int err_fd, std::string& out, std::string& err,
                const std::function<void(const std::string&)>& on_output) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  if (out_fd < 0) fds[0].fd = -1;
  char buffer[65536];
  while (open_count > 0) {
    // A signal can interrupt poll; the revents are then not to be used, so it asks again.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come with bytes still in the pipe, so it leads to a read too; only a read of 0
      // or an error closes the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
        // Passes everything read so far, which may end in the middle of a line.
        if (i == 0 && on_output) on_output(out);
      }
    }
  }
}

}  // namespace

RunResult RunPixtrim(const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec shuts the child's spare pipe ends at exec, while the copies made by dup2 stay
  // open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string binary = PixtrimBinary();
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit, not exit: the child must not run the test process's exit handlers or flush its copied
    // stdio buffers. 127 stands for any failure before or at the exec.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(127);
    if (options.close_stdout) {
      ::close(STDOUT_FILENO);
    } else if (!options.stdout_path.empty()) {
      int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(127);
      ::dup2(fd, STDOUT_FILENO);
    } else {
      ::dup2(out_pipe[1], STDOUT_FILENO);
    }
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Runs before the environment is changed, so env has the last word on a variable that both
    // set.
    if (options.in_child) options.in_child();
    for (const auto& [name, value] : options.env) {
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(binary.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  std::function<void(const std::string&)> on_output;
  if (options.on_output) on_output = [&](const std::string& out) { options.on_output(pid, out); };
  // Returns once every write end is closed, which is why the parent has just closed its own. It
  // must come before waitpid, as a child stuck on a full pipe would never exit.
  DrainPipes(out_pipe[0], err_pipe[0], result.out, result.err, on_output);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  std::string::size_type start = 0, end;
  while ((end = result.out.find('\n', start)) != std::string::npos) {
    result.lines.push_back(result.out.substr(start, end - start));
    start = end + 1;
  }
  // Keeps a last line without a line feed: "a\nb" gives two lines, and "a\n" just one.
  if (start < result.out.size()) result.lines.push_back(result.out.substr(start));
  return result;
}

bool IsConsoleWriteReport(const std::string& err, const std::string& message) {
  const std::string head = "Exception EInOutError in module pixtrim at ";
  const std::string tail = ".\n" + message + ".\n";
  // With the length exact, the offsets below stay in range and nothing can follow the report.
  if (err.size() != head.size() + 8 + tail.size()) return false;
  if (err.compare(0, head.size(), head) != 0 || err.compare(head.size() + 8, tail.size(), tail) != 0) return false;
  return std::all_of(err.begin() + static_cast<long>(head.size()), err.begin() + static_cast<long>(head.size() + 8),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::vector<std::string> ListingOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

bool Exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link exists.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

long PeakRssKb(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::string::size_type at = status.find("VmHWM:");
  // Skips the 6 characters of the label; atol passes over the blanks and stops at the unit.
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

RunResult RunPixtrimWatchingMemory(const std::vector<std::string>& args, RunOptions options, long* peak_kb) {
  std::atomic<long> peak{0};
  std::atomic<bool> ended{false};
  std::thread watcher;
  // Moved out before it is replaced, so that the new callback calls the caller's and not itself.
  auto on_output = std::move(options.on_output);
  options.on_output = [&](pid_t pid, const std::string& out) {
    // Started at the first output, when the pid is known and the exec is over; before that the
    // figure would be the test process's. A run that prints nothing leaves the peak at 0.
    if (!watcher.joinable()) {
      watcher = std::thread([&peak, &ended, pid] {
        while (!ended.load()) {
          const long kb = PeakRssKb(pid);
          if (kb > peak.load()) peak.store(kb);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    if (on_output) on_output(pid, out);
  };
  RunResult result = RunPixtrim(args, options);
  // Set before the join, or the watcher would loop for ever; the peak is read only after it.
  ended.store(true);
  if (watcher.joinable()) watcher.join();
  *peak_kb = peak.load();
  return result;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, which callers here rely on.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : ListingOrder(dir))
    if (n != "." && n != "..") names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

RunWithOutputs RunCollectingOutputs(const TempDir& dir, const std::vector<std::string>& names,
                                    const std::vector<std::string>& args, const RunOptions& options) {
  RunWithOutputs outcome;
  outcome.run = RunPixtrim(args, options);
  for (const std::string& name : names) {
    const std::string output = dir / (name + "_s.jpg");
    outcome.outputs.push_back(ReadFile(output));
    // Removed even if the read gave nothing; for a file never written this simply fails.
    std::remove(output.c_str());
  }
  return outcome;
}

}  // namespace testing_support
