#include "sys/console.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "sys/interrupt.h"

extern "C" const char __executable_start;  // start of the program's image (linker-defined)

namespace pixtrim {
namespace {

// Writes all of data to fd; returns 0 or the errno of the failure.
int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

void PrintLine(std::string_view line) {
  CheckInterrupt();
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  if (int err = WriteAll(STDOUT_FILENO, text.data(), text.size())) throw EInOutError(std::strerror(err));
}

void ReportUnhandled(const Exception& error, const char* argv0) {
  const char* module = argv0 ? argv0 : "pixtrim";
  if (const char* slash = std::strrchr(module, '/')) module = slash + 1;
  // The address as an offset into the program's image, in 32 bits.
  auto offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(error.Address()) -
                                      reinterpret_cast<uintptr_t>(&__executable_start));
  const std::string& message = error.Message();
  const char* dot = (!message.empty() && message.back() != '.') ? "." : "";
  char buffer[1025];
  int n = std::snprintf(buffer, sizeof buffer, "Exception %s in module %s at %08" PRIX32 ".\n%s%s\n", error.ClassName(),
                        module, offset, message.c_str(), dot);
  if (n < 0) return;
  size_t length = static_cast<size_t>(n) < 1024 ? static_cast<size_t>(n) : 1024;
  WriteAll(STDERR_FILENO, buffer, length);
}

}  // namespace pixtrim
