// File descriptors: one that closes itself, and reading at an offset.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace pixtrim {

// Owns a file descriptor and closes it when it goes (-1: none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held (its error, if any, is lost: for descriptors that
  // were only read) and holds `fd`.
  void Reset(int fd = -1);

 private:
  int fd_;
};

// Up to `count` bytes of `fd` from `offset` into `out`, read until full:
// fewer only at the file's end, -1 on an error (errno says which). An
// interrupted read goes on.
ssize_t ReadAt(int fd, void* out, size_t count, uint64_t offset);

}  // namespace pixtrim
