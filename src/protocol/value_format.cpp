#include "protocol/value_format.h"

#include <iterator>

namespace quelby {

namespace {

// The window's 16-bit formats have always taken either view of the register when typed back.
constexpr TextStyle RegisterStyle{FloatDigits::Shown, true};

struct Preset {
  DisplayFormat Display;
  const char* Name;
  NumberFormat Format;
};

// In the order of DisplayFormat.
const Preset Presets[] = {
    {DisplayFormat::Decimal,
     "decimal",
     {NumberType::Uint16, WordOrder::ABCD, Radix::Decimal, RegisterStyle}},
    {DisplayFormat::Integer,
     "integer",
     {NumberType::Int16, WordOrder::ABCD, Radix::Decimal, RegisterStyle}},
    {DisplayFormat::Hexadecimal,
     "hex",
     {NumberType::Uint16, WordOrder::ABCD, Radix::Hexadecimal, RegisterStyle}},
    {DisplayFormat::Binary,
     "binary",
     {NumberType::Uint16, WordOrder::ABCD, Radix::Binary, RegisterStyle}},
    {DisplayFormat::Float, "float", {NumberType::Float32, WordOrder::CDAB}},
    {DisplayFormat::SwFloat, "swfloat", {NumberType::Float32, WordOrder::ABCD}},
    {DisplayFormat::Double, "double", {NumberType::Float64, WordOrder::CDAB}},
    {DisplayFormat::SwDouble, "swdouble", {NumberType::Float64, WordOrder::ABCD}},
};

const Preset& PresetOf(DisplayFormat format) {
  const auto index = static_cast<std::size_t>(format);
  return Presets[index < std::size(Presets) ? index : 0];
}

std::vector<InspectorReading> MakeReadings() {
  std::vector<InspectorReading> readings = {
      {"hex", {NumberType::Uint16, WordOrder::ABCD, Radix::Hexadecimal}},
      {"binary", {NumberType::Uint16, WordOrder::ABCD, Radix::Binary}},
      {"int16", {NumberType::Int16}},
      {"uint16", {NumberType::Uint16}},
  };
  for (const NumberType type : {NumberType::Int32, NumberType::Uint32, NumberType::Float32,
                                NumberType::Int64, NumberType::Uint64, NumberType::Float64}) {
    for (const WordOrder order :
         {WordOrder::ABCD, WordOrder::CDAB, WordOrder::BADC, WordOrder::DCBA}) {
      const NumberFormat format{type, order, Radix::Decimal, {FloatDigits::Shortest, false}};
      readings.push_back({NumberFormatName(format), format});
    }
  }
  return readings;
}

}  // namespace

const NumberFormat& DisplayPreset(DisplayFormat format) { return PresetOf(format).Format; }

std::optional<DisplayFormat> DisplayFormatOf(const NumberFormat& format) {
  for (const Preset& preset : Presets) {
    if (SameReading(preset.Format, format)) return preset.Display;
  }
  return std::nullopt;
}

std::string BinaryText(uint16_t word) {
  return ValueText({NumberType::Uint16, word}, DisplayPreset(DisplayFormat::Binary), '.');
}

const char* DisplayFormatName(DisplayFormat format) { return PresetOf(format).Name; }

std::optional<DisplayFormat> ParseDisplayFormat(std::string_view name) {
  for (const Preset& preset : Presets) {
    if (EqualIgnoringCase(preset.Name, name)) return preset.Display;
  }
  return std::nullopt;
}

std::span<const InspectorReading> InspectorReadings() {
  static const std::vector<InspectorReading> readings = MakeReadings();
  return readings;
}

std::vector<InspectorRow> InspectorRows(std::span<const uint16_t> words, std::size_t position,
                                        char decimalSeparator) {
  std::vector<InspectorRow> rows;
  for (const InspectorReading& reading : InspectorReadings()) {
    rows.push_back({reading.Label, ReadingText(words, position, reading.Format, decimalSeparator),
                    RegisterCount(reading.Format.Type)});
  }
  // The window's ASCII suffix is "  '" + characters + "'".
  const auto characters = [&](AsciiMode mode) {
    if (position >= words.size()) return std::string();
    const std::string suffix = AsciiSuffix(words[position], mode);
    return suffix.substr(3, suffix.size() - 4);
  };
  rows.push_back({"ASCII AB", characters(AsciiMode::TwoCharSwapped), 1});
  rows.push_back({"ASCII BA", characters(AsciiMode::TwoChar), 1});
  return rows;
}

}  // namespace quelby
