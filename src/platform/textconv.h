// Text conversions shared by every layer: the strict integer and floating-point conversions
// of typed or stored texts, and the fixed-point float-to-text conversion of the grid and the
// status bar. Pure functions; safe from any thread. Locale-independent: the decimal separator
// is always passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quelby {

// Thrown by the strict conversions; what() is the message the user sees, e.g.
// "'12a' is not a valid integer value". Handlers let it escape to the application's error box.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An integer text as every integer conversion reads it: leading blanks, an optional "+" or "-",
// then decimal digits, or hexadecimal digits after "$" or "0x"/"0X" (bare ones too when
// `bareHex`); nothing after the digits. Nullopt for any other text, an empty one included; the
// form is checked to the end even past 64 bits.
struct IntegerText {
  bool Negative = false;   // a "-" stood before the digits
  bool SignGiven = false;  // a "+" or a "-" did
  bool Hex = false;
  bool Huge = false;  // more than 64 bits; Magnitude is then 0
  uint64_t Magnitude = 0;
};
std::optional<IntegerText> ScanInteger(std::string_view text, bool bareHex = false);

// Integer conversion: leading blanks, an optional "+" or "-", then decimal digits, or
// hexadecimal digits after "$" or "0x"/"0X"; nothing after the digits. Decimal values must lie
// in the signed 32-bit range; hexadecimal ones may use all 32 bits and are taken as two's
// complement ("$FFFFFFFF" is -1). Anything else, an empty text included, fails.
std::optional<int32_t> TryStrToInt(std::string_view text);
// As TryStrToInt; throws ConversionError("'<text>' is not a valid integer value").
int32_t StrToInt(std::string_view text);

// Floating-point conversion: optional blanks around, an optional sign, digits with at most one
// decimalSeparator (at least one digit in all), an optional exponent "e"/"E", optional sign,
// digits. Values beyond the double range, NaN and infinity texts fail.
std::optional<double> TryStrToFloat(std::string_view text, char decimalSeparator);
// As TryStrToFloat; throws ConversionError("'<text>' is not a valid floating point value").
double StrToFloat(std::string_view text, char decimalSeparator);

// Fixed-point float-to-text: the value rounded to `precision` significant digits and written
// with exactly `digits` decimals. When the rounded value has more integer digits than
// `precision`, it is written in scientific form instead: the mantissa with its trailing zeros
// (and a bare separator) removed, "E", the exponent's sign and at least two exponent digits,
// e.g. "1.5E+20", "-3.402823E+38". A value that rounds to zero has no sign ("0.0000").
// Not-finite values give "NAN", "INF" and "-INF".
std::string FloatToStrF(double value, int precision, int digits, char decimalSeparator);

// The value of a hexadecimal digit in either case; -1 for any other character.
int HexDigitValue(char c);
// The byte two hexadecimal digits write, high digit first; -1 when either is none.
int HexByteValue(char high, char low);

// The text of a register's floating-point value, wherever one is shown (grid, write dialog,
// value files, quelby-cli), so that every place shows the same digits and typing the text back
// writes the same bits. Every digit shown is the value's own (its binary value correctly
// rounded), and the text reads back to the same float32 or float64. The rule:
// - fixed form, with as many decimals as the shortest text that reads back has, and at least
//   4 while the type's significant digits (9 for float32, 17 for float64) reach the fourth
//   decimal: "1.5000", "-100.0000", "0.1000", "3.1415927", "1234.5677", "12345.6777" (the
//   float32 nearest 12345.678; its 9 digits end at the fourth decimal), "100000.500" (six
//   integer digits leave three decimals), "123456792" (nine, none), "2490366.0039" (float64);
// - scientific form when the integer part has more digits than the type holds or the first
//   significant digit lies past the fourth decimal: the shortest digits, "E", the exponent's
//   sign and at least two exponent digits ("3.4028235E+38", "1E-05");
// - zero is "0.0000", negative zero "-0.0000"; not-finite values "NAN", "INF" and "-INF".
std::string FloatText(float value, char decimalSeparator);
std::string FloatText(double value, char decimalSeparator);

}  // namespace quelby
