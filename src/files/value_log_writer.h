// The value log of a data window: one CSV row per good poll (the local time in ISO 8601 and one
// column per value), written and on the disk before Write returns, rotated at a size limit. On
// the polling path's main-thread side: it never throws, and the first failure stops it with one
// text to show, so that a full disk is told once and not at every poll. No Qt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "windows/chart_series_buffer.h"

namespace quelby {

class CsvAppender;

class ValueLogWriter {
 public:
  static constexpr uint64_t DefaultSizeLimit = 10u * 1024 * 1024;

  // Nothing is opened before the first row. At `sizeLimit` the file is renamed to path + ".1"
  // (replacing an older one) and a new one begun with the header.
  explicit ValueLogWriter(std::string path, uint64_t sizeLimit = DefaultSizeLimit);
  ~ValueLogWriter();
  ValueLogWriter(const ValueLogWriter&) = delete;
  ValueLogWriter& operator=(const ValueLogWriter&) = delete;

  // Appends the row of one poll. `columns` name the values (the header is "Time" and them);
  // columns other than the file's (the window polls other registers now) begin a new file, the
  // old one put aside as at the size limit, so that every file has one header. False once the
  // writer has stopped: this row or an earlier one could not be written.
  bool Write(std::chrono::system_clock::time_point time, std::span<const std::string> columns,
             std::span<const std::string> values) noexcept;

  bool Stopped() const { return stopped_; }
  // Why it stopped: "Unable to write to /data/a.csv: No space left on device".
  const std::string& ErrorText() const { return error_; }
  const std::string& Path() const { return path_; }
  uint64_t Rows() const { return rows_; }

 private:
  std::string path_;
  uint64_t sizeLimit_;
  std::vector<std::string> columns_;
  std::unique_ptr<CsvAppender> appender_;
  bool stopped_ = false;
  std::string error_;
  uint64_t rows_ = 0;
};

// A table of chart series as CSV: "Time" and the series' names, then one row for each time any
// series has a point at, in time order, with the values of the series that have one then (the
// others empty). Times are local, in ISO 8601.
std::string SeriesTableCsv(std::span<const std::string> names,
                           std::span<const ChartSeriesBuffer* const> series);

}  // namespace quelby
