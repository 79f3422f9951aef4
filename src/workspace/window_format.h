// The format a register window shows its values in: one of the eight display formats of the
// radio buttons, or any number type in any byte order (the "More:" choice). What a cell shows,
// what its threshold rule compares, what the write dialog starts from and what it sends all
// follow it. Pure functions; no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/value_codec.h"
#include "protocol/value_format.h"

namespace quelby {

struct WindowFormat {
  DisplayFormat Display = DisplayFormat::Decimal;
  // Set when the window shows a number type in a byte order; it then holds over Display.
  std::optional<NumberFormat> Number;
  friend bool operator==(const WindowFormat&, const WindowFormat&) = default;
};

// The number format the window shows: its type and order, else its display format's preset.
const NumberFormat& ShownFormat(const WindowFormat& format);

// How many registers one value takes: 1, 2 or 4.
int RegistersPerValue(const WindowFormat& format);

// The text of the value cell of `position`, from `words` (the polled values, words[i] being
// position i). A value of several registers stands in the cell of its first register, at
// positions that are multiples of its width; the other cells, and a value that would reach past
// `words`, are empty. 16-bit values carry the ASCII suffix, wider ones none.
std::string WindowCellText(std::span<const uint16_t> words, std::size_t position,
                           const WindowFormat& format, AsciiMode ascii, char decimalSeparator);

// What the threshold rule of the cell of `position` compares: the raw register for the eight
// display formats (what they have always compared), the decoded value for a number type. Nothing
// for a cell that shows no value of a number type (a continuation cell or one past `words`).
std::optional<NumberValue> ThresholdValue(std::span<const uint16_t> words, std::size_t position,
                                          const WindowFormat& format);

// The text the write dialog starts from for the register at `position`: the value of the
// registers from there on as the cell shows it, which writes back the same words unchanged.
// Empty when the registers needed are not all in `words`.
std::string WindowEditText(std::span<const uint16_t> words, std::size_t position,
                           const WindowFormat& format, char decimalSeparator);

// The write of `text` in `format` (EncodeNumber in ShownFormat). Throws ConversionError, or
// ValueRangeError naming the range.
RegisterWrite EncodeWindowWrite(std::string_view text, const WindowFormat& format,
                                char decimalSeparator);

// The decode inspector's row (InspectorRow::Label) that reads the registers as `format` does:
// "hex", "binary", "int16" (Integer), "uint16" (Decimal), or the type and order ("float32 CDAB"
// for "32bit float"). Empty for a format the inspector has no row of (a 16-bit type with its
// bytes swapped).
std::string InspectorLabelOf(const WindowFormat& format);
// The format that shows what an inspector row shows: the display format where one does (so
// "float32 CDAB" is "32bit float"), else the type and order. Nothing for the ASCII rows.
std::optional<WindowFormat> FormatOfInspectorLabel(std::string_view label);
// The window format that shows `number`: the display format that reads the same where there is
// one, else the type and order.
WindowFormat WindowFormatOf(const NumberFormat& number);

}  // namespace quelby
