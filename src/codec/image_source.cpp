#include "codec/image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_descriptor.h"
#include "codec/bmp/bmp_source.h"
#include "codec/gif/gif_source.h"
#include "codec/heif/heif_source.h"
#include "codec/jp2/jp2_source.h"
#include "codec/jpeg/jpeg_source.h"
#include "codec/png/png_source.h"
#include "codec/tiff/tiff_source.h"
#include "codec/webp/webp_source.h"

namespace pixtrim {
namespace {

// A JPEG starts with its start-of-image marker. What follows need not be
// another marker at once: libjpeg skips stray bytes before the next one.
constexpr unsigned char kJpegMagic[] = {0xFF, 0xD8};
constexpr unsigned char kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The most of a file's first bytes any format's content test needs.
constexpr size_t kHeadBytes = 32;

using Opener = std::unique_ptr<ImageSource> (*)(FILE*);

std::unique_ptr<ImageSource> OpenJpeg(FILE* file) { return jpeg::OpenJpegSource(file); }

// The decoder of the first format whose signature the first bytes carry, or
// none. The signatures do not overlap, so the order only saves time: the
// common formats first.
Opener Sniff(const uint8_t* head, size_t size) {
  if (size >= sizeof kJpegMagic && std::memcmp(head, kJpegMagic, sizeof kJpegMagic) == 0) return OpenJpeg;
  if (size >= sizeof kPngMagic && std::memcmp(head, kPngMagic, sizeof kPngMagic) == 0) return OpenPngSource;
  if (LooksLikeWebp(head, size)) return OpenWebpSource;
  if (LooksLikeGif(head, size)) return OpenGifSource;
  if (LooksLikeTiff(head, size)) return OpenTiffSource;
  if (LooksLikeBmp(head, size)) return OpenBmpSource;
  if (LooksLikeHeif(head, size)) return OpenHeifSource;
  if (LooksLikeJp2(head, size)) return OpenJp2Source;
  return nullptr;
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

  uint8_t head[kHeadBytes] = {};
  const ssize_t got = ReadAt(fd.Get(), head, sizeof head, 0);
  if (got < 0) FailWithErrno(errno);
  const Opener open = Sniff(head, static_cast<size_t>(got));
  if (open == nullptr) throw SourceError("not a JPEG, PNG, WebP, GIF, TIFF, BMP, HEIF, AVIF or JPEG 2000 image");
  FILE* file = ::fdopen(fd.Get(), "rb");
  if (file == nullptr) FailWithErrno(errno);
  fd.Release();  // the stream owns it now
  return open(file);
}

}  // namespace pixtrim
