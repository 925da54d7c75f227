/*
 * Reads, writes and deletes whole seed files by name inside one directory, and checks the sizes of
 * what is there. Files are opened in binary mode, so bytes pass through unchanged, and failing to
 * open one for reading or writing throws.
 */
#include "seed_directory.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

void SeedDirectory::Write(const std::string& name, const std::string& bytes) const {
  FILE* file = std::fopen(Path(name).c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write " + name);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Buffered bytes may reach the disk only at fclose, so its result counts too. It is tested first
  // so that a short write still closes the file.
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + name);
}

std::string SeedDirectory::Read(const std::string& name) const {
  FILE* file = std::fopen(Path(name).c_str(), "rb");
  if (!file) throw std::runtime_error("cannot read " + name);
  std::string bytes;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
  std::fclose(file);
  return bytes;
}

void SeedDirectory::Remove(const std::string& name) const { std::remove(Path(name).c_str()); }

void SeedDirectory::CheckSizes() const {
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    if (entry.file_size() > 65536)
      throw std::runtime_error(entry.path().filename().string() + " is " + std::to_string(entry.file_size()) +
                               " bytes, over the fuzzer's 65536");
}
