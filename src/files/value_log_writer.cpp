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

constexpr char kGenerationsSection[] = "General";
constexpr char kGenerationsKey[] = "ValueLogGenerations";

}  // namespace

int ReadValueLogGenerations(const IniFile& settings) {
  const std::optional<int32_t> keep =
      TryStrToInt(settings.ReadString(kGenerationsSection, kGenerationsKey, "0"));
  return keep && *keep > 0 ? *keep : 0;
}

void WriteValueLogGenerations(IniFile& settings, int keep) {
  settings.WriteInteger(kGenerationsSection, kGenerationsKey, std::max(keep, 0));
}

ValueLogWriter::ValueLogWriter(std::string path, uint64_t sizeLimit, int keep)
    : path_(std::move(path)), sizeLimit_(sizeLimit), keep_(keep) {}

ValueLogWriter::~ValueLogWriter() = default;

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
  if (stopped_) return false;
  try {
    if (!appender_ || !std::ranges::equal(title, title_) ||
        !std::ranges::equal(columns, columns_)) {
      if (appender_) appender_->Close();
      title_.assign(title.begin(), title.end());
      columns_.assign(columns.begin(), columns.end());
      std::string header = CsvLine(title_) + CsvLine(ValueLogHeader(columns_));
      // Rows go on under the same header (a log resumed after a restart); a file with another
      // one is put aside, as rows under a header not theirs would make neither readable.
      if (HoldsOtherRows(path_, header)) {
        if (std::string failure = PutAside(path_, keep_); !failure.empty()) return Stop(failure);
      }
      appender_ = std::make_unique<CsvAppender>(path_, std::move(header), sizeLimit_, keep_);
    }
    if (!appender_->Append(CsvLine(ValueLogRow(time, values)))) return Stop(appender_->ErrorText());
    ++rows_;
    return true;
  } catch (...) {
    stopped_ = true;
    error_ = "Unable to write to " + path_ + ": out of memory";
    return false;
  }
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
