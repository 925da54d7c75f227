/*
 * Creates a uniquely named temporary file, exposes its descriptor for writing, then renames it
 * into place or unlinks it. A non-empty temporary path marks a file still to be committed or
 * removed, and a failed commit ends in Discard.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/image_source.h"

namespace pixtrim {
namespace {

std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A hidden name that no listing takes for a JPEG (it does not end in .jpg).
std::string TempName() {
  // The counter separates names within one process, across threads too; the salt makes a clash
  // with another process's leftovers unlikely.
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  char name[64];
  std::snprintf(name, sizeof name, ".pixtrim-%d-%08x-%u.tmp", static_cast<int>(::getpid()), salt,
                counter.fetch_add(1));
  return name;
}

}  // namespace

OutputFile::OutputFile(const std::string& final_path) : final_path_(final_path) {
  const std::string directory = DirectoryOf(final_path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = directory + TempName();
    // O_EXCL refuses a name that already exists, and only that clash is retried, with a fresh
    // name.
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
    // The source gives up path and descriptor, so its destructor cannot close or unlink what now
    // belongs here.
    other.temp_path_.clear();
    other.fd_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Close() {
  if (fd_ < 0) return;
  int result = ::close(fd_);
  // Reset before the check, so that Discard after a throw does not close the same number again.
  fd_ = -1;
  if (result != 0 && errno != EINTR) throw SinkError(std::strerror(errno));
}

std::string OutputFile::Commit() {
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
  // Clearing the path leaves the destructor nothing to unlink.
  temp_path_.clear();
  return {};
}

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

}  // namespace pixtrim
