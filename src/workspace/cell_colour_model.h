// Which colour a data window cell is painted with, and the colour codes the windows store:
// 0x00BBGGRR, or 0xFF0000nn for the system colour with Windows index nn. No Qt: the widget side
// turns a system colour's palette role into a real colour.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/value_codec.h"
#include "workspace/window_document.h"

namespace quelby {

// The colour of a non-fixed cell holding raw value `value`: its threshold rule's colour while
// the rule is enabled (nothing for a rule of unknown type: the grid's own background shows),
// else its fixed background.
std::optional<ColorCode> CellColour(const CellThreshold& threshold, ColorCode background,
                                    uint16_t value);
// The same for a value of any number type, compared with the rule's bounds exactly: integers as
// integers of any width and sign, floats as doubles (a NaN lies neither below nor inside).
std::optional<ColorCode> CellColour(const CellThreshold& threshold, ColorCode background,
                                    NumberValue value);

struct Rgb {
  uint8_t Red = 0;
  uint8_t Green = 0;
  uint8_t Blue = 0;
  bool operator==(const Rgb&) const = default;
};

// The low three bytes of a plain colour code.
constexpr Rgb ToRgb(ColorCode code) {
  const auto bits = static_cast<uint32_t>(code);
  return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
          static_cast<uint8_t>(bits >> 16)};
}
constexpr ColorCode FromRgb(Rgb rgb) {
  return static_cast<ColorCode>(uint32_t{rgb.Red} | uint32_t{rgb.Green} << 8 |
                                uint32_t{rgb.Blue} << 16);
}

constexpr bool IsSystemColour(ColorCode code) { return static_cast<uint32_t>(code) >> 24 == 0xFF; }
constexpr ColorCode SystemColourCode(int index) {
  return static_cast<ColorCode>(0xFF000000u | static_cast<uint32_t>(index));
}

// Palette roles and groups as the widget toolkit names them; the core only picks one.
enum class PaletteRole {
  Window,
  WindowText,
  Base,
  Text,
  Button,
  ButtonText,
  Light,
  Midlight,
  Mid,
  Dark,
  Shadow,
  Highlight,
  HighlightedText,
  ToolTipBase,
  ToolTipText,
  Link,
};
enum class PaletteGroup { Active, Inactive, Disabled };

struct SystemColour {
  int Index = 0;          // the Windows COLOR_* index
  const char* Name = "";  // the name the colour lists show; empty for the unused index 25
  PaletteRole Role = PaletteRole::Base;
  PaletteGroup Group = PaletteGroup::Active;
};

// The system colour a code names, or nothing for a plain colour or an index beyond 30.
std::optional<SystemColour> SystemColourOf(ColorCode code);

struct NamedColour {
  const char* Name;
  ColorCode Code;
};

// The entries of the colour lists, in their order: the 16 standard colours, the 4 extended
// ones and the named system colours.
std::span<const NamedColour> ListedColours();

}  // namespace quelby
