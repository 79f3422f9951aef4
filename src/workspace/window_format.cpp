#include "workspace/window_format.h"

#include <algorithm>

namespace quelby {

const NumberFormat& ShownFormat(const WindowFormat& format) {
  return format.Number ? *format.Number : DisplayPreset(format.Display);
}

int RegistersPerValue(const WindowFormat& format) {
  return RegisterCount(ShownFormat(format).Type);
}

std::string WindowCellText(std::span<const uint16_t> words, std::size_t position,
                           const WindowFormat& format, AsciiMode ascii, char decimalSeparator) {
  return CellText(words, position, ShownFormat(format), ascii, decimalSeparator);
}

std::optional<NumberValue> ThresholdValue(std::span<const uint16_t> words, std::size_t position,
                                          const WindowFormat& format) {
  if (!format.Number) {
    return NumberValue{NumberType::Uint16, position < words.size() ? words[position] : 0u};
  }
  if (position % static_cast<std::size_t>(RegistersPerValue(format)) != 0) return std::nullopt;
  return DecodeNumber(words, position, *format.Number);
}

std::string WindowEditText(std::span<const uint16_t> words, std::size_t position,
                           const WindowFormat& format, char decimalSeparator) {
  return EditText(words, position, ShownFormat(format), decimalSeparator);
}

RegisterWrite EncodeWindowWrite(std::string_view text, const WindowFormat& format,
                                char decimalSeparator) {
  return EncodeNumber(text, ShownFormat(format), decimalSeparator);
}

std::string InspectorLabelOf(const WindowFormat& format) {
  // A 16-bit type under "More:" has no row of its own: the rows of one register are the display
  // formats'.
  if (format.Number && RegisterCount(format.Number->Type) == 1) return {};
  const std::span<const InspectorReading> readings = InspectorReadings();
  const auto reading = std::ranges::find_if(readings, [&](const InspectorReading& r) {
    return SameReading(r.Format, ShownFormat(format));
  });
  return reading != readings.end() ? reading->Label : std::string();
}

std::optional<WindowFormat> FormatOfInspectorLabel(std::string_view label) {
  const std::span<const InspectorReading> readings = InspectorReadings();
  const auto reading =
      std::ranges::find_if(readings, [&](const InspectorReading& r) { return r.Label == label; });
  if (reading == readings.end()) return std::nullopt;
  return WindowFormatOf(reading->Format);
}

WindowFormat WindowFormatOf(const NumberFormat& number) {
  if (const std::optional<DisplayFormat> display = DisplayFormatOf(number)) {
    return WindowFormat{*display, std::nullopt};
  }
  // Under "More:" a type is read back in its own range, its floats in the window's digits.
  return WindowFormat{DisplayFormat::Decimal, NumberFormat{number.Type, number.Order}};
}

}  // namespace quelby
