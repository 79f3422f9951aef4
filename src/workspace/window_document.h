// What a data window holds apart from its widgets: the poll definition, the pending write, the
// raw values of the last good poll and when it came, staleness, counters and statistics, the
// error line, per-cell colours and thresholds, aliases; how an exchange's outcome changes them;
// and the grid geometry as pure functions. No Qt: tested without a screen.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/polling_engine.h"
#include "traffic/exchange_stats.h"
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

// What the error line shows, and so what may replace it. A poll's failure goes at the next good
// poll. A refused edit stays until an edit is taken or a write fails. The others stay until a
// failed poll replaces them, and besides: a failed write until a good write or until the grid no
// longer shows what it wrote.
enum class ErrorKind : uint8_t { Poll, Refusal, WriteFailure, Note };

// An exchange's outcome as a window keeps it until it is shown (ExchangeOutcome without the
// values, which the window's inbox keeps apart, and with a text of its own).
struct OutcomeRecord {
  ExchangeOutcome::Kind Exchange = ExchangeOutcome::Kind::Poll;
  uint16_t ConnectionId = 0;
  PollDefinition Definition;
  WriteRequest Write;
  int32_t Result = ReplyOk;
  std::string ErrorText;
  std::chrono::system_clock::time_point Time;

  bool IsWrite() const { return Exchange == ExchangeOutcome::Kind::Write; }
};

// One exchange as the statistics count it.
struct ExchangeSample {
  int32_t Result = ReplyOk;
  int64_t ResponseMicros = -1;
  FrameCheck ReplyCheck = FrameCheck::Ok;
};

// The outcomes of a window that came since it was last shown: each counted, the last ones kept
// for showing (see Workspace::Deliver), the last good poll's values apart.
struct OutcomeBatch {
  int32_t Polls = 0;
  int32_t Oks = 0;
  int32_t Errors = 0;
  // The statistics' samples, oldest first; older ones than these fell out of the window's
  // statistics anyway.
  static constexpr int SampleRoom = 100;
  std::array<ExchangeSample, SampleRoom> Samples{};
  int SampleCount = 0;
  int SampleNext = 0;  // the ring's oldest once full
  static constexpr int RecordRoom = 8;
  std::array<OutcomeRecord, RecordRoom> Records{};
  int RecordCount = 0;
  // The values of the last good poll among the records, PollValueCount room; Definition.Length
  // of them are the slave's.
  std::array<uint16_t, PollValueCount> Values{};
  bool HasValues = false;
  PollDefinition ValuesDefinition;  // the poll that read them, and when
  std::chrono::system_clock::time_point ValuesTime;
  // For a window whose every poll is logged or plotted: each good one's first MaxGridLength
  // values (as many as a log row or a chart takes) and time, and each failed one's result and
  // text, in the order they came, oldest first; room for EveryRoom, the oldest going first
  // beyond. Empty vectors while nobody asks for every poll.
  static constexpr int EveryRoom = 256;
  std::vector<uint16_t> EveryWords;  // EveryRoom x MaxGridLength
  std::vector<std::chrono::system_clock::time_point> EveryTimes;
  std::vector<uint16_t> EveryCounts;
  std::vector<int32_t> EveryResults;     // ReplyOk for a good poll
  std::vector<std::string> EveryErrors;  // a failed poll's own text, if it has one
  int EveryCount = 0;
  int EveryNext = 0;  // the ring's oldest once full
  // The poll `k` (0 the oldest) of the ring: its values (none for a failed one), time, and for a
  // failed one what the error line says of it.
  std::span<const uint16_t> EveryValues(int k) const;
  std::chrono::system_clock::time_point EveryTime(int k) const;
  bool EveryFailed(int k) const;
  std::string EveryErrorText(int k) const;
  void KeepEvery(bool keep);
  void AddEvery(std::span<const uint16_t> values, std::chrono::system_clock::time_point time);
  void AddEveryFailure(int32_t result, std::string_view errorText,
                       std::chrono::system_clock::time_point time);

  bool Empty() const {
    return Polls == 0 && SampleCount == 0 && RecordCount == 0 && EveryCount == 0;
  }
  void Clear();
  void AddSample(const ExchangeSample& sample);
  // Keeps `record` for showing. Outcomes that another one later makes invisible go: polls
  // after the last write that a newer poll replaces (a failed one stays before a good one,
  // which clears what it showed); when full, the oldest.
  void AddRecord(const OutcomeRecord& record);
};

