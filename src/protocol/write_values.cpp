#include "protocol/write_values.h"

#include <bit>
#include <cmath>
#include <optional>
#include <string>

namespace quelby {

namespace {

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

[[noreturn]] void ThrowNotInteger(std::string_view text) {
  throw ConversionError(Quoted(text) + " is not a valid integer value");
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Hexadecimal digits, with or without "$" or "0x": the window shows hex without a prefix, so
// what is typed there is hex too.
uint16_t HexWord(std::string_view text) {
  std::string_view digits = TrimLeft(text);
  if (!digits.empty() && digits.front() == '$') {
    digits.remove_prefix(1);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  if (digits.empty()) ThrowNotInteger(text);
  uint32_t value = 0;
  for (const char c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) ThrowNotInteger(text);
    value = value * 16 + static_cast<uint32_t>(digit);
    if (value > 0xFFFF) {
      throw ValueRangeError(Quoted(text) + " is out of range: a 16-bit register takes 0 to FFFF");
    }
  }
  return static_cast<uint16_t>(value);
}

// "0b" followed by 1 to 16 binary digits, blanks allowed before it.
std::optional<uint16_t> TryBinary(std::string_view text) {
  const std::string_view trimmed = TrimLeft(text);
  // nullopt means "not binary, try another reading". Once the prefix is there, a bad digit throws
  // instead: "0b102" is an error and not a decimal number.
  if (trimmed.size() < 3 || trimmed[0] != '0' || (trimmed[1] != 'b' && trimmed[1] != 'B')) {
    return std::nullopt;
  }
  const std::string_view digits = trimmed.substr(2);
  // Leading zeros count towards the 16 digits.
  if (digits.size() > 16) ThrowNotInteger(text);
  uint16_t value = 0;
  for (const char digit : digits) {
    if (digit != '0' && digit != '1') ThrowNotInteger(text);
    value = static_cast<uint16_t>((value << 1) | (digit - '0'));
  }
  return value;
}

// Accepts the signed and the unsigned range together, since both name the same bits: "-1" and
// "65535" each give 0xFFFF. The check comes before the cast, which would otherwise wrap 65536 to
// 0.
uint16_t IntegerWord(std::string_view text) {
  const int32_t value = StrToInt(text);
  if (value < -32768 || value > 65535) {
    throw ValueRangeError(Quoted(text) +
                          " is out of range: a 16-bit register takes -32768 to 65535");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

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
    // i counts from the lowest word, so with the high word first it goes to the far end: 1.0 gives
    // 3FF0 0000 0000 0000, otherwise 0000 0000 0000 3FF0.
    words[highWordFirst ? 3 - i : i] = word;
  }
  return words;
}

RegisterWrite EncodeRegisterWrite(std::string_view text, DisplayFormat format,
                                  char decimalSeparator) {
  // The 16-bit formats fill only Values[0] and keep the Function and Count that RegisterWrite
  // starts with.
  RegisterWrite write;
  switch (format) {
    case DisplayFormat::Float:
    case DisplayFormat::SwFloat: {
      const double number = StrToFloat(text, decimalSeparator);
      // From half a unit past the largest single on, rounding gives infinity: there is no
      // single to write.
      constexpr double SingleLimit = (2.0 - 0x1p-24) * 0x1p127;
      // Written as a negated "less than" so that NaN, for which every comparison is false, is
      // refused along with infinity. The test must precede the cast to float; 3.4028235E+38 is
      // slightly above the largest single but below the limit, and rounds down to it.
      if (!(std::fabs(number) < SingleLimit)) {
        throw ValueRangeError(Quoted(text) +
                              " is out of range: a 32-bit float takes -3.4028235E+38 to "
                              "3.4028235E+38");
      }
      const auto words =
          SingleToWords(static_cast<float>(number), format == DisplayFormat::SwFloat);
      write.Function = 16;
      write.Count = 2;
      write.Values = {words[0], words[1], 0, 0};
      break;
    }
    case DisplayFormat::Double:
    case DisplayFormat::SwDouble:
      write.Function = 16;
      write.Count = 4;
      write.Values =
          DoubleToWords(StrToFloat(text, decimalSeparator), format == DisplayFormat::SwDouble);
      break;
    case DisplayFormat::Hexadecimal:
      write.Values[0] = HexWord(text);
      break;
    case DisplayFormat::Binary:
      // Only the prefix makes the text binary: "0b101" is 5, while "101" goes to IntegerWord and
      // is one hundred and one.
      if (const std::optional<uint16_t> bits = TryBinary(text)) {
        write.Values[0] = *bits;
        break;
      }
      write.Values[0] = IntegerWord(text);
      break;
    case DisplayFormat::Decimal:
    case DisplayFormat::Integer:
      write.Values[0] = IntegerWord(text);
      break;
  }
  return write;
}

std::string WriteEditText(std::span<const uint16_t> words, std::size_t position,
                          DisplayFormat format, char decimalSeparator) {
  const auto has = [&](std::size_t count) { return position + count <= words.size(); };
  switch (format) {
    case DisplayFormat::Float:
    case DisplayFormat::SwFloat: {
      if (!has(2)) return {};
      const uint32_t first = words[position], second = words[position + 1];
      const uint32_t bits =
          format == DisplayFormat::Float ? (second << 16 | first) : (first << 16 | second);
      return FloatText(std::bit_cast<float>(bits), decimalSeparator);
    }
    case DisplayFormat::Double:
    case DisplayFormat::SwDouble: {
      if (!has(4)) return {};
      uint64_t bits = 0;
      for (int i = 0; i < 4; ++i) {
        const uint64_t word = words[position + i];
        bits |= word << (16 * (format == DisplayFormat::Double ? i : 3 - i));
      }
      return FloatText(std::bit_cast<double>(bits), decimalSeparator);
    }
    case DisplayFormat::Binary:
      return has(1) ? "0b" + BinaryText(words[position]) : std::string();
    default:
      return has(1) ? CellText(words, position, format, AsciiMode::Off, decimalSeparator)
                    : std::string();
  }
}

}  // namespace quelby
