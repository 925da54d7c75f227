/*
 * Turns command-line text into numbers. The integer parser builds its value digit by digit; the
 * floating-point parser checks the text against its own grammar, rebuilds it with a "." and leaves
 * the value to strtold_l. InitNumberFormat fills the shared UserNumberFormat from the locale and
 * has to run before arguments are parsed with it; until then the separator is ".". Text that is
 * not used up to its last character raises EConvertError.
 */
#include "base/convert.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/errors.h"

namespace pixtrim {

NumberFormat UserNumberFormat;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the UTF-8 sequence that starts with `lead`.
size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so the caller still gets a
  // separator that is not empty.
  return 1;
}

[[noreturn]] void NotAnInteger(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid integer value");
}

[[noreturn]] void NotAFloat(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid floating point value");
}

}  // namespace

NumberFormat NumberFormatFromLocale() {
  NumberFormat format;
  locale_t locale = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return format;  // unknown locale: the C locale's "."
  const char* radix = ::nl_langinfo_l(RADIXCHAR, locale);
  if (radix != nullptr && *radix != '\0') {
    // Copied before the locale is freed, since the string from nl_langinfo_l may belong to it.
    std::string separator(radix);
    format.DecimalSeparator = separator.substr(0, Utf8Length(static_cast<unsigned char>(separator[0])));
  }
  ::freelocale(locale);
  return format;
}

void InitNumberFormat() { UserNumberFormat = NumberFormatFromLocale(); }

int32_t ParseInt32(const std::string& text) {
  size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  bool hex = false;
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    i += 1;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Empty text, a lone sign and a bare prefix such as "0x" end here, so both loops below have at
  // least one character to judge.
  if (i == n) NotAnInteger(text);

  if (hex) {
    uint32_t value = 0;
    int significant = 0;
    for (; i < n; ++i) {
      int digit = HexValue(text[i]);
      if (digit < 0) NotAnInteger(text);
      // Leading zeros are not counted: "$00000000FF" reads as 255, while a ninth significant digit
      // is refused before the shift could push bits out.
      if (significant > 0 || digit != 0) ++significant;
      if (significant > 8) NotAnInteger(text);
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    // Unsigned negation wraps without overflow: "-$1" becomes the pattern FFFFFFFF, which is -1,
    // just as "$FFFFFFFF" is.
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
  }

  int64_t value = 0;
  // The negative side reaches one further, so "-2147483648" is accepted. Testing after each digit
  // also keeps the 64-bit value from overflowing, however long the text is.
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  for (; i < n; ++i) {
    if (!IsDigit(text[i])) NotAnInteger(text);
    value = value * 10 + (text[i] - '0');
    if (value > limit) NotAnInteger(text);
  }
  return static_cast<int32_t>(negative ? -value : value);
}

Float80 ParseFloat80(const std::string& text, const NumberFormat& format) {
  const std::string& separator = format.DecimalSeparator;
  size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') ++i;
  std::string number;  // rebuilt in the C library's own form: -123.45e+6
  if (i < n && (text[i] == '+' || text[i] == '-')) number += text[i++];

  bool mantissa = false;
  while (i < n && IsDigit(text[i])) number += text[i++], mantissa = true;
  // With "," as the separator, "12,5" is rebuilt as "12.50", while "12.5" stops at the dot and is
  // refused by the check for leftover text.
  if (!separator.empty() && text.compare(i, separator.size(), separator) == 0) {
    i += separator.size();
    mantissa = true;
    number += '.';
    while (i < n && IsDigit(text[i])) number += text[i++];
    number += '0';  // "5." and "." read as 5.0 and 0.0
  }
  if (!mantissa) NotAFloat(text);

  if (i < n && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Saturate far beyond the extended range: the value is then 0 or overflows.
    int64_t exponent = 0;
    while (i < n && IsDigit(text[i])) {
      exponent = std::min<int64_t>(exponent * 10 + (text[i++] - '0'), 1000000);
    }
    number += 'e';
    number += negative ? '-' : '+';
    number += std::to_string(exponent);
  }
  while (i < n && text[i] == ' ') ++i;
  if (i != n) NotAFloat(text);

  // The text is already known to be valid; the C library's own reading, in
  // the C locale whatever the process's locale may be, gives the correctly
  // rounded value.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  Float80 value = ::strtold_l(number.c_str(), nullptr, c_locale);
  // Overflow alone is refused: a value too small to represent, such as "1e-999999", comes back as
  // zero.
  if (std::isinf(value)) NotAFloat(text);
  return value;
}

}  // namespace pixtrim
