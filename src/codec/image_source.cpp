#include "codec/image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_descriptor.h"
#include "codec/heif/heif_source.h"
#include "codec/jp2/jp2_source.h"
#include "codec/jpeg/jpeg_source.h"
#include "codec/png/png_source.h"

namespace pixtrim {
namespace {

// A JPEG starts with its start-of-image marker. What follows need not be
// another marker at once: libjpeg skips stray bytes before the next one.
constexpr unsigned char kJpegMagic[] = {0xFF, 0xD8};
constexpr unsigned char kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The most bytes a format's content test looks at.
constexpr size_t kHeadBytes = 32;

enum class Format { kUnknown, kJpeg, kPng, kHeif, kJp2 };

// The format the first bytes of a file show.
Format Sniff(const unsigned char* head, size_t size) {
  if (size >= sizeof kJpegMagic && std::memcmp(head, kJpegMagic, sizeof kJpegMagic) == 0) return Format::kJpeg;
  if (size >= sizeof kPngMagic && std::memcmp(head, kPngMagic, sizeof kPngMagic) == 0) return Format::kPng;
  if (LooksLikeHeif(head, size)) return Format::kHeif;
  if (LooksLikeJp2(head, size)) return Format::kJp2;
  return Format::kUnknown;
}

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

  unsigned char magic[kHeadBytes] = {};
  const ssize_t got = ReadAt(fd.Get(), magic, sizeof magic, 0);
  if (got < 0) FailWithErrno(errno);
  const Format format = Sniff(magic, static_cast<size_t>(got));
  if (format == Format::kUnknown) throw SourceError("not a JPEG or PNG image");
  FILE* file = ::fdopen(fd.Get(), "rb");
  if (file == nullptr) FailWithErrno(errno);
  fd.Release();  // the stream owns it now
  switch (format) {
    case Format::kJpeg: return OpenJpegSource(file);
    case Format::kPng: return OpenPngSource(file);
    case Format::kHeif: return OpenHeifSource(file);
    case Format::kJp2: return OpenJp2Source(file);
    case Format::kUnknown: break;
  }
  return nullptr;
}

}  // namespace pixtrim
