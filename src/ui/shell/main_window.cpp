#include "ui/shell/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "files/settings_file.h"
#include "platform/textconv.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"
#include "ui/dialogs/connection_settings_dialog.h"
#include "ui/dialogs/scan_rate_dialog.h"
#include "ui/dialogs/threshold_dialog.h"
#include "ui/dialogs/write_dialogs.h"
#include "ui/shell/aux_windows.h"
#include "ui/shell/splash_screen.h"
#include "ui/windows/data_window.h"
#include "ui/windows/data_window_file.h"

namespace quelby {

namespace {

constexpr int PanelWidth = 150;
// Room around a panel's text: its sunken frame and a little air.
constexpr int PanelPadding = 10;
// Texts as long as the traffic panels usually show, to size them before the first one; a longer
// one widens its panel when it comes.
constexpr const char* PanelTemplates[] = {"",
                                          "Tx : 999.99 KB    9999.999 KB/s",
                                          "Rx : 999.99 KB    9999.999 KB/s",
                                          "Requests : 9999999   999.99/s",
                                          "Responses : 9999999   999.99/s",
                                          ""};

// A plain drawn picture for commands whose theme icon is missing.
QIcon GlyphIcon(const QString& themeName, const QString& glyph) {
  QIcon icon = QIcon::fromTheme(themeName);
  if (!icon.isNull()) return icon;
  QPixmap pixmap(24, 24);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x20, 0x50, 0x90), 1.5));
  p.setBrush(QColor(0xE8, 0xF0, 0xFA));
  p.drawRoundedRect(QRectF(1.5, 1.5, 21, 21), 4, 4);
  QFont font = p.font();
  font.setPixelSize(glyph.size() > 1 ? 10 : 14);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRect(0, 0, 24, 24), Qt::AlignCenter, glyph);
  return QIcon(pixmap);
}

}  // namespace

MainWindow::MainWindow(std::string settingsPath, QWidget* parent)
    : QMainWindow(parent), settingsPath_(std::move(settingsPath)) {
  setObjectName("MainForm");
  setWindowTitle("Quelby! Modbus Master Simulator");
  mdiArea = new QMdiArea(this);
  mdiArea->setObjectName("MdiArea");
  mdiArea->setBackground(palette().brush(QPalette::Dark));
  // Data windows keep a minimum size; tiled beyond the area, they are scrolled to.
  mdiArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mdiArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCentralWidget(mdiArea);
  // Wide enough for two data windows side by side and the status bar's texts.
  resize(1120, 720);
  RestoreGeometry();

  CreateActions();
  CreateMenus();
  CreateToolBar();
  CreateStatusBar();

  // The serial transport's texts for panel 0 come from the polling thread.
  hooks.ShowStatusText = [this](std::string_view text) {
    if (shuttingDown_) return;
    QMetaObject::invokeMethod(
        this,
        [this, text = QString::fromUtf8(text.data(), int(text.size()))] { SetPanelText(0, text); },
        Qt::QueuedConnection);
  };
  hooks.ShowOpenError = [](std::string_view message) {
    const QString text = QString::fromUtf8(message.data(), int(message.size()));
    QMessageBox box(QMessageBox::NoIcon, text, text, QMessageBox::Ok);
    box.exec();
  };

  trafficTimer = new QTimer(this);
  trafficTimer->setObjectName("Timer1");
  trafficTimer->setInterval(200);
  connect(trafficTimer, &QTimer::timeout, this, &MainWindow::RefreshTraffic);
  trafficTimer->start();

  // The forms that live for the whole run, in their order; the settings dialog loads the
  // addressing convention.
  connectionSettingsDialog =
      new ConnectionSettingsDialog(this, addressingConvention, settingsPath_);
  writeCoilDialog = new WriteCoilDialog(this, dataWindows, addressingConvention);
  writeRegisterDialog = new WriteRegisterDialog(this, dataWindows, addressingConvention);
  splashScreen = new SplashScreen(this);
  scanRateDialog = new ScanRateDialog(this, scanRate, settingsPath_);
  logWindow = new LogWindow(this);
  thresholdDialog = new ThresholdDialog(this, dataWindows);
  licenseWindow = new LicenseWindow(this);
  trafficWindow = new TrafficWindow(this);
}

MainWindow::~MainWindow() {
  // Hiding during destruction changes the focus; the slot must not reach a half-destroyed window.
  disconnect(qApp, nullptr, this, nullptr);
  // No exchange may run and no result may reach a window once windows start to go.
  {
    std::lock_guard lock(syncLock_);
    shuttingDown_ = true;
  }
  syncDone_.notify_all();
  engine.Quit();
  logWriter.StopLogging();
  CloseLogFile(logFile);
  logFile = -1;
}

