#include "batch.h"

#include <string>
#include <unordered_set>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/listing.h"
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

void RunBatch(const RunSettings& settings) {
  const std::string pattern = settings.SourceDir + "*.*";
  const FirstPass first = ListOnce(pattern);

  int32_t processed = 0;
  TSearchRec rec;
  for (int found = FindFirst(pattern, faAnyFile, rec); found == 0; found = FindNext(rec)) {
    const std::string name = rec.Name;
    // Entries that appeared after the first pass (this run's own outputs
    // among them) are not taken in this run.
    if (first.names.count(name) == 0) continue;
    if (IsJpegName(name)) {
      const std::string source = settings.SourceDir + name;
      WriteLn("Processing File " + source);
      PreparedFile file = PrepareFile(source, settings.DestDir + name + "_s.jpg", settings);
      if (CommitFile(file)) ++processed;
    }
    if (name == first.last) break;
    CheckInterrupt();
  }
  WriteLn(std::to_string(processed) + " files processed.");
}

}  // namespace pixtrim
