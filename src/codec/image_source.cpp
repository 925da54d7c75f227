#include "codec/image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_descriptor.h"
#include "codec/jpeg/jpeg_source.h"
#include "codec/bmp/bmp_source.h"
#include "codec/png/png_source.h"
#include "codec/tiff/tiff_source.h"

namespace pixtrim {
namespace {

// A JPEG starts with its start-of-image marker. What follows need not be
// another marker at once: libjpeg skips stray bytes before the next one.
constexpr unsigned char kJpegMagic[] = {0xFF, 0xD8};
constexpr unsigned char kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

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

  // The first bytes name the format; each test says how many it needs.
  unsigned char magic[32] = {};
  const ssize_t got = ReadAt(fd.Get(), magic, sizeof magic, 0);
  if (got < 0) FailWithErrno(errno);
  // The first format whose signature the bytes carry decodes the file.
  const size_t size = static_cast<size_t>(got);
  using Opener = std::unique_ptr<ImageSource> (*)(FILE*);
  Opener open = nullptr;
  if (size >= 2 && std::memcmp(magic, kJpegMagic, sizeof kJpegMagic) == 0)
    open = [](FILE* file) { return jpeg::OpenJpegSource(file); };
  else if (size >= 8 && std::memcmp(magic, kPngMagic, sizeof kPngMagic) == 0)
    open = OpenPngSource;
  else if (LooksLikeTiff(magic, size))
    open = OpenTiffSource;
  else if (LooksLikeBmp(magic, size))
    open = OpenBmpSource;
  if (open == nullptr) throw SourceError("not a JPEG or PNG image");
  FILE* file = ::fdopen(fd.Get(), "rb");
  if (file == nullptr) FailWithErrno(errno);
  fd.Release();  // the stream owns it now
  return open(file);
}

}  // namespace pixtrim
