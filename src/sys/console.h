// Console lines on standard output, and the last-resort report on standard
// error for an error that no guard caught.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace pixtrim {

// Writes the line and one line feed to standard output at once. A failed
// write raises EInOutError with the system's error text; a pending terminal
// interrupt raises EControlC first.
void PrintLine(std::string_view line = {});

// "Exception <class> in module <program> at <address>.\n<message>[.]\n" on
// standard error, unbuffered, cut at 1024 characters.
void ReportUnhandled(const Exception& error, const char* argv0);

}  // namespace pixtrim