void MainWindow::CreateActions() {
  auto make = [this](QAction*& action, const char* name, const QString& caption,
                     const QString& hint = {}) {
    action = new QAction(caption, this);
    action->setObjectName(name);
    if (!hint.isEmpty()) {
      // A hint is "short|long": the short part is the tooltip, the long part the status text.
      const int bar = hint.indexOf('|');
      action->setToolTip(bar < 0 ? hint : hint.left(bar));
      action->setStatusTip(bar < 0 ? hint : hint.mid(bar + 1));
    }
  };
  make(newAction, "FileNew1", "&New", "New|Create a new data window");
  newAction->setShortcut(QKeySequence("Ctrl+N"));
  newAction->setIcon(GlyphIcon("document-new", "N"));
  make(openAction, "FileOpen1", "&Open", "Open|Open a data window file");
  openAction->setShortcut(QKeySequence("Ctrl+O"));
  openAction->setIcon(GlyphIcon("document-open", "O"));
  make(closeAction, "FileClose1", "&Close", "Close|Close the active data window");
  make(saveWindowAction, "FileSaveItem", "Save window");
  make(saveWindowAsAction, "Savewindowas1", "Save window as...");
  make(saveWindowSetAction, "Zapiszscene1", "Save Windows Set");
  make(loadWindowSetAction, "Wczytajscene1", "Load Windows Set");
  make(exportCsvAction, "ExportToCsv1", "Export to CSV");
  make(importCsvAction, "ImportFromCsv1", "Import from CSV");
  exportCsvAction->setEnabled(false);
  importCsvAction->setEnabled(false);
  make(exitAction, "FileExit1", "E&xit", "Exit|Quit the program");
  make(cutAction, "EditCut1", "Cu&t", "Cut|Cut the selection to the clipboard");
  cutAction->setShortcut(QKeySequence("Ctrl+X"));
  cutAction->setIcon(GlyphIcon("edit-cut", "X"));
  cutAction->setEnabled(false);
  make(copyAction, "EditCopy1", "&Copy", "Copy|Copy the selection to the clipboard");
  copyAction->setShortcut(QKeySequence("Ctrl+C"));
  copyAction->setIcon(GlyphIcon("edit-copy", "C"));
  copyAction->setEnabled(false);
  make(pasteAction, "EditPaste1", "&Paste", "Paste|Paste the clipboard");
  pasteAction->setShortcut(QKeySequence("Ctrl+V"));
  pasteAction->setIcon(GlyphIcon("edit-paste", "V"));
  make(connectAction, "Connec1", "Connect", "Connect");
  connectAction->setIcon(GlyphIcon("network-connect", "\u25B6"));
  make(disconnectAction, "Disconnect1", "Disconnect", "Disconnect");
  disconnectAction->setIcon(GlyphIcon("network-disconnect", "\u25A0"));
  disconnectAction->setEnabled(false);
  make(settingsAction, "Settings1", "Settings", "Settings|Connection settings");
  settingsAction->setIcon(GlyphIcon("preferences-system", "\u2699"));
  make(dataDefinitionAction, "Datadefinition1", "Data definition", "Data definition|Scan rate");
  make(cascadeAction, "WindowCascade1", "&Cascade", "Cascade|Cascade the data windows");
  cascadeAction->setIcon(GlyphIcon("window-cascade", "\u25A4"));
  make(tileHorizontallyAction, "WindowTileHorizontal1", "Tile &Horizontally",
       "Tile Horizontally|Tile the data windows one above the other");
  tileHorizontallyAction->setIcon(GlyphIcon("window-tile-horizontal", "\u2550"));
  make(tileVerticallyAction, "WindowTileVertical1", "Tile &Vertically",
       "Tile Vertically|Tile the data windows side by side");
  tileVerticallyAction->setIcon(GlyphIcon("window-tile-vertical", "\u2551"));
  make(minimizeAllAction, "WindowMinimizeAll1", "&Minimize All",
       "Minimize All|Minimize all data windows");
  make(arrangeAllAction, "WindowArrangeAll1", "&Arrange All",
       "Arrange All|Arrange the icons of minimized data windows");
  make(closeAllAction, "CloseAll1", "Close All", "Close All|Close all data windows");
  closeAllAction->setEnabled(false);
  make(aboutAction, "HelpAbout1", "&About...",
       "About|Displays program information, version number, and copyright");
  make(licenseAction, "License1", "License", "License|Show the licence");

  connect(newAction, &QAction::triggered, this, [this] { NewWindow(); });
  connect(openAction, &QAction::triggered, this, [this] { OpenWindow(); });
  connect(closeAction, &QAction::triggered, mdiArea, &QMdiArea::closeActiveSubWindow);
  connect(saveWindowAction, &QAction::triggered, this, &MainWindow::SaveWindow);
  connect(saveWindowAsAction, &QAction::triggered, this, &MainWindow::SaveWindowAs);
  connect(saveWindowSetAction, &QAction::triggered, this, &MainWindow::SaveWindowSet);
  connect(loadWindowSetAction, &QAction::triggered, this, &MainWindow::LoadWindowSet);
  connect(exitAction, &QAction::triggered, this, &MainWindow::Exit);
  connect(cutAction, &QAction::triggered, this, [] {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->cut();
  });
  connect(copyAction, &QAction::triggered, this, [] {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->copy();
  });
  connect(pasteAction, &QAction::triggered, this, [] {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->paste();
  });
  connect(connectAction, &QAction::triggered, this, &MainWindow::Connect);
  connect(disconnectAction, &QAction::triggered, this, &MainWindow::Disconnect);
  connect(settingsAction, &QAction::triggered, this, &MainWindow::ShowConnectionSettings);
  connect(dataDefinitionAction, &QAction::triggered, this, &MainWindow::ShowScanRate);
  connect(cascadeAction, &QAction::triggered, mdiArea, &QMdiArea::cascadeSubWindows);
  connect(tileHorizontallyAction, &QAction::triggered, this, [this] { TileWindows(false); });
  connect(tileVerticallyAction, &QAction::triggered, this, [this] { TileWindows(true); });
  connect(minimizeAllAction, &QAction::triggered, this, [this] {
    for (QMdiSubWindow* window : mdiArea->subWindowList()) window->showMinimized();
  });
  connect(arrangeAllAction, &QAction::triggered, this, &MainWindow::ArrangeIcons);
  connect(closeAllAction, &QAction::triggered, this, &MainWindow::CloseAll);
  connect(aboutAction, &QAction::triggered, this, &MainWindow::ShowAbout);
  connect(licenseAction, &QAction::triggered, this, &MainWindow::ShowLicense);
  connect(qApp, &QApplication::focusChanged, this, &MainWindow::UpdateEditActions);
}

