// The terminal's interrupt. SIGINT only sets a flag; the run looks at it at
// console writes, between files and every few rows of an image, and raises
// EControlC there.
#pragma once

namespace pixtrim {

void InstallInterruptHandler();

// True once SIGINT has arrived and not been raised yet.
bool InterruptPending();

// Raises EControlC when an interrupt is pending (and clears it).
void CheckInterrupt();

// Ends the process by SIGINT itself, as an uncaught interrupt does.
[[noreturn]] void DieOfInterrupt();

}  // namespace pixtrim
