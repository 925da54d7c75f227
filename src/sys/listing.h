// A directory's entries, read with opendir/readdir: each name matched
// against a wildcard pattern with fnmatch (no flags), in the order the file
// system returns them, nothing sorted. Names are byte strings, exactly as the
// directory holds them.
//
//   DirectoryListing listing("photos/", "*.*");
//   for (const std::string& name : listing) ...
//   if (listing.Error() != 0) ...  // the directory could not be read
#pragma once

#include <dirent.h>

#include <cstddef>
#include <iterator>
#include <string>

namespace pixtrim {

class DirectoryListing {
 public:
  // `directory` is a directory path, empty for the current directory; it may
  // end in "/".
  DirectoryListing(const std::string& directory, std::string pattern);
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // The system's error number when the directory could not be opened or
  // read to its end, else 0. Meaningful once the loop has ended.
  int Error() const { return error_; }

  // A single-pass input iterator over the matching names.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    Iterator() = default;
    explicit Iterator(DirectoryListing* listing) : listing_(listing) { Advance(); }
    reference operator*() const { return listing_->name_; }
    pointer operator->() const { return &listing_->name_; }
    Iterator& operator++() {
      Advance();
      return *this;
    }
    void operator++(int) { Advance(); }
    bool operator==(const Iterator& other) const { return listing_ == other.listing_; }

   private:
    void Advance() {
      if (listing_ != nullptr && !listing_->Next()) listing_ = nullptr;
    }
    DirectoryListing* listing_ = nullptr;
  };

  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }

 private:
  bool Next();

  DIR* dir_ = nullptr;
  std::string pattern_;
  std::string name_;
  int error_ = 0;
};

}  // namespace pixtrim
