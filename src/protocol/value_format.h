// The data window's eight display formats, each a preset of the number codec
// (protocol/value_codec.h), their names, and the readings the decode inspector shows of a
// position. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/value_codec.h"

namespace quelby {

enum class DisplayFormat : uint8_t {
  Decimal,      // unsigned 0..65535
  Integer,      // signed -32768..32767
  Hexadecimal,  // four upper-case digits
  Binary,       // sixteen 0/1 digits, bit 15 first
  Float,        // 32-bit IEEE single, low word in the first register
  SwFloat,      // 32-bit single, high word first
  Double,       // 64-bit IEEE double, lowest word in the first register
  SwDouble,     // 64-bit double, highest word first
};

// The number format a display format is: Decimal, Hexadecimal and Binary a uint16 in their
// radix, Integer an int16, each read back as either view of the register; Float float32 CDAB,
// SwFloat float32 ABCD, Double float64 CDAB, SwDouble float64 ABCD.
const NumberFormat& DisplayPreset(DisplayFormat format);
// The display format whose preset reads the registers as `format` does (SameReading), if any.
std::optional<DisplayFormat> DisplayFormatOf(const NumberFormat& format);

// Sixteen characters, "1" or "0" for bit 15 down to bit 0: the Binary format's text.
std::string BinaryText(uint16_t word);

// The names of the eight display formats as the command line and the files write them:
// "decimal", "integer", "hex", "binary", "float", "swfloat", "double", "swdouble"; parsing
// ignores case.
const char* DisplayFormatName(DisplayFormat format);
std::optional<DisplayFormat> ParseDisplayFormat(std::string_view name);

// One reading of the decode inspector: its label and the format it reads the registers in.
struct InspectorReading {
  std::string Label;  // "hex", "binary", "int16", "uint16", "float32 CDAB", ...
  NumberFormat Format;
};
// The inspector's readings, in the order of its rows, before its two ASCII rows: the register in
// hex, binary, int16 and uint16; each 32-bit and 64-bit type in ABCD, CDAB, BADC and DCBA (floats
// in full precision, the shortest text that reads back).
std::span<const InspectorReading> InspectorReadings();

// One row of the decode inspector.
struct InspectorRow {
  std::string Label;  // a reading's label, "ASCII AB" or "ASCII BA"
  std::string Text;   // empty when the registers the row needs are not all in `words`
  int Registers = 1;  // how many registers from the position the row reads
};

// What the registers from `position` on are in every reading, then the register's two bytes as
// Windows-1252 characters, high byte first ("ASCII AB") and low byte first ("ASCII BA"), zero
// bytes left out.
std::vector<InspectorRow> InspectorRows(std::span<const uint16_t> words, std::size_t position,
                                        char decimalSeparator);

}  // namespace quelby
