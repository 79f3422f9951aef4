#include "workspace/window_format.h"

namespace quelby {

int RegistersPerValue(const WindowFormat& format) {
  if (format.Number) return RegisterCount(format.Number->Type);
  return RegisterCount(NumberFormatOf(format.Display).Type);
}

std::string WindowCellText(std::span<const uint16_t> words, std::size_t position,
                           const WindowFormat& format, AsciiMode ascii, char decimalSeparator) {
  if (!format.Number) return CellText(words, position, format.Display, ascii, decimalSeparator);
  const auto width = static_cast<std::size_t>(RegistersPerValue(format));
  if (position % width != 0) return {};
  const std::optional<NumberValue> value = DecodeNumber(words, position, *format.Number);
  if (!value) return {};
  std::string text = NumberText(*value, decimalSeparator);
  if (width == 1) text += AsciiSuffix(words[position], ascii);
  return text;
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
  if (!format.Number) return WriteEditText(words, position, format.Display, decimalSeparator);
  const std::optional<NumberValue> value = DecodeNumber(words, position, *format.Number);
  return value ? NumberText(*value, decimalSeparator) : std::string();
}

RegisterWrite EncodeWindowWrite(std::string_view text, const WindowFormat& format,
                                char decimalSeparator) {
  if (!format.Number) return EncodeRegisterWrite(text, format.Display, decimalSeparator);
  return EncodeNumber(text, *format.Number, decimalSeparator);
}

namespace {

struct LabelledDisplay {
  const char* Label;
  DisplayFormat Format;
};

// The display formats whose reading has a row of its own; the float formats' rows are named by
// their type and order.
constexpr LabelledDisplay LabelledDisplays[] = {{"hex", DisplayFormat::Hexadecimal},
                                                {"binary", DisplayFormat::Binary},
                                                {"int16", DisplayFormat::Integer},
                                                {"uint16", DisplayFormat::Decimal}};
constexpr DisplayFormat FloatDisplays[] = {DisplayFormat::Float, DisplayFormat::SwFloat,
                                           DisplayFormat::Double, DisplayFormat::SwDouble};

}  // namespace

std::string InspectorLabelOf(const WindowFormat& format) {
  if (format.Number) {
    return RegisterCount(format.Number->Type) > 1 ? NumberFormatName(*format.Number)
                                                  : std::string();
  }
  for (const LabelledDisplay& entry : LabelledDisplays) {
    if (entry.Format == format.Display) return entry.Label;
  }
  return NumberFormatName(NumberFormatOf(format.Display));
}

std::optional<WindowFormat> FormatOfInspectorLabel(std::string_view label) {
  for (const LabelledDisplay& entry : LabelledDisplays) {
    if (label == entry.Label) return WindowFormat{entry.Format, std::nullopt};
  }
  const std::optional<NumberFormat> number = ParseNumberFormat(label);
  if (!number || RegisterCount(number->Type) == 1) return std::nullopt;
  for (const DisplayFormat display : FloatDisplays) {
    if (NumberFormatOf(display) == *number) return WindowFormat{display, std::nullopt};
  }
  return WindowFormat{DisplayFormat::Decimal, number};
}

}  // namespace quelby
