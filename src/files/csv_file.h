// CSV files: RFC 4180 text, the register map a data window imports (addresses, aliases and
// formats), the rows of a value export and of a value log, and the appender that writes a log
// while polling runs. UTF-8 throughout. No Qt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/value_format.h"

namespace quelby {

// ---- RFC 4180 ----

// A field as the file holds it: in double quotes (each quote doubled) when it contains the
// delimiter, a quote, CR or LF; as it is otherwise.
std::string CsvField(std::string_view field, char delimiter = ',');
// The fields of one record and CR LF; a record of one empty field is two quotes, not an empty
// line.
std::string CsvLine(std::span<const std::string> fields, char delimiter = ',');

struct CsvRow {
  int Line = 0;  // where the record starts, counted from 1
  std::vector<std::string> Fields;
};
struct CsvError {
  int Line = 0;
  std::string Text;  // "quote inside an unquoted field"
};
// "line 4: unknown format 'flaot'"
std::string CsvErrorText(const CsvError& error);

struct CsvTable {
  std::vector<CsvRow> Rows;
  std::vector<CsvError> Errors;  // the records that could not be read are not in Rows
};
// Reads records separated by CR LF, LF or CR; fields in double quotes may hold the delimiter,
// doubled quotes and line ends, and may have blanks around them. A UTF-8 byte order mark at the
// start is skipped, empty lines are no records. Errors, one per record: "quote inside an unquoted
// field", "text after a closing quote", "quoted field not closed", "not UTF-8 text".
CsvTable ParseCsv(std::string_view text, char delimiter = ',');

// ---- Register map import ----

struct RegisterMapEntry {
  int Line = 0;
  uint16_t Address = 0;  // as the file writes it: the caller applies the addressing convention
  std::string Alias;
  // At most one of the two: a display format by its name ("decimal", ..., "swdouble"), or a
  // number type with its order ("int32", "float32 CDAB").
  std::optional<DisplayFormat> Format;
  std::optional<NumberFormat> Number;
};

struct RegisterMapImport {
  std::vector<RegisterMapEntry> Entries;  // empty when there are Errors: all or nothing
  std::vector<CsvError> Errors;
};

// Records "address,alias" or "address,alias,format"; further fields must be empty (spreadsheets
// pad rows). A first record whose first field is "address" (any case) is a header; after the
// header of a value export (ExportHeader) only the address and alias of each row are read, so
// that an export imports as a map. Blanks around
// fields are dropped. Addresses 0 to 65535, decimal or hexadecimal after "$" or "0x", each at
// most once. Every record that is not right is reported with its line.
RegisterMapImport ParseRegisterMap(std::string_view text, char delimiter = ',');

// ---- Value export and log ----

// "Address", "Alias", "Value", "Raw".
std::vector<std::string> ExportHeader();
// The address as the window counts it, the alias, the value as the window shows it, and the
// registers behind it in hexadecimal ("0x0FDB 0x4049").
std::vector<std::string> ExportRow(int address, std::string_view alias, std::string_view value,
                                   std::span<const uint16_t> registers);

// ISO 8601 with milliseconds (truncated) and the offset from UTC:
// "2026-12-16T14:03:27.512+01:00". Local: the local time zone's offset at that moment.
std::string Iso8601Time(std::chrono::system_clock::time_point time, std::chrono::minutes utcOffset);
std::string Iso8601LocalTime(std::chrono::system_clock::time_point time);

// The first line of a value log's file, naming what it logs: "# Window", the window's file or
// caption, "Unit", its unit, "Table", its table, "Connection", its connection's name, "Format",
// what its values are shown as ("decimal", "float", "int32 CDAB"). A record of its own, so that
// a CSV reader takes it as one (or skips it as a comment: it starts with "#"), and the column
// header follows it.
std::vector<std::string> ValueLogTitle(std::string_view window, int unit, std::string_view table,
                                       std::string_view connection, std::string_view format);
// "Time" and then the columns' names; the local time and then the values.
std::vector<std::string> ValueLogHeader(std::span<const std::string> columns);
std::vector<std::string> ValueLogRow(std::chrono::system_clock::time_point time,
                                     std::span<const std::string> values);

// Puts the file at `path` aside as path + ".1", the earlier ones moving up a number first (".1"
// to ".2", ...), so that no file is replaced. `keep` above 0 is how many put-aside files the user
// keeps: when ".1" to ".keep" are all there, ".keep" (the oldest) is removed to make room. ""
// when done (or when there is no file at `path`), else why not: "Unable to put /data/a.csv aside
// as /data/a.csv.2: Permission denied"; a failure leaves every file it has not moved yet where
// it was.
std::string PutAside(const std::string& path, int keep);

// Appends lines (CsvLine's) to a file, each in one write(2) so that a row is in the file as soon
// as Append returns and a reader never sees half of one. Made for the polling path: it never
// throws and reports failures (a full disk, a removed folder) as a text. One thread at a time.
class CsvAppender {
 public:
  // `header`: the lines every new or empty file starts with (empty: none). `sizeLimit` above 0:
  // before a line would take a regular file past it (a device or a pipe never rotates), the file
  // is put aside (PutAside, keeping `keep`
  // earlier files) and a new one begun; when it cannot be put aside the line fails with the
  // reason and the file is left as it is. A single line longer than the limit is written.
  explicit CsvAppender(std::string path, std::string header = {}, uint64_t sizeLimit = 0,
                       int keep = 0);
  ~CsvAppender();
  CsvAppender(const CsvAppender&) = delete;
  CsvAppender& operator=(const CsvAppender&) = delete;

  // Appends the line whole, or nothing of it: false when it could not, and ErrorText() says why
  // ("Unable to write to /data/log.csv: No space left on device"). The file is opened at the
  // first line, and opened again when it was removed or moved (a folder removed and made again,
  // a log rotated away) or after a failure, so the log resumes once the cause is gone.
  bool Append(std::string_view line) noexcept;

  const std::string& ErrorText() const { return error_; }  // the last failure; "" after a success
  uint64_t FailedLines() const { return failed_; }
  void Close() noexcept;
  // How many put-aside files the next rotations keep (0: all).
  void SetKeep(int keep) { keep_ = keep; }

 private:
  bool Open();
  bool WriteAll(std::string_view bytes);
  bool Fail(int error);

  std::string path_, header_;
  uint64_t sizeLimit_;
  int keep_;
  int fd_ = -1;
  bool regular_ = false;  // a regular file, which rotates
  uint64_t size_ = 0;
  std::string error_;
  uint64_t failed_ = 0;
};

}  // namespace quelby