void MainWindow::CreateMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  file->addAction(newAction);
  file->addAction(openAction);
  file->addAction(closeAction);
  file->addSeparator();
  file->addAction(saveWindowAction);
  file->addAction(saveWindowAsAction);
  file->addSeparator();
  file->addAction(saveWindowSetAction);
  file->addAction(loadWindowSetAction);
  file->addSeparator();
  file->addAction(exportCsvAction);
  file->addAction(importCsvAction);
  file->addSeparator();
  file->addAction(exitAction);

  QMenu* edit = menuBar()->addMenu("&Edit");
  edit->addAction(cutAction);
  edit->addAction(copyAction);
  edit->addAction(pasteAction);

  QMenu* connection = menuBar()->addMenu("&Connection");
  connection->addAction(connectAction);
  connection->addAction(disconnectAction);
  connection->addSeparator();
  connection->addAction(settingsAction);

  QMenu* setup = menuBar()->addMenu("&Setup");
  setup->addAction(dataDefinitionAction);

  QMenu* window = menuBar()->addMenu("&Window");
  window->setObjectName("Window1");
  // The list of open data windows follows the commands; rebuilt each time the menu opens.
  connect(window, &QMenu::aboutToShow, this, [this, window] {
    window->clear();
    window->addAction(cascadeAction);
    window->addAction(tileHorizontallyAction);
    window->addAction(tileVerticallyAction);
    window->addAction(minimizeAllAction);
    window->addAction(arrangeAllAction);
    window->addAction(closeAllAction);
    const auto windows = mdiArea->subWindowList();
    if (!windows.isEmpty()) window->addSeparator();
    for (int i = 0; i < windows.size(); ++i) {
      QMdiSubWindow* child = windows[i];
      QAction* item = window->addAction(QString("&%1 %2").arg(i + 1).arg(child->windowTitle()));
      item->setCheckable(true);
      item->setChecked(child == mdiArea->activeSubWindow());
      connect(item, &QAction::triggered, this,
              [this, child] { mdiArea->setActiveSubWindow(child); });
    }
  });
  window->addAction(cascadeAction);  // so the menu is not empty before its first opening

  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction(aboutAction);
  help->addAction(licenseAction);
}

void MainWindow::CreateToolBar() {
  toolBar = addToolBar("ToolBar2");
  toolBar->setObjectName("ToolBar2");
  toolBar->setFixedHeight(33);
  toolBar->setMovable(false);
  toolBar->addAction(newAction);
  toolBar->addAction(openAction);
  toolBar->addSeparator();
  toolBar->addAction(cutAction);
  toolBar->addAction(copyAction);
  toolBar->addAction(pasteAction);
  toolBar->addSeparator();
  toolBar->addAction(cascadeAction);
  toolBar->addAction(tileHorizontallyAction);
  toolBar->addAction(tileVerticallyAction);
  toolBar->addSeparator();
  auto button = [this](QAction* action, const char* name) {
    toolBar->addAction(action);
    auto* widget = qobject_cast<QToolButton*>(toolBar->widgetForAction(action));
    if (widget) widget->setObjectName(name);
    return widget;
  };
  connectButton = button(connectAction, "tbConnect");
  disconnectButton = button(disconnectAction, "tbDisconnect");
  settingsButton = button(settingsAction, "ToolButton13");
  toolBar->addSeparator();
  // The traffic window's button: disabled in the form, and nothing enables it.
  auto* traffic = new QAction(GlyphIcon("utilities-system-monitor", "T"), "Data traffic", this);
  traffic->setObjectName("Showdatatraffic1");
  traffic->setEnabled(false);
  trafficButton = button(traffic, "SpeedButton1");
}

