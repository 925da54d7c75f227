#include "sys/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "sys/listing.h"

namespace pixtrim {
namespace {

std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

constexpr std::string_view kTempPrefix = ".pixtrim-";
constexpr std::string_view kTempSuffix = ".tmp";

// This machine's name as it goes into a temporary name: no slash, and never
// empty, so that the name parses back.
const std::string& HostName() {
  static const std::string name = [] {
    char buffer[256] = {};
    std::string host = ::gethostname(buffer, sizeof buffer - 1) == 0 ? buffer : "";
    for (char& c : host)
      if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return host.empty() ? std::string("localhost") : host;
  }();
  return name;
}

// The process id namespace (a container has its own), as the number of
// /proc/self/ns/pid, or 0 when it cannot be read: a process id means
// something only there, and two containers may well have one host name.
unsigned long long PidNamespace() {
  static const unsigned long long ns = [] {
    char link[64] = {};
    ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    const char* digits = n > 0 ? std::strchr(link, '[') : nullptr;
    return digits ? std::strtoull(digits + 1, nullptr, 10) : 0ull;
  }();
  return ns;
}

// When the process started, in clock ticks since boot (the 22nd field of
// /proc/<pid>/stat), or 0 when it cannot be read. With the process id it
// names one process of this boot: an id is used again, a start time with it
// is not.
unsigned long long StartTime(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name (field 2) is in parentheses and may hold anything,
  // blanks and parentheses too: fields are counted after its last ')'.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return 0;
  for (int field = 2; field < 22 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
  return p == nullptr ? 0 : std::strtoull(p + 1, nullptr, 10);
}

unsigned long long OwnStartTime() {
  static const unsigned long long start = StartTime(static_cast<long>(::getpid()));
  return start;
}

// A hidden name that no listing takes for a JPEG (it does not end in .jpg),
// and that says which run on which machine wrote it:
// .pixtrim-<host>-<pid namespace>-<pid>-<start time>-<random>.tmp
std::string TempName() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  char tail[128];
  std::snprintf(tail, sizeof tail, "-%llu-%d-%llu-%08x", PidNamespace(), static_cast<int>(::getpid()), OwnStartTime(),
                salt + counter.fetch_add(1) * 0x9E3779B9u);
  return std::string(kTempPrefix) + HostName() + tail + std::string(kTempSuffix);
}

// The parts of a temporary name, when `name` is one.
struct TempNameParts {
  std::string host;
  unsigned long long pid_namespace = 0;
  long pid = 0;
  unsigned long long start = 0;
};

bool ParseTempName(std::string_view name, TempNameParts* parts) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() || !name.starts_with(kTempPrefix) ||
      !name.ends_with(kTempSuffix))
    return false;
  std::string_view rest = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  // From the right: the random part, the start time, the process id, its
  // namespace; the host name (which may hold dashes) is what is left.
  std::string_view fields[4];
  for (std::string_view& field : fields) {
    std::string_view::size_type dash = rest.rfind('-');
    if (dash == std::string_view::npos) return false;
    field = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  auto number = [](std::string_view digits, unsigned long long* value) {
    if (digits.empty() || digits.size() > 20) return false;
    *value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      *value = *value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
  };
  unsigned long long pid = 0;
  if (fields[0].size() != 8 || !number(fields[1], &parts->start) || !number(fields[2], &pid) || pid == 0 ||
      pid > 0x7FFFFFFF || !number(fields[3], &parts->pid_namespace) || rest.empty())
    return false;
  parts->pid = static_cast<long>(pid);
  parts->host = rest;
  return true;
}

// Whether the run that wrote a temporary file of this host is gone.
bool RunIsGone(const TempNameParts& parts) {
  if (::kill(static_cast<pid_t>(parts.pid), 0) != 0 && errno == ESRCH) return true;
  // The id is taken (or cannot be asked about): the writer is gone only if
  // the process that has the id now started at another time. Without a
  // start time in the name, or one to compare it with, the file stays.
  if (parts.start == 0) return false;
  const unsigned long long now = StartTime(parts.pid);
  return now != 0 && now != parts.start;
}

// For tests only: PIXTRIM_TEST_NAMED_TEMPORARY=1 makes every output take the
// named temporary file, as on a file system without O_TMPFILE, so that the
// fallback and the clean-up after it can be tested anywhere.
bool UnnamedFilesAllowed() {
  static const bool allowed = [] {
    const char* hook = std::getenv("PIXTRIM_TEST_NAMED_TEMPORARY");
    return hook == nullptr || std::strcmp(hook, "1") != 0;
  }();
  return allowed;
}

// The path by which an open file can be linked into a directory without
// privileges (linkat with AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH).
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

OutputFile::OutputFile(const std::string& final_path) : final_path_(final_path) {
  const std::string directory = DirectoryOf(final_path);
  if (UnnamedFilesAllowed()) {
    fd_ = ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // It can only be linked in later through /proc (absent in some
      // chroots); without it, the named file it is.
      struct stat st {};
      if (::stat(DescriptorPath(fd_).c_str(), &st) == 0) {
        unnamed_ = true;
        return;
      }
      ::close(fd_);
      fd_ = -1;
    }
    // Any failure (no O_TMPFILE here: EOPNOTSUPP, or EISDIR and EINVAL from
    // older kernels; or a real one) goes on to the named file, which fails
    // again where the failure is real, with the reason people know.
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = directory + TempName();
    fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ >= 0) {
      temp_path_ = std::move(temp);
      return;
    }
    if (errno != EEXIST) throw SinkError(std::strerror(errno));
  }
  throw SinkError(std::strerror(EEXIST));
}

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Discard();
    final_path_ = std::move(other.final_path_);
    temp_path_ = std::move(other.temp_path_);
    fd_ = other.fd_;
    unnamed_ = other.unnamed_;
    other.temp_path_.clear();
    other.fd_ = -1;
    other.unnamed_ = false;
  }
  return *this;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Close() {
  if (fd_ < 0 || unnamed_) return;
  int result = ::close(fd_);
  fd_ = -1;
  if (result != 0 && errno != EINTR) throw SinkError(std::strerror(errno));
}