// What Apply changed, for the views.
enum DocumentChange : unsigned {
  ChangedCounters = 1u << 0,
  ChangedValues = 1u << 1,  // the values, their staleness or their time
  ChangedErrorLine = 1u << 2,
  NewValues = 1u << 3,  // a good poll brought values (for those who log or plot them)
};

struct WindowDocument {
  // The poll definition. Changed on the main thread through the workspace (under its lock).
  uint8_t Function = 1;
  uint8_t DeviceID = 1;
  uint16_t Address = 0;
  uint16_t Length = 10;
  // The pending write: fields first, WritePending last, through the workspace.
  WriteRequest Write;
  bool WritePending = false;
  // The id of the connection that polls the window (Connection::Id); only its engine takes the
  // window. Changed on the main thread through the workspace.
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
  // When the values were polled; none before the first good poll and after a relayout.
  std::optional<std::chrono::system_clock::time_point> ValuesTime;
  // What the value cells show the polled values as; main thread only.
  WindowFormat ValueFormat;
  // The function a write of one register goes as: 6, or 16 for a slave that takes only 16. Main
  // thread only.
  uint8_t SingleRegisterFunction = 6;
  CellTable<ColorCode> BgColor{};
  CellTable<CellThreshold> Thresholds{};
  std::string FileName;
  std::array<std::string, AliasCount> Aliases;
  // What the alias cells show, by position: the user types into them, a window file saves them,
  // and a relayout puts Aliases back (RefillAliasCells), so that typed aliases give way to the
  // loaded ones.
  std::array<std::string, AliasCount> AliasCells;
  int32_t OkCount = 0;
  int32_t ErrorCount = 0;
  int32_t PollCount = 0;
  // The error line and what kind of text it holds; the write whose failure it shows.
  std::string ErrorLine;
  ErrorKind ErrorLineKind = ErrorKind::Poll;
  WriteRequest FailedWrite;
  // Over the last 100 exchanges, polls and writes.
  ExchangeStatistics Statistics{100};

  WindowDocument() {
    for (auto& column : BgColor) column.fill(White);
  }

  PollDefinition Definition() const { return {Function, DeviceID, Address, Length}; }
  // Whether a poll of `polled` is one of the definition the window has now: one changed while
  // the poll ran gets values of other registers.
  bool PolledAsDefined(const PollDefinition& polled) const;

  // ---- How outcomes change the window (main thread). Each returns the DocumentChanges. ----

  // The outcomes that came since the last batch: counted, then shown in order.
  unsigned Apply(const OutcomeBatch& batch);
  // Single steps, for a caller that has an outcome of its own. Each counter shows the count
  // with this poll, so that it agrees with the error line beside it; counters wrap at 2^31 as
  // the 32-bit original's do.
  unsigned CountPoll();
  unsigned CountOk();
  // A good poll of the window's current definition: `values` are its words (Length of them).
  unsigned ShowValues(std::span<const uint16_t> values, std::chrono::system_clock::time_point time);
  // A failed poll: counted, and the values shown become stale.
  unsigned CountError();
  // What a failed poll says (its text, or the result's when it has none).
  unsigned ShowPollFailure(int32_t result, std::string_view errorText);
  // After the window's pending write `request`: a failure shows as "Write failed: " and its text
  // and counts as an error.
  unsigned ShowWriteResult(const WriteRequest& request, int32_t result, std::string_view errorText);
  // One exchange for the statistics.
  void CountExchange(int32_t result, int64_t responseMicros, FrameCheck replyCheck);
  // Sets the error line unless what it shows may not be replaced by a text of `kind`.
  unsigned SetErrorLine(std::string_view text, ErrorKind kind);
  // The definition changed: a failed write no longer in the grid is forgotten.
  unsigned ForgetWriteFailureNoLongerShown();
  // Forgets the polled values: the definition they were polled for has changed.
  unsigned ForgetValues();
  // The alias cells of a new layout: Aliases for the positions below Length (at most 100), the
  // others empty.
  void RefillAliasCells();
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

// The position a grid cell names in its alias column, or -1 for the other cells.
inline constexpr int AliasPositionOfCell(int column, int row) {
  return column >= 1 && column % 2 == 1 && row >= 1 && row <= 10 ? (column - 1) / 2 * 10 + row - 1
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
