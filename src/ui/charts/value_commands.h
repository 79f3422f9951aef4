// The commands on data windows' values: File > Export to CSV and Import from CSV, logging
// values to CSV files (a window's, or all windows' into a folder), and plotting selected values
// in a new chart or an open one. The file and folder choices are dialogs; what follows them is
// reachable without one, for the tests.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "files/settings_store.h"
#include "ui/common/file_dialog.h"

class QAction;
class QFileDialog;
class QMdiArea;
class QWidget;

namespace quelby {

class ChartWindow;
class DataWindow;

// The main window's commands that act on values: the menus' own actions, which outlive these
// commands.
struct ValueActions {
  QAction* exportCsvAction = nullptr;
  QAction* importCsvAction = nullptr;
  QAction* logValuesAction = nullptr;
  QAction* logAllAction = nullptr;
  QAction* logKeepAction = nullptr;
  QAction* plotAction = nullptr;
  QAction* logIntervalAction = nullptr;
};

class ValueCommands : public QObject {
  Q_OBJECT

 public:
  // `settings` keeps how many rotated files a value log keeps. The file and folder dialogs start
  // in `lastFolder`, which they share with the main window's others, and leave there the folder
  // of what was chosen.
  ValueCommands(QWidget* parent, QMdiArea* area, const ValueActions& actions,
                SettingsStore& settings, QString& lastFolder);

  // Connects a new data window's requests (its grid menu) to these commands.
  void Attach(DataWindow* window);

  // The data window that is active, if the active child is one.
  DataWindow* ActiveDataWindow() const;
  QList<DataWindow*> DataWindows() const;
  QList<ChartWindow*> Charts() const;

  // What the commands do once a file is chosen; failures are told in the error box. True when
  // done.
  bool ExportCsv(DataWindow* window, const QString& path);
  bool ImportCsv(DataWindow* window, const QString& path);
  // Starts a log for each open data window not logging yet, in `folder`, named after its file or
  // caption; windows named alike have their unit, table and connection added
  // ("pump-unit2-Holding registers-Drives.csv"), and then a number, so each has a file of its own.
  void LogAllWindows(const QString& folder);
  void StopAllLogs();
  // How many rotated files each value log keeps (0: all): the logs running and those started
  // later, kept in the settings file. The error text, or "" when the settings file has it.
  int LogGenerations() const { return logGenerations_; }
  QString SetLogGenerations(int keep);
  // At most one row per this many milliseconds (0: every poll), for the logs running and those
  // started later, kept in the settings file as SetLogGenerations.
  int LogInterval() const { return logInterval_; }
  QString SetLogInterval(int milliseconds);
  // The selected values of `window` in `chart`, or in a new chart when it is null; the chart.
  ChartWindow* Plot(DataWindow* window, ChartWindow* chart = nullptr);
  // An empty chart captioned `caption` that keeps `span` ms (a set's chart).
  ChartWindow* NewChart(const QString& caption, int64_t span);
  // A connection has closed: the charts break the lines of the values it polled.
  void ConnectionClosed(uint16_t connectionId);

  // Shows a file or folder dialog and gives the path chosen, empty when cancelled. Tests
  // replace it to answer without a screen.
  std::function<QString(QFileDialog&)> chooseFile = ExecFileDialog;

 private:
  void ChooseExportFile();
  void ChooseImportFile();
  void ChooseLogFile(DataWindow* window);
  void ChooseLogFolder();
  void ChooseLogGenerations();
  void ChooseLogInterval();
  // Asks for a number from 0 to `most` starting at `value`, and gives it to `set`, which says
  // what failed.
  void AskNumber(const QString& title, const QString& label, int value, int most, int step,
                 const std::function<QString(int)>& set);
  void ChooseChart(DataWindow* window, bool addToChart);
  // `dialog`, started in the last folder with `suggestion` (a name) chosen; what it gives moves
  // that folder.
  QString AskPath(QFileDialog& dialog, const QString& suggestion = {});
  // Enables the commands by the active window and shows its logging state.
  void UpdateActions();

  QWidget* parent_;
  QMdiArea* area_;
  const ValueActions actions_;
  SettingsStore& settings_;
  QString& lastFolder_;
  int logGenerations_ = 0;
  int logInterval_ = 0;
  int chartsMade_ = 0;
};

}  // namespace quelby
