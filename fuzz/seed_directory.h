// The directory the seed corpus is written into, handed to each family of
// seeds: file names in, bytes out, and the check that no seed is longer
// than the fuzzer reads.
#pragma once

#include <string>
#include <utility>

class SeedDirectory {
 public:
  explicit SeedDirectory(std::string dir) : dir_(std::move(dir)) {}

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;
  void Remove(const std::string& name) const;
  // No seed may be longer than the fuzzer reads (scripts/fuzz: -max_len).
  void CheckSizes() const;

 private:
  std::string dir_;
};
