#include "platform/textconv.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quelby {
namespace {

TEST(HexDigitValueTest, BothCasesAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigitValue(digits[v]), v);
    EXPECT_EQ(HexDigitValue(static_cast<char>(std::toupper(digits[v]))), v);
  }
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', 'x', '\xFF'}) {
    EXPECT_EQ(HexDigitValue(c), -1) << int(c);
  }
  EXPECT_EQ(HexByteValue('f', 'E'), 0xFE);
  EXPECT_EQ(HexByteValue('0', '9'), 0x09);
  EXPECT_EQ(HexByteValue('g', '0'), -1);
  EXPECT_EQ(HexByteValue('0', ':'), -1);
}

TEST(ScanIntegerTest, SignPrefixDigitsAndSize) {
  struct Case {
    const char* text;
    bool bareHex;
    std::optional<IntegerText> scanned;  // nullopt: not an integer text
  };
  const auto is = [](bool negative, bool sign, bool hex, uint64_t magnitude, bool huge = false) {
    return std::optional<IntegerText>(IntegerText{negative, sign, hex, huge, magnitude});
  };
  const Case cases[] = {
      {"  -12", false, is(true, true, false, 12)},
      {"+$fF", false, is(false, true, true, 255)},
      {"0X10", false, is(false, false, true, 16)},
      {"10", true, is(false, false, true, 16)},
      {"ab", false, std::nullopt},
      {"18446744073709551615", false, is(false, false, false, UINT64_MAX)},
      {"18446744073709551616", false, is(false, false, false, 0, true)},
      {"$10000000000000000", false, is(false, false, true, 0, true)},
      // Past 64 bits the form is still checked.
      {"99999999999999999999x", false, std::nullopt},
      {"0x", false, std::nullopt},
      {"-", false, std::nullopt},
      {"12 ", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<IntegerText> scanned = ScanInteger(c.text, c.bareHex);
    ASSERT_EQ(scanned.has_value(), c.scanned.has_value()) << c.text;
    if (!scanned) continue;
    EXPECT_EQ(scanned->Negative, c.scanned->Negative) << c.text;
    EXPECT_EQ(scanned->SignGiven, c.scanned->SignGiven) << c.text;
    EXPECT_EQ(scanned->Hex, c.scanned->Hex) << c.text;
    EXPECT_EQ(scanned->Huge, c.scanned->Huge) << c.text;
    EXPECT_EQ(scanned->Magnitude, c.scanned->Magnitude) << c.text;
  }
}

// The grammar is leading spaces, at most one sign, then decimal digits or hex after $ or 0x. Hex
// is read as a 32-bit pattern and the sign is applied afterwards: $FFFFFFFF is -1, so -$FFFFFFFF
// is 1. Leading zeros do not count towards the width, so the nine digits of $000000010 still give
// 16.
TEST(StrToIntTest, AcceptedTexts) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"123", 123},
      {"007", 7},
      {"   42", 42},
      {"+7", 7},
      {"-7", -7},
      {"  -15", -15},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"$10", 16},
      {"$ff", 255},
      {"0x1A", 26},
      {"0X1a", 26},
      {"+$A", 10},
      {"-$10", -16},
      {"-0x1", -1},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", std::numeric_limits<int32_t>::min()},
      {"$FFFFFFFF", -1},
      {"0xfffffffe", -2},
      {"-$FFFFFFFF", 1},
      {"$000000010", 16},
      {"  $1", 1},
  };
  for (const Case& c : cases) {
    const auto value = TryStrToInt(c.text);
    // ASSERT, because the next line dereferences the optional; a failure here ends the test and
    // leaves the later rows unchecked.
    ASSERT_TRUE(value.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(*value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(StrToInt(c.text), c.value) << '"' << c.text << '"';
  }
}

// Spaces are skipped only in front, and a tab is not skipped at all. The sign must precede the
// prefix: -0x1 parses, 0x-1 does not. Decimal stops at the signed range, so 2147483648 fails
// although $80000000 is accepted; $100000000 needs a 33rd bit.
TEST(StrToIntTest, RejectedTexts) {
  const char* texts[] = {
      "",
      " ",
      "+",
      "-",
      "0x",
      "$",
      "12a",
      "1 ",
      "2147483648",
      "-2147483649",
      "$100000000",
      "0x1FFFFFFFF",
      "99999999999999999999999",
      "1.5",
      "x10",
      "--1",
      "+-1",
      "- 1",
      "\t1",
      "0x-1",
      "$+1",
      "1e3",
      "0b1",
      "$G",
      "00x1",
      "1,000",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(TryStrToInt(text).has_value()) << '"' << text << '"';
  }
}

TEST(StrToIntTest, FailureMessageQuotesTheText) {
  const auto messageOf = [](std::string_view text) -> std::string {
    try {
      StrToInt(text);
    } catch (const ConversionError& e) {
      return e.what();
    }
    // Returned when nothing is thrown, so a missing exception shows up as a text mismatch.
    return "no exception";
  };
  EXPECT_EQ(messageOf("12a"), "'12a' is not a valid integer value");
  EXPECT_EQ(messageOf(""), "'' is not a valid integer value");
  // The message carries the text as it was passed in, with its spaces.
  EXPECT_EQ(messageOf(" 1 "), "' 1 ' is not a valid integer value");
}

// Unlike integers, these texts may also end in spaces. Digits may be absent on one side of the
// separator, as in .5 and 5., but not on both.
TEST(StrToFloatTest, AcceptedTexts) {
  struct Case {
    const char* text;
    char separator;
    double value;
  };
  const Case cases[] = {
      {"1.5", '.', 1.5},
      {"1,5", ',', 1.5},
      {"  -2.25  ", '.', -2.25},
      {"+3", '.', 3.0},
      {".5", '.', 0.5},
      {"5.", '.', 5.0},
      {"0.1", '.', 0.1},
      {"1e3", '.', 1000.0},
      {"1.5E-3", '.', 0.0015},
      {"2e+2", '.', 200.0},
      {"-12,75e1", ',', -127.5},
      {"1.7976931348623157e308", '.', DBL_MAX},
      {"4.9406564584124654e-324", '.', std::numeric_limits<double>::denorm_min()},
      // Too small for a double is zero, not an error.
      {"1e-400", '.', 0.0},
      {"-1e-99999999999999999999999", '.', 0.0},
      {"0e99999999999999999999", '.', 0.0},
  };
  for (const Case& c : cases) {
    const auto value = TryStrToFloat(c.text, c.separator);
    ASSERT_TRUE(value.has_value()) << '"' << c.text << '"';
    // Exact equality, with no tolerance: the parser must land on the same double as the compiler
    // does for the literal.
    EXPECT_EQ(*value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(StrToFloat(c.text, c.separator), c.value) << '"' << c.text << '"';
  }
  // -0.0 compares equal to 0.0, so the table could not notice a lost sign.
  EXPECT_TRUE(std::signbit(*TryStrToFloat("-0", '.')));
}

// Only the separator passed in is accepted, so 1.5 fails when it is a comma. Overflow is an error,
// whereas underflow gives zero: 1.8e308 lies just above DBL_MAX.
TEST(StrToFloatTest, RejectedTexts) {
  struct Case {
    // A string and not a pointer, since the last row builds its text at run time.
    std::string text;
    char separator;
  };
  const Case cases[] = {
      {"", '.'},      {" ", '.'},         {".", '.'},       {"-", '.'},
      {"e5", '.'},    {"1e", '.'},        {"1e+", '.'},     {"1.2.3", '.'},
      {"1,5", '.'},   {"1.5", ','},       {"nan", '.'},     {"inf", '.'},
      {"INF", '.'},   {"-infinity", '.'}, {"0x10", '.'},    {"1 2", '.'},
      {"1.5x", '.'},  {"--1", '.'},       {"1e5.5", '.'},   {"1e 5", '.'},
      {"1e400", '.'}, {"-1e400", '.'},    {"1.8e308", '.'}, {"1" + std::string(400, '0'), '.'},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(TryStrToFloat(c.text, c.separator).has_value()) << '"' << c.text << '"';
  }
  // A long run of zeros before the first digit is not an overflow.
  EXPECT_EQ(TryStrToFloat("0." + std::string(400, '0') + "1", '.'), 0.0);
}

TEST(StrToFloatTest, FailureMessageQuotesTheText) {
  try {
    StrToFloat("1.5", ',');
    FAIL() << "no exception";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "'1.5' is not a valid floating point value");
  }
}

struct FormatCase {
  double value;
  // Significant digits; also the largest count of integer digits still written in fixed form.
  int precision;
  // Decimals of the fixed form. Scientific rows ignore it: 1234567 with precision 6 and 4 here
  // gives 1.23457E+06, five decimals.
  int digits;
  char separator;
  const char* text;
};

// The choice of form follows rounding to the precision: 999999.7 has six integer digits, but at
// precision 6 it carries to 1000000, which has seven, and becomes 1E+06. Fixed form pads with
// zeros, while scientific drops trailing ones and writes at least two exponent digits. A minus
// sign survives only if a nonzero digit does: -0.00004 gives 0.0000, -0.00009 gives -0.0001.
TEST(FloatToStrFTest, FixedAndScientificTexts) {
  // Widening a float to double is exact, so these rows format a single-precision value with its
  // own rounding error.
  const double singlePi = std::bit_cast<float>(0x40490FDBu);
  const FormatCase cases[] = {
      {singlePi, 6, 4, '.', "3.1416"},
      {singlePi, 6, 4, ',', "3,1416"},
      {3.25, 6, 4, ',', "3,2500"},
      {0.5, 6, 4, '.', "0.5000"},
      {-1.23456789, 6, 4, '.', "-1.2346"},
      {0.123456789, 6, 4, '.', "0.1235"},
      // As many integer digits as the precision: still fixed, rounded to the precision.
      {123456.0, 6, 4, '.', "123456.0000"},
      {123456.789, 6, 4, '.', "123457.0000"},
      {12345678.9, 8, 4, '.', "12345679.0000"},
      // More integer digits than the precision: scientific.
      {1234567.0, 6, 4, '.', "1.23457E+06"},
      {-1234567.0, 6, 4, '.', "-1.23457E+06"},
      {123456789.0, 8, 4, '.', "1.2345679E+08"},
      {999999.7, 6, 4, '.', "1E+06"},
      {1.5e20, 6, 4, '.', "1.5E+20"},
      {1.5e20, 6, 4, ',', "1,5E+20"},
      {1e100, 6, 4, '.', "1E+100"},
      {FLT_MAX, 6, 4, '.', "3.40282E+38"},
      {-FLT_MAX, 7, 3, '.', "-3.402823E+38"},
      {DBL_MAX, 8, 4, '.', "1.7976931E+308"},
      {12345678.0, 7, 3, '.', "1.234568E+07"},
      // Carries that reach the integer part.
      {9.99996, 6, 4, '.', "10.0000"},
      {9.9999998, 7, 3, '.', "10.000"},
      // Rounded once only: rounding to 6 digits first would give 1.2346 and 0.2.
      {1.2345499, 6, 4, '.', "1.2345"},
      {0.14999996, 6, 1, '.', "0.1"},
      // The digits come from the exact binary value of 0.1.
      {0.1, 18, 18, '.', "0.100000000000000006"},
      // Small values and zero.
      {0.00004, 6, 4, '.', "0.0000"},
      {-0.00004, 6, 4, '.', "0.0000"},
      {0.000051, 6, 4, '.', "0.0001"},
      {0.00009, 6, 4, '.', "0.0001"},
      {-0.00009, 6, 4, '.', "-0.0001"},
      {0.000049, 6, 4, '.', "0.0000"},
      {1e-10, 6, 4, '.', "0.0000"},
      {std::numeric_limits<double>::denorm_min(), 6, 4, '.', "0.0000"},
      {0.0, 6, 4, '.', "0.0000"},
      {-0.0, 6, 4, '.', "0.0000"},
      {-0.4, 6, 0, '.', "0"},
      {-0.6, 6, 0, '.', "-1"},
      {1234.4, 6, 0, '.', "1234"},
      // The traffic display: precision 7, 2 or 3 decimals.
      {10.0, 7, 3, '.', "10.000"},
      {0.0, 7, 3, '.', "0.000"},
      {15.0, 7, 2, '.', "15.00"},
      {1.0, 7, 2, ',', "1,00"},
      {1023.999, 7, 2, '.', "1024.00"},
      // Not finite.
      {std::numeric_limits<double>::quiet_NaN(), 6, 4, '.', "NAN"},
      {std::numeric_limits<double>::infinity(), 6, 4, '.', "INF"},
      {-std::numeric_limits<double>::infinity(), 8, 4, '.', "-INF"},
  };
  // EXPECT lets the remaining rows run after a mismatch.
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FloatToStrF(c.value, c.precision, c.digits, c.separator), c.text)
        << c.value << " (" << c.precision << ", " << c.digits << ")";
  }
}