void MainWindow::CreateStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName("StatusBar");
  bar->setSizeGripEnabled(false);
  for (int i = 0; i < 6; ++i) {
    auto* panel = new QLabel(bar);
    panel->setObjectName(QString("Panel%1").arg(i));
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    if (i == 0) {
      // The connection panel takes the room the others leave: connection and failure texts
      // and hints are long. A text longer still is clipped, and whole in the tooltip.
      panel->setMinimumWidth(PanelWidth);
      panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      bar->addWidget(panel, 1);
    } else if (i == 5) {
      // Nobody writes the last panel: it would only take room from the others.
      panel->hide();
    } else {
      panel->setFixedWidth(std::max(
          PanelWidth, panel->fontMetrics().horizontalAdvance(PanelTemplates[i]) + PanelPadding));
      bar->addWidget(panel);
    }
    statusPanels[i] = panel;
  }
}

QString MainWindow::PanelText(int panel) const { return statusPanels.at(panel)->text(); }

void MainWindow::SetPanelText(int panel, const QString& text) {
  QLabel* label = statusPanels.at(panel);
  if (panel == 0) {
    // Kept for when a hint ends.
    statusText_ = text;
    ShowInConnectionPanel(text);
    return;
  }
  label->setText(text);
  // A text longer than the panel was sized for widens it rather than being cut.
  const int needed = label->fontMetrics().horizontalAdvance(text) + PanelPadding;
  if (needed > label->width()) label->setFixedWidth(needed);
}

void MainWindow::ShowInConnectionPanel(const QString& text) {
  QLabel* label = statusPanels[0];
  label->setText(text);
  label->setToolTip(text);
}

bool MainWindow::event(QEvent* event) {
  // Hints go to panel 0, the long part only; when the hint ends, the connection text returns.
  if (event->type() == QEvent::StatusTip) {
    const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
    ShowInConnectionPanel(tip.isEmpty() ? statusText_ : tip);
    return true;
  }
  return QMainWindow::event(event);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (firstShow_) {
    firstShow_ = false;
    // After the window is on screen, as the splash is centred over it.
    QTimer::singleShot(0, this, &MainWindow::OnFirstShow);
  }
}

void MainWindow::OnFirstShow() {
  if (showSplashAtStart) splashScreen->exec();
  SetPanelText(0, "Not connected");
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!ConfirmClose(OpenDataWindows())) {
    event->ignore();
    return;
  }
  SaveGeometry();
  // Windows close after the engine: it must not read the table or a window again.
  {
    std::lock_guard lock(syncLock_);
    shuttingDown_ = true;
  }
  syncDone_.notify_all();
  engine.Quit();
  event->accept();
}

bool MainWindow::RoomForWindow() {
  if (!dataWindows.Full()) return true;
  QMessageBox::warning(this, QApplication::applicationName(),
                       QString("All %1 data windows of this session have been used. "
                               "Restart the program to open more.")
                           .arg(DataWindowTable::Capacity));
  return false;
}

DataWindow* MainWindow::AddDataWindow(const QString& caption) {
  if (!RoomForWindow()) return nullptr;
  DataWindow* window = NewDataWindow(caption);
  const int32_t slot = dataWindows.Store(window);
  dataWindows.Commit(slot);
  return window;
}

DataWindow* MainWindow::NewDataWindow(const QString& caption) {
  DataWindow* window = DataWindow::CreateDataWindow(
      mdiArea, caption,
      {dataWindows, addressingConvention, writeCoilDialog, writeRegisterDialog, thresholdDialog,
       [this](DataWindow* closing) { return ConfirmClose({closing}); }});
  connect(window, &DataWindow::Closed, this, &MainWindow::UpdateCloseAll);
  closeAllAction->setEnabled(true);

  // Each new window cascades from the one created before it, so none hides another.
  QMdiSubWindow* frame = window->Frame();
  const QList<QMdiSubWindow*> windows = mdiArea->subWindowList(QMdiArea::CreationOrder);
  const qsizetype count = windows.size();
  const QPoint previous = count >= 2 ? windows[count - 2]->pos() : QPoint();
  const int step =
      std::max(16, frame->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, frame));
  frame->move(CascadePosition(mdiArea->viewport()->rect(), count >= 2 ? &previous : nullptr,
                              frame->size(), step));
  return window;
}

QList<DataWindow*> MainWindow::OpenDataWindows() const {
  QList<DataWindow*> windows;
  for (int32_t slot = 0; slot < dataWindows.DataWindowCount(); ++slot) {
    if (DataWindowModel* model = dataWindows.At(slot))
      windows.append(static_cast<DataWindow*>(model));
  }
  return windows;
}

void MainWindow::UpdateCloseAll() { closeAllAction->setEnabled(!OpenDataWindows().isEmpty()); }

