// The main window's commands on data windows and their files: New, Open, Save, Save as, Save and
// Load Windows Set, Close All, the question about unsaved changes that closing asks, opening
// files named on the command line, and the recent files list. No command replaces an existing
// file without asking.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

class QFileDialog;

namespace quelby {

class DataWindow;
class MainWindow;

class WindowCommands : public QObject {
  Q_OBJECT

 public:
  explicit WindowCommands(MainWindow& window);

  // File New. Gives the window it created, or null.
  DataWindow* NewWindow();
  // File Open. Gives the window it created, or null.
  DataWindow* OpenWindow();
  // Save window and Save window as..., for the active data window.
  void SaveWindow();
  void SaveWindowAs();
  void SaveWindowSet();
  void LoadWindowSet();
  void CloseAll();

  // Opens `path` as File Open (a .qpf) or Load Windows Set (a .qps) would, without a dialog,
  // and puts it in front of the recent files. A file that is missing, unreadable or of another
  // kind is refused in the standard error box. False then.
  bool OpenFile(const QString& path);
  // The recent files, the most recent first, from the settings.
  QStringList RecentFiles() const;
  // File > Recent files: opens the entry; one whose file is gone is taken off the list, saying so.
  void OpenRecentFile(const QString& path);
  void ClearRecentFiles();

  // Asks once, for all of `windows` that hold unsaved changes, whether to save them, drop them
  // or keep the windows open; saves them when told to. True when they may close.
  bool ConfirmClose(const QList<DataWindow*>& windows);
  // Saves `window` to its file, asking for a path when `ask` is set or it has none; the caption
  // then names the file. False when cancelled or refused (after saying so).
  bool SaveDataWindow(DataWindow* window, bool ask);

  // The file dialogs of the commands, created (non-native) on first use.
  QFileDialog* openDialog = nullptr;
  QFileDialog* saveDialog = nullptr;
  QFileDialog* openSetDialog = nullptr;
  QFileDialog* saveSetDialog = nullptr;
  // Shows a file dialog and gives the chosen path, empty when cancelled. Tests replace it to
  // answer without a screen.
  std::function<QString(QFileDialog&)> chooseFile = ExecFileDialog;
  static QString ExecFileDialog(QFileDialog& dialog);

 private:
  // File Open and the window set load: a window captioned with the path, stored, filled from the
  // file and committed also when the load fails. False when the load failed; its message then
  // begins with `failurePrefix` (which entry of a set it was).
  bool OpenWindowFile(const QString& path, DataWindow*& window, const QString& failurePrefix = {});
  // The path a file dialog gives, with `suffix` added to a saved name typed without one. Saving
  // over an existing file other than `ownFile` asks first; No shows the dialog again.
  // `suggestion`, when given, is the name the dialog comes up with.
  QString AskPath(QFileDialog*& dialog, const char* name, bool save, const QString& filter,
                  const QString& suffix, const QString& suggestion = {},
                  const QString& ownFile = {});
  // Asks whether to replace the file at `path`.
  bool ConfirmReplace(const QString& path);
  void SaveActiveWindow(bool ask);
  void LoadWindowSetFile(const QString& path);
  // Puts `path` in front of the recent files, or takes it off.
  void UpdateRecentFiles(const QString& path, bool remove);
  // Changes the list in the settings (whose listeners hear of it); one that cannot be written
  // only costs the list.
  void EditRecentFiles(const std::function<void(std::vector<std::string>&)>& edit);

  MainWindow& window_;
  // The folder of the last file chosen in any of the dialogs, where the next one starts; for
  // the session only.
  QString lastFolder_;
};

}  // namespace quelby
