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

#include "ui/dialogs/connection_settings_dialog.h"
#include "files/settings_file.h"
#include "ui/dialogs/scan_rate_dialog.h"
#include "ui/windows/data_window_file.h"
#include "platform/textconv.h"
#include "ui/shell/aux_windows.h"
#include "ui/shell/splash_screen.h"
#include "ui/windows/data_window.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"
#include "ui/dialogs/threshold_dialog.h"
#include "ui/dialogs/write_dialogs.h"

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

TMainForm::TMainForm(std::string settingsPath, QWidget* parent)
    : QMainWindow(parent), settingsPath_(std::move(settingsPath)) {
  setObjectName("MainForm");
  setWindowTitle("Quelby! Modbus Master Simulator");
  MdiArea = new QMdiArea(this);
  MdiArea->setObjectName("MdiArea");
  MdiArea->setBackground(palette().brush(QPalette::Dark));
  // Data windows keep a minimum size; tiled beyond the area, they are scrolled to.
  MdiArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  MdiArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCentralWidget(MdiArea);
  // Wide enough for two data windows side by side and the status bar's texts.
  resize(1120, 720);
  RestoreGeometry();

  CreateActions();
  CreateMenus();
  CreateToolBar();
  CreateStatusBar();

  // The serial transport's texts for panel 0 come from the polling thread.
  Hooks.ShowStatusText = [this](std::string_view text) {
    if (shuttingDown_) return;
    QMetaObject::invokeMethod(
        this,
        [this, text = QString::fromUtf8(text.data(), int(text.size()))] { SetPanelText(0, text); },
        Qt::QueuedConnection);
  };
  Hooks.ShowOpenError = [](std::string_view message) {
    const QString text = QString::fromUtf8(message.data(), int(message.size()));
    QMessageBox box(QMessageBox::NoIcon, text, text, QMessageBox::Ok);
    box.exec();
  };

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(200);
  connect(Timer1, &QTimer::timeout, this, &TMainForm::Timer1Timer);
  Timer1->start();

  // The forms that live for the whole run, in their order; the settings dialog loads the
  // addressing convention.
  FormSettings = new TFormSettings(this, AddressingConvention, settingsPath_);
  WriteCoilForm = new TWriteCoilForm(this, DataWindows, AddressingConvention);
  WriteRegisterForm = new TWriteRegisterForm(this, DataWindows, AddressingConvention);
  SplashScreen = new TSplashScreenForm(this);
  SetupForm = new TSetupForm(this, ScanRate, settingsPath_);
  LogWindowForm = new TLogWindowForm(this);
  ThresholdWindow = new TThresholdWindow(this, DataWindows);
  License = new TLicense(this);
  FreeWnd = new TFreeWnd(this);
}

TMainForm::~TMainForm() {
  // Hiding during destruction changes the focus; the slot must not reach a half-destroyed window.
  disconnect(qApp, nullptr, this, nullptr);
  // No exchange may run and no result may reach a window once windows start to go.
  {
    std::lock_guard lock(syncLock_);
    shuttingDown_ = true;
  }
  syncDone_.notify_all();
  Engine.Quit();
  LogThread.StopLogging();
  CloseLogFile(LogFile);
  LogFile = -1;
}