bool MainWindow::ConfirmClose(const QList<DataWindow*>& windows) {
  QList<DataWindow*> changed;
  for (DataWindow* window : windows) {
    if (window->Changed()) changed.append(window);
  }
  if (changed.isEmpty()) return true;

  QStringList captions;
  for (DataWindow* window : changed) captions.append(window->windowTitle());
  const bool one = changed.size() == 1;
  QMessageBox box(
      QMessageBox::Warning, QApplication::applicationName(),
      one ? QString("Save the changes to %1?").arg(captions[0])
          : QString("Save the changes to %1 data windows?").arg(changed.size()),
      (one ? QMessageBox::Save : QMessageBox::SaveAll) | QMessageBox::Discard | QMessageBox::Cancel,
      this);
  box.setObjectName("SaveChangesBox");
  box.setInformativeText(one ? QString("Its changes are lost if you close it without saving.")
                             : captions.join('\n'));
  box.setDefaultButton(one ? QMessageBox::Save : QMessageBox::SaveAll);
  const int answer = box.exec();
  if (answer == QMessageBox::Discard) return true;
  if (answer != QMessageBox::Save && answer != QMessageBox::SaveAll) return false;
  // A path dialog cancelled, or a file that cannot be written, keeps everything open.
  for (DataWindow* window : changed) {
    if (!SaveDataWindow(window, false)) return false;
  }
  return true;
}

DataWindow* MainWindow::NewWindow() {
  const QString caption = QString("NONAME%1").arg(mdiArea->subWindowList().size() + 1);
  return AddDataWindow(caption);
}

void MainWindow::Exit() { close(); }

QString MainWindow::ExecFileDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles().value(0);
}

QString MainWindow::AskPath(QFileDialog*& dialog, const char* name, bool save,
                            const QString& filter, const QString& suffix) {
  if (dialog == nullptr) {
    dialog = new QFileDialog(this);
    dialog->setObjectName(name);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilter(filter);
    dialog->setDefaultSuffix(suffix);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // The set file of a load may be missing: it then loads nothing.
    dialog->setFileMode(save || &dialog == &openSetDialog ? QFileDialog::AnyFile
                                                          : QFileDialog::ExistingFile);
    // Saving replaces a file without asking, as the windows and sets are rewritten in place.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
  }
  QString path = chooseFile(*dialog);
  if (save && !path.isEmpty() && QFileInfo(path).suffix().isEmpty()) {
    path += "." + suffix;
  }
  return path;
}

bool MainWindow::OpenWindowFile(const QString& path, DataWindow*& window) {
  window = NewDataWindow(path);
  const int32_t slot = dataWindows.Store(window);
  bool loaded = true;
  try {
    LoadWindowFile(*window, path, addressingConvention.load());
  } catch (const ConversionError& error) {
    loaded = false;
    ShowStandardError(this, QString::fromUtf8(error.what()));
  }
  // Also after a failed load: every window created keeps its slot.
  dataWindows.Commit(slot);
  // Filled from its file, the window holds no work of the user's yet.
  window->SetChanged(false);
  return loaded;
}

DataWindow* MainWindow::OpenWindow() {
  const QString path = AskPath(openDialog, "OpenDialog", false, WindowFileFilter, WindowFileSuffix);
  if (path.isEmpty() || !RoomForWindow()) return nullptr;
  DataWindow* window = nullptr;
  OpenWindowFile(QFileInfo(path).absoluteFilePath(), window);
  return window;
}

bool MainWindow::SaveDataWindow(DataWindow* window, bool ask) {
  QString path = QString::fromStdString(window->FileName);
  if (ask || path.isEmpty()) {
    path = AskPath(saveDialog, "SaveDialog", true, WindowFileFilter, WindowFileSuffix);
    if (path.isEmpty()) return false;
  }
  try {
    SaveWindowFile(*window, path);
  } catch (const IniWriteError& error) {
    ShowStandardError(this, QString::fromUtf8(error.what()));
    return false;
  }
  window->SetChanged(false);
  // The caption names the file, as after File Open.
  window->setWindowTitle(path);
  if (QMdiSubWindow* frame = window->Frame()) frame->setWindowTitle(path);
  return true;
}

void MainWindow::SaveActiveWindow(bool ask) {
  QMdiSubWindow* frame = mdiArea->currentSubWindow();
  DataWindow* window = frame != nullptr ? qobject_cast<DataWindow*>(frame->widget()) : nullptr;
  if (window != nullptr) SaveDataWindow(window, ask);
}

void MainWindow::SaveWindow() { SaveActiveWindow(false); }

void MainWindow::SaveWindowAs() { SaveActiveWindow(true); }

namespace {

QStringList Captions(const QList<DataWindow*>& windows) {
  QStringList captions;
  for (const DataWindow* window : windows) captions.append(window->windowTitle());
  return captions;
}

QList<DataWindow*> WithoutFile(const QList<DataWindow*>& windows) {
  QList<DataWindow*> unsaved;
  for (DataWindow* window : windows) {
    if (window->FileName.empty()) unsaved.append(window);
  }
  return unsaved;
}

}  // namespace

