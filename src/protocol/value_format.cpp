#include "protocol/value_format.h"

#include <bit>
#include <utility>

#include "platform/textconv.h"

namespace quelby {

namespace {

// Windows-1252 code points of the bytes 0x80 to 0x9F. The five bytes the set leaves undefined
// keep their own value, as the Windows conversion functions do.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

void AppendCp1252(std::string& out, uint8_t byte) {
  const char32_t code = (byte >= 0x80 && byte <= 0x9F) ? Cp1252High[byte - 0x80] : byte;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string HexText(uint16_t word) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text(4, '0');
  for (int i = 3; i >= 0; --i, word >>= 4) text[i] = Digits[word & 0xF];
  return text;
}

}  // namespace

std::string BinaryText(uint16_t word) {
  std::string text(16, '0');
  for (int bit = 15; bit >= 0; --bit) {
    if (word & (1u << bit)) text[15 - bit] = '1';
  }
  return text;
}

std::string AsciiSuffix(uint16_t word, AsciiMode mode) {
  uint8_t bytes[2] = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
  int taken = 2;
  switch (mode) {
    case AsciiMode::Off:
      return {};
    case AsciiMode::OneChar:
      taken = 1;
      break;
    case AsciiMode::TwoChar:
      break;
    case AsciiMode::TwoCharSwapped:
      std::swap(bytes[0], bytes[1]);
      break;
  }
  std::string suffix = "  '";
  // A zero byte shows nothing, and hides nothing after it: 0x0041 is 'A' high byte first too.
  for (int i = 0; i < taken; ++i) {
    if (bytes[i] != 0) AppendCp1252(suffix, bytes[i]);
  }
  suffix.push_back('\'');
  return suffix;
}

std::string CellText(std::span<const uint16_t> words, std::size_t position, DisplayFormat format,
                     AsciiMode ascii, char decimalSeparator) {
  // Width of the group of registers whose value stands in this cell.
  const std::size_t group = format == DisplayFormat::Float || format == DisplayFormat::SwFloat ? 2
                            : format == DisplayFormat::Double || format == DisplayFormat::SwDouble
                                ? 4
                                : 1;
  if (position % group != 0 || position >= words.size() || words.size() - position < group) {
    return {};
  }
  const uint16_t w = words[position];

  switch (format) {
    case DisplayFormat::Decimal:
      return std::to_string(w) + AsciiSuffix(w, ascii);
    case DisplayFormat::Integer:
      return std::to_string(static_cast<int16_t>(w)) + AsciiSuffix(w, ascii);
    case DisplayFormat::Hexadecimal:
      return HexText(w) + AsciiSuffix(w, ascii);
    case DisplayFormat::Binary:
      return BinaryText(w);
    case DisplayFormat::Float:
    case DisplayFormat::SwFloat: {
      const uint16_t first = words[position], second = words[position + 1];
      const uint32_t bits = format == DisplayFormat::Float ? (uint32_t{second} << 16) | first
                                                           : (uint32_t{first} << 16) | second;
      return FloatText(std::bit_cast<float>(bits), decimalSeparator);
    }
    case DisplayFormat::Double:
    case DisplayFormat::SwDouble: {
      uint64_t bits = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const uint64_t part = words[position + k];
        bits |= format == DisplayFormat::Double ? part << (16 * k) : part << (16 * (3 - k));
      }
      return FloatText(std::bit_cast<double>(bits), decimalSeparator);
    }
  }
  return {};
}

}  // namespace quelby