void TMainForm::CreateActions() {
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
  make(FileNew1, "FileNew1", "&New", "New|Create a new data window");
  FileNew1->setShortcut(QKeySequence("Ctrl+N"));
  FileNew1->setIcon(GlyphIcon("document-new", "N"));
  make(FileOpen1, "FileOpen1", "&Open", "Open|Open a data window file");
  FileOpen1->setShortcut(QKeySequence("Ctrl+O"));
  FileOpen1->setIcon(GlyphIcon("document-open", "O"));
  make(FileClose1, "FileClose1", "&Close", "Close|Close the active data window");
  make(FileSaveItem, "FileSaveItem", "Save window");
  make(Savewindowas1, "Savewindowas1", "Save window as...");
  make(Zapiszscene1, "Zapiszscene1", "Save Windows Set");
  make(Wczytajscene1, "Wczytajscene1", "Load Windows Set");
  make(ExportToCsv1, "ExportToCsv1", "Export to CSV");
  make(ImportFromCsv1, "ImportFromCsv1", "Import from CSV");
  ExportToCsv1->setEnabled(false);
  ImportFromCsv1->setEnabled(false);
  make(FileExit1, "FileExit1", "E&xit", "Exit|Quit the program");
  make(EditCut1, "EditCut1", "Cu&t", "Cut|Cut the selection to the clipboard");
  EditCut1->setShortcut(QKeySequence("Ctrl+X"));
  EditCut1->setIcon(GlyphIcon("edit-cut", "X"));
  EditCut1->setEnabled(false);
  make(EditCopy1, "EditCopy1", "&Copy", "Copy|Copy the selection to the clipboard");
  EditCopy1->setShortcut(QKeySequence("Ctrl+C"));
  EditCopy1->setIcon(GlyphIcon("edit-copy", "C"));
  EditCopy1->setEnabled(false);
  make(EditPaste1, "EditPaste1", "&Paste", "Paste|Paste the clipboard");
  EditPaste1->setShortcut(QKeySequence("Ctrl+V"));
  EditPaste1->setIcon(GlyphIcon("edit-paste", "V"));
  make(Connec1, "Connec1", "Connect", "Connect");
  Connec1->setIcon(GlyphIcon("network-connect", "\u25B6"));
  make(Disconnect1, "Disconnect1", "Disconnect", "Disconnect");
  Disconnect1->setIcon(GlyphIcon("network-disconnect", "\u25A0"));
  Disconnect1->setEnabled(false);
  make(Settings1, "Settings1", "Settings", "Settings|Connection settings");
  Settings1->setIcon(GlyphIcon("preferences-system", "\u2699"));
  make(Datadefinition1, "Datadefinition1", "Data definition", "Data definition|Scan rate");
  make(WindowCascade1, "WindowCascade1", "&Cascade", "Cascade|Cascade the data windows");
  WindowCascade1->setIcon(GlyphIcon("window-cascade", "\u25A4"));
  make(WindowTileHorizontal1, "WindowTileHorizontal1", "Tile &Horizontally",
       "Tile Horizontally|Tile the data windows one above the other");
  WindowTileHorizontal1->setIcon(GlyphIcon("window-tile-horizontal", "\u2550"));
  make(WindowTileVertical1, "WindowTileVertical1", "Tile &Vertically",
       "Tile Vertically|Tile the data windows side by side");
  WindowTileVertical1->setIcon(GlyphIcon("window-tile-vertical", "\u2551"));
  make(WindowMinimizeAll1, "WindowMinimizeAll1", "&Minimize All",
       "Minimize All|Minimize all data windows");
  make(WindowArrangeAll1, "WindowArrangeAll1", "&Arrange All",
       "Arrange All|Arrange the icons of minimized data windows");
  make(CloseAll1, "CloseAll1", "Close All", "Close All|Close all data windows");
  CloseAll1->setEnabled(false);
  make(HelpAbout1, "HelpAbout1", "&About...",
       "About|Displays program information, version number, and copyright");
  make(License1, "License1", "License", "License|Show the licence");

  connect(FileNew1, &QAction::triggered, this, [this] { FileNew1Execute(); });
  connect(FileOpen1, &QAction::triggered, this, [this] { FileOpen1Execute(); });
  connect(FileClose1, &QAction::triggered, MdiArea, &QMdiArea::closeActiveSubWindow);
  connect(FileSaveItem, &QAction::triggered, this, &TMainForm::FileSaveItemClick);
  connect(Savewindowas1, &QAction::triggered, this, &TMainForm::Savewindowas1Click);
  connect(Zapiszscene1, &QAction::triggered, this, &TMainForm::Zapiszscene1Click);
  connect(Wczytajscene1, &QAction::triggered, this, &TMainForm::Wczytajscene1Click);
  connect(FileExit1, &QAction::triggered, this, &TMainForm::FileExit1Execute);
  connect(EditCut1, &QAction::triggered, this, [] {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->cut();
  });
  connect(EditCopy1, &QAction::triggered, this, [] {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->copy();
  });
  connect(EditPaste1, &QAction::triggered, this, [] {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->paste();
  });
  connect(Connec1, &QAction::triggered, this, &TMainForm::Connect1Click);
  connect(Disconnect1, &QAction::triggered, this, &TMainForm::Disconnect1Click);
  connect(Settings1, &QAction::triggered, this, &TMainForm::Settings1Click);
  connect(Datadefinition1, &QAction::triggered, this, &TMainForm::Datadefinition1Click);
  connect(WindowCascade1, &QAction::triggered, MdiArea, &QMdiArea::cascadeSubWindows);
  connect(WindowTileHorizontal1, &QAction::triggered, this, [this] { TileWindows(false); });
  connect(WindowTileVertical1, &QAction::triggered, this, [this] { TileWindows(true); });
  connect(WindowMinimizeAll1, &QAction::triggered, this, [this] {
    for (QMdiSubWindow* window : MdiArea->subWindowList()) window->showMinimized();
  });
  connect(WindowArrangeAll1, &QAction::triggered, this, &TMainForm::ArrangeIcons);
  connect(CloseAll1, &QAction::triggered, this, &TMainForm::CloseAll1Click);
  connect(HelpAbout1, &QAction::triggered, this, &TMainForm::HelpAbout1Execute);
  connect(License1, &QAction::triggered, this, &TMainForm::License1Click);
  connect(qApp, &QApplication::focusChanged, this, &TMainForm::UpdateEditActions);
}

