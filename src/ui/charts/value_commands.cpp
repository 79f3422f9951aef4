#include "ui/charts/value_commands.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QInputDialog>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <chrono>

#include "files/value_log_writer.h"
#include "ui/charts/chart_window.h"
#include "ui/common/standard_error.h"
#include "ui/windows/data_window.h"

namespace quelby {

namespace {

const QString kCsvFilter = "CSV file (*.csv)";

// `text` with what no file name may hold replaced.
QString FileNameSafe(QString text) {
  static const QRegularExpression unsafe(R"([/\\:*?"<>|\x00-\x1f])");
  return text.replace(unsafe, "_");
}

// A file name from a window's file or caption: its base name, made safe.
QString LogFileBase(const DataWindow* window) {
  const QString base =
      FileNameSafe(
          window->Document().FileName.empty()
              ? window->windowTitle()
              : QFileInfo(QString::fromStdString(window->Document().FileName)).completeBaseName())
          .trimmed();
  return base.isEmpty() || base.startsWith('.') ? "window" + base : base;
}

// What tells a window's log apart from another's of the same name: what its first line names.
QString LogFileQualifier(const DataWindow* window) {
  return FileNameSafe(QString("unit%1-%2-%3")
                          .arg(window->Document().DeviceID)
                          .arg(window->functionCombo->currentText(), window->ConnectionName()));
}

// The largest interval the dialog offers: a day.
constexpr int kMaxLogInterval = 24 * 60 * 60 * 1000;

}  // namespace

ValueCommands::ValueCommands(QWidget* parent, QMdiArea* area, const ValueActions& actions,
                             SettingsStore& settings, QString& lastFolder)
    : QObject(parent),
      parent_(parent),
      area_(area),
      actions_(actions),
      settings_(settings),
      lastFolder_(lastFolder),
      logGenerations_(settings_.General().ValueLogGenerations),
      logInterval_(settings_.General().ValueLogInterval) {
  connect(actions_.exportCsvAction, &QAction::triggered, this, &ValueCommands::ChooseExportFile);
  connect(actions_.importCsvAction, &QAction::triggered, this, &ValueCommands::ChooseImportFile);
  connect(actions_.logValuesAction, &QAction::triggered, this, [this](bool checked) {
    DataWindow* window = ActiveDataWindow();
    if (window == nullptr) return;
    if (checked) {
      ChooseLogFile(window);
    } else {
      window->StopValueLog();
    }
    UpdateActions();
  });
  connect(actions_.logAllAction, &QAction::triggered, this, [this](bool checked) {
    if (checked) {
      ChooseLogFolder();
    } else {
      StopAllLogs();
    }
    UpdateActions();
  });
  connect(actions_.logKeepAction, &QAction::triggered, this, &ValueCommands::ChooseLogGenerations);
  connect(actions_.logIntervalAction, &QAction::triggered, this, &ValueCommands::ChooseLogInterval);
  connect(actions_.plotAction, &QAction::triggered, this, [this] {
    if (DataWindow* window = ActiveDataWindow()) ChooseChart(window, false);
  });
  connect(area_, &QMdiArea::subWindowActivated, this, &ValueCommands::UpdateActions);
  UpdateActions();
}

// Call it once per window: a second call would connect the lambdas again and ask every question
// twice. The captured window is the sender, so it is alive while they run.
void ValueCommands::Attach(DataWindow* window) {
  connect(window, &DataWindow::ValueLogRequested, this, [this, window] { ChooseLogFile(window); });
  connect(window, &DataWindow::ValueLogChanged, this, &ValueCommands::UpdateActions);
  connect(window, &DataWindow::PlotRequested, this,
          [this, window](bool addToChart) { ChooseChart(window, addToChart); });
  UpdateActions();
}

// Null when a chart is the active child or when there is none, as qobject_cast passes null
// through.
DataWindow* ValueCommands::ActiveDataWindow() const {
  QMdiSubWindow* active = area_->activeSubWindow();
  return active != nullptr ? qobject_cast<DataWindow*>(active->widget()) : nullptr;
}

QList<DataWindow*> ValueCommands::DataWindows() const {
  QList<DataWindow*> windows;
  // Creation order does not change with activation, so LogAllWindows hands out numbered names in a
  // steady order.
  for (QMdiSubWindow* child : area_->subWindowList(QMdiArea::CreationOrder)) {
    if (auto* window = qobject_cast<DataWindow*>(child->widget())) windows.append(window);
  }
  return windows;
}