std::string OutputFile::Commit() {
  if (unnamed_) {
    const std::string source = DescriptorPath(fd_);
    auto link_as = [&source](const std::string& name) {
      return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    // Where no output exists yet the complete file takes its name at once:
    // linkat never replaces an entry, a symbolic link included.
    if (link_as(final_path_)) {
      Discard();  // only closes: the file now has its name
      return {};
    }
    if (errno != EEXIST) {
      std::string reason = std::strerror(errno);
      Discard();
      return reason;
    }
    // Otherwise it is linked in under a temporary name and renamed over the
    // output, which replaces it in one step. (A named file only for the
    // moment between the two calls.)
    const std::string directory = DirectoryOf(final_path_);
    for (int attempt = 0; temp_path_.empty(); ++attempt) {
      std::string temp = directory + TempName();
      if (link_as(temp)) {
        temp_path_ = std::move(temp);
      } else if (errno != EEXIST || attempt == 100) {
        std::string reason = std::strerror(errno);
        Discard();
        return reason;
      }
    }
    ::close(fd_);
    fd_ = -1;
    unnamed_ = false;
  }
  if (fd_ >= 0) {
    try {
      Close();
    } catch (const SinkError& error) {
      Discard();
      return error.what();
    }
  }
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    Discard();
    return reason;
  }
  temp_path_.clear();
  return {};
}

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  unnamed_ = false;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

void RemoveStaleTemporaryFiles(const std::string& directory) {
  DirectoryListing listing(directory, std::string(kTempPrefix) + "*" + std::string(kTempSuffix));
  for (const std::string& name : listing) {
    TempNameParts parts;
    if (!ParseTempName(name, &parts) || parts.host != HostName() || parts.pid_namespace != PidNamespace() ||
        !RunIsGone(parts))
      continue;
    const std::string path = directory + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

}  // namespace pixtrim
