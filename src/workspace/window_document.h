// What a data window holds apart from its widgets: the poll definition, the pending write, the
// raw values of the last poll, per-cell colours and thresholds, aliases and counters; and the
// grid geometry as pure functions. No Qt: tested without a screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/polling_engine.h"
#include "workspace/window_format.h"

namespace quelby {

// Per-cell tables cover grid columns 0..20 and rows 0..10.
inline constexpr int CellColumns = 21;
inline constexpr int CellRows = 11;
inline constexpr int MaxGridLength = 100;  // the grid shows at most 100 positions
inline constexpr int AliasCount = 125;

// Colours are 0x00BBGGRR codes, as stored in the window files.
using ColorCode = int32_t;
inline constexpr ColorCode White = 0xFFFFFF;

struct CellThreshold {
  uint8_t ThresholdEnable = 0;
  int32_t ThresholdType = 0;  // 0 never defined, 1 simple, 2 range
  int32_t ThresholdL = 0;
  int32_t ThresholdH = 0;
  ColorCode ColorL = 0;
  ColorCode ColorH = 0;
  bool operator==(const CellThreshold&) const = default;
};

template <typename T>
using CellTable = std::array<std::array<T, CellRows>, CellColumns>;  // [column][row]

struct WindowDocument {
  // The poll definition. Changed on the main thread under the table's lock.
  uint8_t Function = 1;
  uint8_t DeviceID = 1;
  uint16_t Address = 0;
  uint16_t Length = 10;
  // The pending write: fields first, WritePending last, under the table's lock.
  WriteRequest Write;
  bool WritePending = false;
  // The id of the connection that polls the window (Connection::Id); only its engine takes the
  // window. Changed on the main thread under the table's lock.
  uint16_t ConnectionId = 0;

  int32_t WindowIndex = -1;
  // Values of the last good poll: RegisterValues[i] for i below PolledCount, and the value cells
  // of those positions in CellValues. Everything else holds 0, no value of the slave's. 0 before
  // the first good poll and after every relayout (the definition changed).
  std::array<uint16_t, PollValueCount> RegisterValues{};
  CellTable<uint16_t> CellValues{};
  int32_t PolledCount = 0;
  // The polls since the last good one failed: the values shown are the last good ones.
  bool Stale = false;
  // What the value cells show the polled values as; main thread only.
  WindowFormat ValueFormat;
  CellTable<ColorCode> BgColor{};
  CellTable<CellThreshold> Thresholds{};
  std::string FileName;
  std::array<std::string, AliasCount> Aliases;
  int32_t OkCount = 0;
  int32_t ErrorCount = 0;
  int32_t PollCount = 0;

  WindowDocument() {
    for (auto& column : BgColor) column.fill(White);
  }
};

// The grid of a window: `Columns` columns, 11 rows (row 0 the headers, column 0 the labels).
struct GridLayout {
  int Columns = 0;
  std::vector<std::string> Headers;       // row 0, one per column; [0] is empty
  std::array<std::string, 10> RowLabels;  // column 0, rows 1..10: "+0".."+9" or "+1".."+10"
};

// The number base of the header texts under the register-number convention, by the function
// combo's item: 0 coil status 0, 1 input status 10000, 2 holding registers 40000, 3 input
// registers 30000; no item (-1) 0.
int NumberBase(int comboItem);

// The layout for a window, or nothing when `length` is over 100 (the grid is left as it is).
std::optional<GridLayout> LayoutGrid(uint16_t length, uint16_t address, int comboItem,
                                     bool registerNumbers);

// Position i's value cell and alias cell.
inline constexpr int ValueColumn(int i) { return 2 * (i / 10) + 2; }
inline constexpr int AliasColumn(int i) { return 2 * (i / 10) + 1; }
inline constexpr int GridRow(int i) { return i % 10 + 1; }

// The position a grid cell shows the value of (counted from the window's first address), or -1
// for the labels, headers and alias cells.
inline constexpr int PositionOfCell(int column, int row) {
  return column >= 2 && column % 2 == 0 && row >= 1 && row <= 10 ? (column - 2) / 2 * 10 + row - 1
                                                                 : -1;
}

// SelectedAddress of a selected cell: (row + address + (column - 2) * 5 - 1) modulo 65536.
uint16_t SelectedAddressOf(uint16_t address, int column, int row);

// A definition field as typed (Device ID, Address, Length; the write dialogs' Node and Address):
// digits only, checked against the field's range and never wrapped. Value is the field's value
// (for an address the zero-based one), or nothing and Refusal says why, for the error line.
struct FieldCheck {
  std::optional<uint16_t> Value;
  std::string Refusal;
};

// 0 to 255; 0 is the broadcast unit, which only a write reaches.
FieldCheck CheckDeviceIdText(std::string_view text);
// Addresses 0 to 65535, or under the register-number convention numbers 1 to 65536 (number n is
// address n - 1).
FieldCheck CheckAddressText(std::string_view text, bool registerNumbers);
// 1 to what one read of `function` may ask for, and no more than the grid shows.
FieldCheck CheckLengthText(std::string_view text, uint8_t function);
// The text that gives `address` back through CheckAddressText.
std::string AddressText(uint16_t address, bool registerNumbers);

// Whether a window polling `poll` still shows a register or coil that `write` wrote: the same
// unit and table, and an address among the positions the grid shows.
bool ShowsWrite(const PollDefinition& poll, const WriteRequest& write);

}  // namespace quelby
