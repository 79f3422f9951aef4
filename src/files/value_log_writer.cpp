#include "files/value_log_writer.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>

#include "files/csv_file.h"
#include "platform/ini_file.h"
#include "platform/textconv.h"
#include "protocol/value_codec.h"

namespace quelby {

namespace {

// Whether the file at `path` is a regular file that does not begin with `header`: one to put
// aside before a log with that header starts. Devices, pipes and other special files are never
// read nor moved (a log to /dev/null or a terminal writes there).
bool HoldsOtherRows(const std::string& path, const std::string& header) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) == 0)
    return false;
  std::ifstream file(path, std::ios::binary);
  std::string start(header.size(), '\0');
  file.read(start.data(), static_cast<std::streamsize>(start.size()));
  return file.gcount() != static_cast<std::streamsize>(header.size()) || start != header;
}

// A chart's points are doubles whatever the registers held: each in the shortest text that
// reads back to it.
constexpr NumberFormat SeriesFormat{
    NumberType::Float64, WordOrder::ABCD, Radix::Decimal, {FloatDigits::Shortest, false}};

constexpr char kGeneralSection[] = "General";
constexpr char kGenerationsKey[] = "ValueLogGenerations";
constexpr char kIntervalKey[] = "ValueLogInterval";
// The last column of the header: a failed poll's error.
constexpr char kErrorColumn[] = "Error";

// A number of the [General] section above 0, else 0.
int ReadPositive(const IniFile& settings, const char* key) {
  const std::optional<int32_t> value = TryStrToInt(settings.ReadString(kGeneralSection, key, "0"));
  return value && *value > 0 ? *value : 0;
}

}  // namespace

int ReadValueLogGenerations(const IniFile& settings) {
  return ReadPositive(settings, kGenerationsKey);
}

void WriteValueLogGenerations(IniFile& settings, int keep) {
  settings.WriteInteger(kGeneralSection, kGenerationsKey, std::max(keep, 0));
}

int ReadValueLogInterval(const IniFile& settings) { return ReadPositive(settings, kIntervalKey); }

void WriteValueLogInterval(IniFile& settings, int milliseconds) {
  settings.WriteInteger(kGeneralSection, kIntervalKey, std::max(milliseconds, 0));
}

ValueLogWriter::ValueLogWriter(std::string path, uint64_t sizeLimit, int keep,
                               std::chrono::milliseconds interval)
    : path_(std::move(path)),
      sizeLimit_(sizeLimit),
      keep_(keep),
      interval_(std::max(interval, std::chrono::milliseconds(0))) {}

ValueLogWriter::~ValueLogWriter() { Flush(); }

void ValueLogWriter::SetKeep(int keep) {
  keep_ = keep;
  if (appender_) appender_->SetKeep(keep);
}

bool ValueLogWriter::Stop(std::string error) {
  stopped_ = true;
  error_ = std::move(error);
  appender_.reset();
  return false;
}

bool ValueLogWriter::Write(std::chrono::system_clock::time_point time,
                           std::span<const std::string> title, std::span<const std::string> columns,
                           std::span<const std::string> values) noexcept {
  return Put(time, title, columns, values, {});
}

bool ValueLogWriter::WriteFailure(std::chrono::system_clock::time_point time,
                                  std::span<const std::string> title,
                                  std::span<const std::string> columns,
                                  std::string_view error) noexcept {
  return Put(time, title, columns, {}, error);
}

int64_t ValueLogWriter::IntervalOf(std::chrono::system_clock::time_point time) const {
  using std::chrono::milliseconds;
  return std::chrono::floor<milliseconds>(time).time_since_epoch() / interval_;
}

void ValueLogWriter::SetInterval(std::chrono::milliseconds interval) noexcept {
  // The row held back belongs to the intervals it was held for.
  Flush();
  interval_ = std::max(interval, std::chrono::milliseconds(0));
  writtenInterval_.reset();
}