void MainWindow::SaveWindowSet() {
  // A set names window files: a window without one would be left out without a word.
  const QList<DataWindow*> unsaved = WithoutFile(OpenDataWindows());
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
        this);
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

  const QString path =
      AskPath(saveSetDialog, "SaveSceneDialog", true, "Plovane Scene (*.qps)", "qps");
  if (path.isEmpty()) return;
  try {
    // Not emptied first: keys beyond the new count keep their old values.
    IniFile file(path.toStdString());
    int32_t n = 0;
    for (const DataWindow* window : OpenDataWindows()) {
      if (window->FileName.empty()) continue;
      file.WriteString("Scene", "File" + std::to_string(n), window->FileName);
      ++n;
    }
    file.WriteInteger("Scene", "NumOfFiles", n);
  } catch (const IniWriteError& error) {
    ShowStandardError(this, QString::fromUtf8(error.what()));
    return;
  }
  const QList<DataWindow*> leftOut = WithoutFile(OpenDataWindows());
  if (savedFirst && !leftOut.isEmpty()) {
    QMessageBox box(QMessageBox::Information, QApplication::applicationName(),
                    "Left out of the set, as they have no file:", QMessageBox::Ok, this);
    box.setObjectName("LeftOutOfSetBox");
    box.setInformativeText(Captions(leftOut).join('\n'));
    box.exec();
  }
}

void MainWindow::LoadWindowSet() {
  const QString path =
      AskPath(openSetDialog, "OpenSceneDialog", false, "Plovane Scene (*.qps)", "qps");
  if (path.isEmpty()) return;
  const IniFile file(path.toStdString());
  int32_t count = 0;
  try {
    count = file.ReadInteger("Scene", "NumOfFiles", "0");
  } catch (const ConversionError& error) {
    ShowStandardError(this, QString::fromUtf8(error.what()));
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (!RoomForWindow()) return;
    const QString windowPath =
        DecodeFileText(file.ReadString("Scene", "File" + std::to_string(i), ""));
    DataWindow* window = nullptr;
    if (!OpenWindowFile(windowPath, window)) return;
  }
}

void MainWindow::CloseAll() {
  // One question for all of them.
  const QList<DataWindow*> windows = OpenDataWindows();
  if (!ConfirmClose(windows)) return;
  for (DataWindow* window : windows) window->CloseWithoutAsking();
  UpdateCloseAll();
}

void MainWindow::ShowAbout() {
  splashScreen->closeTimer->stop();
  splashScreen->exec();
}

void MainWindow::ShowLicense() { licenseWindow->exec(); }

void MainWindow::ShowConnectionSettings() { connectionSettingsDialog->exec(); }

void MainWindow::ShowScanRate() { scanRateDialog->exec(); }

void MainWindow::SetConnectedState(bool connected) {
  connected_ = connected;
  connectAction->setEnabled(!connected);
  disconnectAction->setEnabled(connected);
}

void MainWindow::StartLog(uint64_t sizeLimit) {
  // The file of a Connect whose port failed to open is still held: release it first, so the
  // file is never open twice. What was queued meanwhile goes into the new file.
  StopLog();
  constexpr const char* name = "Transmission.log";
  logFile = CreateLogFile(name);
  logWriter.SetLogFile(logFile, name, sizeLimit);
  logWriter.StartLogging();
}

void MainWindow::StopLog() {
  logWriter.StopLogging();
  CloseLogFile(logFile);
  logFile = -1;
  logWriter.SetLogFile(-1);
}

namespace {

// Key GuardTime of section General, in ms: how long the line must stay silent after a bad
// exchange before the next request. Absent, it equals the timeout.
int32_t ReadGuardTime(IniFile& settings, int32_t timeout) {
  return std::max(settings.ReadInteger("General", "GuardTime", std::to_string(timeout)), 0);
}

// Key LogSizeLimit of section General, in megabytes (default 100); 0 or less: no limit.
uint64_t ReadLogSizeLimit(IniFile& settings) {
  const int32_t megabytes = settings.ReadInteger("General", "LogSizeLimit", "100");
  return megabytes > 0 ? uint64_t(megabytes) * 1024 * 1024 : 0;
}

}  // namespace

