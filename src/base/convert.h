// Number conversion for the command line, exact to the forms the program
// accepts: its own small parsers decide what is valid, never the C library.
#pragma once

#include <cstdint>
#include <string>

#include "base/float80.h"

namespace pixtrim {

struct NumberFormat {
  // The first character (one UTF-8 sequence) of the user's locale's decimal
  // separator.
  std::string DecimalSeparator = ".";
};

// The run's number format, read once at start-up by InitNumberFormat.
extern NumberFormat UserNumberFormat;

// Reads the decimal separator of the user's locale (LC_ALL, then LC_NUMERIC,
// then LANG) without changing the process's own numeric locale.
void InitNumberFormat();
NumberFormat NumberFormatFromLocale();

// Leading blanks, an optional sign, then decimal digits in the signed 32-bit
// range, or a hexadecimal prefix ($, x, X, 0x, 0X) and 1 to 8 significant
// hex digits whose 32-bit pattern is taken as it is (and negated for "-").
// Raises EConvertError "'<text>' is not a valid integer value".
int32_t ParseInt32(const std::string& text);

// Leading blanks, an optional sign, digits with an optional decimal separator
// (at least a digit or the separator), an optional exponent ("E" or "e", an
// optional sign, digits: "1E" and "1e-" read as 1), trailing blanks.
// Correctly rounded to extended precision. Raises EConvertError
// "'<text>' is not a valid floating point value", also on overflow.
Float80 ParseFloat80(const std::string& text, const NumberFormat& format);

}  // namespace pixtrim
