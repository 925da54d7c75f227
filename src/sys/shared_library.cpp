#include "sys/shared_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pixtrim {
namespace {

// The soname to open for `soname`: its replacement from the test hook, or
// itself.
std::string Replacement(const std::string& soname) {
  const char* hook = std::getenv("PIXTRIM_TEST_LIBRARIES");
  std::string_view list = hook ? hook : "";
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    const size_t equals = entry.find('=');
    if (equals != std::string_view::npos && entry.substr(0, equals) == soname)
      return std::string(entry.substr(equals + 1));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return soname;
}

}  // namespace

SharedLibrary::SharedLibrary(const std::string& soname) : soname_(Replacement(soname)) {
  handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) Fail(::dlerror());
}

void* SharedLibrary::Lookup(const char* name) {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();  // a null function is an error only if dlerror says so
  void* function = ::dlsym(handle_, name);
  if (const char* reason = ::dlerror()) Fail(reason), function = nullptr;
  return function;
}

void SharedLibrary::Fail(const char* reason) {
  if (!error_.empty()) return;
  // dlerror begins with the library's name or path, which the line already
  // gives.
  std::string_view text = reason ? reason : "unknown error";
  const size_t colon = text.find(": ");
  if (colon != std::string_view::npos) {
    const std::string_view file = text.substr(0, colon);
    if (file == soname_ || (file.size() > soname_.size() && file.ends_with("/" + soname_)))
      text.remove_prefix(colon + 2);
  }
  error_ = "cannot load " + soname_ + ": " + std::string(text);
}

}  // namespace pixtrim