void TMainForm::CreateMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  file->addAction(FileNew1);
  file->addAction(FileOpen1);
  file->addAction(FileClose1);
  file->addSeparator();
  file->addAction(FileSaveItem);
  file->addAction(Savewindowas1);
  file->addSeparator();
  file->addAction(Zapiszscene1);
  file->addAction(Wczytajscene1);
  file->addSeparator();
  file->addAction(ExportToCsv1);
  file->addAction(ImportFromCsv1);
  file->addSeparator();
  file->addAction(FileExit1);

  QMenu* edit = menuBar()->addMenu("&Edit");
  edit->addAction(EditCut1);
  edit->addAction(EditCopy1);
  edit->addAction(EditPaste1);

  QMenu* connection = menuBar()->addMenu("&Connection");
  connection->addAction(Connec1);
  connection->addAction(Disconnect1);
  connection->addSeparator();
  connection->addAction(Settings1);

  QMenu* setup = menuBar()->addMenu("&Setup");
  setup->addAction(Datadefinition1);

  QMenu* window = menuBar()->addMenu("&Window");
  window->setObjectName("Window1");
  // The list of open data windows follows the commands; rebuilt each time the menu opens.
  connect(window, &QMenu::aboutToShow, this, [this, window] {
    window->clear();
    window->addAction(WindowCascade1);
    window->addAction(WindowTileHorizontal1);
    window->addAction(WindowTileVertical1);
    window->addAction(WindowMinimizeAll1);
    window->addAction(WindowArrangeAll1);
    window->addAction(CloseAll1);
    const auto windows = MdiArea->subWindowList();
    if (!windows.isEmpty()) window->addSeparator();
    for (int i = 0; i < windows.size(); ++i) {
      QMdiSubWindow* child = windows[i];
      QAction* item = window->addAction(QString("&%1 %2").arg(i + 1).arg(child->windowTitle()));
      item->setCheckable(true);
      item->setChecked(child == MdiArea->activeSubWindow());
      connect(item, &QAction::triggered, this,
              [this, child] { MdiArea->setActiveSubWindow(child); });
    }
  });
  window->addAction(WindowCascade1);  // so the menu is not empty before its first opening

  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction(HelpAbout1);
  help->addAction(License1);
}

