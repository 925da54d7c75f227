#include "codec/image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_descriptor.h"
#include "codec/gif/gif_source.h"
#include "codec/jpeg/jpeg_source.h"
#include "codec/png/png_source.h"
#include "codec/webp/webp_source.h"

namespace pixtrim {
namespace {

// A JPEG starts with its start-of-image marker. What follows need not be
// another marker at once: libjpeg skips stray bytes before the next one.
constexpr unsigned char kJpegMagic[] = {0xFF, 0xD8};
constexpr unsigned char kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The most of a file's first bytes any format's content test needs.
constexpr size_t kHeadBytes = 32;

[[noreturn]] void FailWithErrno(int err) { throw SourceError(std::strerror(err)); }

}  // namespace

std::unique_ptr<ImageSource> OpenImageSource(const std::string& path) {
  // Read-only, and without blocking: a FIFO named x.jpg must not hang the run.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) FailWithErrno(errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) FailWithErrno(errno);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) FailWithErrno(EISDIR);
    throw SourceError("not a regular file");
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);

  uint8_t head[kHeadBytes] = {};
  const ssize_t got = ReadAt(fd.Get(), head, sizeof head, 0);
  if (got < 0) FailWithErrno(errno);
  const size_t size = static_cast<size_t>(got);
  enum class Format { kJpeg, kPng, kWebp, kGif } format;
  if (size >= 2 && std::memcmp(head, kJpegMagic, sizeof kJpegMagic) == 0)
    format = Format::kJpeg;
  else if (size >= 8 && std::memcmp(head, kPngMagic, sizeof kPngMagic) == 0)
    format = Format::kPng;
  else if (LooksLikeWebp(head, size))
    format = Format::kWebp;
  else if (LooksLikeGif(head, size))
    format = Format::kGif;
  else
    throw SourceError("not a JPEG or PNG image");
  FILE* file = ::fdopen(fd.Get(), "rb");
  if (file == nullptr) FailWithErrno(errno);
  fd.Release();  // the stream owns it now
  switch (format) {
    case Format::kJpeg: return OpenJpegSource(file);
    case Format::kPng: return OpenPngSource(file);
    case Format::kWebp: return OpenWebpSource(file);
    case Format::kGif: break;
  }
  return OpenGifSource(file);
}

}  // namespace pixtrim