std::optional<std::chrono::system_clock::time_point> ValueLogWriter::Due() const {
  if (!held_ || stopped_) return std::nullopt;
  return std::chrono::system_clock::time_point((heldInterval_ + 1) * interval_);
}

bool ValueLogWriter::Flush() noexcept {
  if (stopped_) return false;
  if (!held_) return true;
  held_ = false;
  try {
    writtenInterval_ = heldInterval_;
    return Append(heldTime_, heldTitle_, heldColumns_, heldValues_, heldError_);
  } catch (...) {
    return Stop("Unable to write to " + path_ + ": out of memory");
  }
}

bool ValueLogWriter::Put(std::chrono::system_clock::time_point time,
                         std::span<const std::string> title, std::span<const std::string> columns,
                         std::span<const std::string> values, std::string_view error) noexcept {
  if (stopped_) return false;
  try {
    if (interval_.count() == 0) return Append(time, title, columns, values, error);
    const int64_t interval = IntervalOf(time);
    if (held_ && interval != heldInterval_ && !Flush()) return false;
    // Polls drained after their interval's row went out (a late drain): one row per interval.
    if (writtenInterval_ == interval) return true;
    held_ = true;
    heldInterval_ = interval;
    heldTime_ = time;
    heldTitle_.assign(title.begin(), title.end());
    heldColumns_.assign(columns.begin(), columns.end());
    heldValues_.assign(values.begin(), values.end());
    heldError_.assign(error);
    return true;
  } catch (...) {
    return Stop("Unable to write to " + path_ + ": out of memory");
  }
}

bool ValueLogWriter::Append(std::chrono::system_clock::time_point time,
                            std::span<const std::string> title,
                            std::span<const std::string> columns,
                            std::span<const std::string> values, std::string_view error) {
  if (!appender_ || !std::ranges::equal(title, title_) || !std::ranges::equal(columns, columns_)) {
    if (appender_) appender_->Close();
    title_.assign(title.begin(), title.end());
    columns_.assign(columns.begin(), columns.end());
    std::vector<std::string> header = ValueLogHeader(columns_);
    header.emplace_back(kErrorColumn);
    std::string lines = CsvLine(title_) + CsvLine(header);
    // Rows go on under the same header (a log resumed after a restart); a file with another
    // one is put aside, as rows under a header not theirs would make neither readable.
    if (HoldsOtherRows(path_, lines)) {
      if (std::string failure = PutAside(path_, keep_); !failure.empty()) return Stop(failure);
    }
    appender_ = std::make_unique<CsvAppender>(path_, std::move(lines), sizeLimit_, keep_);
  }
  // A failed poll's values are empty: every row has as many fields as the header.
  row_ = ValueLogRow(time, values);
  row_.resize(columns.size() + 1);
  row_.emplace_back(error);
  if (!appender_->Append(CsvLine(row_))) return Stop(appender_->ErrorText());
  ++rows_;
  return true;
}

std::string SeriesValueText(double value, char decimalSeparator) {
  return ValueText({NumberType::Float64, std::bit_cast<uint64_t>(value)}, SeriesFormat,
                   decimalSeparator);
}

std::string SeriesTableCsv(std::span<const std::string> names,
                           std::span<const ChartSeriesBuffer* const> series, int64_t from,
                           int64_t to) {
  // time -> one value text per series
  std::map<int64_t, std::vector<std::string>> rows;
  for (std::size_t s = 0; s < series.size(); ++s) {
    const ChartSeriesBuffer& buffer = *series[s];
    for (std::size_t i = 0; i < buffer.Size(); ++i) {
      const ChartPoint& point = buffer.At(i);
      if (point.Break || point.Time < from || point.Time > to) continue;
      auto& row = rows[point.Time];
      row.resize(series.size());
      row[s] = SeriesValueText(point.Value, '.');
    }
  }
  std::string text = CsvLine(ValueLogHeader(names));
  for (auto& [time, values] : rows) {
    values.resize(series.size());
    text += CsvLine(ValueLogRow(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(time)), values));
  }
  return text;
}

}  // namespace quelby
