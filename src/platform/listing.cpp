/*
 * Splits the path at its last slash, opens the directory and reads on until a name matches. The
 * handle stays open in the record between calls, even after the last entry, until FindClose, a new
 * FindFirst or the destructor releases it.
 */
#include "platform/listing.h"

#include <fnmatch.h>

#include <cerrno>

namespace pixtrim {

TSearchRec::~TSearchRec() { FindClose(*this); }

int FindFirst(const std::string& path, int /*attr: 511 excludes nothing*/, TSearchRec& rec) {
  FindClose(rec);
  std::string::size_type slash = path.rfind('/');
  rec.pattern = slash == std::string::npos ? path : path.substr(slash + 1);
  // No directory part: the current directory; "/x": the root.
  const std::string directory = slash == std::string::npos ? std::string(".")
                                : slash == 0               ? std::string("/")
                                                           : path.substr(0, slash);
  rec.dir = ::opendir(directory.c_str());
  if (rec.dir == nullptr) return errno ? errno : -1;
  return FindNext(rec);
}

int FindNext(TSearchRec& rec) {
  if (rec.dir == nullptr) return -1;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(rec.dir);
    if (entry == nullptr) return errno ? errno : -1;
    if (::fnmatch(rec.pattern.c_str(), entry->d_name, 0) == 0) {
      rec.Name = entry->d_name;
      return 0;
    }
  }
}

void FindClose(TSearchRec& rec) {
  if (rec.dir != nullptr) ::closedir(rec.dir);
  rec.dir = nullptr;
}

}  // namespace pixtrim
