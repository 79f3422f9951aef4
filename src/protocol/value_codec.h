// The one number codec of the registers: a value format is a number type, a byte order, a radix
// and a text style. It decodes registers into a value and its text, and reads a typed text back
// into the registers of a write. The window's eight display formats are presets over it
// (protocol/value_format.h); its "More:" choice, the files, quelby-cli and the decode inspector
// name formats of it directly. Pure functions; safe from any thread.
//
// Byte orders name where the bytes A B C D (... H) of the value, most significant first, stand
// in the registers:
// - ABCD: registers in address order, each high byte first (the Modbus convention; the value
//   is big-endian across the registers);
// - CDAB: register order reversed (least significant register first), each high byte first;
// - BADC: registers in address order, each low byte first;
// - DCBA: both reversed (the value is little-endian across the registers).
// For four registers the same rule applies to all four: CDAB is r3 r2 r1 r0, each high byte
// first. For one register word reversal does nothing: ABCD and CDAB are the register as it is,
// BADC and DCBA its two bytes swapped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/textconv.h"

namespace quelby {

enum class NumberType : uint8_t { Int16, Uint16, Int32, Uint32, Int64, Uint64, Float32, Float64 };
enum class WordOrder : uint8_t { ABCD, CDAB, BADC, DCBA };

// How integers are written: decimal (signed or not by the type), or the type's bits as
// upper-case hexadecimal digits (four a register) or binary digits (sixteen a register, most
// significant first), no prefix. Floats are always decimal.
enum class Radix : uint8_t { Decimal, Hexadecimal, Binary };

// How floats are written: FloatText (the value's own digits, at least as many as read back, four
// decimals where the type holds them), or the shortest text that reads back, without the four
// decimals.
enum class FloatDigits : uint8_t { Shown, Shortest };

struct TextStyle {
  FloatDigits Floats = FloatDigits::Shown;
  // Reading integers: either view of the register, signed or unsigned (-32768 to 65535 for 16
  // bits), by the platform's integer conversion (StrToInt: 32 bits at most), as the window's
  // 16-bit display formats have always read them. Otherwise the type's own range, to 64 bits.
  bool EitherSign = false;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

struct NumberFormat {
  constexpr NumberFormat() = default;
  // Named by its type and order, a format is decimal in the plain style.
  constexpr NumberFormat(NumberType type, WordOrder order = WordOrder::ABCD,
                         Radix base = Radix::Decimal, TextStyle style = {})
      : Type(type), Order(order), Base(base), Style(style) {}

  NumberType Type = NumberType::Uint16;
  WordOrder Order = WordOrder::ABCD;
  Radix Base = Radix::Decimal;
  TextStyle Style;
  friend bool operator==(const NumberFormat&, const NumberFormat&) = default;
};

// Whether two formats read the same registers as the same text: type, order and radix alike
// (the style only says how texts are typed back, or how many digits a float shows).
bool SameReading(const NumberFormat& a, const NumberFormat& b);

// Names are matched like this: ASCII letters without regard to case, all else exactly.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// 1, 2 or 4.
int RegisterCount(NumberType type);

// "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64"; parsing ignores
// case.
const char* NumberTypeName(NumberType type);
std::optional<NumberType> ParseNumberType(std::string_view name);
// "ABCD", "CDAB", "BADC", "DCBA"; parsing ignores case.
const char* WordOrderName(WordOrder order);
std::optional<WordOrder> ParseWordOrder(std::string_view name);

// A type with its order, as one text: "float32 CDAB"; a 16-bit type in its natural order is its
// name alone ("int16"). Parsing takes the type alone (order ABCD) or the type, one blank or
// colon, and the order ("float32:cdab"), in decimal and the plain style.
std::string NumberFormatName(const NumberFormat& format);
std::optional<NumberFormat> ParseNumberFormat(std::string_view name);

// A decoded value: its type and its bits, the value's own (as a big-endian number would hold
// them) in the low 16, 32 or 64 bits.
struct NumberValue {
  NumberType Type = NumberType::Uint16;
  uint64_t Bits = 0;

  bool IsFloat() const { return Type == NumberType::Float32 || Type == NumberType::Float64; }
  bool IsSigned() const;
  // The value of an integer type (a float's value truncated toward zero, saturated).
  int64_t AsInt64() const;
  uint64_t AsUint64() const;
  // Any type as a double (a 64-bit integer rounded to the nearest double), for charts.
  double AsDouble() const;
};

// The value of the registers from `position` on; nullopt when `words` ends before the last.
std::optional<NumberValue> DecodeNumber(std::span<const uint16_t> words, std::size_t position,
                                        const NumberFormat& format);

// The value's bits spread over its registers in `order`; entries past RegisterCount are 0.
std::array<uint16_t, 4> NumberWords(NumberValue value, WordOrder order);

// The value's text in the format's radix and float digits ("NAN", "INF", "-INF" for floats that
// are not finite numbers).
std::string ValueText(NumberValue value, const NumberFormat& format, char decimalSeparator);

enum class AsciiMode : uint8_t {
  Off,
  OneChar,         // the low byte
  TwoChar,         // low byte, then high byte
  TwoCharSwapped,  // high byte, then low byte
};

// The suffix appended to 16-bit values: two blanks and the word's bytes between apostrophes,
// zero bytes left out; each byte a character of the Windows-1252 set, returned in UTF-8. Empty
// when `mode` is Off.
std::string AsciiSuffix(uint16_t word, AsciiMode mode);

// Text of the value cell of `position` (counted from the window's first address), taken from
// `words` (the poll buffer: words[i] is position i). A value of several registers stands in the
// cell of its first register, at positions that are multiples of its width; the other cells,
// and a value that would reach past `words`, are empty. One-register values other than binary
// carry the ASCII suffix of their register, wider ones none.
std::string CellText(std::span<const uint16_t> words, std::size_t position,
                     const NumberFormat& format, AsciiMode ascii, char decimalSeparator);

// The value of the registers from `position` on (whatever the position's parity) in the
// format's text, without a suffix. Empty when the registers needed are not all in `words`.
std::string ReadingText(std::span<const uint16_t> words, std::size_t position,
                        const NumberFormat& format, char decimalSeparator);

// The text a write dialog starts from for the register at `position`: ReadingText, with "0b"
// before binary digits, so that EncodeNumber writes back the same registers.
std::string EditText(std::span<const uint16_t> words, std::size_t position,
                     const NumberFormat& format, char decimalSeparator);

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

// The write of `text` as a `format` value: function 6 with one register, function 16 with two or
// four, in the format's order.
// - Integers in decimal: decimal, or hexadecimal after "$" or "0x" (blanks before, a sign
//   allowed). Hexadecimal digits are the type's bits, so "$FFFF" is -1 as an int16 and 65535 as a
//   uint16. The style says which range and conversion apply.
// - Integers in hexadecimal: hexadecimal digits with or without "$" or "0x" ("10" is 0x10), no
//   sign; 0 to the type's bits.
// - Integers in binary: "0b" and 1 to the type's count of binary digits, or anything decimal
//   takes.
// - float32: the floating-point conversion, rounded to a single within its range; float64: the
//   floating-point conversion.
// Throws ConversionError when the text is not a number, ValueRangeError (naming the range, e.g.
// "'70000' is out of range: an int16 takes -32768 to 32767") when it does not fit. Nothing is
// ever wrapped.
RegisterWrite EncodeNumber(std::string_view text, const NumberFormat& format,
                           char decimalSeparator);

}  // namespace quelby
