// pixtrim: resizes every JPEG of one directory and writes each result as a
// new JPEG named after its source plus "_s.jpg".
//
// The run: the banner, the options, the default size, the batch, the count
// line and "Done.". Everything between the banner and "Done." runs inside one
// error guard, which prints an error's message and ends the batch; an error
// outside it gets the last-resort report on standard error and exit status 1.
// SIGTERM and SIGHUP unwind like Control-C (no temporary file stays) and then
// end the process by the signal itself, with nothing more printed.

#include <new>
#include <string>
#include <vector>

#include "app/batch.h"
#include "app/options.h"
#include "sys/console.h"
#include "base/convert.h"
#include "base/errors.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "app/run_settings.h"

namespace {

int ReportAndFail(const pixtrim::Exception& error, const char* argv0) {
  pixtrim::ReportUnhandled(error, argv0);
  if (dynamic_cast<const pixtrim::EControlC*>(&error)) pixtrim::DieOfInterrupt();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pixtrim;
  KeepMemoryForReuse();  // before the workers start
  InstallInterruptHandler();
  InitNumberFormat();
  try {
    PrintLine("Quillmark version 2.3.");
    RunSettings settings;
    try {
      std::vector<std::string> args(argv + 1, argv + argc);
      if (ParseOptions(args, settings) == ParseResult::kEndRun) return 0;
      ApplyDefaultSize(settings);
      RunBatch(settings);
    } catch (const Exception& error) {
      DieIfTerminated();  // SIGTERM or SIGHUP: the files are cleaned up, nothing more is printed
      PrintLine(error.Message());
    } catch (const std::bad_alloc&) {
      PrintLine(EOutOfMemory().Message());
    }
    PrintLine("Done.");
  } catch (const Exception& error) {
    DieIfTerminated();
    return ReportAndFail(error, argv[0]);
  }
  DieIfTerminated();  // a signal that came after the last check still ends the run by itself
  return 0;
}
