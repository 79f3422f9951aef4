// The request that writes a typed value to holding registers in a display format: function 6
// with one word for the 16-bit formats, function 16 with two or four words for the floating-
// point ones, in the word order the format displays (so a value written in a format reads back
// unchanged in that format). Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "modbus/value_format.h"

namespace quelby {

struct RegisterWrite {
  uint8_t Function = 6;
  uint16_t Count = 1;
  std::array<uint16_t, 4> Values{};
};

// The words of a single or a double in a format's word order (Float, SwFloat, Double, SwDouble).
std::array<uint16_t, 2> SingleToWords(float value, bool highWordFirst);
std::array<uint16_t, 4> DoubleToWords(double value, bool highWordFirst);

// Converts `text` by `format`: the 16-bit formats with the integer conversion (the low 16 bits
// are written, so 70000 writes 4464 and -2 writes 0xFFFE), the float formats with the
// floating-point conversion (the value rounded to a single for Float and SwFloat). Throws
// ConversionError with the user's message when the text is not a number.
RegisterWrite EncodeRegisterWrite(std::string_view text, DisplayFormat format,
                                  char decimalSeparator);

}  // namespace quelby
