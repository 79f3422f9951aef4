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

}  // namespace quelby
