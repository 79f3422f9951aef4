#include "workspace/cell_colour_model.h"

#include <array>
#include <compare>

namespace quelby {

namespace {

// The value against a bound, without rounding or wrapping either.
std::partial_ordering Compare(NumberValue value, int32_t bound) {
  if (value.IsFloat()) return value.AsDouble() <=> static_cast<double>(bound);
  if (value.IsSigned()) return value.AsInt64() <=> int64_t{bound};
  if (bound < 0) return std::partial_ordering::greater;
  return value.AsUint64() <=> static_cast<uint64_t>(bound);
}

}  // namespace

std::optional<ColorCode> CellColour(const CellThreshold& threshold, ColorCode background,
                                    NumberValue value) {
  if (threshold.ThresholdEnable != 1) return background;
  switch (threshold.ThresholdType) {
    case 1:
      return Compare(value, threshold.ThresholdL) < 0 ? threshold.ColorL : threshold.ColorH;
    case 2:
      return Compare(value, threshold.ThresholdL) >= 0 && Compare(value, threshold.ThresholdH) <= 0
                 ? threshold.ColorH
                 : threshold.ColorL;
    default:
      return std::nullopt;
  }
}

// A raw register: compared as its unsigned value widened, so that a threshold of -1 lies below
// every register.
std::optional<ColorCode> CellColour(const CellThreshold& threshold, ColorCode background,
                                    uint16_t value) {
  return CellColour(threshold, background, NumberValue{NumberType::Uint16, value});
}

namespace {

using R = PaletteRole;
using G = PaletteGroup;

constexpr std::array<SystemColour, 31> kSystemColours{{
    {0, "Scroll Bar", R::Button, G::Active},
    {1, "Background", R::Dark, G::Active},
    {2, "Active Caption", R::Highlight, G::Active},
    {3, "Inactive Caption", R::Mid, G::Active},
    {4, "Menu Background", R::Window, G::Active},
    {5, "Window Background", R::Base, G::Active},
    {6, "Window Frame", R::Shadow, G::Active},
    {7, "Menu Text", R::WindowText, G::Active},
    {8, "Window Text", R::Text, G::Active},
    {9, "Active Caption Text", R::HighlightedText, G::Active},
    {10, "Active Border", R::Button, G::Active},
    {11, "Inactive Border", R::Button, G::Inactive},
    {12, "Application Workspace", R::Dark, G::Active},
    {13, "Highlight Background", R::Highlight, G::Active},
    {14, "Highlight Text", R::HighlightedText, G::Active},
    {15, "Button Face", R::Button, G::Active},
    {16, "Button Shadow", R::Dark, G::Active},
    {17, "Gray Text", R::Text, G::Disabled},
    {18, "Button Text", R::ButtonText, G::Active},
    {19, "Inactive Caption Text", R::HighlightedText, G::Inactive},
    {20, "Button Highlight", R::Light, G::Active},
    {21, "3D Dark Shadow", R::Shadow, G::Active},
    {22, "3D Light", R::Midlight, G::Active},
    {23, "Info Text", R::ToolTipText, G::Active},
    {24, "Info Background", R::ToolTipBase, G::Active},
    {25, "", R::Window, G::Active},  // unused by Windows; kept so the index resolves
    {26, "Hot Light", R::Link, G::Active},
    {27, "Gradient Active Caption", R::Highlight, G::Active},
    {28, "Gradient Inactive Caption", R::Mid, G::Active},
    {29, "Menu Highlight", R::Highlight, G::Active},
    {30, "Menu Bar", R::Window, G::Active},
}};

constexpr std::array<NamedColour, 50> MakeListedColours() {
  std::array<NamedColour, 50> list{{
      {"Black", 0x000000}, {"Maroon", 0x000080},      {"Green", 0x008000},
      {"Olive", 0x008080}, {"Navy", 0x800000},        {"Purple", 0x800080},
      {"Teal", 0x808000},  {"Gray", 0x808080},        {"Silver", 0xC0C0C0},
      {"Red", 0x0000FF},   {"Lime", 0x00FF00},        {"Yellow", 0x00FFFF},
      {"Blue", 0xFF0000},  {"Fuchsia", 0xFF00FF},     {"Aqua", 0xFFFF00},
      {"White", 0xFFFFFF}, {"Money Green", 0xC0DCC0}, {"Sky Blue", 0xF0CAA6},
      {"Cream", 0xF0FBFF}, {"Med Gray", 0xA4A0A0},
  }};
  std::size_t next = 20;
  for (const SystemColour& colour : kSystemColours) {
    if (colour.Name[0] == '\0') continue;
    list[next++] = {colour.Name, SystemColourCode(colour.Index)};
  }
  return list;
}

constexpr std::array<NamedColour, 50> kListedColours = MakeListedColours();

}  // namespace

std::optional<SystemColour> SystemColourOf(ColorCode code) {
  if (!IsSystemColour(code)) return std::nullopt;
  const uint32_t index = static_cast<uint32_t>(code) & 0x00FFFFFFu;
  if (index >= kSystemColours.size()) return std::nullopt;
  return kSystemColours[index];
}

std::span<const NamedColour> ListedColours() { return kListedColours; }

}  // namespace quelby
