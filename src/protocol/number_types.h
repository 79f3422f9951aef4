// Numbers spread over holding or input registers: the integer and floating-point types a slave
// may keep in one, two or four registers, and the byte orders slaves use for them. Decoding
// words into a value and its text, encoding a typed text into the words of a write, the names
// the command line and the files use, and the rows of the decode inspector. Pure functions;
// safe from any thread.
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
//
// The window's float formats are two of these: "32bit float" (low word in the first register)
// is float32 CDAB, "32bit sw. float" float32 ABCD; "64bit float" is float64 CDAB and "64bit sw.
// float" float64 ABCD. So 0x0FDB 0x4049 is pi as float32 CDAB, and NumberText shows exactly
// what the window's format shows for the same words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/value_format.h"
#include "protocol/write_values.h"

namespace quelby {

enum class NumberType : uint8_t { Int16, Uint16, Int32, Uint32, Int64, Uint64, Float32, Float64 };
enum class WordOrder : uint8_t { ABCD, CDAB, BADC, DCBA };

struct NumberFormat {
  NumberType Type = NumberType::Uint16;
  WordOrder Order = WordOrder::ABCD;
  friend bool operator==(const NumberFormat&, const NumberFormat&) = default;
};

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
// colon, and the order ("float32:cdab").
std::string NumberFormatName(NumberFormat format);
std::optional<NumberFormat> ParseNumberFormat(std::string_view name);

// The names of the window's eight display formats as the command line and the files write them:
// "decimal", "integer", "hex", "binary", "float", "swfloat", "double", "swdouble"; parsing
// ignores case.
const char* DisplayFormatName(DisplayFormat format);
std::optional<DisplayFormat> ParseDisplayFormat(std::string_view name);

// The number a display format shows: Decimal, Hexadecimal and Binary a uint16, Integer an int16,
// Float float32 CDAB, SwFloat float32 ABCD, Double float64 CDAB, SwDouble float64 ABCD.
NumberFormat NumberFormatOf(DisplayFormat format);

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
                                        NumberFormat format);

// The value's bits spread over its registers in `order`; entries past RegisterCount are 0.
std::array<uint16_t, 4> NumberWords(NumberValue value, WordOrder order);

// Integers in decimal; floats as the window shows them (FloatText: the value's own digits, at
// least as many as convert back to the same value, four decimals where the type holds them),
// "NAN", "INF", "-INF".
std::string NumberText(NumberValue value, char decimalSeparator);
// Integers in decimal; floats in the shortest text that converts back to the same value, without
// NumberText's four decimals (the decode inspector's text, and the value logs' series of numbers
// of any type).
std::string NumberFullText(NumberValue value, char decimalSeparator);

// The write of `text` as a `format` value: function 6 with one register for the 16-bit types,
// function 16 with two or four registers for the others, in the format's order.
// - Integer types: decimal, or hexadecimal after "$" or "0x" (blanks before, a sign allowed).
//   Hexadecimal digits are the type's bits, so "$FFFF" is -1 as an int16 and 65535 as a uint16.
// - float32: the floating-point conversion, rounded to a single within its range; float64: the
//   floating-point conversion.
// Throws ConversionError when the text is not a number, ValueRangeError (naming the type's range,
// e.g. "'70000' is out of range: an int16 takes -32768 to 32767") when it does not fit. Nothing
// is ever wrapped.
RegisterWrite EncodeNumber(std::string_view text, NumberFormat format, char decimalSeparator);

// One row of the decode inspector.
struct InspectorRow {
  std::string Label;  // "hex", "binary", "int16", "uint16", "float32 CDAB", "ASCII AB", ...
  std::string Text;   // empty when the registers the row needs are not all in `words`
  int Registers = 1;  // how many registers from the position the row reads
};

// What the registers from `position` on are, in every reading the inspector shows: the register
// in hex (four digits), binary, int16 and uint16; each 32-bit and 64-bit type in ABCD, CDAB,
// BADC and DCBA (floats in full precision); the register's two bytes as Windows-1252 characters,
// high byte first ("ASCII AB") and low byte first ("ASCII BA"), zero bytes left out.
std::vector<InspectorRow> InspectorRows(std::span<const uint16_t> words, std::size_t position,
                                        char decimalSeparator);

}  // namespace quelby
