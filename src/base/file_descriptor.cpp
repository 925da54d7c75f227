/*
 * Closes an owned descriptor when it is replaced, and reads at a given offset, carrying on after
 * short reads and interrupted calls.
 */
#include "base/file_descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace pixtrim {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ssize_t ReadAt(int fd, void* out, size_t count, uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, bytes + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file: the count returned is then smaller than requested, not an error.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace pixtrim
