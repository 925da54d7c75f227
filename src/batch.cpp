#include "batch.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ordered_pool.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/listing.h"
#include "platform/memory_budget.h"
#include "resize_one.h"

namespace pixtrim {
namespace {

bool EndsText(std::string_view suffix, std::string_view text) {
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

// The first pass: every entry name, and the last one.
struct FirstPass {
  std::unordered_set<std::string> names;
  std::string last;
};

FirstPass ListOnce(const std::string& pattern) {
  FirstPass pass;
  TSearchRec rec;
  for (int found = FindFirst(pattern, faAnyFile, rec); found == 0; found = FindNext(rec)) {
    pass.names.insert(rec.Name);
    pass.last = rec.Name;
  }
  return pass;
}

}  // namespace

void ApplyDefaultSize(RunSettings& settings) {
  if (settings.Ratio != -1.0L || settings.TargetWidth != -1 || settings.TargetHeight != -1) return;
  settings.TargetWidth = 800;
  WriteLn();
  WriteLn("No ratio, width or height was specified.");
  WriteLn("Will use target width=800 pixels as resizing to keep aspect ratio.");
  WriteLn();
}

bool IsJpegName(std::string_view name) { return EndsText(".jpeg", name) || EndsText(".jpg", name); }

namespace {

// The second pass: the JPEG entries to handle, in listing order, up to the
// entry the first pass saw last. Entries that appeared after the first pass
// (this run's own outputs among them) are not taken in this run, and no
// entry is taken twice.
std::vector<std::string> JpegEntries(const std::string& pattern, FirstPass first) {
  std::vector<std::string> entries;
  TSearchRec rec;
  for (int found = FindFirst(pattern, faAnyFile, rec); found == 0; found = FindNext(rec)) {
    if (first.names.erase(rec.Name) == 0) continue;
    if (IsJpegName(rec.Name)) entries.push_back(rec.Name);
    if (rec.Name == first.last) break;
  }
  return entries;
}

unsigned WorkerCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// Files planned ahead of the one being committed: enough for the workers to
// pick the large ones early, few enough to hold only a handful of files open.
constexpr size_t kFilesAhead = 8;

}  // namespace

void RunBatch(const RunSettings& settings) {
  const std::string pattern = settings.SourceDir + "*.*";
  const std::vector<std::string> entries = JpegEntries(pattern, ListOnce(pattern));

  // Files are planned here in listing order (header and size rules), a
  // window of them ahead, rendered on worker threads (the largest first, as
  // memory allows), and printed and committed here strictly in listing
  // order: the console and the disk look exactly as if they were handled one
  // after the other. An error that ends the batch drops the files ahead.
  OrderedPool<PreparedFile> pool(WorkerCount(), RenderFile, MemoryBudget::Fits);
  size_t planned = 0;
  auto plan_ahead = [&] {
    while (planned < entries.size() && pool.InFlight() < kFilesAhead) {
      const std::string& name = entries[planned++];
      PreparedFile file = PlanFile(settings.SourceDir + name, settings.DestDir + name + "_s.jpg", settings);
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
    WriteLn("Processing File " + settings.SourceDir + name);
    PreparedFile file = pool.Next();
    if (CommitFile(file)) ++processed;
  }
  WriteLn(std::to_string(processed) + " files processed.");
}

}  // namespace pixtrim
