// The terminal's interrupt. SIGINT only sets a flag; the run looks at it at
// console writes, between files, every row of an image and inside the
// encoder, and raises EControlC there.
#pragma once

namespace pixtrim {

void InstallInterruptHandler();

// True once SIGINT has arrived and not been raised yet.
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

}  // namespace pixtrim