// Expected texts from Python: the decimals of the shortest '%.<n>g' that reads back to the same
// single (repr() for a double), then '%.<d>f' of the value.
TEST(FloatTextTest, ShortestDigitsWithAtLeastFourDecimals) {
  struct Case {
    uint32_t bits;
    char separator;
    const char* text;
  };
  const Case singles[] = {
      {0x47C35040, '.', "100000.500"},     // 100000.5: nine digits, not 100001.0000
      {0x449A522B, '.', "1234.5677"},      // 1234.5677490234375 reads back from 1234.5677
      {0x4640E6B6, '.', "12345.6777"},     // 12345.677734375: its own fourth decimal, not 0
      {0x47F12065, '.', "123456.789"},     // 123456.7890625: three decimals make nine digits
      {0x40490FDB, '.', "3.1415927"},      // pi
      {0x40490FDB, ',', "3,1415927"},      // the caller's separator
      {0x3FC00000, '.', "1.5000"},         // fewer decimals: its own zeros up to four
      {0xC2C80000, '.', "-100.0000"},      // integers too
      {0x3DCCCCCD, '.', "0.1000"},         // 0.100000001490116..., 0.1 reads back
      {0x38D1B717, '.', "0.0001"},         // the smallest fixed magnitude
      {0x3727C5AC, '.', "1E-05"},          // past the fourth decimal: scientific
      {0x00000001, '.', "1E-45"},          // the smallest subnormal
      {0x4CEB79A3, '.', "123456792"},      // nine integer digits, exact (not 123456790)
      {0x4B800001, '.', "16777218.0"},     // 2^24 + 2
      {0x501502F9, '.', "1E+10"},          // ten integer digits: scientific
      {0x7F7FFFFF, '.', "3.4028235E+38"},  // the largest single
      {0x7F7FFFFF, ',', "3,4028235E+38"}, {0x00000000, '.', "0.0000"}, {0x80000000, '.', "-0.0000"},
      {0x7FC00000, '.', "NAN"},           {0x7F800000, '.', "INF"},    {0xFF800000, '.', "-INF"},
  };
  for (const Case& c : singles) {
    EXPECT_EQ(FloatText(std::bit_cast<float>(c.bits), c.separator), c.text) << std::hex << c.bits;
  }

  struct DoubleCase {
    uint64_t bits;
    const char* text;
  };
  const DoubleCase doubles[] = {
      {0x4142FFFF007FCB92, "2490366.0039"},       // not cut to eight digits
      {0x400921FB54442D18, "3.141592653589793"},  // pi
      {0x3FF8000000000000, "1.5000"},             //
      {0x41D26580B4A00000, "1234567890.5000"},    // ten integer digits stay fixed
      {0x4370000000000000, "72057594037927936"},  // 2^56: 17 exact integer digits
      {0x4376345785D8A000, "1E+17"},              // 18 integer digits: scientific
      {0x3EB0C6F7A0B5ED8D, "1E-06"},              //
      {0x7FEFFFFFFFFFFFFF, "1.7976931348623157E+308"},
      {0x8000000000000000, "-0.0000"},
      {0xFFF0000000000000, "-INF"},
  };
  for (const DoubleCase& c : doubles) {
    EXPECT_EQ(FloatText(std::bit_cast<double>(c.bits), '.'), c.text) << std::hex << c.bits;
  }
}