void TMainForm::CreateToolBar() {
  ToolBar2 = addToolBar("ToolBar2");
  ToolBar2->setObjectName("ToolBar2");
  ToolBar2->setFixedHeight(33);
  ToolBar2->setMovable(false);
  ToolBar2->addAction(FileNew1);
  ToolBar2->addAction(FileOpen1);
  ToolBar2->addSeparator();
  ToolBar2->addAction(EditCut1);
  ToolBar2->addAction(EditCopy1);
  ToolBar2->addAction(EditPaste1);
  ToolBar2->addSeparator();
  ToolBar2->addAction(WindowCascade1);
  ToolBar2->addAction(WindowTileHorizontal1);
  ToolBar2->addAction(WindowTileVertical1);
  ToolBar2->addSeparator();
  auto button = [this](QAction* action, const char* name) {
    ToolBar2->addAction(action);
    auto* widget = qobject_cast<QToolButton*>(ToolBar2->widgetForAction(action));
    if (widget) widget->setObjectName(name);
    return widget;
  };
  tbConnect = button(Connec1, "tbConnect");
  tbDisconnect = button(Disconnect1, "tbDisconnect");
  ToolButton13 = button(Settings1, "ToolButton13");
  ToolBar2->addSeparator();
  // The traffic window's button: disabled in the form, and nothing enables it.
  auto* traffic = new QAction(GlyphIcon("utilities-system-monitor", "T"), "Data traffic", this);
  traffic->setObjectName("Showdatatraffic1");
  traffic->setEnabled(false);
  SpeedButton1 = button(traffic, "SpeedButton1");
}

void TMainForm::CreateStatusBar() {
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
    StatusPanels[i] = panel;
  }
}

QString TMainForm::PanelText(int panel) const { return StatusPanels.at(panel)->text(); }

void TMainForm::SetPanelText(int panel, const QString& text) {
  QLabel* label = StatusPanels.at(panel);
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

void TMainForm::ShowInConnectionPanel(const QString& text) {
  QLabel* label = StatusPanels[0];
  label->setText(text);
  label->setToolTip(text);
}

bool TMainForm::event(QEvent* event) {
  // Hints go to panel 0, the long part only; when the hint ends, the connection text returns.
  if (event->type() == QEvent::StatusTip) {
    const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
    ShowInConnectionPanel(tip.isEmpty() ? statusText_ : tip);
    return true;
  }
  return QMainWindow::event(event);
}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (firstShow_) {
    firstShow_ = false;
    // After the window is on screen, as the splash is centred over it.
    QTimer::singleShot(0, this, &TMainForm::FormShow);
  }
}

void TMainForm::FormShow() {
  if (ShowSplashAtStart) SplashScreen->exec();
  SetPanelText(0, "Not connected");
}

void TMainForm::closeEvent(QCloseEvent* event) {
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
  Engine.Quit();
  event->accept();
}

bool TMainForm::RoomForWindow() {
  if (!DataWindows.Full()) return true;
  QMessageBox::warning(this, QApplication::applicationName(),
                       QString("All %1 data windows of this session have been used. "
                               "Restart the program to open more.")
                           .arg(DataWindowTable::Capacity));
  return false;
}

Ti* TMainForm::AddDataWindow(const QString& caption) {
  if (!RoomForWindow()) return nullptr;
  Ti* window = NewDataWindow(caption);
  const int32_t slot = DataWindows.Store(window);
  DataWindows.Commit(slot);
  return window;
}

Ti* TMainForm::NewDataWindow(const QString& caption) {
  Ti* window = Ti::CreateDataWindow(
      MdiArea, caption,
      {DataWindows, AddressingConvention, WriteCoilForm, WriteRegisterForm, ThresholdWindow,
       [this](Ti* closing) { return ConfirmClose({closing}); }});
  connect(window, &Ti::Closed, this, &TMainForm::UpdateCloseAll);
  CloseAll1->setEnabled(true);

  // Each new window cascades from the one created before it, so none hides another.
  QMdiSubWindow* frame = window->Frame();
  const QList<QMdiSubWindow*> windows = MdiArea->subWindowList(QMdiArea::CreationOrder);
  const qsizetype count = windows.size();
  const QPoint previous = count >= 2 ? windows[count - 2]->pos() : QPoint();
  const int step =
      std::max(16, frame->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, frame));
  frame->move(CascadePosition(MdiArea->viewport()->rect(), count >= 2 ? &previous : nullptr,
                              frame->size(), step));
  return window;
}

QList<Ti*> TMainForm::OpenDataWindows() const {
  QList<Ti*> windows;
  for (int32_t slot = 0; slot < DataWindows.DataWindowCount(); ++slot) {
    if (DataWindowModel* model = DataWindows.At(slot)) windows.append(static_cast<Ti*>(model));
  }
  return windows;
}

void TMainForm::UpdateCloseAll() { CloseAll1->setEnabled(!OpenDataWindows().isEmpty()); }