QList<ChartWindow*> ValueCommands::Charts() const {
  QList<ChartWindow*> charts;
  for (QMdiSubWindow* child : area_->subWindowList(QMdiArea::CreationOrder)) {
    if (auto* chart = qobject_cast<ChartWindow*>(child->widget())) charts.append(chart);
  }
  return charts;
}

void ValueCommands::UpdateActions() {
  DataWindow* window = ActiveDataWindow();
  const bool active = window != nullptr;
  actions_.exportCsvAction->setEnabled(active);
  actions_.importCsvAction->setEnabled(active);
  actions_.logValuesAction->setEnabled(active);
  actions_.plotAction->setEnabled(active);
  const QString path = active ? window->ValueLogPath() : QString();
  actions_.logValuesAction->setChecked(!path.isEmpty());
  actions_.logValuesAction->setText(
      path.isEmpty()
          ? QString("&Log values to CSV…")
          : QString("&Log values to CSV… (%1)").arg(QFileInfo(path).fileName().replace('&', "&&")));
  actions_.logValuesAction->setStatusTip(path);
  const QList<DataWindow*> windows = DataWindows();
  actions_.logAllAction->setEnabled(!windows.isEmpty());
  actions_.logAllAction->setChecked(std::any_of(
      windows.begin(), windows.end(), [](DataWindow* w) { return !w->ValueLogPath().isEmpty(); }));
}

// The window returns an error text, and an empty one is success.
bool ValueCommands::ExportCsv(DataWindow* window, const QString& path) {
  const QString error = window->ExportCsv(path);
  if (!error.isEmpty()) ShowStandardError(parent_, error);
  return error.isEmpty();
}

bool ValueCommands::ImportCsv(DataWindow* window, const QString& path) {
  const QString error = window->ImportCsv(path);
  if (!error.isEmpty()) ShowStandardError(parent_, error);
  return error.isEmpty();
}

QString ValueCommands::AskPath(QFileDialog& dialog, const QString& suggestion) {
  if (!lastFolder_.isEmpty()) dialog.setDirectory(lastFolder_);
  if (!suggestion.isEmpty()) dialog.selectFile(suggestion);
  const QString path = chooseFile(dialog);
  if (!path.isEmpty()) {
    lastFolder_ = dialog.fileMode() == QFileDialog::Directory ? QFileInfo(path).absoluteFilePath()
                                                              : QFileInfo(path).absolutePath();
  }
  return path;
}