// Every text reads back to the bits it came from, as a typed value in the write dialog would.
TEST(FloatTextTest, ReadsBackToTheSameBits) {
  for (const uint32_t bits : {0x47C35040u, 0x449A522Bu, 0x3DCCCCCDu, 0x00000001u, 0x7F7FFFFFu,
                              0x4CEB79A3u, 0x80000000u, 0x3F800001u, 0x0080FFFFu}) {
    const std::string text = FloatText(std::bit_cast<float>(bits), ',');
    const std::optional<double> back = TryStrToFloat(text, ',');
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(*back)), bits) << text;
  }
  for (const uint64_t bits : {0x4142FFFF007FCB92ull, 0x3FB999999999999Aull, 0x0000000000000001ull,
                              0x4370000000000001ull, 0x3FF0000000000001ull}) {
    const std::string text = FloatText(std::bit_cast<double>(bits), '.');
    const std::optional<double> back = TryStrToFloat(text, '.');
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(*back), bits) << text;
  }
}

// The same over bit patterns spread across every exponent.
TEST(FloatTextTest, EveryKindOfValueReadsBack) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    const auto single = static_cast<uint32_t>(next());
    const float value = std::bit_cast<float>(single);
    if (!std::isfinite(value)) continue;
    const std::string text = FloatText(value, '.');
    const std::optional<double> back = TryStrToFloat(text, '.');
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(std::bit_cast<uint32_t>(static_cast<float>(*back)), single) << text;

    const uint64_t bits = next();
    const double wide = std::bit_cast<double>(bits);
    if (!std::isfinite(wide)) continue;
    const std::string wideText = FloatText(wide, '.');
    const std::optional<double> wideBack = TryStrToFloat(wideText, '.');
    ASSERT_TRUE(wideBack) << wideText;
    ASSERT_EQ(std::bit_cast<uint64_t>(*wideBack), bits) << wideText;
  }
}

}  // namespace
}  // namespace quelby
