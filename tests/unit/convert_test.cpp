// The number converters of the command line: which texts they take, what
// they make of them, and the message for a text they refuse.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/convert.h"
#include "base/errors.h"

namespace pixtrim {
namespace {

// The message of the conversion error `convert` raises, or nothing.
template <typename Convert>
std::optional<std::string> ErrorOf(Convert convert) {
  // Only EConvertError is caught; another exception leaves the helper and fails the test. The
  // converted value is dropped, so callers that need it convert again.
  try {
    convert();
  } catch (const EConvertError& error) {
    return error.Message();
  }
  return std::nullopt;
}

struct IntCase {
  const char* text;
  int32_t value;
};

TEST(ParseInt32, AcceptsDecimalAndHexadecimal) {
  // Hexadecimal texts give the 32 bits themselves, and a minus then negates with wrapping:
  // $FFFFFFFE is -2, so -$FFFFFFFE is 2, and -$80000000 comes back to the lowest value. That value
  // is written -2147483647 - 1 because 2147483648 does not fit an int.
  const IntCase cases[] = {
      {"0", 0},
      {"12", 12},
      {"012", 12},
      {"-0", 0},
      {"+7", 7},
      {"-7", -7},
      {"   42", 42},
      {"  -42", -42},
      {"2147483647", 2147483647},
      {"+2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"000000000000002147483647", 2147483647},
      {"$FF", 255},
      {"$ff", 255},
      {"$aBc", 0xABC},
      {"xA", 10},
      {"XA", 10},
      {"0x10", 16},
      {"0X10", 16},
      {"+$10", 16},
      {"-$10", -16},
      {" -0x1", -1},
      {"$7FFFFFFF", 2147483647},
      {"-$7FFFFFFF", -2147483647},
      {"$80000000", -2147483647 - 1},
      {"-$80000000", -2147483647 - 1},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"-$FFFFFFFE", 2},
      {"$000000000FFFFFFFF", -1},  // leading zeros are not significant
      {"0x0", 0},
      {"$00000000000", 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> error = ErrorOf([&] { return ParseInt32(c.text); });
    EXPECT_EQ(error, std::nullopt);
    // The second call is made only if the first raised nothing, since an exception here would end
    // the test and skip the remaining rows.
    if (!error) {
      EXPECT_EQ(ParseInt32(c.text), c.value);
    }
  }
}

TEST(ParseInt32, RefusesEverythingElseNamingTheTextAsGiven) {
  // Decimal texts must fit the signed range, so 2147483648 is refused although $80000000 is taken;
  // hexadecimal ones may have eight significant digits. Blanks are allowed only before the sign or
  // number, not after a sign, after a prefix or at the end.
  const char* cases[] = {
      "",
      " ",
      "+",
      "-",
      "$",
      "x",
      "0x",
      "-$",
      "+0x",
      "12 ",  // trailing blank
      "12\t",
      "\t12",  // tabs are not blanks
      " 1 2",
      "- 1",
      "+-1",
      "--1",
      "$ 1",
      "0x 1",
      "$-1",
      "0x-1",
      "00x1",
      "1.0",
      "1e3",
      "1,000",
      "1_000",
      "abc",
      "12abc",
      "0b1",
      "$G",
      "0xFG",
      "\xEF\xBC\x91",  // a full-width digit one
      "2147483648",
      "-2147483649",
      "+2147483648",
      "99999999999999999999",
      "$100000000",  // nine significant hexadecimal digits
      "0x1FFFFFFFF",
      "-$100000000",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // The message quotes the text with its blanks, so '12 ' keeps its space. If nothing is raised,
    // ErrorOf gives nullopt, which equals no string, so a text wrongly accepted fails here too.
    EXPECT_EQ(ErrorOf([&] { return ParseInt32(text); }), std::string("'") + text + "' is not a valid integer value");
  }
}

struct FloatCase {
  const char* text;
  long double value;
};

const NumberFormat kPoint{"."}, kComma{","};

void ExpectAccepted(const FloatCase* begin, const FloatCase* end, const NumberFormat& format) {
  for (const FloatCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->text);
    std::optional<std::string> error = ErrorOf([&] { return ParseFloat80(c->text, format); });
    EXPECT_EQ(error, std::nullopt);
    // Exact comparison: every expected value is the correctly rounded
    // extended value of its text, as the compiler reads the literal.
    if (!error) {
      EXPECT_EQ(ParseFloat80(c->text, format), c->value);
    }
  }
}

void ExpectRefused(std::initializer_list<const char*> texts, const NumberFormat& format) {
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorOf([&] { return ParseFloat80(text, format); }),
              std::string("'") + text + "' is not a valid floating point value");
  }
}

