#include "workspace/cell_colour_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

using namespace quelby;

namespace {

// The three colours differ, so a result tells which branch chose it: the low colour, the high
// colour or the cell's fixed one. Codes hold red in the low byte, which makes 0x0000FF red and
// 0x00FF00 green.
constexpr ColorCode kBelow = 0x0000FF;
constexpr ColorCode kAbove = 0x00FF00;
constexpr ColorCode kFixed = 0x123456;

CellThreshold Rule(uint8_t enable, int32_t type, int32_t low, int32_t high) {
  return {enable, type, low, high, kBelow, kAbove};
}

// An expected value of nullopt means that CellColour returns no colour, which is a different
// outcome from falling back to kFixed: a disabled rule gives kFixed, an enabled rule of type 0, 3
// or -1 gives nullopt.
struct PaintCase {
  const char* name;
  CellThreshold threshold;
  uint16_t value;
  std::optional<ColorCode> expected;
};

void PrintTo(const PaintCase& c, std::ostream* os) { *os << c.name; }

class CellColourTest : public testing::TestWithParam<PaintCase> {};

TEST_P(CellColourTest, PicksTheRuleColour) {
  const PaintCase& c = GetParam();
  // The value goes in as uint16_t, so a bound of -1 lies below each register value: Rule(1, 1, -1,
  // 0) gives kAbove for 0 and for 65535 alike.
  EXPECT_EQ(CellColour(c.threshold, kFixed, c.value), c.expected);
}

// ColorL is below / outside, ColorH at-or-above / inside.
INSTANTIATE_TEST_SUITE_P(
    Rules, CellColourTest,
    testing::Values(
        PaintCase{"Simple100_99", Rule(1, 1, 100, 0), 99, kBelow},
        PaintCase{"Simple100_100", Rule(1, 1, 100, 0), 100, kAbove},
        PaintCase{"Simple100_101", Rule(1, 1, 100, 0), 101, kAbove},
        PaintCase{"SimpleIgnoresHigh", Rule(1, 1, 100, 5), 50, kBelow},
        PaintCase{"Range_9", Rule(1, 2, 10, 20), 9, kBelow},
        PaintCase{"Range_10", Rule(1, 2, 10, 20), 10, kAbove},
        PaintCase{"Range_15", Rule(1, 2, 10, 20), 15, kAbove},
        PaintCase{"Range_20", Rule(1, 2, 10, 20), 20, kAbove},
        PaintCase{"Range_21", Rule(1, 2, 10, 20), 21, kBelow},
        PaintCase{"RangeLowAboveHigh_15", Rule(1, 2, 20, 10), 15, kBelow},
        PaintCase{"RangeLowAboveHigh_10", Rule(1, 2, 20, 10), 10, kBelow},
        PaintCase{"RangeLowAboveHigh_20", Rule(1, 2, 20, 10), 20, kBelow},
        PaintCase{"SimpleMinus1_0", Rule(1, 1, -1, 0), 0, kAbove},
        // A register displayed as -1 holds 65535: compared unsigned-widened, never as -1.
        PaintCase{"SimpleMinus1_65535", Rule(1, 1, -1, 0), 65535, kAbove},
        PaintCase{"Simple65535_65535", Rule(1, 1, 65535, 0), 65535, kAbove},
        PaintCase{"Simple65535_65534", Rule(1, 1, 65535, 0), 65534, kBelow},
        PaintCase{"RangeMinus1_65535", Rule(1, 2, -1, -1), 65535, kBelow},
        PaintCase{"RangeUpTo65535", Rule(1, 2, 0, 65535), 65535, kAbove},
        // Alias cells never receive a value: their rule compares 0.
        PaintCase{"AliasCellCompares0", Rule(1, 1, 1, 0), 0, kBelow},
        PaintCase{"DisabledShowsFixed", Rule(0, 1, 100, 0), 5, kFixed},
        PaintCase{"DisabledRangeShowsFixed", Rule(0, 2, 10, 20), 15, kFixed},
        PaintCase{"NewCellShowsFixed", CellThreshold{}, 0, kFixed},
        // Only an enable flag of exactly 1 turns a rule on (files may hold other bytes).
        PaintCase{"EnableFlag2ShowsFixed", Rule(2, 1, 100, 0), 5, kFixed},
        PaintCase{"Type0NoColour", Rule(1, 0, 100, 0), 5, std::nullopt},
        PaintCase{"Type3NoColour", Rule(1, 3, 100, 0), 500, std::nullopt},
        PaintCase{"TypeNegativeNoColour", Rule(1, -1, 100, 0), 500, std::nullopt}),
    [](const testing::TestParamInfo<PaintCase>& test) { return std::string(test.param.name); });

// Decoded values of the number types: integers compared exactly at any width and sign, floats
// as doubles.
TEST(CellColourOfNumbers, ComparesTheValueNotItsRegisters) {
  // The value is a type plus raw bits: the same 0xFFFFFFFF is -1 as Int32 and 4294967295 as
  // Uint32.
  struct Case {
    const char* name;
    CellThreshold rule;
    NumberValue value;
    ColorCode expected;
  };
  // Passes the float's bit pattern, not its number: 100.0f becomes 0x42C80000, which must be
  // decoded before it meets the bound 100.
  const auto f32 = [](float v) {
    return NumberValue{NumberType::Float32, std::bit_cast<uint32_t>(v)};
  };
  const auto f64 = [](double v) {
    return NumberValue{NumberType::Float64, std::bit_cast<uint64_t>(v)};
  };
  // Bounds are int32, so the wide types need cases beyond that range in both directions. NaN
  // compares false with everything: "value < low" fails, so a simple rule gives the high colour,
  // while "inside the range" fails too, so a range rule gives the low one.
  const Case cases[] = {
      {"int32 -2 below -1", Rule(1, 1, -1, 0), {NumberType::Int32, 0xFFFFFFFE}, kBelow},
      {"int32 -1 at -1", Rule(1, 1, -1, 0), {NumberType::Int32, 0xFFFFFFFF}, kAbove},
      {"int16 -5 inside -10..0", Rule(1, 2, -10, 0), {NumberType::Int16, 0xFFFB}, kAbove},
      {"int64 min below",
       Rule(1, 1, INT32_MIN, 0),
       {NumberType::Int64, 0x8000000000000000},
       kBelow},
      {"uint32 max above int32 max",
       Rule(1, 1, INT32_MAX, 0),
       {NumberType::Uint32, 0xFFFFFFFF},
       kAbove},
      // The same bits as int64 are -1, below 0; as uint64 the largest value, above every bound.
      {"uint64 max above -1",
       Rule(1, 2, -1, INT32_MAX),
       {NumberType::Uint64, ~uint64_t{0}},
       kBelow},
      {"int64 -1 inside -1..max",
       Rule(1, 2, -1, INT32_MAX),
       {NumberType::Int64, ~uint64_t{0}},
       kAbove},
      {"uint64 2^32 outside 0..max",
       Rule(1, 2, 0, INT32_MAX),
       {NumberType::Uint64, 1ull << 32},
       kBelow},
      {"float32 99.5 below 100", Rule(1, 1, 100, 0), f32(99.5f), kBelow},
      {"float32 100 at 100", Rule(1, 1, 100, 0), f32(100.0f), kAbove},
      {"float64 20.000001 outside 10..20", Rule(1, 2, 10, 20), f64(20.000001), kBelow},
      {"float64 -0.5 inside -1..0", Rule(1, 2, -1, 0), f64(-0.5), kAbove},
      {"float64 NaN not below", Rule(1, 1, 0, 0), f64(std::nan("")), kAbove},
      {"float64 NaN not inside", Rule(1, 2, -100, 100), f64(std::nan("")), kBelow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CellColour(c.rule, kFixed, c.value), c.expected) << c.name;
  }
}

// The low byte is red, so 0x00332211 splits into 11, 22, 33. A system colour is marked by a top
// byte of exactly 0xFF: 0xFF00000F, which is -16777201 as a signed 32-bit number, passes, while
// 0x7F000005 does not, though its top byte is not zero.
TEST(ColourCodes, RgbRoundTripsAndIgnoresTheTopByte) {
  EXPECT_EQ(ToRgb(0x00332211), (Rgb{0x11, 0x22, 0x33}));
  EXPECT_EQ(FromRgb({0x11, 0x22, 0x33}), 0x00332211);
  EXPECT_EQ(FromRgb(ToRgb(0x00F0CAA6)), 0x00F0CAA6);
  EXPECT_EQ(ToRgb(0x000000FF), (Rgb{0xFF, 0, 0}));  // red: RR is the low byte
  EXPECT_FALSE(IsSystemColour(0x00FFFFFF));
  EXPECT_TRUE(IsSystemColour(static_cast<ColorCode>(0xFF00000F)));
  // As a file stores it: signed decimal.
  EXPECT_TRUE(IsSystemColour(-16777201));
  EXPECT_FALSE(IsSystemColour(0x7F000005));
}

TEST(ColourCodes, SystemColoursResolveToPaletteRoles) {
  struct Case {
    int index;
    PaletteRole role;
    PaletteGroup group;
  };
  const Case cases[] = {{5, PaletteRole::Base, PaletteGroup::Active},  // COLOR_WINDOW
                        {8, PaletteRole::Text, PaletteGroup::Active},  // COLOR_WINDOWTEXT
                        {13, PaletteRole::Highlight, PaletteGroup::Active},
                        {14, PaletteRole::HighlightedText, PaletteGroup::Active},
                        {15, PaletteRole::Button, PaletteGroup::Active},  // COLOR_BTNFACE
                        {17, PaletteRole::Text, PaletteGroup::Disabled},  // COLOR_GRAYTEXT
                        {18, PaletteRole::ButtonText, PaletteGroup::Active},
                        {24, PaletteRole::ToolTipBase, PaletteGroup::Active},
                        {30, PaletteRole::Window, PaletteGroup::Active}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const auto colour = SystemColourOf(SystemColourCode(c.index));
    // Fatal on failure, because the next lines dereference the optional.
    ASSERT_TRUE(colour.has_value());
    EXPECT_EQ(colour->Index, c.index);
    EXPECT_EQ(colour->Role, c.role);
    EXPECT_EQ(colour->Group, c.group);
  }
  // Indexes 0 to 30 must all resolve, including those the table above leaves out; 31 is the first
  // that does not. 0xFFFFFFFF has the system marker too, but its index part, 0xFFFFFF, lies far
  // past the end.
  for (int index = 0; index <= 30; ++index) {
    EXPECT_TRUE(SystemColourOf(SystemColourCode(index)).has_value()) << index;
  }
  EXPECT_FALSE(SystemColourOf(SystemColourCode(31)).has_value());
  EXPECT_FALSE(SystemColourOf(static_cast<ColorCode>(0xFFFFFFFF)).has_value());
  EXPECT_FALSE(SystemColourOf(0x000005).has_value());  // a plain dark red, not COLOR_WINDOW
}

TEST(ColourCodes, ListedColoursAreUniqueAndInOrder) {
  const auto list = ListedColours();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_STREQ(list[0].Name, "Black");
  EXPECT_EQ(list[0].Code, 0x000000);
  EXPECT_STREQ(list[9].Name, "Red");
  EXPECT_EQ(list[9].Code, 0x0000FF);
  EXPECT_STREQ(list[15].Name, "White");
  EXPECT_EQ(list[15].Code, 0xFFFFFF);
  EXPECT_STREQ(list[17].Name, "Sky Blue");
  EXPECT_EQ(list[17].Code, 0xF0CAA6);
  EXPECT_STREQ(list[19].Name, "Med Gray");
  EXPECT_STREQ(list[20].Name, "Scroll Bar");
  // Position and system index do not run in step: position 20 holds index 0, but position 49 holds
  // index 30, not 29.
  EXPECT_EQ(list[20].Code, SystemColourCode(0));
  EXPECT_STREQ(list[49].Name, "Menu Bar");
  EXPECT_EQ(list[49].Code, SystemColourCode(30));
  std::set<ColorCode> codes;
  std::set<std::string> names;
  for (const NamedColour& colour : list) {
    codes.insert(colour.Code);
    names.insert(colour.Name);
    EXPECT_FALSE(std::string(colour.Name).empty());
  }
  // A set drops repeats, so equal sizes prove that no code or name occurs twice.
  EXPECT_EQ(codes.size(), list.size());
  EXPECT_EQ(names.size(), list.size());
}

}  // namespace