bool TMainForm::ConfirmClose(const QList<Ti*>& windows) {
  QList<Ti*> changed;
  for (Ti* window : windows) {
    if (window->Changed()) changed.append(window);
  }
  if (changed.isEmpty()) return true;

  QStringList captions;
  for (Ti* window : changed) captions.append(window->windowTitle());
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
  for (Ti* window : changed) {
    if (!SaveDataWindow(window, false)) return false;
  }
  return true;
}

Ti* TMainForm::FileNew1Execute() {
  const QString caption = QString("NONAME%1").arg(MdiArea->subWindowList().size() + 1);
  return AddDataWindow(caption);
}

void TMainForm::FileExit1Execute() { close(); }

QString TMainForm::ExecFileDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles().value(0);
}

QString TMainForm::AskPath(QFileDialog*& dialog, const char* name, bool save, const QString& filter,
                           const QString& suffix) {
  if (dialog == nullptr) {
    dialog = new QFileDialog(this);
    dialog->setObjectName(name);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilter(filter);
    dialog->setDefaultSuffix(suffix);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // The set file of a load may be missing: it then loads nothing.
    dialog->setFileMode(save || &dialog == &OpenSceneDialog ? QFileDialog::AnyFile
                                                            : QFileDialog::ExistingFile);
    // Saving replaces a file without asking, as the windows and sets are rewritten in place.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
  }
  QString path = ChooseFile(*dialog);
  if (save && !path.isEmpty() && QFileInfo(path).suffix().isEmpty()) {
    path += "." + suffix;
  }
  return path;
}

bool TMainForm::OpenWindowFile(const QString& path, Ti*& window) {
  window = NewDataWindow(path);
  const int32_t slot = DataWindows.Store(window);
  bool loaded = true;
  try {
    LoadWindowFile(*window, path, AddressingConvention.load());
  } catch (const ConversionError& error) {
    loaded = false;
    ShowStandardError(this, QString::fromUtf8(error.what()));
  }
  // Also after a failed load: every window created keeps its slot.
  DataWindows.Commit(slot);
  // Filled from its file, the window holds no work of the user's yet.
  window->SetChanged(false);
  return loaded;
}

Ti* TMainForm::FileOpen1Execute() {
  const QString path = AskPath(OpenDialog, "OpenDialog", false, WindowFileFilter, WindowFileSuffix);
  if (path.isEmpty() || !RoomForWindow()) return nullptr;
  Ti* window = nullptr;
  OpenWindowFile(QFileInfo(path).absoluteFilePath(), window);
  return window;
}

bool TMainForm::SaveDataWindow(Ti* window, bool ask) {
  QString path = QString::fromStdString(window->FileName);
  if (ask || path.isEmpty()) {
    path = AskPath(SaveDialog, "SaveDialog", true, WindowFileFilter, WindowFileSuffix);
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

void TMainForm::SaveWindow(bool ask) {
  QMdiSubWindow* frame = MdiArea->currentSubWindow();
  Ti* window = frame != nullptr ? qobject_cast<Ti*>(frame->widget()) : nullptr;
  if (window != nullptr) SaveDataWindow(window, ask);
}

void TMainForm::FileSaveItemClick() { SaveWindow(false); }

void TMainForm::Savewindowas1Click() { SaveWindow(true); }

namespace {

QStringList Captions(const QList<Ti*>& windows) {
  QStringList captions;
  for (const Ti* window : windows) captions.append(window->windowTitle());
  return captions;
}

QList<Ti*> WithoutFile(const QList<Ti*>& windows) {
  QList<Ti*> unsaved;
  for (Ti* window : windows) {
    if (window->FileName.empty()) unsaved.append(window);
  }
  return unsaved;
}

}  // namespace

void TMainForm::Zapiszscene1Click() {
  // A set names window files: a window without one would be left out without a word.
  const QList<Ti*> unsaved = WithoutFile(OpenDataWindows());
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
      for (Ti* window : unsaved) SaveDataWindow(window, false);
      savedFirst = true;
    } else if (answer != QMessageBox::Ignore) {
      return;
    }
  }

  const QString path =
      AskPath(SaveSceneDialog, "SaveSceneDialog", true, "Plovane Scene (*.qps)", "qps");
  if (path.isEmpty()) return;
  try {
    // Not emptied first: keys beyond the new count keep their old values.
    IniFile file(path.toStdString());
    int32_t n = 0;
    for (const Ti* window : OpenDataWindows()) {
      if (window->FileName.empty()) continue;
      file.WriteString("Scene", "File" + std::to_string(n), window->FileName);
      ++n;
    }
    file.WriteInteger("Scene", "NumOfFiles", n);
  } catch (const IniWriteError& error) {
    ShowStandardError(this, QString::fromUtf8(error.what()));
    return;
  }
  const QList<Ti*> leftOut = WithoutFile(OpenDataWindows());
  if (savedFirst && !leftOut.isEmpty()) {
    QMessageBox box(QMessageBox::Information, QApplication::applicationName(),
                    "Left out of the set, as they have no file:", QMessageBox::Ok, this);
    box.setObjectName("LeftOutOfSetBox");
    box.setInformativeText(Captions(leftOut).join('\n'));
    box.exec();
  }
}

