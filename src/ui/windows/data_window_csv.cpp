// A data window's values for files and charts: the subscribers to its polls, the CSV
// export and register-map import, the value log, and the grid menu's commands for them.
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <set>

#include "files/csv_file.h"
#include "protocol/value_format.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/whole_file.h"
#include "ui/windows/data_window.h"

namespace quelby {

namespace {

// A register map is a few hundred lines: a bigger file is no map, and is refused before it is read.
constexpr qint64 kMaxImportBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxAliasLength = 1000;
// The error box lists this many faulty lines and counts the rest.
constexpr std::size_t kListedErrors = 20;

std::chrono::system_clock::time_point TimePointOf(const QDateTime& time) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

}  // namespace

void DataWindow::CreateValueActions() {
  gridMenu->addSeparator();
  logValuesAction_ = gridMenu->addAction("Log values to CSV…");
  logValuesAction_->setObjectName("LogValues1");
  logValuesAction_->setCheckable(true);
  QAction* plot = gridMenu->addAction("Plot");
  plot->setObjectName("Plot1");
  QAction* addToChart = gridMenu->addAction("Add to chart");
  addToChart->setObjectName("AddToChart1");
  connect(logValuesAction_, &QAction::triggered, this, [this](bool checked) {
    if (checked) {
      // Checked only once a file is chosen and logging runs.
      logValuesAction_->setChecked(false);
      emit ValueLogRequested();
    } else {
      StopValueLog();
    }
  });
  connect(plot, &QAction::triggered, this, [this] { emit PlotRequested(false); });
  connect(addToChart, &QAction::triggered, this, [this] { emit PlotRequested(true); });
}

template <typename Subscriber>
int DataWindow::AddSubscriber(std::vector<std::pair<int, Subscriber>>& list,
                              Subscriber subscriber) {
  // Only a window that someone logs or plots keeps every poll until drawn. Keeping them from
  // the start again would lose those in the inbox.
  if (valuesSubscribers_.empty() && failureSubscribers_.empty())
    shared_.dataWindows.KeepEveryPoll(document_, true);
  list.emplace_back(nextSubscriberId_, std::move(subscriber));
  return nextSubscriberId_++;
}

template <typename Subscriber>
void DataWindow::RemoveSubscriber(std::vector<std::pair<int, Subscriber>>& list, int id) {
  if (std::erase_if(list, [id](const auto& entry) { return entry.first == id; }) > 0 &&
      valuesSubscribers_.empty() && failureSubscribers_.empty())
    shared_.dataWindows.KeepEveryPoll(document_, false);
}

int DataWindow::SubscribeToValues(ValuesSubscriber subscriber) {
  return AddSubscriber(valuesSubscribers_, std::move(subscriber));
}

void DataWindow::UnsubscribeFromValues(int id) { RemoveSubscriber(valuesSubscribers_, id); }

int DataWindow::SubscribeToFailures(FailureSubscriber subscriber) {
  return AddSubscriber(failureSubscribers_, std::move(subscriber));
}

void DataWindow::UnsubscribeFromFailures(int id) { RemoveSubscriber(failureSubscribers_, id); }

void DataWindow::NotifyValuesPolled(std::span<const uint16_t> words, const QDateTime& time) {
  if (valuesSubscribers_.empty()) return;
  // A subscriber may unsubscribe itself (a log that fails stops): the calls run on a copy.
  const auto subscribers = valuesSubscribers_;
  const PolledValues polled{*this, words, time};
  for (const auto& [id, subscriber] : subscribers) subscriber(polled);
}

void DataWindow::NotifyPollFailed(const QDateTime& time, const QString& error) {
  if (failureSubscribers_.empty()) return;
  const auto subscribers = failureSubscribers_;
  for (const auto& [id, subscriber] : subscribers) subscriber(*this, time, error);
}

int DataWindow::ValueCount() const { return std::min<int>(document_.Length, MaxGridLength); }

int DataWindow::ShownAddress(int position) const {
  return shared_.addressingConvention.load()
             ? document_.Address + NumberBase(functionCombo->currentIndex()) + position + 1
             : document_.Address + position;
}

QString DataWindow::AliasText(int position) const {
  return position >= 0 && position < AliasCount
             ? QString::fromStdString(document_.AliasCells[position])
             : QString();
}

void DataWindow::SetAliasText(int position, const QString& text) {
  gridModel_->setData(gridModel_->index(GridRow(position), AliasColumn(position)), text,
                      Qt::EditRole);
}

QString DataWindow::ValueName(int position) const {
  const QString alias = AliasText(position).trimmed();
  return alias.isEmpty() ? QString::number(ShownAddress(position)) : alias;
}

namespace {

// The registers behind position i's value in `format`: one for bits and 16-bit formats, two or
// four for floats, whose value stands in the first cell of each pair or group only. Empty when
// the cell shows no value.
std::span<const uint16_t> ValueWords(std::span<const uint16_t> polled, int position, bool registers,
                                     const WindowFormat& format) {
  const int count = registers ? RegistersPerValue(format) : 1;
  if (position % count != 0 || position + count > static_cast<int>(polled.size())) return {};
  return polled.subspan(static_cast<std::size_t>(position), static_cast<std::size_t>(count));
}

// The name a CSV file gives the format: "float" for a display format, "int32 CDAB" for a type.
std::string FormatName(const WindowFormat& format) {
  return format.Number ? NumberFormatName(*format.Number) : DisplayFormatName(format.Display);
}

}  // namespace

std::optional<double> DataWindow::NumericValue(int position) const {
  return NumericValue(position,
                      std::span<const uint16_t>(document_.RegisterValues.data(),
                                                static_cast<std::size_t>(document_.PolledCount)));
}

std::optional<double> DataWindow::NumericValue(int position,
                                               std::span<const uint16_t> polled) const {
  const bool registers = document_.Function >= 3;
  const WindowFormat& format = Format();
  const std::span<const uint16_t> words = ValueWords(polled, position, registers, format);
  if (words.empty()) return std::nullopt;
  if (!registers) return words[0];
  const std::optional<NumberValue> value = DecodeNumber(words, 0, ShownFormat(format));
  if (!value) return std::nullopt;
  return value->AsDouble();
}

std::vector<int> DataWindow::SelectedPositions() const {
  std::set<int> positions;
  // Float formats show their value in the first cell of each pair or group only.
  const int step = document_.Function >= 3 ? RegistersPerValue(Format()) : 1;
  const auto take = [&](const QModelIndex& index) {
    const int position = PositionOfCell(index.column(), index.row());
    if (position >= 0 && position < ValueCount() && position % step == 0)
      positions.insert(position);
  };
  for (const QModelIndex& index : grid->selectionModel()->selectedIndexes()) take(index);
  if (positions.empty()) take(grid->currentIndex());
  return {positions.begin(), positions.end()};
}

QString DataWindow::ExportCsv(const QString& path) const {
  const std::span<const uint16_t> polled(document_.RegisterValues.data(),
                                         static_cast<std::size_t>(document_.PolledCount));
  const WindowFormat& format = Format();
  const AsciiMode ascii = Ascii();
  const char separator = DecimalSeparator();
  const bool registers = document_.Function >= 3;
  std::string text = CsvLine(ExportHeader());
  for (int i = 0; i < ValueCount(); ++i) {
    const std::string value =
        i < document_.PolledCount
            ? WindowCellText(polled, static_cast<std::size_t>(i), format, ascii, separator)
            : std::string();
    text += CsvLine(ExportRow(ShownAddress(i), AliasText(i).toStdString(), value,
                              ValueWords(polled, i, registers, format)));
  }
  return WriteWholeFile(path, text);
}

QString DataWindow::ImportCsv(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return QString("Unable to read %1: %2").arg(path, file.errorString());
  if (file.size() > kMaxImportBytes) {
    return QString("%1 is too large for a register map (%2 MB at most).")
        .arg(path)
        .arg(kMaxImportBytes / (1024 * 1024));
  }
  const QByteArray bytes = file.read(kMaxImportBytes + 1);
  if (bytes.size() > kMaxImportBytes)
    return QString("%1 is too large for a register map.").arg(path);
  RegisterMapImport map = ParseRegisterMap(std::string_view(bytes.constData(), bytes.size()));

  // What the file names must fit this window: its addresses, one format it can show.
  std::vector<CsvError> errors = std::move(map.Errors);
  std::optional<WindowFormat> format;
  int formatLine = 0;
  const int first = ShownAddress(0);
  const bool registers = document_.Function >= 3;
  for (const RegisterMapEntry& entry : map.Entries) {
    const auto fail = [&](std::string text) { errors.push_back({entry.Line, std::move(text)}); };
    if (entry.Address < first || entry.Address >= first + ValueCount()) {
      fail("address " + std::to_string(entry.Address) + " is not in this window (" +
           std::to_string(first) + " to " + std::to_string(first + ValueCount() - 1) + ")");
      continue;
    }
    if (entry.Alias.size() > kMaxAliasLength) {
      fail("alias longer than " + std::to_string(kMaxAliasLength) + " characters");
      continue;
    }
    std::optional<WindowFormat> wanted;
    if (entry.Format) {
      wanted = WindowFormat{*entry.Format, std::nullopt};
    } else if (entry.Number) {
      // The display format that reads the registers as this number where there is one ("float32
      // CDAB" is "32bit float"), else the type and order.
      wanted = WindowFormatOf(*entry.Number);
    }
    if (!wanted) continue;
    if (!registers && *wanted != WindowFormat{}) {
      fail("coils and inputs show only decimal, not " + FormatName(*wanted));
    } else if (format && *format != *wanted) {
      fail("format " + FormatName(*wanted) + " differs from " + FormatName(*format) + " on line " +
           std::to_string(formatLine));
    } else if (!format) {
      format = wanted;
      formatLine = entry.Line;
    }
  }
  if (!errors.empty()) {
    std::stable_sort(errors.begin(), errors.end(),
                     [](const CsvError& a, const CsvError& b) { return a.Line < b.Line; });
    QString text = QString("Nothing was imported from %1:").arg(QFileInfo(path).fileName());
    for (std::size_t i = 0; i < std::min(errors.size(), kListedErrors); ++i)
      text += "\n" + QString::fromStdString(CsvErrorText(errors[i]));
    if (errors.size() > kListedErrors)
      text += QString("\n... and %1 more").arg(errors.size() - kListedErrors);
    return text;
  }

  // Typed into the alias cells as the user would: the window counts as changed.
  for (const RegisterMapEntry& entry : map.Entries) {
    SetAliasText(entry.Address - first, QString::fromStdString(entry.Alias));
  }
  if (format && registers) SetFormat(*format);
  return {};
}

void DataWindow::StartValueLog(const QString& path, int keep, std::chrono::milliseconds interval,
                               uint64_t sizeLimit) {
  StopValueLog();
  valueLog_ = std::make_unique<ValueLogWriter>(path.toStdString(), sizeLimit, keep, interval);
  if (valueLogTimer_ == nullptr) {
    valueLogTimer_ = new QTimer(this);
    valueLogTimer_->setSingleShot(true);
    connect(valueLogTimer_, &QTimer::timeout, this, [this] {
      valueLogDue_.reset();
      if (!valueLog_) return;
      // A wait beyond the timer's reach comes in steps.
      const auto due = valueLog_->Due();
      AfterValueLogRow(due && *due > std::chrono::system_clock::now() ? true : valueLog_->Flush());
    });
  }
  valueLogSubscription_ =
      SubscribeToValues([this](const PolledValues& polled) { LogValues(polled); });
  valueLogFailureSubscription_ = SubscribeToFailures(
      [this](const DataWindow&, const QDateTime& time, QString error) { LogFailure(time, error); });
  logValuesAction_->setChecked(true);
  logValuesAction_->setText(QString("Log values to CSV… (%1)").arg(QFileInfo(path).fileName()));
  logValuesAction_->setStatusTip(path);
  emit ValueLogChanged();
}

void DataWindow::StopValueLog() {
  if (!valueLog_) return;
  UnsubscribeFromValues(valueLogSubscription_);
  UnsubscribeFromFailures(valueLogFailureSubscription_);
  valueLogTimer_->stop();
  valueLogDue_.reset();
  // Its end writes the row it holds back.
  valueLog_.reset();
  logValuesAction_->setChecked(false);
  logValuesAction_->setText("Log values to CSV…");
  logValuesAction_->setStatusTip({});
  emit ValueLogChanged();
}

void DataWindow::SetValueLogKeep(int keep) {
  if (valueLog_) valueLog_->SetKeep(keep);
}

void DataWindow::SetValueLogInterval(std::chrono::milliseconds interval) {
  if (!valueLog_) return;
  valueLog_->SetInterval(interval);
  AfterValueLogRow(!valueLog_->Stopped());
}

QString DataWindow::ValueLogPath() const {
  return valueLog_ ? QString::fromStdString(valueLog_->Path()) : QString();
}

std::vector<int> DataWindow::ShownValuePositions() const {
  // A value of several registers stands in its first cell; one that would reach past the
  // window's positions shows nowhere.
  const int width = document_.Function >= 3 ? RegistersPerValue(Format()) : 1;
  std::vector<int> positions;
  positions.reserve(static_cast<std::size_t>(ValueCount() / width));
  for (int position = 0; position + width <= ValueCount(); position += width)
    positions.push_back(position);
  return positions;
}

std::vector<std::string> DataWindow::ValueLogTitleFields() const {
  // Read at every row: a window polling another unit or over another connection, or showing
  // another format, starts a file of its own, as other columns do.
  return ValueLogTitle((document_.FileName.empty()
                            ? windowTitle()
                            : QFileInfo(QString::fromStdString(document_.FileName)).fileName())
                           .toStdString(),
                       document_.DeviceID, functionCombo->currentText().toStdString(),
                       ConnectionName().toStdString(), FormatName(Format()));
}

void DataWindow::LogValues(const PolledValues& polled) {
  const std::vector<int> positions = ShownValuePositions();
  const WindowFormat& format = Format();
  const AsciiMode ascii = Ascii();
  const char separator = DecimalSeparator();
  std::vector<std::string> columns, values;
  columns.reserve(positions.size());
  values.reserve(positions.size());
  for (const int position : positions) {
    columns.push_back(ValueName(position).toStdString());
    values.push_back(
        WindowCellText(polled.words, static_cast<std::size_t>(position), format, ascii, separator));
  }
  AfterValueLogRow(
      valueLog_->Write(TimePointOf(polled.time), ValueLogTitleFields(), columns, values));
}

void DataWindow::LogFailure(const QDateTime& time, const QString& error) {
  std::vector<std::string> columns;
  for (const int position : ShownValuePositions())
    columns.push_back(ValueName(position).toStdString());
  AfterValueLogRow(valueLog_->WriteFailure(TimePointOf(time), ValueLogTitleFields(), columns,
                                           error.toStdString()));
}

void DataWindow::AfterValueLogRow(bool written) {
  if (written) {
    const std::optional<std::chrono::system_clock::time_point> due = valueLog_->Due();
    if (due == valueLogDue_) return;
    valueLogDue_ = due;
    if (!due) {
      valueLogTimer_->stop();
      return;
    }
    // A little after the interval's end, so that its last polls, drained at most every 40 ms,
    // are in.
    using namespace std::chrono;
    const auto wait = duration_cast<milliseconds>(*due - system_clock::now()) + milliseconds(100);
    valueLogTimer_->start(static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 24 * 3600 * 1000)));
    return;
  }
  // Told once, in the error line, where it stays until something else replaces it.
  const QString error = QString::fromStdString(valueLog_->ErrorText());
  StopValueLog();
  ShowErrorText("Value log stopped: " + error, ErrorKind::Note);
}

}  // namespace quelby
