#include "app/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sys/console.h"
#include "base/convert.h"

namespace pixtrim {
namespace {

constexpr const char* kHelpText[] = {
    "This program resizes JPEG images in the current directory and saves them with a new file name.",
    "The original JPEG files remain unchanged.",
    "",
    "Command line parameters are:",
    "",
    "-ratio  nn     resize image to nn% of the original. For example -ratio 50 means a new image whose "
    "height and width is 50% of the original image.",
    "",
    "-height nn     resize image to make its height nn pixels. Width will be automatically adjusted to "
    "keep aspect ratio.",
    "",
    "-width  nn     resize image to make its width nn pixels. Height will be automatically adjusted to "
    "keep aspect ratio.",
    "",
    "-srcdir  adirectory     directory of the original image files. By default, this is the current "
    "directory.",
    "",
    "-destdir adirectory     destination directory to save modified files. By default, this is the "
    "current directory. Destination files have '_s.jpg' appended to their names.",
    "",
};

// A directory value ends in a separator, so that entry names can simply be
// appended. "\" counts as one here, though on Linux it is an ordinary
// character of a file name. An empty value stays empty: the current directory.
std::string WithSeparator(const std::string& value) {
  if (value.empty() || value.back() == '/' || value.back() == '\\') return value;
  return value + "/";
}

// Symbolic links followed; the current directory when empty.
bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One level, like mkdir: all permission bits requested, less the umask.
// Returns 0, or the errno of the failure.
int CreateDir(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, RunSettings& settings) {
  const size_t count = args.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string& arg = args[i];
    // A value is not skipped: the next step looks at it as an argument too.
    const bool has_value = i + 1 < count;
    const std::string& value = has_value ? args[i + 1] : arg;
    if (arg == "-ratio") {
      if (has_value) settings.Ratio = ParseFloat80(value, UserNumberFormat);
    } else if (arg == "-height") {
      if (has_value) settings.TargetHeight = ParseInt32(value);
    } else if (arg == "-srcdir") {
      if (!has_value) continue;
      settings.SourceDir = WithSeparator(value);
      if (!DirectoryExists(settings.SourceDir)) {
        PrintLine("Source Directory " + settings.SourceDir +
                  " does not exist. Please provide a valid directory of source image files.");
        return ParseResult::kEndRun;
      }
    } else if (arg == "-destdir") {
      if (!has_value) continue;
      settings.DestDir = WithSeparator(value);
      if (!DirectoryExists(settings.DestDir)) {
        PrintLine("Destination Directory " + settings.DestDir + " does not exist.");
        // Without the reason, a failure would only show later, as one "cannot
        // write" per file; the run still goes on and reports each of them.
        if (const int err = CreateDir(settings.DestDir))
          PrintLine("Cannot create destination directory " + settings.DestDir + ": " + std::strerror(err));
        else
          PrintLine("Created Destination Directory " + settings.DestDir);
      }
    } else if (arg == "-width") {
      if (has_value) settings.TargetWidth = ParseInt32(value);
    } else if (arg == "-quality") {
      PrintLine("-quality is ignored on MacOS.");
    } else if (arg == "-?" || arg == "-help") {
      for (const char* line : kHelpText) PrintLine(line);
      return ParseResult::kEndRun;
    }
  }
  return ParseResult::kContinue;
}

}  // namespace pixtrim
