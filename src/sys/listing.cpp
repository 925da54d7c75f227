/*
 * Walks a directory one matching name at a time, closing it as soon as the end or an error is
 * reached.
 */
#include "sys/listing.h"

#include <fnmatch.h>

#include <cerrno>

namespace pixtrim {

DirectoryListing::DirectoryListing(const std::string& directory, std::string pattern) : pattern_(std::move(pattern)) {
  // "" is the current directory; "photos/" and "photos" are the same one.
  std::string path = directory.empty() ? std::string(".") : directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  dir_ = ::opendir(path.c_str());
  if (dir_ == nullptr) error_ = errno ? errno : EIO;
}

DirectoryListing::~DirectoryListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

bool DirectoryListing::Next() {
  if (dir_ == nullptr) return false;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first tells them apart,
    // leaving error_ at 0 after a complete read.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      error_ = errno;
      ::closedir(dir_);
      // Keeps the destructor from closing it twice and makes further calls return false.
      dir_ = nullptr;
      return false;
    }
    if (::fnmatch(pattern_.c_str(), entry->d_name, 0) == 0) {
      name_ = entry->d_name;
      return true;
    }
  }
}

}  // namespace pixtrim
