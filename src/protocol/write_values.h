// The request that writes a typed value to holding registers in a display format: function 6
// with one word for the 16-bit formats, function 16 with two or four words for the floating-
// point ones, in the word order the format displays (so a value written in a format reads back
// unchanged in that format). Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/textconv.h"
#include "protocol/value_format.h"

namespace quelby {

struct RegisterWrite {
  uint8_t Function = 6;
  uint16_t Count = 1;
  std::array<uint16_t, 4> Values{};
};

// A number that is well formed but does not fit what it is written to. what() names the range,
// e.g. "'70000' is out of range: a 16-bit register takes -32768 to 65535". A ConversionError, so
// every handler that shows a conversion failure shows this one too.
class ValueRangeError : public ConversionError {
 public:
  using ConversionError::ConversionError;
};

// The words of a single or a double in a format's word order (Float, SwFloat, Double, SwDouble).
std::array<uint16_t, 2> SingleToWords(float value, bool highWordFirst);
std::array<uint16_t, 4> DoubleToWords(double value, bool highWordFirst);

// Converts `text` by `format`, the way the window shows values in it:
// - Decimal, Integer: the integer conversion (decimal, or hexadecimal after "$" or "0x");
//   -32768 to 65535, the signed and the unsigned view of a register.
// - Hexadecimal: hexadecimal digits with or without "$" or "0x" ("10" is 0x10); 0 to FFFF.
// - Binary: "0b" and 1 to 16 binary digits, or anything Decimal takes.
// - Float, SwFloat: the floating-point conversion, within the range of a single (rounded to it).
// - Double, SwDouble: the floating-point conversion.
// Throws ConversionError when the text is not a number, ValueRangeError when it does not fit;
// nothing is ever wrapped.
RegisterWrite EncodeRegisterWrite(std::string_view text, DisplayFormat format,
                                  char decimalSeparator);

// The text a write dialog starts from for the register at `position` of `words`: the value in
// `format`, written so that EncodeRegisterWrite gives back exactly the same words. 16-bit
// formats as the grid shows them ("0b" before the bits of Binary); floats as the grid shows
// them too (FloatText: it converts back to the same value), from the pair or group that starts
// at `position` (whatever its parity). Empty when the words needed are not there.
std::string WriteEditText(std::span<const uint16_t> words, std::size_t position,
                          DisplayFormat format, char decimalSeparator);

}  // namespace quelby