void MainWindow::Connect() {
  if (connected_ || disconnecting_) return;
  try {
    IniFile settings(settingsPath_);
    uint64_t logSizeLimit = 0;
    // Every integer is converted before anything is opened: a bad value ends Connect with its
    // message and leaves nothing half done.
    const std::string protocol = settings.ReadString("Protocol", "Protocol", "ModbusRTU");
    uint8_t mode = master.ProtocolMode.load();
    if (protocol == "ModbusRTU") mode = ModbusRtu;
    if (protocol == "ModbusTCP") mode = ModbusTcp;

    if (mode == ModbusRtu) {
      const std::string port = settings.ReadString("RTUPortSettings", "Port", "COM1");
      SerialSettings serial;
      serial.PortName = PortDevicePath(port);
      serial.Bitrate = BitrateFromText(settings.ReadString("RTUPortSettings", "Bitrate", "115200"));
      serial.Parity = ParityFromText(settings.ReadString("RTUPortSettings", "Parity", "NONE"));
      serial.StopBits = StopBitsFromText(settings.ReadString("RTUPortSettings", "StopBits", "1"));
      serial.RTSActive = settings.ReadBool("RTUPortSettings", "RTSActive", true);
      serial.RTSInactive = settings.ReadBool("RTUPortSettings", "RTSInactive", false);
      serial.RTSOnTX = settings.ReadBool("RTUPortSettings", "RTSOnTX", false);
      serial.DTRActive = settings.ReadBool("RTUPortSettings", "DTRActive", true);
      serial.DTRInactive = settings.ReadBool("RTUPortSettings", "DTRInactive", false);
      serial.Timeout = settings.ReadInteger("General", "Timeout", "1000");
      const int32_t guardTime = ReadGuardTime(settings, serial.Timeout);
      const int32_t delay = settings.ReadInteger("General", "DelayBetweenPolls", "5");
      const int32_t scanRate = settings.ReadInteger("General", "ScanRate", "1000");
      logSizeLimit = ReadLogSizeLimit(settings);

      master.ProtocolMode = ModbusRtu;
      master.GuardTime = guardTime;
      serialSettings = serial;
      if (serialPort.OpenSerialPort(serialSettings) == 0) {
        engine.DelayBetweenPolls = delay;
        connectionText = port + " " + std::to_string(serialSettings.Bitrate);
        serialPort.SetConnectionText(connectionText);
        this->scanRate = scanRate;
        engine.Start();
        SetPanelText(0, QString::fromStdString(connectionText));
        SetConnectedState(true);
      } else {
        this->scanRate = scanRate;
      }
    } else {
      const std::string host = settings.ReadString("TCPPortSettings", "IPAddress", "127.0.0.1");
      const std::string port = settings.ReadString("TCPPortSettings", "TCPPort", "502");
      const int32_t timeout = settings.ReadInteger("General", "Timeout", "1000");
      const int32_t guardTime = ReadGuardTime(settings, timeout);
      const int32_t scanRate = settings.ReadInteger("General", "ScanRate", "1000");
      logSizeLimit = ReadLogSizeLimit(settings);
      master.ProtocolMode = ModbusTcp;
      master.GuardTime = guardTime;
      serialSettings.Timeout = timeout;
      tcpClient.RemoteHost = host;
      tcpClient.RemotePort = port;
      tcpClient.Timeout = timeout;
      // A failed connect still connects the program: the engine keeps trying, and panel 0 says
      // what is wrong until the link is there.
      const bool linked = tcpClient.Connect();
      this->scanRate = scanRate;
      engine.SetHigherPriority();
      engine.Start();
      SetPanelText(0, QString::fromStdString(linked ? tcpClient.ConnectionText()
                                                    : tcpClient.LinkErrorText()));
      SetConnectedState(true);
    }
    StartLog(logSizeLimit);
  } catch (const ConversionError& error) {
    ShowStandardError(this, QString::fromUtf8(error.what()));
  }
}

void MainWindow::Disconnect() {
  if (!connected_ || disconnecting_) return;
  disconnecting_ = true;
  disconnectAction->setEnabled(false);
  // The engine parks at the end of its cycle; the main thread goes on serving its calls
  // meanwhile, and finishes the disconnect when it hears that it has parked.
  engine.StopRequest = true;
}

void MainWindow::FinishDisconnect() {
  if (!disconnecting_) return;
  if (master.ProtocolMode.load() == ModbusRtu) {
    serialPort.CloseSerialPort();
  } else {
    tcpClient.Disconnect();
  }
  disconnecting_ = false;
  SetConnectedState(false);
  SetPanelText(0, "Not connected");
  StopLog();
  emit Disconnected();
}

void MainWindow::EngineHost::Synchronize(ResultCall call) {
  const int32_t slot = form_.engine.CurrentWindow.load();
  if (call == ResultCall::CountPoll) {
    // Reads nothing of the poll buffer: it need not hold the engine. Posted calls run in order,
    // so the count still changes before the poll's result shows.
    if (form_.shuttingDown_) return;
    QMetaObject::invokeMethod(
        &form_, [this, slot] { form_.RunResultCall(ResultCall::CountPoll, slot); },
        Qt::QueuedConnection);
    return;
  }
  // Like a blocking queued call, but one that a shutting-down main window can release.
  std::unique_lock lock(form_.syncLock_);
  if (form_.shuttingDown_) return;
  const uint64_t ticket = ++form_.syncIssued_;
  QMetaObject::invokeMethod(
      &form_,
      [this, call, slot, ticket] {
        form_.RunResultCall(call, slot);
        {
          std::lock_guard done(form_.syncLock_);
          form_.syncCompleted_ = ticket;
        }
        form_.syncDone_.notify_all();
      },
      Qt::QueuedConnection);
  form_.syncDone_.wait(lock, [&] { return form_.syncCompleted_ >= ticket || form_.shuttingDown_; });
}

