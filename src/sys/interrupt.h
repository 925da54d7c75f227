// The terminal's interrupt and the signals that ask the run to end. SIGINT,
// SIGTERM and SIGHUP only set a flag; the run looks at it at console writes,
// between files, every row of an image and inside the encoder, and raises
// EControlC there. The unwinding removes every temporary file. After SIGINT
// the run reports "Control-C hit" and ends as usual; after SIGTERM or SIGHUP
// it prints nothing more and ends by that signal, as if it had had no
// handler, so that whoever sent it sees the status it expects (128 + n).
#pragma once

namespace pixtrim {

// Catches SIGINT, and SIGTERM and SIGHUP unless they are ignored (as under
// nohup), where they stay ignored.
void InstallInterruptHandler();

// True once SIGINT, SIGTERM or SIGHUP has arrived and not been raised yet.
bool InterruptPending();

// Raises EControlC when an interrupt is pending (and clears it).
void CheckInterrupt();

// Work that runs on any thread (decoding a file ahead of the console) looks
// here: raises EControlC when an interrupt is pending or the batch has been
// told to stop, without taking the interrupt, which stays for the thread
// that prints to report.
void CheckStop();

// What CheckStop looks at, for code that must not throw (a callback inside
// a C library, which leaves by its own error path and raises afterwards).
bool StopRequested();

// Tells work running on other threads to give up at its next CheckStop.
void RequestStop();

// Ends the process by SIGINT itself, as an uncaught interrupt does.
[[noreturn]] void DieOfInterrupt();

// When SIGTERM or SIGHUP has arrived: ends the process by that signal, as
// its default action would have. Call it only where every temporary file is
// gone and no other thread runs.
void DieIfTerminated();

}  // namespace pixtrim
