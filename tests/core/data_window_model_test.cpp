// The data window's grid geometry and address arithmetic, as pure functions.

#include "windows/data_window_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelby {
namespace {

using Strings = std::vector<std::string>;

// These are positions in the list of functions. Their order is not that of the number bases:
// holding registers come before input registers but start at 40000, not 30000.
constexpr int CoilStatus = 0, InputStatus = 1, HoldingRegisters = 2, InputRegisters = 3;

TEST(DataWindowModelTest, NumberBaseByFunctionItem) {
  EXPECT_EQ(NumberBase(CoilStatus), 0);
  EXPECT_EQ(NumberBase(InputStatus), 10000);
  EXPECT_EQ(NumberBase(HoldingRegisters), 40000);
  EXPECT_EQ(NumberBase(InputRegisters), 30000);
  // An index that is no item gets base 0, the same as coils.
  EXPECT_EQ(NumberBase(-1), 0);
}

TEST(DataWindowModelTest, ColumnCountFollowsTheLength) {
  struct Case {
    uint16_t length;
    int columns;
  };
  // One column for the row labels, then an alias and a value column for each block: 1 + 2 *
  // (length / 10 + 1). Length 9 gives 3 and length 10 already 5, so a multiple of ten opens one
  // more block.
  for (const Case& c : {Case{0, 3}, Case{5, 3}, Case{9, 3}, Case{10, 5}, Case{15, 5}, Case{99, 21},
                        Case{100, 23}}) {
    SCOPED_TRACE(c.length);
    const auto layout = LayoutGrid(c.length, 0, CoilStatus, false);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->Columns, c.columns);
    EXPECT_EQ(static_cast<int>(layout->Headers.size()), c.columns);
  }
  // Beyond 100 there is no layout at all, not one cut down to 100, so callers have to check the
  // result before using it.
  for (uint16_t length : {101, 1000, 65535}) {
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
  // Each value header is base + address + 10 * block, where the base counts only for register
  // numbers. The sum is wider than 16 bits: 65535 is followed by 65545, and with base 40000 it
  // starts at 105535.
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
    // The first header is empty, as it stands above the row labels.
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
    // Header and label add up to what the user reads: holding register address 0 is 40000 and +1,
    // so number 40001. As an address it is 0 and +0.
    EXPECT_EQ(numbers->RowLabels[row], "+" + std::to_string(row + 1));
  }
  EXPECT_EQ(numbers->RowLabels.back(), "+10");
}

TEST(DataWindowModelTest, ValueCellsOfPositions) {
  // Position i is in value column 2 + 2 * (i / 10) and row 1 + i % 10, with row 0 left to the
  // headers. Position 99 gives column 20 and row 10; the alias is one column to the left.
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
  // The result is address + (column - 2) * 5 + row - 1, cut to 16 bits. Column 4, row 3 from 100
  // gives 100 + 10 + 2 = 112. Column 1, an alias cell, gives -5 and so 65531 from address 0, and
  // 65530 + 99 wraps to 93.
  for (const Case& c : {Case{100, 4, 3, 112}, Case{0, 1, 1, 65531}, Case{0, 2, 1, 0},
                        Case{65535, 2, 2, 0}, Case{65530, 20, 10, 93}}) {
    SCOPED_TRACE(testing::Message() << c.address << " (" << c.column << ", " << c.row << ")");
    EXPECT_EQ(SelectedAddressOf(c.address, c.column, c.row), c.selected);
  }
  // The value cell of every position gives Address + i.
  for (int i = 0; i < 100; ++i) {
    // Ties the three functions together: a change to the grid in one of them must be followed by
    // the others.
    EXPECT_EQ(SelectedAddressOf(500, ValueColumn(i), GridRow(i)), 500 + i) << i;
  }
}

TEST(DataWindowModelTest, AddressFromTheEdit) {
  struct Case {
    int32_t typed;
    bool registerNumbers;
    uint16_t address;
  };
  // A register number counts from 1, so 1 is taken off, and results below 0 become 0. A plain
  // address is not held at 0 but keeps its low 16 bits: -1 is 65535 and 70000 is 70000 - 65536 =
  // 4464.
  for (const Case& c : {Case{1, true, 0}, Case{0, true, 0}, Case{-5, true, 0},
                        Case{40001, true, 40000}, Case{65537, true, 0}, Case{65536, false, 0},
                        Case{70000, false, 4464}, Case{-1, false, 65535}, Case{123, false, 123}}) {
    SCOPED_TRACE(testing::Message() << c.typed << (c.registerNumbers ? " number" : " address"));
    EXPECT_EQ(AddressFromEdit(c.typed, c.registerNumbers), c.address);
  }
}

}  // namespace
}  // namespace quelby
