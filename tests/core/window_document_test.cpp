// The data window's grid geometry and address arithmetic, as pure functions.

#include "workspace/window_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "workspace/window_format.h"

namespace quelby {
namespace {

using Strings = std::vector<std::string>;

constexpr int CoilStatus = 0, InputStatus = 1, HoldingRegisters = 2, InputRegisters = 3;

TEST(DataWindowModelTest, NumberBaseByFunctionItem) {
  EXPECT_EQ(NumberBase(CoilStatus), 0);
  EXPECT_EQ(NumberBase(InputStatus), 10000);
  EXPECT_EQ(NumberBase(HoldingRegisters), 40000);
  EXPECT_EQ(NumberBase(InputRegisters), 30000);
  EXPECT_EQ(NumberBase(-1), 0);
}

TEST(DataWindowModelTest, ColumnCountFollowsTheLength) {
  struct Case {
    uint16_t length;
    int columns;
  };
  for (const Case& c : {Case{0, 3}, Case{5, 3}, Case{9, 3}, Case{10, 5}, Case{15, 5}, Case{99, 21},
                        Case{100, 23}}) {
    SCOPED_TRACE(c.length);
    const auto layout = LayoutGrid(c.length, 0, CoilStatus, false);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->Columns, c.columns);
    EXPECT_EQ(static_cast<int>(layout->Headers.size()), c.columns);
  }
  for (const uint16_t length : {uint16_t{101}, uint16_t{1000}, uint16_t{65535}}) {
    EXPECT_FALSE(LayoutGrid(length, 0, CoilStatus, false).has_value()) << length;
  }
}

TEST(DataWindowModelTest, Headers) {
  struct Case {
    const char* name;
    uint16_t length, address;
    int item;
    bool registerNumbers;
    Strings valueHeaders;  // of the even columns; the odd ones read "Alias"
  };
  const Case cases[] = {
      {"addresses", 10, 250, HoldingRegisters, false, {"250", "260"}},
      {"holding register numbers", 10, 0, HoldingRegisters, true, {"40000", "40010"}},
      {"input register numbers", 5, 7, InputRegisters, true, {"30007"}},
      {"input status numbers", 0, 0, InputStatus, true, {"10000"}},
      {"coil numbers", 0, 3, CoilStatus, true, {"3"}},
      {"no 16-bit wrap", 20, 65535, CoilStatus, false, {"65535", "65545", "65555"}},
      {"no wrap with a number base", 10, 65535, HoldingRegisters, true, {"105535", "105545"}},
      {"full grid",
       100,
       1000,
       CoilStatus,
       false,
       {"1000", "1010", "1020", "1030", "1040", "1050", "1060", "1070", "1080", "1090", "1100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = LayoutGrid(c.length, c.address, c.item, c.registerNumbers);
    ASSERT_TRUE(layout.has_value());
    Strings expected{""};
    for (const std::string& header : c.valueHeaders) {
      expected.push_back("Alias");
      expected.push_back(header);
    }
    EXPECT_EQ(layout->Headers, expected);
  }
}

TEST(DataWindowModelTest, RowLabelsCountFromOneForRegisterNumbers) {
  const auto addresses = LayoutGrid(10, 0, HoldingRegisters, false);
  const auto numbers = LayoutGrid(10, 0, HoldingRegisters, true);
  ASSERT_TRUE(addresses.has_value() && numbers.has_value());
  for (int row = 0; row < 10; ++row) {
    EXPECT_EQ(addresses->RowLabels[row], "+" + std::to_string(row));
    EXPECT_EQ(numbers->RowLabels[row], "+" + std::to_string(row + 1));
  }
  EXPECT_EQ(numbers->RowLabels.back(), "+10");
}

TEST(DataWindowModelTest, ValueCellsOfPositions) {
  EXPECT_EQ(ValueColumn(0), 2);
  EXPECT_EQ(GridRow(0), 1);
  EXPECT_EQ(ValueColumn(9), 2);
  EXPECT_EQ(GridRow(9), 10);
  EXPECT_EQ(ValueColumn(10), 4);
  EXPECT_EQ(AliasColumn(10), 3);
  EXPECT_EQ(GridRow(10), 1);
  EXPECT_EQ(ValueColumn(99), 20);
}

TEST(DataWindowModelTest, SelectedAddressOfACell) {
  struct Case {
    uint16_t address;
    int column, row;
    uint16_t selected;
  };
  for (const Case& c : {Case{100, 4, 3, 112}, Case{0, 1, 1, 65531}, Case{0, 2, 1, 0},
                        Case{65535, 2, 2, 0}, Case{65530, 20, 10, 93}}) {
    SCOPED_TRACE(testing::Message() << c.address << " (" << c.column << ", " << c.row << ")");
    EXPECT_EQ(SelectedAddressOf(c.address, c.column, c.row), c.selected);
  }
  // The value cell of every position gives Address + i.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(SelectedAddressOf(500, ValueColumn(i), GridRow(i)), 500 + i) << i;
  }
}

// Each field takes digits in its range and refuses the rest, never wrapping: 300 is no unit 44,
// 70000 no address 4464, a length over the grid's 100 not polled behind cells it cannot show.
TEST(DataWindowModelTest, DefinitionFieldsAreCheckedNotWrapped) {
  enum Field { Unit, Address, Number, CoilLength, RegisterLength };
  struct Case {
    Field field;
    const char* text;
    std::optional<uint16_t> value;
    const char* refusal;
  };
  const Case cases[] = {
      {Unit, "0", 0, ""},  // broadcast: a write may go there
      {Unit, "255", 255, ""},
      {Unit, "017", 17, ""},
      {Unit, "256", {}, "Device ID '256' is out of range: it takes 0 to 255"},
      {Unit, "300", {}, "Device ID '300' is out of range: it takes 0 to 255"},
      {Unit, "-1", {}, "Device ID '-1' is not a number: it takes 0 to 255"},
      {Unit, "0x11", {}, "Device ID '0x11' is not a number: it takes 0 to 255"},
      {Unit, "", {}, "Device ID is empty: it takes 0 to 255"},
      {Unit,
       "99999999999999999999999",
       {},
       "Device ID '99999999999999999999999' is out of range: "
       "it takes 0 to 255"},
      {Address, "0", 0, ""},
      {Address, "65535", 65535, ""},
      {Address, "65536", {}, "Address '65536' is out of range: it takes 0 to 65535"},
      {Address, "70000", {}, "Address '70000' is out of range: it takes 0 to 65535"},
      {Address, "1.5", {}, "Address '1.5' is not a number: it takes 0 to 65535"},
      {Number, "1", 0, ""},
      {Number, "9", 8, ""},
      {Number, "65536", 65535, ""},
      {Number, "0", {}, "Number '0' is out of range: it takes 1 to 65536"},
      {Number, "65537", {}, "Number '65537' is out of range: it takes 1 to 65536"},
      {CoilLength, "1", 1, ""},
      {CoilLength, "100", 100, ""},
      {CoilLength, "0", {}, "Length '0' is out of range: it takes 1 to 100"},
      {CoilLength, "200", {}, "Length '200' is out of range: it takes 1 to 100"},
      {RegisterLength, "100", 100, ""},
      {RegisterLength, "125", {}, "Length '125' is out of range: it takes 1 to 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.field << " '" << c.text << "'");
    FieldCheck check;
    switch (c.field) {
      case Unit:
        check = CheckDeviceIdText(c.text);
        break;
      case Address:
      case Number:
        check = CheckAddressText(c.text, c.field == Number);
        break;
      case CoilLength:
        check = CheckLengthText(c.text, 1);
        break;
      case RegisterLength:
        check = CheckLengthText(c.text, 3);
        break;
    }
    EXPECT_EQ(check.Value, c.value);
    EXPECT_EQ(check.Refusal, c.refusal);
    // What a field is set back to reads as the same value.
    if (c.value && (c.field == Address || c.field == Number)) {
      EXPECT_EQ(CheckAddressText(AddressText(*c.value, c.field == Number), c.field == Number).Value,
                c.value);
    }
  }
}

// A failed write's line is about a coil or register: it goes when the window no longer shows it.
TEST(DataWindowModelTest, ShowsWriteOnlyWhereTheGridShowsIt) {
  const PollDefinition holding{3, 1, 100, 20};  // registers 100..119 of unit 1
  struct Case {
    const char* name;
    PollDefinition poll;
    WriteRequest write;
    bool shown;
  };
  const Case cases[] = {
      {"first register", holding, {6, 1, 100, 1, {}}, true},
      {"last register", holding, {6, 1, 119, 1, {}}, true},
      {"past the last", holding, {6, 1, 120, 1, {}}, false},
      {"before the first", holding, {6, 1, 99, 1, {}}, false},
      {"pair reaching in", holding, {16, 1, 99, 2, {}}, true},
      {"another unit", holding, {6, 2, 105, 1, {}}, false},
      {"coils in a register window", holding, {5, 1, 105, 1, {}}, false},
      {"input registers show no write", {4, 1, 100, 20}, {6, 1, 105, 1, {}}, false},
      {"coil", {1, 1, 0, 10}, {5, 1, 9, 1, {}}, true},
      {"beyond what the grid shows", {1, 1, 0, 300}, {5, 1, 150, 1, {}}, false},
      {"near the top", {3, 1, 65535, 1}, {16, 1, 65535, 2, {}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShowsWrite(c.poll, c.write), c.shown) << c.name;
  }
}

// Register words from Python's struct: struct.pack('>i', -123456789) = F8 A4 32 EB, so int32
// CDAB holds 0x32EB 0xF8A4; and so on for each row.
TEST(WindowFormatTest, CellTextsOfNumberTypes) {
  struct Case {
    const char* format;
    std::vector<uint16_t> words;
    Strings texts;  // one per position; continuation cells and values cut off by the end are empty
  };
  const Case cases[] = {
      {"int32 CDAB",
       {0x32EB, 0xF8A4, 0xFFFF, 0xFFFE, 0x1234},
       {"-123456789", "", "-65537", "", ""}},
      {"int32 ABCD", {0xFFFF, 0xFFFE}, {"-2", ""}},
      {"uint32 BADC", {0x6BEE, 0x0028}, {"4000000000", ""}},
      {"int64 DCBA",
       {0xEB7E, 0x1682, 0x0BEF, 0xDDEE, 1, 2, 3},
       {"-1234567890123456789", "", "", "", "", "", ""}},
      {"int64 BADC", {0xFFFF, 0xFFFF, 0xFFFF, 0xFEFF}, {"-2", "", "", ""}},
      {"uint64 ABCD", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, {"18446744073709551615", "", "", ""}},
      {"float32 DCBA", {0x0000, 0xC0BF}, {"-1.5000", ""}},
      {"float32 BADC", {0x4940, 0xDB0F}, {"3.1415927", ""}},
      {"float64 DCBA", {0, 0, 0, 0x0440}, {"2.5000", "", "", ""}},
      {"float64 CDAB", {0x759C, 0x8800, 0xE43C, 0xFE37}, {"-1E+300", "", "", ""}},
      // 16-bit types show the register with its bytes as they are or swapped.
      {"uint16 BADC", {0x0102, 0xFFFE}, {"513", "65279"}},
      {"int16 DCBA", {0x0102, 0xFFFE}, {"513", "-257"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const WindowFormat format{DisplayFormat::Decimal, ParseNumberFormat(c.format)};
    ASSERT_TRUE(format.Number);
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(WindowCellText(c.words, i, format, AsciiMode::Off, '.'), c.texts[i]) << i;
    }
  }
  // Only 16-bit values carry the ASCII suffix.
  const std::vector<uint16_t> ab{0x4142, 0x4344};
  EXPECT_EQ(WindowCellText(
                ab, 0, {DisplayFormat::Decimal, NumberFormat{NumberType::Uint16, WordOrder::BADC}},
                AsciiMode::TwoCharSwapped, '.'),
            "16961  'AB'");
  EXPECT_EQ(WindowCellText(ab, 0, {DisplayFormat::Decimal, ParseNumberFormat("uint32 ABCD")},
                           AsciiMode::TwoCharSwapped, '.'),
            "1094861636");
  // The eight display formats are shown as they always were, the decimal separator included.
  const std::vector<uint16_t> pi{0x0FDB, 0x4049};
  EXPECT_EQ(WindowCellText(pi, 0, {DisplayFormat::Float, std::nullopt}, AsciiMode::Off, ','),
            "3,1415927");
  EXPECT_EQ(WindowCellText(pi, 1, {DisplayFormat::Hexadecimal, std::nullopt}, AsciiMode::Off, '.'),
            "4049");
}

TEST(WindowFormatTest, ThresholdsCompareTheDecodedValue) {
  const std::vector<uint16_t> words{0xFFFF, 0xFFFE, 0x0000, 0x3FC0};
  const WindowFormat int32{DisplayFormat::Decimal, ParseNumberFormat("int32 ABCD")};
  const std::optional<NumberValue> first = ThresholdValue(words, 0, int32);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AsInt64(), -2);
  EXPECT_FALSE(ThresholdValue(words, 1, int32)) << "a continuation cell compares nothing";
  EXPECT_FALSE(ThresholdValue(words, 2, {DisplayFormat::Decimal, ParseNumberFormat("int64")}));
  // The display formats keep comparing the raw register, also in their continuation cells.
  const std::optional<NumberValue> raw =
      ThresholdValue(words, 1, {DisplayFormat::SwFloat, std::nullopt});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->AsUint64(), 0xFFFEu);
}

TEST(WindowFormatTest, WriteStartsFromTheValueAndWritesItBackUnchanged) {
  const std::vector<uint16_t> words{0x32EB, 0xF8A4, 0x4940, 0xDB0F, 0x0102};
  struct Case {
    const char* format;
    std::size_t position;
    const char* text;
  };
  // A write may start at any register, whatever the cells' grouping.
  for (const Case& c : {Case{"int32 CDAB", 0, "-123456789"}, Case{"int32 CDAB", 1, "1228994724"},
                        Case{"float32 BADC", 2, "3.1415927"}, Case{"uint16 BADC", 4, "513"},
                        Case{"uint64 DCBA", 0, "1142577615513119538"}}) {
    SCOPED_TRACE(c.format);
    const WindowFormat format{DisplayFormat::Decimal, ParseNumberFormat(c.format)};
    const std::string text = WindowEditText(words, c.position, format, '.');
    EXPECT_EQ(text, c.text);
    const RegisterWrite write = EncodeWindowWrite(text, format, '.');
    const int count = RegistersPerValue(format);
    EXPECT_EQ(write.Count, count);
    EXPECT_EQ(write.Function, count == 1 ? 6 : 16);
    for (int k = 0; k < count; ++k) EXPECT_EQ(write.Values[k], words[c.position + k]) << k;
  }
  EXPECT_EQ(WindowEditText(words, 4, {DisplayFormat::Decimal, ParseNumberFormat("int32")}, '.'), "")
      << "the value's second register is not there";
  // The display formats write as they always did.
  EXPECT_EQ(WindowEditText(words, 4, {DisplayFormat::Binary, std::nullopt}, '.'),
            "0b0000000100000010");
  const RegisterWrite decimal =
      EncodeWindowWrite("-2", {DisplayFormat::Decimal, std::nullopt}, '.');
  EXPECT_EQ(decimal.Function, 6);
  EXPECT_EQ(decimal.Values[0], 0xFFFE);
  try {
    EncodeWindowWrite("70000", {DisplayFormat::Decimal, ParseNumberFormat("int16")}, '.');
    ADD_FAILURE() << "70000 is no int16";
  } catch (const ValueRangeError& error) {
    EXPECT_STREQ(error.what(), "'70000' is out of range: an int16 takes -32768 to 32767");
  }
}

TEST(WindowFormatTest, EveryInspectorRowButAsciiIsAFormatShowingTheSame) {
  const std::vector<uint16_t> words{0x0FDB, 0x4049, 0x1234, 0x5678};
  for (const InspectorRow& row : InspectorRows(words, 0, '.')) {
    SCOPED_TRACE(row.Label);
    const std::optional<WindowFormat> format = FormatOfInspectorLabel(row.Label);
    if (row.Label.starts_with("ASCII")) {
      EXPECT_FALSE(format);
      continue;
    }
    ASSERT_TRUE(format);
    EXPECT_EQ(InspectorLabelOf(*format), row.Label);
    EXPECT_EQ(RegistersPerValue(*format), row.Registers);
  }
  // A reading the display formats have is taken as that display format.
  EXPECT_EQ(FormatOfInspectorLabel("float32 CDAB"), (WindowFormat{DisplayFormat::Float, {}}));
  EXPECT_EQ(FormatOfInspectorLabel("float64 ABCD"), (WindowFormat{DisplayFormat::SwDouble, {}}));
  EXPECT_EQ(FormatOfInspectorLabel("uint16"), (WindowFormat{DisplayFormat::Decimal, {}}));
  EXPECT_EQ(InspectorLabelOf({DisplayFormat::Decimal, ParseNumberFormat("uint16 BADC")}), "");
}

}  // namespace
}  // namespace quelby
