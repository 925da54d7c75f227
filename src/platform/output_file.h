// An output written atomically: the bytes go into a temporary file in the
// destination directory, which is renamed over the output path only once it
// is complete. Until then an existing output stays as it was; a temporary
// file that is never committed is removed.
#pragma once

#include <string>

namespace pixtrim {

class OutputFile {
 public:
  OutputFile() = default;
  // Creates the temporary file beside `final_path`, mode 0666 less the
  // umask. Throws SinkError.
  explicit OutputFile(const std::string& final_path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  int fd() const { return fd_; }
  bool Pending() const { return !temp_path_.empty(); }

  // Closes the temporary file. Throws SinkError when the data did not reach
  // the file system.
  void Close();

  // Renames the closed temporary file over the output path; a symbolic link
  // there is replaced, never written through. Returns the system's error
  // text, or an empty string on success.
  std::string Commit();

  // Removes the temporary file.
  void Discard();

 private:
  std::string final_path_, temp_path_;
  int fd_ = -1;
};

}  // namespace pixtrim