TEST(ParseFloat80, AcceptsTheFormsWithAPoint) {
  // A separator alone counts as zero and an exponent without digits as none, so . is 0 and 1e- is
  // 1. Just above 2^64 the 64-bit mantissa steps by 2: 2^64 + 1 is a tie and goes down to 2^64,
  // but a further 0.000000000001 must lift it to 2^64 + 2, so late digits may not be dropped.
  const FloatCase cases[] = {
      {"0", 0},
      {"12.5", 12.5L},
      {"  12.5  ", 12.5L},
      {"+1", 1},
      {"-1", -1},
      {"007.50", 7.5L},
      {"5.", 5},
      {".5", 0.5L},
      {".", 0},
      {"-.", 0},
      {".e1", 0},
      {"1E", 1},
      {"1e-", 1},
      {"1e+", 1},
      {"1E2", 100},
      {"1e-2", 0.01L},
      {"2.5E+3", 2500},
      {"1e0000000002", 100},
      {" -2.5e1 ", -25},
      // Rounded once, to the 64-bit mantissa, ties to even.
      {"0.1", 0.1L},
      {"3.14159265358979323846264338327950288", 3.14159265358979323846264338327950288L},
      {"9007199254740993", 9007199254740993.0L},          // 2^53 + 1: exact here, not in a double
      {"18446744073709551617", 18446744073709551616.0L},  // 2^64 + 1: a tie, down to even
      {"18446744073709551619", 18446744073709551620.0L},  // 2^64 + 3: a tie, up to even
      {"18446744073709551617.000000000001", 18446744073709551618.0L},
      {"1.18973149535723176502e4932", std::numeric_limits<long double>::max()},
      {"-1.18973149535723176502e4932", -std::numeric_limits<long double>::max()},
      {"1e-4950", 1e-4950L},  // subnormal: underflow is no error
      {"1e-5000", 0},
      {"1e-99999999999999999999", 0},
  };
  ExpectAccepted(std::begin(cases), std::end(cases), kPoint);
}

TEST(ParseFloat80, RefusesOtherFormsWithAPoint) {
  // E5 has neither digit nor separator before the exponent, which is what parts it from .e1 above.
  // INF, NAN and 0x1p3 are forms that the C library's strtold takes. Overflow is refused where
  // underflow is accepted: 1.19e4932 is just past the largest extended value.
  ExpectRefused({"",
                 " ",
                 "+",
                 "-",
                 "E5",
                 "e",
                 "+e1",
                 "12,5",
                 "1,000.5",
                 "1.2.3",
                 "INF",
                 "inf",
                 "-INF",
                 "NAN",
                 "nan",
                 "Infinity",
                 "0x10",
                 "0x1p3",
                 "$10",
                 "\t1",
                 "1\t",
                 "1 .5",
                 "1. 5",
                 "- 1",
                 "+-1",
                 "1 e5",
                 "1e5x",
                 "1e 5",
                 "1ee5",
                 "1e+-5",
                 "1e5.5",
                 "1_000",
                 "1d5",
                 "1f",
                 "\xEF\xBC\x91",
                 "1.19e4932",
                 "-1.19e4932",
                 "1e99999999999999999999"},
                kPoint);
}

TEST(ParseFloat80, TakesTheCommaWhereTheLocaleDoes) {
  // The comma replaces the point rather than joining it, and neither groups thousands: 1.000 and
  // 1.000,5 are both refused.
  const FloatCase cases[] = {
      {"12,5", 12.5L}, {",5", 0.5L}, {"5,", 5}, {",", 0}, {"1,5E1", 15}, {"  -0,1  ", -0.1L}, {"42", 42},
  };
  ExpectAccepted(std::begin(cases), std::end(cases), kComma);
  ExpectRefused({"12.5", ".", ".5", "1.000", "1.000,5", "1,2,3", "INF"}, kComma);
}

// The process's own numeric locale plays no part in the reading.
TEST(ParseFloat80, IgnoresTheProcessLocale) {
  ASSERT_NE(::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing";
  // Both texts are read while the German locale is in force and checked once the C locale is back.
  // Under the German one strtold would stop at the point of 12.5 and give 12.
  long double point = ParseFloat80("12.5", kPoint), comma = ParseFloat80("12,5", kComma);
  ::setlocale(LC_ALL, "C");
  EXPECT_EQ(point, 12.5L);
  EXPECT_EQ(comma, 12.5L);
}

struct LocaleCase {
  const char *lc_all, *lc_numeric, *lang;  // nullptr: unset
  const char* separator;
};

void SetOrUnset(const char* name, const char* value) {
  // Null removes the variable, which differs from setting it to an empty text. setenv copies the
  // value, so the caller's string need not outlive the call.
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

TEST(NumberFormatFromLocale, ReadsTheSeparatorOfTheEnvironmentsLocale) {
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(name);
    // Copied at once, since the pointer from getenv may not survive the setenv and unsetenv calls
    // below; nullopt records a variable that was not set.
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // LC_ALL outranks LC_NUMERIC, which outranks LANG: de_DE.UTF-8, C and C give a comma, and with
  // nothing set the C locale's point remains.
  const LocaleCase cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", ","},   {nullptr, nullptr, "C.UTF-8", "."},
      {"C", nullptr, "de_DE.UTF-8", "."},       {"de_DE.UTF-8", nullptr, "C.UTF-8", ","},
      {nullptr, "de_DE.UTF-8", "C.UTF-8", ","}, {nullptr, "C", "de_DE.UTF-8", "."},
      {"de_DE.UTF-8", "C", "C", ","},           {nullptr, nullptr, "xx_XX.UTF-8", "."},  // not installed: the C locale
      {nullptr, nullptr, nullptr, "."},
  };
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + " " + (c.lc_numeric ? c.lc_numeric : "-") + " " +
                 (c.lang ? c.lang : "-"));
    SetOrUnset("LC_ALL", c.lc_all);
    SetOrUnset("LC_NUMERIC", c.lc_numeric);
    SetOrUnset("LANG", c.lang);
    EXPECT_EQ(NumberFormatFromLocale().DecimalSeparator, c.separator);
    // A null second argument only asks for the current locale. C is expected because a process
    // starts in it and the test above goes back to it.
    EXPECT_STREQ(::setlocale(LC_NUMERIC, nullptr), "C") << "the process's own locale changed";
  }
  // The loop checks with EXPECT and not ASSERT, so a mismatch does not skip this restoring.
  for (const auto& [name, value] : saved) SetOrUnset(name, value ? value->c_str() : nullptr);
}

}  // namespace
}  // namespace pixtrim
