#include "app/batch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/ordered_pool.h"
#include "sys/console.h"
#include "sys/interrupt.h"
#include "sys/listing.h"
#include "app/memory_budget.h"
#include "sys/output_file.h"
#include "app/file_job.h"

namespace pixtrim {
namespace {

// Whether `text` ends with `suffix`, ASCII letters in either case alike.
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(tail[i]), b = static_cast<unsigned char>(suffix[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Every entry name of the directory is matched against this pattern: any
// name with a dot in it.
constexpr const char* kEntryPattern = "*.*";

// The first pass: every entry name, and the last one; or why the directory
// could not be read.
struct FirstPass {
  std::unordered_set<std::string> names;
  std::string last;
  int error = 0;
};

FirstPass ListOnce(const std::string& directory) {
  FirstPass pass;
  DirectoryListing listing(directory, kEntryPattern);
  for (const std::string& name : listing) {
    pass.names.insert(name);
    pass.last = name;
  }
  pass.error = listing.Error();
  return pass;
}

}  // namespace

void ApplyDefaultSize(RunSettings& settings) {
  if (settings.Ratio != -1.0L || settings.TargetWidth != -1 || settings.TargetHeight != -1) return;
  settings.TargetWidth = 800;
  PrintLine();
  PrintLine("No ratio, width or height was specified.");
  PrintLine("Will use target width=800 pixels as resizing to keep aspect ratio.");
  PrintLine();
}

bool IsJpegName(std::string_view name) {
  return EndsWithIgnoringCase(name, ".jpeg") || EndsWithIgnoringCase(name, ".jpg");
}

namespace {

// The second pass: the JPEG entries to handle, in listing order, up to the
// entry the first pass saw last. Entries that appeared after the first pass
// (this run's own outputs among them) are not taken in this run, and no
// entry is taken twice.
std::vector<std::string> JpegEntries(const std::string& directory, FirstPass first) {
  std::vector<std::string> entries;
  if (first.names.empty()) return entries;
  DirectoryListing listing(directory, kEntryPattern);
  for (const std::string& name : listing) {
    if (first.names.erase(name) == 0) continue;
    if (IsJpegName(name)) entries.push_back(name);
    if (name == first.last) break;
  }
  return entries;
}

unsigned WorkerCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// Files planned ahead of the one being committed: enough for the workers to
// pick the large ones early, few enough to hold only a handful of files open.
constexpr size_t kFilesAhead = 8;

}  // namespace

void RunBatch(const RunSettings& settings) {
  // Before any file, and silently: the temporary files that runs on this
  // machine left in the destination when they were killed.
  RemoveStaleTemporaryFiles(settings.DestDir);
  FirstPass first = ListOnce(settings.SourceDir);
  if (first.error != 0) {
    // Whatever was listed before a read error is still handled.
    const std::string shown = settings.SourceDir.empty() ? std::string("./") : settings.SourceDir;
    PrintLine("Cannot read directory " + shown + ": " + std::strerror(first.error));
  }
  const std::vector<std::string> entries = JpegEntries(settings.SourceDir, std::move(first));

  // Files are planned here in listing order (header and size rules), a
  // window of them ahead, rendered on worker threads (the largest first, as
  // memory allows), and printed and committed here strictly in listing
  // order: the console and the disk look exactly as if they were handled one
  // after the other. An error that ends the batch drops the files ahead.
  OrderedPool<FileJob> pool(WorkerCount(), RenderFile, MemoryBudget::Fits);
  size_t planned = 0;
  auto plan_ahead = [&] {
    while (planned < entries.size() && pool.InFlight() < kFilesAhead) {
      const std::string& name = entries[planned++];
      FileJob file = PlanFile(settings.SourceDir + name, settings.DestDir + name + "_s.jpg", settings);
      const size_t memory = file.memory;
      const int64_t pixels = file.pixels;
      pool.Submit(std::move(file), memory, pixels);
    }
  };
  struct StopOnError {
    ~StopOnError() {
      if (std::uncaught_exceptions() > 0) RequestStop();
    }
  };

  int32_t processed = 0;
  StopOnError stop_on_error;  // before the pool goes: its running work gives up
  for (const std::string& name : entries) {
    plan_ahead();
    PrintLine("Processing File " + settings.SourceDir + name);
    FileJob file = pool.Next();
    if (CommitFile(file)) ++processed;
  }
  PrintLine(std::to_string(processed) + " files processed.");
}

}  // namespace pixtrim
