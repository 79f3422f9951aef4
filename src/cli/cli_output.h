// The rows quelby-cli prints for its exchanges, as text, CSV (RFC 4180, the conventions of the
// value logs) or JSON Lines: pure functions, and the printer that writes them to stdout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/value_format.h"
#include "workspace/window_format.h"

namespace quelby::cli {

// One value as the data window shows it.
struct ShownValue {
  uint32_t address = 0;  // of its first register
  std::string text;
  bool numeric = false;  // a number in JSON when its text is one; null when it is empty
  std::string name;      // a reply's field: named by this in place of the address
};

// The values of a read of `words` from `address`: one per position in the eight display formats
// (the second to fourth register of a float showing empty), one per value of a number type.
std::vector<ShownValue> ShowValues(std::span<const uint16_t> words, uint16_t address,
                                   const WindowFormat& format, AsciiMode ascii);

// One exchange: a read (`values`) or a write (`written`, the value as given).
struct ExchangeRow {
  std::chrono::system_clock::time_point time;
  std::optional<std::string> window;  // run: the window's file
  uint8_t unit = 1;
  uint8_t function = 3;
  uint16_t address = 0;
  int32_t result = 0;
  std::string errorText;  // the user's text of a result that is not ok
  std::vector<ShownValue> values;
  std::optional<std::string> written;
};

// The exit status a result gives; see StatusOf in cli.h.
using StatusFunction = int (*)(int32_t result);

// "coils", "inputs", "holding", "input-registers", else the function code.
std::string TableName(uint8_t function);

// `text` (UTF-8) with each control character (C0, DEL and C1) as '.': a slave's ESC or BEL
// bytes shown as characters must not drive the user's terminal.
std::string TerminalText(std::string_view text);

// The lines of read's text output: ADDRESS (or the field's name), tab, value (TerminalText).
std::string TextValueLines(std::span<const ShownValue> values);
// run's text row: time, window, unit, table, address and the values (or the error),
// tab-separated (each TerminalText), and a line end.
std::string TextRow(const ExchangeRow& row);

// "Window" (when `window`), "Time", "Unit", "Function", "Address", "Result" and `valueColumns`,
// as one CSV line.
std::string CsvHeader(bool window, std::span<const std::string> valueColumns);
// The row as one CSV line, its values (or the written value) padded with empty fields to
// `valueColumns`.
std::string CsvRow(const ExchangeRow& row, bool window, std::size_t valueColumns);

// The row as one JSON object and a line end: named values as "fields", an object.
std::string JsonRow(const ExchangeRow& row, StatusFunction statusOf);

// A JSON string literal of UTF-8 `text`: every control character (C0, DEL and C1) escaped, so
// the exact bytes are kept and the line is safe on a terminal.
std::string JsonString(std::string_view text);
// Whether `text` is a number as JSON writes one.
bool IsJsonNumber(std::string_view text);

enum class OutputFormat;

// Prints rows on stdout, each flushed as it is whole; CSV begins with its header.
class RowPrinter {
 public:
  // `window`: rows of run (text: TextRow), else of read and write (text: the values' lines).
  // `valueColumns`: the names of CSV's value columns; when empty, the names of the first row's
  // fields.
  RowPrinter(OutputFormat output, bool window, std::vector<std::string> valueColumns,
             StatusFunction statusOf);
  void Print(const ExchangeRow& row);
  // `status`, or ExitFailure once it has printed why a row did not reach stdout (a full disk).
  int Close(int status);

 private:
  const OutputFormat output_;
  const bool window_;
  std::vector<std::string> valueColumns_;
  const StatusFunction statusOf_;
  bool headed_ = false;
  int error_ = 0;  // the errno of the first row that could not be written
};

}  // namespace quelby::cli
