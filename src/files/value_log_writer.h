// The value log of a data window: a first line naming what is logged (ValueLogTitle), the column
// header, then one CSV row per poll (the local time in ISO 8601, one column per value, and for a
// failed poll empty values and its error in the last column), written and on the disk before
// Write returns, or with an interval the last poll of each interval, rotated at a size limit
// into numbered files that are kept (".1" the newest of them) up to a number the user sets. On
// the polling path's main-thread side: it never throws, and the first failure stops it with one
// text to show, so that a full disk is told once and not at every poll. No Qt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/chart_series_buffer.h"

namespace quelby {

class IniFile;

// How many rotated files each value log keeps: the settings file's [General] ValueLogGenerations.
// 0, the default, keeps them all, and so does a value that is no number or below 0.
int ReadValueLogGenerations(const IniFile& settings);
// Throws IniWriteError.
void WriteValueLogGenerations(IniFile& settings, int keep);

// At most one row per this many milliseconds: [General] ValueLogInterval. 0, the default, logs
// every poll, and so does a value that is no number or below 0.
int ReadValueLogInterval(const IniFile& settings);
// Throws IniWriteError.
void WriteValueLogInterval(IniFile& settings, int milliseconds);

class CsvAppender;

class ValueLogWriter {
 public:
  static constexpr uint64_t DefaultSizeLimit = 10u * 1024 * 1024;

  // Nothing is opened before the first row. At `sizeLimit` the file is put aside as path + ".1",
  // the earlier ones moving up a number, and a new one begun with the title and header; `keep`
  // above 0 keeps that many put-aside files, the oldest going (0: all are kept). `interval`
  // above 0 writes at most one row per interval, as SetInterval.
  explicit ValueLogWriter(std::string path, uint64_t sizeLimit = DefaultSizeLimit, int keep = 0,
                          std::chrono::milliseconds interval = {});
  // Writes the row it holds back, if any.
  ~ValueLogWriter();
  ValueLogWriter(const ValueLogWriter&) = delete;
  ValueLogWriter& operator=(const ValueLogWriter&) = delete;

  // Appends the row of one good poll. `title` is the first line's fields (ValueLogTitle),
  // `columns` name the values (the header is "Time", them and "Error"); a title or columns other
  // than the file's (the window polls other registers, another unit) begin a new file, the old
  // one put aside as at the size limit, so that every file has one title and one header. False
  // once the writer has stopped: this row or an earlier one could not be written, or a file not
  // put aside.
  bool Write(std::chrono::system_clock::time_point time, std::span<const std::string> title,
             std::span<const std::string> columns, std::span<const std::string> values) noexcept;
  // The row of a failed poll: the values empty, `error` in the last column.
  bool WriteFailure(std::chrono::system_clock::time_point time, std::span<const std::string> title,
                    std::span<const std::string> columns, std::string_view error) noexcept;

  // With an interval, the intervals are counted from the epoch (1000 ms: each second of the
  // clock) and a row is held back until a poll of a later interval comes or Flush: the file gets
  // the last poll of each interval a poll came in, good or failed, with its own time. A poll of
  // an interval whose row has been written is left out. 0: every poll, at once.
  void SetInterval(std::chrono::milliseconds interval) noexcept;
  std::chrono::milliseconds Interval() const { return interval_; }
  // When the row held back is due: the end of its interval; none when no row is held.
  std::optional<std::chrono::system_clock::time_point> Due() const;
  // Writes the row held back, if any; false as Write.
  bool Flush() noexcept;

  // How many put-aside files the rotations from now on keep (0: all).
  void SetKeep(int keep);
  int Keep() const { return keep_; }

  bool Stopped() const { return stopped_; }
  // Why it stopped: "Unable to write to /data/a.csv: No space left on device".
  const std::string& ErrorText() const { return error_; }
  const std::string& Path() const { return path_; }
  uint64_t Rows() const { return rows_; }

 private:
  std::string path_;
  uint64_t sizeLimit_;
  int keep_;
  std::chrono::milliseconds interval_;
  std::vector<std::string> title_, columns_;
  std::unique_ptr<CsvAppender> appender_;
  bool Stop(std::string error);
  // Writes the row, or holds it back with an interval.
  bool Put(std::chrono::system_clock::time_point time, std::span<const std::string> title,
           std::span<const std::string> columns, std::span<const std::string> values,
           std::string_view error) noexcept;
  bool Append(std::chrono::system_clock::time_point time, std::span<const std::string> title,
              std::span<const std::string> columns, std::span<const std::string> values,
              std::string_view error);
  int64_t IntervalOf(std::chrono::system_clock::time_point time) const;

  // The row held back, and the interval it is for.
  bool held_ = false;
  std::chrono::system_clock::time_point heldTime_;
  std::vector<std::string> heldTitle_, heldColumns_, heldValues_;
  std::string heldError_;
  int64_t heldInterval_ = 0;
  std::optional<int64_t> writtenInterval_;  // the interval of the last row written
  std::vector<std::string> row_;            // scratch

  bool stopped_ = false;
  std::string error_;
  uint64_t rows_ = 0;
};

// A chart point's value: the shortest text that reads back to it.
std::string SeriesValueText(double value, char decimalSeparator);

// A table of chart series as CSV: "Time" and the series' names, then one row for each time from
// `from` to `to` (inclusive) any series has a point at, in time order, with the values of the
// series that have one then (the others empty); a break in a line is no row. Times are local,
// in ISO 8601.
std::string SeriesTableCsv(std::span<const std::string> names,
                           std::span<const ChartSeriesBuffer* const> series, int64_t from,
                           int64_t to);

}  // namespace quelby
