#include "ui/charts/value_commands.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "files/value_log_writer.h"
#include "ui/charts/chart_window.h"
#include "ui/common/standard_error.h"
#include "ui/windows/data_window.h"

namespace quelby {

namespace {

const QString kCsvFilter = "CSV file (*.csv)";

// A file name from a window's file or caption: its base name, with what no file name may hold
// replaced.
QString LogFileBase(const DataWindow* window) {
  QString base =
      window->Document().FileName.empty()
          ? window->windowTitle()
          : QFileInfo(QString::fromStdString(window->Document().FileName)).completeBaseName();
  base.replace(QRegularExpression(R"([/\\:*?"<>|\x00-\x1f])"), "_");
  base = base.trimmed();
  return base.isEmpty() || base.startsWith('.') ? "window" + base : base;
}

}  // namespace

ValueCommands::ValueCommands(QWidget* parent, QMdiArea* area, const ValueActions& actions,
                             SettingsStore& settings, QString& lastFolder)
    : QObject(parent),
      parent_(parent),
      area_(area),
      actions_(actions),
      settings_(settings),
      lastFolder_(lastFolder),
      logGenerations_(settings_.General().ValueLogGenerations) {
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
  connect(actions_.plotAction, &QAction::triggered, this, [this] {
    if (DataWindow* window = ActiveDataWindow()) ChooseChart(window, false);
  });
  connect(area_, &QMdiArea::subWindowActivated, this, &ValueCommands::UpdateActions);
  UpdateActions();
}

void ValueCommands::Attach(DataWindow* window) {
  connect(window, &DataWindow::ValueLogRequested, this, [this, window] { ChooseLogFile(window); });
  connect(window, &DataWindow::ValueLogChanged, this, &ValueCommands::UpdateActions);
  connect(window, &DataWindow::PlotRequested, this,
          [this, window](bool addToChart) { ChooseChart(window, addToChart); });
  UpdateActions();
}

DataWindow* ValueCommands::ActiveDataWindow() const {
  QMdiSubWindow* active = area_->activeSubWindow();
  return active != nullptr ? qobject_cast<DataWindow*>(active->widget()) : nullptr;
}

QList<DataWindow*> ValueCommands::DataWindows() const {
  QList<DataWindow*> windows;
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
  if (!path.isEmpty()) window->StartValueLog(path, logGenerations_);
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
  const QList<DataWindow*> windows = DataWindows();
  for (DataWindow* window : windows) {
    if (!window->ValueLogPath().isEmpty()) taken.insert(window->ValueLogPath());
  }
  for (DataWindow* window : windows) {
    if (!window->ValueLogPath().isEmpty()) continue;
    // Windows of one caption get files of their own.
    const QString base = LogFileBase(window);
    QString path = dir.filePath(base + ".csv");
    for (int n = 2; taken.contains(path); ++n)
      path = dir.filePath(QString("%1-%2.csv").arg(base).arg(n));
    taken.insert(path);
    window->StartValueLog(path, logGenerations_);
  }
  UpdateActions();
}

QString ValueCommands::SetLogGenerations(int keep) {
  logGenerations_ = std::max(keep, 0);
  for (DataWindow* window : DataWindows()) window->SetValueLogKeep(logGenerations_);
  try {
    settings_.SaveValueLogGenerations(logGenerations_);
  } catch (const IniWriteError& error) {
    // The logs keep the number all the same; only the next start of the program does not.
    return QString::fromUtf8(error.what());
  }
  return {};
}

void ValueCommands::ChooseLogGenerations() {
  bool chosen = false;
  const int keep = QInputDialog::getInt(
      parent_, "Earlier log files to keep",
      QString("When a value log reaches %1 MB or its columns change, the file is renamed to .1 "
              "and the earlier ones move up a number.\nEarlier files each log keeps (0: all; "
              "beyond the number the oldest is deleted):")
          .arg(ValueLogWriter::DefaultSizeLimit / (1024 * 1024)),
      logGenerations_, 0, 1'000'000, 1, &chosen);
  if (!chosen) return;
  if (const QString error = SetLogGenerations(keep); !error.isEmpty())
    ShowStandardError(parent_, error);
}

void ValueCommands::StopAllLogs() {
  for (DataWindow* window : DataWindows()) window->StopValueLog();
  UpdateActions();
}

ChartWindow* ValueCommands::Plot(DataWindow* window, ChartWindow* chart) {
  const std::vector<int> positions = window->SelectedPositions();
  if (positions.empty()) {
    ShowStandardError(parent_, "Select the value cells to plot.");
    return nullptr;
  }
  if (chart == nullptr) chart = ChartWindow::Create(area_, QString("Chart %1").arg(++chartsMade_));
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
  if (!addToChart || charts.isEmpty()) {
    Plot(window);
    return;
  }
  QStringList captions;
  for (ChartWindow* chart : charts) captions.append(chart->windowTitle());
  bool chosen = false;
  const QString caption =
      QInputDialog::getItem(parent_, "Add to chart", "Chart:", captions, 0, false, &chosen);
  if (!chosen) return;
  Plot(window, charts.at(static_cast<int>(captions.indexOf(caption))));
}

}  // namespace quelby