void ValueCommands::ChooseExportFile() {
  DataWindow* window = ActiveDataWindow();
  if (window == nullptr) return;
  QFileDialog dialog(parent_, "Export to CSV", {}, kCsvFilter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  const QString path = AskPath(dialog, LogFileBase(window) + ".csv");
  if (!path.isEmpty()) ExportCsv(window, path);
}

void ValueCommands::ChooseImportFile() {
  DataWindow* window = ActiveDataWindow();
  if (window == nullptr) return;
  QFileDialog dialog(parent_, "Import from CSV", {}, kCsvFilter);
  dialog.setFileMode(QFileDialog::ExistingFile);
  const QString path = AskPath(dialog);
  if (!path.isEmpty()) ImportCsv(window, path);
}

void ValueCommands::ChooseLogFile(DataWindow* window) {
  QFileDialog dialog(parent_, "Log values to CSV", {}, kCsvFilter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // A log appends to a file it is given again, or puts the old one aside: nothing is replaced.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  const QString path = AskPath(dialog, LogFileBase(window) + "-values.csv");
  if (!path.isEmpty())
    window->StartValueLog(path, logGenerations_, std::chrono::milliseconds(logInterval_));
  UpdateActions();
}

void ValueCommands::ChooseLogFolder() {
  QFileDialog dialog(parent_, "Log all windows");
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  const QString folder = AskPath(dialog);
  if (!folder.isEmpty()) LogAllWindows(folder);
}

void ValueCommands::LogAllWindows(const QString& folder) {
  const QDir dir(folder);
  QSet<QString> taken;
  QHash<QString, int> named;  // how many windows have each name
  const QList<DataWindow*> windows = DataWindows();
  for (DataWindow* window : windows) {
    if (!window->ValueLogPath().isEmpty()) taken.insert(window->ValueLogPath());
    ++named[LogFileBase(window)];
  }
  for (DataWindow* window : windows) {
    if (!window->ValueLogPath().isEmpty()) continue;
    QString base = LogFileBase(window);
    if (named.value(base) > 1) base += "-" + LogFileQualifier(window);
    // Windows alike in all that too (other registers of one unit) get a number.
    QString path = dir.filePath(base + ".csv");
    for (int n = 2; taken.contains(path); ++n)
      path = dir.filePath(QString("%1-%2.csv").arg(base).arg(n));
    taken.insert(path);
    window->StartValueLog(path, logGenerations_, std::chrono::milliseconds(logInterval_));
  }
  UpdateActions();
}

namespace {

// Runs a save of the settings file: the error text, or "" when the file has it. The logs keep
// the number all the same; only the next start of the program does not.
QString SaveError(const std::function<void()>& save) {
  try {
    save();
  } catch (const IniWriteError& error) {
    return QString::fromUtf8(error.what());
  }
  return {};
}

}  // namespace

QString ValueCommands::SetLogGenerations(int keep) {
  logGenerations_ = std::max(keep, 0);
  for (DataWindow* window : DataWindows()) window->SetValueLogKeep(logGenerations_);
  return SaveError([this] { settings_.SaveValueLogGenerations(logGenerations_); });
}

QString ValueCommands::SetLogInterval(int milliseconds) {
  logInterval_ = std::clamp(milliseconds, 0, kMaxLogInterval);
  for (DataWindow* window : DataWindows())
    window->SetValueLogInterval(std::chrono::milliseconds(logInterval_));
  return SaveError([this] { settings_.SaveValueLogInterval(logInterval_); });
}

void ValueCommands::AskNumber(const QString& title, const QString& label, int value, int most,
                              int step, const std::function<QString(int)>& set) {
  bool chosen = false;
  const int number = QInputDialog::getInt(parent_, title, label, value, 0, most, step, &chosen);
  if (!chosen) return;
  if (const QString error = set(number); !error.isEmpty()) ShowStandardError(parent_, error);
}

void ValueCommands::ChooseLogGenerations() {
  AskNumber("Earlier log files to keep",
            QString("When a value log reaches %1 MB or its columns change, the file is renamed to "
                    ".1 and the earlier ones move up a number.\nEarlier files each log keeps (0: "
                    "all; beyond the number the oldest is deleted):")
                .arg(ValueLogWriter::DefaultSizeLimit / (1024 * 1024)),
            logGenerations_, 1'000'000, 1, [this](int keep) { return SetLogGenerations(keep); });
}

void ValueCommands::ChooseLogInterval() {
  AskNumber("Log interval",
            "At most one row per this many milliseconds, the last poll of each interval; failed "
            "polls count as polls (0: every poll):",
            logInterval_, kMaxLogInterval, 100,
            [this](int interval) { return SetLogInterval(interval); });
}

void ValueCommands::StopAllLogs() {
  for (DataWindow* window : DataWindows()) window->StopValueLog();
  UpdateActions();
}

ChartWindow* ValueCommands::Plot(DataWindow* window, ChartWindow* chart) {
  const std::vector<int> positions = window->SelectedPositions();
  // Checked before a chart is made, so an empty selection neither opens an empty chart nor uses up
  // a number.
  if (positions.empty()) {
    ShowStandardError(parent_, "Select the value cells to plot.");
    return nullptr;
  }
  // The counter goes up and is not lowered when a chart closes, so a caption is not given out
  // twice by this object.
  if (chart == nullptr) chart = ChartWindow::Create(area_, QString("Chart %1").arg(++chartsMade_));
  // AddSeries skips values that the chart already plots, so overlapping selections can be added.
  for (const int position : positions) chart->AddSeries(window, position);
  return chart;
}

ChartWindow* ValueCommands::NewChart(const QString& caption, int64_t span) {
  ChartWindow* chart = ChartWindow::Create(area_, caption);
  chart->SetSpan(span);
  return chart;
}

void ValueCommands::ConnectionClosed(uint16_t connectionId) {
  for (ChartWindow* chart : Charts()) chart->BreakLines(connectionId);
}

void ValueCommands::ChooseChart(DataWindow* window, bool addToChart) {
  const QList<ChartWindow*> charts = Charts();
  // With no chart open, a request to add to one makes a new chart instead of showing an empty
  // list.
  if (!addToChart || charts.isEmpty()) {
    Plot(window);
    return;
  }
  QStringList captions;
  for (ChartWindow* chart : charts) captions.append(chart->windowTitle());
  bool chosen = false;
  // The list is not editable, so the answer is one of the captions, and its index is also the
  // chart's index in `charts`.
  const QString caption =
      QInputDialog::getItem(parent_, "Add to chart", "Chart:", captions, 0, false, &chosen);
  if (!chosen) return;
  Plot(window, charts.at(static_cast<int>(captions.indexOf(caption))));
}

}  // namespace quelby
