/*
 * Turns typed text into the function, count and words of a register write. EncodeRegisterWrite
 * picks the conversion by format; the floating-point formats go through SingleToWords or
 * DoubleToWords, which cut the bit pattern into 16-bit pieces and order them low or high word
 * first. Text that fails to convert throws, so no half-filled request is returned.
 */
#include "modbus/write_values.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "platform/textconv.h"

namespace quelby {

std::array<uint16_t, 2> SingleToWords(float value, bool highWordFirst) {
  const auto bits = std::bit_cast<uint32_t>(value);
  const auto low = static_cast<uint16_t>(bits), high = static_cast<uint16_t>(bits >> 16);
  return highWordFirst ? std::array<uint16_t, 2>{high, low} : std::array<uint16_t, 2>{low, high};
}

std::array<uint16_t, 4> DoubleToWords(double value, bool highWordFirst) {
  const auto bits = std::bit_cast<uint64_t>(value);
  std::array<uint16_t, 4> words{};
  for (int i = 0; i < 4; ++i) {
    const auto word = static_cast<uint16_t>(bits >> (16 * i));
    // Piece i counts from the low end, so 1.0 (0x3FF0000000000000) puts 0x3FF0 in words[3], or in
    // words[0] with the high word first.
    words[highWordFirst ? 3 - i : i] = word;
  }
  return words;
}

RegisterWrite EncodeRegisterWrite(std::string_view text, DisplayFormat format,
                                  char decimalSeparator) {
  RegisterWrite write;
  switch (format) {
    case DisplayFormat::Float:
    case DisplayFormat::SwFloat: {
      const double number = StrToFloat(text, decimalSeparator);
      // A value beyond the single range has no single to write.
      if (std::fabs(number) > std::numeric_limits<float>::max()) {
        throw ConversionError("'" + std::string(text) + "' is not a valid floating point value");
      }
      const auto value = static_cast<float>(number);
      const auto words = SingleToWords(value, format == DisplayFormat::SwFloat);
      write.Function = 16;
      write.Count = 2;
      write.Values = {words[0], words[1], 0, 0};
      break;
    }
    case DisplayFormat::Double:
    case DisplayFormat::SwDouble:
      write.Function = 16;
      write.Count = 4;
      write.Values = DoubleToWords(StrToFloat(text, decimalSeparator),
                                   format == DisplayFormat::SwDouble);
      break;
    default:
      // Function and Count keep their defaults of 6 and 1 here, and the other three words stay
      // zero.
      write.Values[0] = static_cast<uint16_t>(StrToInt(text));
      break;
  }
  return write;
}

}  // namespace quelby
