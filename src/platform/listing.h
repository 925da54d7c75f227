// Directory listing in the manner of FindFirst / FindNext: POSIX directory
// reading, each name matched against a wildcard pattern with fnmatch (no
// flags), entries in the order the file system returns them, nothing sorted.
// Names are byte strings, exactly as the directory holds them.
#pragma once

#include <dirent.h>

#include <string>

namespace pixtrim {

constexpr int faAnyFile = 511;

struct TSearchRec {
  std::string Name;  // the bare entry name, without any directory part

  TSearchRec() = default;
  TSearchRec(const TSearchRec&) = delete;
  TSearchRec& operator=(const TSearchRec&) = delete;
  ~TSearchRec();

  DIR* dir = nullptr;
  std::string pattern;
};

// path is a directory part (up to its last "/"; none means the current
// directory) followed by a name pattern, e.g. "photos/*.*". Returns 0 with
// the first matching entry in rec.Name, non-zero when the directory cannot
// be opened or holds no match. The attribute mask 511 excludes nothing.
int FindFirst(const std::string& path, int attr, TSearchRec& rec);

// 0 with the next matching entry, non-zero at the end of the listing.
int FindNext(TSearchRec& rec);

void FindClose(TSearchRec& rec);

}  // namespace pixtrim
