#include "ui/shell/window_commands.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <string>
#include <vector>

#include "files/settings_file.h"
#include "files/window_file.h"
#include "files/window_set_file.h"
#include "platform/textconv.h"
#include "ui/charts/chart_window.h"
#include "ui/charts/value_commands.h"
#include "ui/common/standard_error.h"
#include "ui/shell/main_window.h"
#include "ui/windows/data_window.h"
#include "ui/windows/data_window_file.h"

namespace quelby {

namespace {

QStringList Captions(const QList<DataWindow*>& windows) {
  QStringList captions;
  for (const DataWindow* window : windows) captions.append(window->windowTitle());
  return captions;
}

// Why `path` cannot be read as a file, in the system's words; empty when it can.
QString UnreadableReason(const QString& path) {
  return QString::fromLocal8Bit(
      quelby::UnreadableReason(QFile::encodeName(path).toStdString()).c_str());
}

// Only the part after the last dot counts, in upper or lower case.
bool IsWindowSetFile(const QString& path) {
  return QFileInfo(path).suffix().compare(WindowSetFileSuffix, Qt::CaseInsensitive) == 0;
}

// Two names of one file compare equal: by the file itself when it exists, else by the path.
QString FileKey(const QString& path) {
  const QFileInfo info(path);
  const QString canonical = info.canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// The name a window is saved under unless the user types another: its own file, or for a window
// that has none its caption ("NONAME2.qpf"), never what an earlier window was saved as.
QString SuggestedFileName(const DataWindow& window) {
  if (!window.Document().FileName.empty()) {
    return QFileInfo(QString::fromStdString(window.Document().FileName)).absoluteFilePath();
  }
  return QFileInfo(window.windowTitle()).fileName() + "." + WindowFileSuffix;
}

// What tells windows of one caption apart: the definition they show.
QString Definition(const DataWindow& window) {
  return QString("%1, device %2, address %3, length %4")
      .arg(window.functionCombo->currentText(), window.deviceIdEdit->text(),
           window.addressEdit->text(), window.lengthEdit->text());
}

// The first file that more than one of `windows` names, with those windows; none when each
// names its own.
QList<const DataWindow*> SharingOneFile(const QList<DataWindow*>& windows, QString& file) {
  QList<QString> keys;
  QList<QList<const DataWindow*>> sharing;
  for (const DataWindow* window : windows) {
    if (window->Document().FileName.empty()) continue;
    const QString key = FileKey(QString::fromStdString(window->Document().FileName));
    const qsizetype at = keys.indexOf(key);
    if (at < 0) {
      keys.append(key);
      sharing.append({window});
    } else {
      sharing[at].append(window);
    }
  }
  for (qsizetype i = 0; i < keys.size(); ++i) {
    if (sharing[i].size() > 1) {
      file = QString::fromStdString(sharing[i][0]->Document().FileName);
      return sharing[i];
    }
  }
  return {};
}

QList<DataWindow*> WithoutFile(const QList<DataWindow*>& windows) {
  QList<DataWindow*> unsaved;
  for (DataWindow* window : windows) {
    if (window->Document().FileName.empty()) unsaved.append(window);
  }
  return unsaved;
}

}  // namespace

WindowCommands::WindowCommands(MainWindow& window) : window_(window) {}

DataWindow* WindowCommands::NewWindow() {
  const QString caption = QString("NONAME%1").arg(window_.mdiArea->subWindowList().size() + 1);
  if (!window_.RoomForWindow()) return nullptr;
  DataWindow* window = window_.NewDataWindow(caption);
  window_.dataWindows.Commit(window_.dataWindows.Store(&window->Document()));
  return window;
}

// True means the caller may go on and close; nothing is closed here. Windows without changes are
// not mentioned, and with none changed no box appears.
bool WindowCommands::ConfirmClose(const QList<DataWindow*>& windows) {
  QList<DataWindow*> changed;
  for (DataWindow* window : windows) {
    if (window->Changed()) changed.append(window);
  }
  if (changed.isEmpty()) return true;

  const QStringList captions = Captions(changed);
  // One changed window is named in the question itself; three give "Save the changes to 3 data
  // windows?" with their captions listed below.
  const bool one = changed.size() == 1;
  QMessageBox box(
      QMessageBox::Warning, QApplication::applicationName(),
      one ? QString("Save the changes to %1?").arg(captions[0])
          : QString("Save the changes to %1 data windows?").arg(changed.size()),
      (one ? QMessageBox::Save : QMessageBox::SaveAll) | QMessageBox::Discard | QMessageBox::Cancel,
      &window_);
  box.setObjectName("SaveChangesBox");
  box.setInformativeText(one ? QString("Its changes are lost if you close it without saving.")
                             : captions.join('\n'));
  box.setDefaultButton(one ? QMessageBox::Save : QMessageBox::SaveAll);
  const int answer = box.exec();
  // The windows keep their changed state, so the caller has to close them in a way that does not
  // ask again, as CloseAll does.
  if (answer == QMessageBox::Discard) return true;
  // Cancel, and Escape or closing the box, which Qt answers as Cancel, keep the windows open.
  if (answer != QMessageBox::Save && answer != QMessageBox::SaveAll) return false;
  // A path dialog cancelled, or a file that cannot be written, keeps everything open.
  for (DataWindow* window : changed) {
    // Only a window without a file brings up the path dialog. Windows saved before one that fails
    // stay saved.
    if (!SaveDataWindow(window, false)) return false;
  }
  return true;
}

bool WindowCommands::ConfirmReplace(const QString& path) {
  QMessageBox box(QMessageBox::Warning, QApplication::applicationName(),
                  QString("%1 already exists.").arg(path), QMessageBox::Yes | QMessageBox::No,
                  &window_);
  box.setObjectName("ReplaceFileBox");
  box.setInformativeText("Do you want to replace it?");
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

QString WindowCommands::AskPath(QFileDialog*& dialog, const char* name, bool save,
                                const QString& filter, const QString& suffix,
                                const QString& suggestion, const QString& ownFile) {
  if (dialog == nullptr) {
    dialog = new QFileDialog(&window_);
    dialog->setObjectName(name);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilter(filter);
    dialog->setDefaultSuffix(suffix);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // The set file of a load may be missing: it then loads nothing.
    dialog->setFileMode(save || &dialog == &openSetDialog ? QFileDialog::AnyFile
                                                          : QFileDialog::ExistingFile);
    // The question is asked below, after the default suffix is added and also when a test
    // answers for the dialog.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
  }
  QString& lastFolder = window_.lastFolder;
  if (!lastFolder.isEmpty()) dialog->setDirectory(lastFolder);
  if (!suggestion.isEmpty()) dialog->selectFile(suggestion);
  for (;;) {
    QString path = chooseFile(*dialog);
    if (save && !path.isEmpty() && QFileInfo(path).suffix().isEmpty()) {
      path += "." + suffix;
    }
    if (path.isEmpty()) return path;
    // The next dialog, and a name suggested without a directory, go where this one went.
    lastFolder = QFileInfo(path).absolutePath();
    dialog->setDirectory(lastFolder);
    // Saving to the file one is editing replaces nothing of someone else's.
    if (!save || !QFileInfo(path).isFile() ||
        (!ownFile.isEmpty() && FileKey(path) == FileKey(ownFile)) || ConfirmReplace(path)) {
      return path;
    }
    dialog->selectFile(path);  // No: the dialog again, to choose another name
  }
}

bool WindowCommands::OpenWindowFile(const QString& path, DataWindow*& window,
                                    const QString& failurePrefix) {
  window = window_.NewDataWindow(path);
  const int32_t slot = window_.dataWindows.Store(&window->Document());
  bool loaded = true;
  bool refused = false;
  try {
    LoadWindowFile(*window, path, window_.addressingConvention.load());
  } catch (const WindowFileError& error) {
    // No window file, or one whose window would write or poll beyond its ranges: nothing of it
    // is kept, so no window is left to poll a definition nobody gave.
    loaded = false;
    refused = true;
    ShowStandardError(&window_, failurePrefix + QString::fromUtf8(error.what()));
  } catch (const ConversionError& error) {
    loaded = false;
    ShowStandardError(&window_, failurePrefix + QString::fromUtf8(error.what()));
  }
  // Also after a failed load: every window created keeps its slot.
  window_.dataWindows.Commit(slot);
  // Filled from its file, the window holds no work of the user's yet.
  window->SetChanged(false);
  if (refused) {
    window->CloseWithoutAsking();
    window = nullptr;
  }
  return loaded;
}

DataWindow* WindowCommands::OpenWindow() {
  const QString path = AskPath(openDialog, "OpenDialog", false, WindowFileFilter, WindowFileSuffix);
  if (path.isEmpty() || !window_.RoomForWindow()) return nullptr;
  DataWindow* window = nullptr;
  const QString absolute = QFileInfo(path).absoluteFilePath();
  OpenWindowFile(absolute, window);
  if (window != nullptr) UpdateRecentFiles(absolute, false);
  return window;
}

bool WindowCommands::OpenFile(const QString& path) {
  const QString absolute = QFileInfo(path).absoluteFilePath();
  const bool set = IsWindowSetFile(absolute);
  if (!set && QFileInfo(absolute).suffix().compare(WindowFileSuffix, Qt::CaseInsensitive) != 0) {
    ShowStandardError(&window_, QString("%1 is neither a window file (.%2) nor a window set "
                                        "file (.%3)")
                                    .arg(absolute, WindowFileSuffix, WindowSetFileSuffix));
    return false;
  }
  if (const QString reason = UnreadableReason(absolute); !reason.isEmpty()) {
    ShowStandardError(&window_, QString("Cannot open %1: %2").arg(absolute, reason));
    return false;
  }
  if (set) {
    LoadWindowSetFile(absolute);
  } else if (window_.RoomForWindow()) {
    DataWindow* window = nullptr;
    OpenWindowFile(absolute, window);
    if (window == nullptr) return false;
  } else {
    return false;
  }
  UpdateRecentFiles(absolute, false);
  return true;
}

QStringList WindowCommands::RecentFiles() const {
  QStringList files;
  for (const std::string& file : window_.Settings().RecentFiles()) {
    files.append(QString::fromStdString(file));
  }
  return files;
}

void WindowCommands::OpenRecentFile(const QString& path) {
  if (const QString reason = UnreadableReason(path); !reason.isEmpty()) {
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(),
                    QString("Cannot open %1: %2").arg(path, reason), QMessageBox::Ok, &window_);
    box.setObjectName("RecentFileGoneBox");
    box.setInformativeText("It has been taken off the recent files.");
    // Done before the box is shown, so the list has been edited by the time the text says so. The
    // entry is matched as a whole string, so `path` must be spelled as in the list.
    UpdateRecentFiles(path, true);
    box.exec();
    return;
  }
  OpenFile(path);
}

void WindowCommands::ClearRecentFiles() {
  EditRecentFiles([](std::vector<std::string>& files) { files.clear(); });
}

void WindowCommands::UpdateRecentFiles(const QString& path, bool remove) {
  const std::string entry = path.toStdString();
  // `entry` can be captured by reference because EditRecentFiles runs the function before it
  // returns.
  EditRecentFiles([&entry, remove](std::vector<std::string>& files) {
    if (remove) {
      files.erase(std::remove(files.begin(), files.end(), entry), files.end());
    } else {
      files = WithRecentFile(std::move(files), entry);
    }
  });
}

void WindowCommands::EditRecentFiles(const std::function<void(std::vector<std::string>&)>& edit) {
  try {
    window_.Settings().EditRecentFiles(edit);
  } catch (const IniWriteError&) {
    // Opening and saving go on; only the list is not kept.
  }
}

bool WindowCommands::SaveDataWindow(DataWindow* window, bool ask) {
  QString path = QString::fromStdString(window->Document().FileName);
  if (ask || path.isEmpty()) {
    path = AskPath(saveDialog, "SaveDialog", true, WindowFileFilter, WindowFileSuffix,
                   SuggestedFileName(*window), QString::fromStdString(window->Document().FileName));
    if (path.isEmpty()) return false;
  }
  try {
    SaveWindowFile(*window, path);
  } catch (const IniWriteError& error) {
    ShowStandardError(&window_, QString::fromUtf8(error.what()));
    return false;
  }
  window->SetChanged(false);
  // The caption names the file, as after File Open.
  window->setWindowTitle(path);
  if (QMdiSubWindow* frame = window->Frame()) frame->setWindowTitle(path);
  UpdateRecentFiles(QFileInfo(path).absoluteFilePath(), false);
  return true;
}

void WindowCommands::SaveActiveWindow(bool ask) {
  QMdiSubWindow* frame = window_.mdiArea->currentSubWindow();
  // The cast gives null for a subwindow that holds some other kind of widget, and the command then
  // does nothing.
  DataWindow* window = frame != nullptr ? qobject_cast<DataWindow*>(frame->widget()) : nullptr;
  if (window != nullptr) SaveDataWindow(window, ask);
}

void WindowCommands::SaveWindow() { SaveActiveWindow(false); }

void WindowCommands::SaveWindowAs() { SaveActiveWindow(true); }

void WindowCommands::SaveWindowSet() {
  // A set names window files: a window without one would be left out without a word.
  const QList<DataWindow*> unsaved = WithoutFile(window_.OpenDataWindows());
  bool savedFirst = false;
  if (!unsaved.isEmpty()) {
    const bool one = unsaved.size() == 1;
    QMessageBox box(
        QMessageBox::Question, QApplication::applicationName(),
        one ? QString("%1 has no file, so the set cannot name it.").arg(unsaved[0]->windowTitle())
            : QString("%1 data windows have no file, so the set cannot name them.")
                  .arg(unsaved.size()),
        (one ? QMessageBox::Save : QMessageBox::SaveAll) | QMessageBox::Ignore |
            QMessageBox::Cancel,
        &window_);
    box.setObjectName("SetWithoutFilesBox");
    box.setInformativeText(
        (one ? QString() : Captions(unsaved).join('\n') + "\n\n") +
        QString("Save %1 first, or leave %1 out of the set?").arg(one ? "it" : "them"));
    box.button(QMessageBox::Ignore)->setText("Leave Out");
    box.setDefaultButton(one ? QMessageBox::Save : QMessageBox::SaveAll);
    const int answer = box.exec();
    if (answer == QMessageBox::Save || answer == QMessageBox::SaveAll) {
      // A window whose path dialog is cancelled is left out, and named below.
      for (DataWindow* window : unsaved) SaveDataWindow(window, false);
      savedFirst = true;
    } else if (answer != QMessageBox::Ignore) {
      return;
    }
  }

  // Loaded, such a set opens one file twice, and saving either window overwrites the other.
  QString shared;
  const QList<const DataWindow*> sharing = SharingOneFile(window_.OpenDataWindows(), shared);
  if (!sharing.isEmpty()) {
    QStringList definitions;
    for (const DataWindow* window : sharing) definitions.append("    " + Definition(*window));
    QMessageBox box(
        QMessageBox::Warning, QApplication::applicationName(),
        QString("%1 data windows name one file, so no set was saved.").arg(sharing.size()),
        QMessageBox::Ok, &window_);
    box.setObjectName("SetNamesOneFileTwiceBox");
    box.setInformativeText(QString("%1 is the file of\n%2\n\nSave all but one of them under "
                                   "another name (Save window as), then save the set again.")
                               .arg(shared, definitions.join('\n')));
    box.exec();
    return;
  }

  const QString path =
      AskPath(saveSetDialog, "SaveSceneDialog", true, WindowSetFileFilter, WindowSetFileSuffix);
  if (path.isEmpty()) return;
  std::vector<std::string> files;
  std::vector<const DataWindow*> named;
  for (const DataWindow* window : window_.OpenDataWindows()) {
    if (window->Document().FileName.empty()) continue;
    files.push_back(window->Document().FileName);
    named.push_back(window);
  }
  // A chart keeps the series of the windows the set names; one left with none is not saved.
  std::vector<WindowSetChart> charts;
  for (const ChartWindow* chart : window_.Values().Charts()) {
    WindowSetChart saved{
        chart->windowTitle().toStdString(), static_cast<int32_t>(chart->Span() / 1000), {}};
    for (int s = 0; s < chart->SeriesCount(); ++s) {
      const auto at = std::find(named.begin(), named.end(), chart->SeriesWindow(s));
      if (at == named.end()) continue;
      saved.Series.emplace_back(static_cast<int32_t>(at - named.begin()), chart->SeriesPosition(s));
    }
    if (!saved.Series.empty()) charts.push_back(std::move(saved));
  }
  try {
    WriteWindowSet(path.toStdString(), files, charts);
  } catch (const IniWriteError& error) {
    ShowStandardError(&window_, QString::fromUtf8(error.what()));
    return;
  }
  UpdateRecentFiles(QFileInfo(path).absoluteFilePath(), false);
  const QList<DataWindow*> leftOut = WithoutFile(window_.OpenDataWindows());
  if (savedFirst && !leftOut.isEmpty()) {
    QMessageBox box(QMessageBox::Information, QApplication::applicationName(),
                    "Left out of the set, as they have no file:", QMessageBox::Ok, &window_);
    box.setObjectName("LeftOutOfSetBox");
    box.setInformativeText(Captions(leftOut).join('\n'));
    box.exec();
  }
}

void WindowCommands::LoadWindowSet() {
  const QString path =
      AskPath(openSetDialog, "OpenSceneDialog", false, WindowSetFileFilter, WindowSetFileSuffix);
  if (path.isEmpty()) return;
  LoadWindowSetFile(path);
  // The dialog takes a name that does not exist (it loads nothing): no use in the list.
  if (QFileInfo(path).isFile()) UpdateRecentFiles(QFileInfo(path).absoluteFilePath(), false);
}

void WindowCommands::LoadWindowSetFile(const QString& path) {
  const WindowSetReader set(path.toStdString());
  int32_t count = 0;
  try {
    count = set.Count();
  } catch (const ConversionError& error) {
    ShowStandardError(&window_, QString::fromUtf8(error.what()));
    return;
  }
  std::vector<DataWindow*> opened;
  for (int32_t i = 0; i < count; ++i) {
    if (!window_.RoomForWindow()) break;
    DataWindow* window = nullptr;
    const bool loaded =
        OpenWindowFile(set.WindowFile(i), window, QString::fromStdString(set.EntryFailure(i)));
    opened.push_back(window);
    if (!loaded) break;
  }
  // The charts of the windows that opened; a series of any other is left out.
  for (const WindowSetChart& saved : set.Charts()) {
    std::vector<std::pair<DataWindow*, int>> series;
    for (const auto& [index, position] : saved.Series) {
      if (index >= 0 && index < static_cast<int32_t>(opened.size()) && opened[index] != nullptr)
        series.emplace_back(opened[index], position);
    }
    if (series.empty()) continue;
    ChartWindow* chart =
        window_.Values().NewChart(DecodeFileText(saved.Caption), int64_t{saved.SpanSeconds} * 1000);
    for (const auto& [window, position] : series) chart->AddSeries(window, position);
  }
}

void WindowCommands::CloseAll() {
  // One question for all of them.
  const QList<DataWindow*> windows = window_.OpenDataWindows();
  // All or nothing: a cancelled question or a failed save leaves every window open.
  if (!ConfirmClose(windows)) return;
  // Goes through the list taken above, so closing a window does not disturb the loop; the user has
  // already been asked.
  for (DataWindow* window : windows) window->CloseWithoutAsking();
  window_.UpdateCloseAll();
}

}  // namespace quelby
