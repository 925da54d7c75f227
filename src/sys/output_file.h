// An output written atomically: it appears under its name only once it is
// complete, and until then an existing output stays as it was.
//
// Where the file system can (O_TMPFILE: ext4, XFS, Btrfs, tmpfs), the bytes
// go into an unnamed file in the destination directory, which is given its
// name only when complete: a run that dies in any way (SIGKILL, the OOM
// killer, a power cut) leaves no temporary file, since an unnamed file goes
// with its last descriptor. Elsewhere (NFS, FAT, older kernels) the bytes go
// into a hidden temporary file, `.pixtrim-<host>-<pid namespace>-<pid>-
// <start>-<random>.tmp`, that is renamed over the output; one that a dead run
// left behind is removed by the next run over that directory
// (RemoveStaleTemporaryFiles).
#pragma once

#include <stdexcept>
#include <string>

namespace pixtrim {

// The output cannot be written; the message is the system's error text.
class SinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  OutputFile() = default;
  // Creates the file beside `final_path`, mode 0666 less the umask. Throws
  // SinkError.
  explicit OutputFile(const std::string& final_path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  int fd() const { return fd_; }
  bool Pending() const { return fd_ >= 0 || !temp_path_.empty(); }

  // After the last byte: closes a named temporary file (an unnamed one stays
  // open, since it is linked in through its descriptor). Throws SinkError
  // when the data did not reach the file system.
  void Close();

  // Puts the complete file under the output path. A symbolic link there is
  // replaced, never written through. Returns the system's error text, or an
  // empty string on success.
  std::string Commit();

  // Removes the file.
  void Discard();

 private:
  std::string final_path_, temp_path_;
  int fd_ = -1;
  bool unnamed_ = false;
};

// Removes from `directory` (empty for the current one) the temporary files
// that runs on this host left when they died: those named after this host
// and this process id namespace whose process is gone, or whose process id
// now belongs to a process that started at another time. Files of other
// hosts (a folder shared over the network) or containers, and of live runs,
// are never touched. Errors are ignored: a file
// that stays is only clutter.
void RemoveStaleTemporaryFiles(const std::string& directory);

}  // namespace pixtrim