void TMainForm::Wczytajscene1Click() {
  const QString path =
      AskPath(OpenSceneDialog, "OpenSceneDialog", false, "Plovane Scene (*.qps)", "qps");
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
    Ti* window = nullptr;
    if (!OpenWindowFile(windowPath, window)) return;
  }
}

void TMainForm::CloseAll1Click() {
  // One question for all of them.
  const QList<Ti*> windows = OpenDataWindows();
  if (!ConfirmClose(windows)) return;
  for (Ti* window : windows) window->CloseWithoutAsking();
  UpdateCloseAll();
}

void TMainForm::HelpAbout1Execute() {
  SplashScreen->Timer1->stop();
  SplashScreen->exec();
}

void TMainForm::License1Click() { License->exec(); }

void TMainForm::Settings1Click() { FormSettings->exec(); }

void TMainForm::Datadefinition1Click() { SetupForm->exec(); }

void TMainForm::SetConnectedState(bool connected) {
  connected_ = connected;
  Connec1->setEnabled(!connected);
  Disconnect1->setEnabled(connected);
}

void TMainForm::StartLog(uint64_t sizeLimit) {
  // The file of a Connect whose port failed to open is still held: release it first, so the
  // file is never open twice. What was queued meanwhile goes into the new file.
  StopLog();
  constexpr const char* name = "Transmission.log";
  LogFile = CreateLogFile(name);
  LogThread.SetLogFile(LogFile, name, sizeLimit);
  LogThread.StartLogging();
}

void TMainForm::StopLog() {
  LogThread.StopLogging();
  CloseLogFile(LogFile);
  LogFile = -1;
  LogThread.SetLogFile(-1);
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

void TMainForm::Connect1Click() {
  if (connected_ || disconnecting_) return;
  try {
    IniFile settings(settingsPath_);
    uint64_t logSizeLimit = 0;
    // Every integer is converted before anything is opened: a bad value ends Connect with its
    // message and leaves nothing half done.
    const std::string protocol = settings.ReadString("Protocol", "Protocol", "ModbusRTU");
    uint8_t mode = Master.ProtocolMode.load();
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

      Master.ProtocolMode = ModbusRtu;
      Master.GuardTime = guardTime;
      Serial = serial;
      if (Port.OpenSerialPort(Serial) == 0) {
        Engine.DelayBetweenPolls = delay;
        ConnectionText = port + " " + std::to_string(Serial.Bitrate);
        Port.SetConnectionText(ConnectionText);
        ScanRate = scanRate;
        Engine.Start();
        SetPanelText(0, QString::fromStdString(ConnectionText));
        SetConnectedState(true);
      } else {
        ScanRate = scanRate;
      }
    } else {
      const std::string host = settings.ReadString("TCPPortSettings", "IPAddress", "127.0.0.1");
      const std::string port = settings.ReadString("TCPPortSettings", "TCPPort", "502");
      const int32_t timeout = settings.ReadInteger("General", "Timeout", "1000");
      const int32_t guardTime = ReadGuardTime(settings, timeout);
      const int32_t scanRate = settings.ReadInteger("General", "ScanRate", "1000");
      logSizeLimit = ReadLogSizeLimit(settings);
      Master.ProtocolMode = ModbusTcp;
      Master.GuardTime = guardTime;
      Serial.Timeout = timeout;
      TcpClient.RemoteHost = host;
      TcpClient.RemotePort = port;
      TcpClient.Timeout = timeout;
      // A failed connect still connects the program: the engine keeps trying, and panel 0 says
      // what is wrong until the link is there.
      const bool linked = TcpClient.Connect();
      ScanRate = scanRate;
      Engine.SetHigherPriority();
      Engine.Start();
      SetPanelText(0, QString::fromStdString(linked ? TcpClient.ConnectionText()
                                                    : TcpClient.LinkErrorText()));
      SetConnectedState(true);
    }
    StartLog(logSizeLimit);
  } catch (const ConversionError& error) {
    ShowStandardError(this, QString::fromUtf8(error.what()));
  }
}