void MainWindow::EngineHost::Parked() {
  QMetaObject::invokeMethod(
      &form_, [this] { form_.FinishDisconnect(); }, Qt::QueuedConnection);
}

void MainWindow::RunResultCall(ResultCall call, int32_t slot) {
  if (shuttingDown_) return;
  DataWindowModel* model = dataWindows.At(slot);
  if (model == nullptr) return;  // closed while its poll ran
  DataWindow* window = static_cast<DataWindow*>(model);
  switch (call) {
    case ResultCall::CountPoll:
      window->CountPoll();
      break;
    case ResultCall::ShowValues:
      // A definition changed while the poll ran: its values are of other registers, and the
      // next poll brings the right ones.
      if (window->PolledAsDefined(engine.PollBuffer)) window->ShowValues(engine.PollBuffer);
      break;
    case ResultCall::CountError:
      window->CountError();
      break;
    case ResultCall::ShowTimeout:
      window->ShowTimeout();
      break;
    case ResultCall::ShowInvalidResponse:
      window->ShowInvalidResponse();
      break;
    case ResultCall::ShowError:
      window->ShowError(engine.PollBuffer);
      break;
    case ResultCall::ShowWriteResult:
      window->ShowWriteResult(engine.PollBuffer);
      break;
  }
}

void MainWindow::RefreshTraffic() {
  const auto panels =
      statistics_.Tick(traffic, TrafficStatistics::Clock::now(), DecimalSeparator());
  for (int i = 0; i < 4; ++i) SetPanelText(i + 1, QString::fromStdString(panels[i]));
}

void MainWindow::UpdateEditActions() {
  auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  const bool selection = edit != nullptr && edit->hasSelectedText();
  cutAction->setEnabled(selection && !edit->isReadOnly());
  copyAction->setEnabled(selection);
  if (edit != nullptr) {
    connect(edit, &QLineEdit::selectionChanged, this, &MainWindow::UpdateEditActions,
            Qt::UniqueConnection);
  }
}

void MainWindow::TileWindows(bool sideBySide) {
  QList<QMdiSubWindow*> windows;
  for (QMdiSubWindow* window : mdiArea->subWindowList()) {
    if (!window->isMinimized()) windows.append(window);
  }
  if (windows.isEmpty()) return;
  const QRect area = mdiArea->viewport()->rect();
  const int n = static_cast<int>(windows.size());
  // No window is squeezed below its minimum size: too many for the area go on past its edge,
  // where the area scrolls.
  int offset = 0;
  for (QMdiSubWindow* window : windows) {
    window->showNormal();
    const QSize minimum = window->minimumSizeHint().expandedTo(window->minimumSize());
    if (sideBySide) {
      const int width = std::max(area.width() / n, minimum.width());
      window->setGeometry(offset, 0, width, std::max(area.height(), minimum.height()));
      offset += width;
    } else {
      const int height = std::max(area.height() / n, minimum.height());
      window->setGeometry(0, offset, std::max(area.width(), minimum.width()), height);
      offset += height;
    }
  }
}

void MainWindow::RestoreGeometry() {
  const IniFile settings(settingsPath_);
  const auto read = [&](const char* key) {
    return TryStrToInt(settings.ReadString("MainWindow", key, ""));
  };
  const std::optional<int32_t> left = read("Left"), top = read("Top"), width = read("Width"),
                               height = read("Height");
  if (left && top && width && height && *width > 0 && *height > 0) {
    const QRect saved(*left, *top, *width, *height);
    const QScreen* screen = QGuiApplication::screenAt(saved.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    setGeometry(screen != nullptr ? FitOnScreen(saved, screen->availableGeometry()) : saved);
  }
  if (settings.ReadBool("MainWindow", "Maximized", false)) {
    setWindowState(windowState() | Qt::WindowMaximized);
  }
}

void MainWindow::SaveGeometry() {
  // Maximised, the size to come back to is the one from before.
  const QRect bounds = isMaximized() ? normalGeometry() : geometry();
  try {
    IniFile settings(settingsPath_);
    settings.BeginBatch();
    settings.WriteInteger("MainWindow", "Left", bounds.left());
    settings.WriteInteger("MainWindow", "Top", bounds.top());
    settings.WriteInteger("MainWindow", "Width", bounds.width());
    settings.WriteInteger("MainWindow", "Height", bounds.height());
    settings.WriteBool("MainWindow", "Maximized", isMaximized());
    settings.CommitBatch();
  } catch (const IniWriteError&) {
    // The program still ends: only its place on the screen is not remembered.
  }
}

void MainWindow::ArrangeIcons() {
  const QRect area = mdiArea->viewport()->rect();
  int x = 0;
  for (QMdiSubWindow* window : mdiArea->subWindowList()) {
    if (!window->isMinimized()) continue;
    const QSize size = window->size();
    window->move(x, area.height() - size.height());
    x += size.width();
  }
}

}  // namespace quelby