void TMainForm::Disconnect1Click() {
  if (!connected_ || disconnecting_) return;
  disconnecting_ = true;
  Disconnect1->setEnabled(false);
  // The engine parks at the end of its cycle; the main thread goes on serving its calls
  // meanwhile, and finishes the disconnect when it hears that it has parked.
  Engine.StopRequest = true;
}

void TMainForm::FinishDisconnect() {
  if (!disconnecting_) return;
  if (Master.ProtocolMode.load() == ModbusRtu) {
    Port.CloseSerialPort();
  } else {
    TcpClient.Disconnect();
  }
  disconnecting_ = false;
  SetConnectedState(false);
  SetPanelText(0, "Not connected");
  StopLog();
  emit Disconnected();
}

void TMainForm::EngineHost::Synchronize(ResultCall call) {
  const int32_t slot = form_.Engine.CurrentWindow.load();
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

void TMainForm::EngineHost::Parked() {
  QMetaObject::invokeMethod(
      &form_, [this] { form_.FinishDisconnect(); }, Qt::QueuedConnection);
}

void TMainForm::RunResultCall(ResultCall call, int32_t slot) {
  if (shuttingDown_) return;
  DataWindowModel* model = DataWindows.At(slot);
  if (model == nullptr) return;  // closed while its poll ran
  Ti* window = static_cast<Ti*>(model);
  switch (call) {
    case ResultCall::CountPoll:
      window->CountPoll();
      break;
    case ResultCall::ShowValues:
      // A definition changed while the poll ran: its values are of other registers, and the
      // next poll brings the right ones.
      if (window->PolledAsDefined(Engine.PollBuffer)) window->ShowValues(Engine.PollBuffer);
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
      window->ShowError(Engine.PollBuffer);
      break;
    case ResultCall::ShowWriteResult:
      window->ShowWriteResult(Engine.PollBuffer);
      break;
  }
}

void TMainForm::Timer1Timer() {
  const auto panels =
      statistics_.Tick(Traffic, TrafficStatistics::Clock::now(), DecimalSeparator());
  for (int i = 0; i < 4; ++i) SetPanelText(i + 1, QString::fromStdString(panels[i]));
}

void TMainForm::UpdateEditActions() {
  auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  const bool selection = edit != nullptr && edit->hasSelectedText();
  EditCut1->setEnabled(selection && !edit->isReadOnly());
  EditCopy1->setEnabled(selection);
  if (edit != nullptr) {
    connect(edit, &QLineEdit::selectionChanged, this, &TMainForm::UpdateEditActions,
            Qt::UniqueConnection);
  }
}

void TMainForm::TileWindows(bool sideBySide) {
  QList<QMdiSubWindow*> windows;
  for (QMdiSubWindow* window : MdiArea->subWindowList()) {
    if (!window->isMinimized()) windows.append(window);
  }
  if (windows.isEmpty()) return;
  const QRect area = MdiArea->viewport()->rect();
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

void TMainForm::RestoreGeometry() {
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

void TMainForm::SaveGeometry() {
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

void TMainForm::ArrangeIcons() {
  const QRect area = MdiArea->viewport()->rect();
  int x = 0;
  for (QMdiSubWindow* window : MdiArea->subWindowList()) {
    if (!window->isMinimized()) continue;
    const QSize size = window->size();
    window->move(x, area.height() - size.height());
    x += size.width();
  }
}

}  // namespace quelby
