#include "ui/shell/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTimer>
#include <optional>
#include <utility>

#include "files/settings_file.h"
#include "modbus/device_scanner.h"
#include "platform/textconv.h"
#include "ui/common/decimal_separator.h"
#include "ui/common/placement.h"
#include "ui/common/standard_error.h"
#include "ui/composer/request_composer.h"
#include "ui/dialogs/connection_settings_dialog.h"
#include "ui/dialogs/connections_dialog.h"
#include "ui/dialogs/scan_dialog.h"
#include "ui/dialogs/scan_rate_dialog.h"
#include "ui/dialogs/threshold_dialog.h"
#include "ui/dialogs/write_dialogs.h"
#include "ui/monitor/traffic_monitor.h"
#include "ui/shell/aux_windows.h"
#include "ui/shell/decode_inspector.h"
#include "ui/shell/splash_screen.h"
#include "ui/tools/device_id_window.h"
#include "ui/windows/data_window.h"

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

// The traffic monitor's capacity in frames: [General] MonitorCapacity. The ring reserves its
// room at start-up, so a value past MaxMonitorCapacity (about 300 MB) is taken as that.
constexpr int32_t MaxMonitorCapacity = 1'000'000;
std::size_t MonitorCapacity(const SettingsStore& settings) {
  const std::optional<int32_t> capacity = settings.General().MonitorCapacity;
  if (!capacity || *capacity <= 0) return FrameRing::DefaultCapacity;
  return static_cast<std::size_t>(std::min(*capacity, MaxMonitorCapacity));
}

}  // namespace

MainWindow::MainWindow(std::string settingsPath, QWidget* parent)
    : QMainWindow(parent),
      settings_(std::move(settingsPath)),
      frameRing_(MonitorCapacity(settings_)),
      connections_(this, dataWindows, scanRate, settings_, frameSink_) {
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

  actions_.Create(this, mdiArea);
  values_ =
      new ValueCommands(this, mdiArea,
                        {actions_.exportCsvAction, actions_.importCsvAction,
                         actions_.logValuesAction, actions_.logAllAction, actions_.logKeepAction,
                         actions_.plotAction, actions_.logIntervalAction},
                        settings_, lastFolder);
  ConnectActions();
  CreateStatusBar();

  // Queued: the menu is rebuilt after the command of one of its items has ended.
  recentFilesHeard_ = settings_.Subscribe([this](SettingsPart part) {
    if (part == SettingsPart::RecentFiles) {
      QMetaObject::invokeMethod(this, &MainWindow::UpdateRecentMenu, Qt::QueuedConnection);
    }
  });
  UpdateRecentMenu();

  connect(&connections_, &ConnectionSet::StatusChanged, this,
          [this] { SetPanelText(0, connections_.StatusText()); });
  connect(&connections_, &ConnectionSet::StateChanged, this, &MainWindow::UpdateConnectionActions);
  // A connection that has ended shows its last outcomes at once, not at the next draw.
  connect(&connections_, &ConnectionSet::StateChanged, &outcomes_, &OutcomeDrain::Drain);
  connect(&connections_, &ConnectionSet::Disconnected, values_, &ValueCommands::ConnectionClosed);
  // A connection added or removed changes whether all, or any, are connected.
  connect(&connections_, &ConnectionSet::ListChanged, this, [this] {
    UpdateConnectionActions();
    UpdateWindowConnections();
    SetPanelText(0, connections_.StatusText());
  });

  trafficTimer = new QTimer(this);
  trafficTimer->setObjectName("Timer1");
  trafficTimer->setInterval(200);
  connect(trafficTimer, &QTimer::timeout, this, &MainWindow::RefreshTraffic);
  trafficTimer->start();

  // The forms that live for the whole run, in their order; the settings dialog loads the
  // addressing convention.
  connectionSettingsDialog = new ConnectionSettingsDialog(this, addressingConvention, settings_);
  connect(connectionSettingsDialog, &ConnectionSettingsDialog::AddressingConventionChanged, this,
          &MainWindow::ShowAddressingConvention);
  writeCoilDialog = new WriteCoilDialog(this, dataWindows, addressingConvention);
  writeRegisterDialog = new WriteRegisterDialog(this, dataWindows, addressingConvention);
  writeSelectionDialog = new WriteSelectionDialog(this, dataWindows, addressingConvention);
  splashScreen = new SplashScreen(this);
  scanRateDialog = new ScanRateDialog(this, scanRate, settings_);
  logWindow = new LogWindow(this);
  thresholdDialog = new ThresholdDialog(this, dataWindows);
  licenseWindow = new LicenseWindow(this);
  trafficWindow = new TrafficWindow(this);

  decodeInspector = new DecodeInspector(mdiArea, addressingConvention, this);
  addDockWidget(Qt::RightDockWidgetArea, decodeInspector);
  decodeInspector->hide();
  QAction* showInspector = decodeInspector->toggleViewAction();
  showInspector->setObjectName("ShowDecodeInspector");
  showInspector->setText("&Decode inspector");
  showInspector->setStatusTip("Show the selected registers in every type and byte order");
  actions_.decodeInspectorAction = showInspector;
}

MainWindow::~MainWindow() {
  // Hiding during destruction changes the focus; the slot must not reach a half-destroyed window.
  disconnect(qApp, nullptr, this, nullptr);
  // No exchange may run and no result may reach a window once windows start to go.
  connections_.Shutdown();
  // It reaches the connections, which go before the widgets do.
  delete requestComposer;
  requestComposer = nullptr;
  // Its model reads the frame ring, which goes before the widgets do.
  delete trafficMonitor;
  trafficMonitor = nullptr;
  // The windows go while what they share (the table, the observers of poll results) is still
  // there; as children they would go only after it.
  mdiArea->disconnect(this);
  for (QMdiSubWindow* frame : mdiArea->subWindowList()) delete frame;
}

void MainWindow::ConnectActions() {
  connect(actions_.newAction, &QAction::triggered, this, [this] { commands_.NewWindow(); });
  connect(actions_.openAction, &QAction::triggered, this, [this] { commands_.OpenWindow(); });
  connect(actions_.closeAction, &QAction::triggered, mdiArea, &QMdiArea::closeActiveSubWindow);
  connect(actions_.saveWindowAction, &QAction::triggered, &commands_, &WindowCommands::SaveWindow);
  connect(actions_.saveWindowAsAction, &QAction::triggered, &commands_,
          &WindowCommands::SaveWindowAs);
  connect(actions_.saveWindowSetAction, &QAction::triggered, &commands_,
          &WindowCommands::SaveWindowSet);
  connect(actions_.loadWindowSetAction, &QAction::triggered, &commands_,
          &WindowCommands::LoadWindowSet);
  connect(actions_.clearRecentAction, &QAction::triggered, &commands_,
          &WindowCommands::ClearRecentFiles);
  connect(actions_.exitAction, &QAction::triggered, this, &MainWindow::Exit);
  connect(actions_.cutAction, &QAction::triggered, this, [] {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->cut();
  });
  connect(actions_.copyAction, &QAction::triggered, this, [] {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->copy();
  });
  connect(actions_.pasteAction, &QAction::triggered, this, [] {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->paste();
  });
  connect(actions_.connectAction, &QAction::triggered, &connections_, &ConnectionSet::ConnectAll);
  connect(actions_.disconnectAction, &QAction::triggered, &connections_,
          &ConnectionSet::DisconnectAll);
  connect(actions_.settingsAction, &QAction::triggered, this, &MainWindow::ShowConnectionSettings);
  connect(actions_.connectionsAction, &QAction::triggered, this, &MainWindow::ShowConnections);
  connect(actions_.dataDefinitionAction, &QAction::triggered, this, &MainWindow::ShowScanRate);
  connect(actions_.scanDevicesAction, &QAction::triggered, this, &MainWindow::ShowScanDialog);
  connect(actions_.deviceIdAction, &QAction::triggered, this, [this] { ShowDeviceIdWindow(); });
  connect(actions_.cascadeAction, &QAction::triggered, this, &MainWindow::CascadeWindows);
  connect(actions_.tileHorizontallyAction, &QAction::triggered, this,
          [this] { TileWindows(false); });
  connect(actions_.tileVerticallyAction, &QAction::triggered, this, [this] { TileWindows(true); });
  connect(actions_.minimizeAllAction, &QAction::triggered, this, [this] {
    for (QMdiSubWindow* window : mdiArea->subWindowList()) window->showMinimized();
  });
  connect(actions_.arrangeAllAction, &QAction::triggered, this, &MainWindow::ArrangeIcons);
  connect(actions_.closeAllAction, &QAction::triggered, &commands_, &WindowCommands::CloseAll);
  // At once, one window a press, as the Window menu lists them; the area's own Ctrl+Tab only
  // goes back and forth between the last two windows.
  connect(actions_.nextWindowAction, &QAction::triggered, mdiArea,
          &QMdiArea::activateNextSubWindow);
  connect(actions_.previousWindowAction, &QAction::triggered, mdiArea,
          &QMdiArea::activatePreviousSubWindow);
  connect(actions_.aboutAction, &QAction::triggered, this, &MainWindow::ShowAbout);
  connect(actions_.licenseAction, &QAction::triggered, this, &MainWindow::ShowLicense);
  connect(actions_.trafficMonitorAction, &QAction::triggered, this,
          &MainWindow::ShowTrafficMonitor);
  connect(actions_.requestComposerAction, &QAction::triggered, this,
          &MainWindow::ShowRequestComposer);
  connect(qApp, &QApplication::focusChanged, this, &MainWindow::UpdateEditActions);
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
  // Under the splash, so that they are there when it goes; a file that cannot be opened says
  // so, and the others open all the same.
  for (const QString& file : std::exchange(filesAtStart, {})) commands_.OpenFile(file);
  if (showSplashAtStart) splashScreen->ShowAtStart();
  SetPanelText(0, connections_.StatusText());
}

void MainWindow::UpdateRecentMenu() {
  QMenu* menu = actions_.recentMenu;
  menu->clear();
  const QStringList files = commands_.RecentFiles();
  for (int i = 0; i < files.size(); ++i) {
    const QString& path = files[i];
    const QString shown = menu->fontMetrics().elidedText(
        path, Qt::ElideMiddle, 60 * menu->fontMetrics().averageCharWidth());
    QAction* item =
        menu->addAction(QString("&%1 %2").arg(i + 1).arg(QString(shown).replace('&', "&&")));
    item->setStatusTip(path);
    connect(item, &QAction::triggered, &commands_,
            [this, path] { commands_.OpenRecentFile(path); });
  }
  menu->addSeparator();
  menu->addAction(actions_.clearRecentAction);
  actions_.clearRecentAction->setEnabled(!files.isEmpty());
  menu->menuAction()->setEnabled(!files.isEmpty());
}

void MainWindow::changeEvent(QEvent* event) {
  // A desktop that turns dark (or light) while the program runs: the frame's background follows.
  if (event->type() == QEvent::PaletteChange && mdiArea != nullptr)
    mdiArea->setBackground(palette().brush(QPalette::Dark));
  QMainWindow::changeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!commands_.ConfirmClose(OpenDataWindows())) {
    event->ignore();
    return;
  }
  SaveGeometry();
  // Windows close after the engines: they must not read the table or a window again.
  connections_.Shutdown();
  event->accept();
}

bool MainWindow::RoomForWindow() {
  if (!dataWindows.Full()) return true;
  QMessageBox::warning(this, QApplication::applicationName(),
                       QString("All %1 data windows of this session have been used. "
                               "Restart the program to open more.")
                           .arg(Workspace::Capacity));
  return false;
}

int MainWindow::CurrentConnectionIndex() const {
  const QMdiSubWindow* activeFrame = mdiArea->activeSubWindow();
  const auto* active =
      activeFrame != nullptr ? qobject_cast<const DataWindow*>(activeFrame->widget()) : nullptr;
  return active != nullptr ? std::max(0, connections_.IndexOf(active->Document().ConnectionId)) : 0;
}

DataWindow* MainWindow::NewDataWindow(const QString& caption) {
  const uint16_t connectionId = connections_.At(CurrentConnectionIndex()).connection.Id();
  DataWindow* window = DataWindow::CreateDataWindow(
      mdiArea, caption,
      {dataWindows, addressingConvention, selection, writeCoilDialog, writeRegisterDialog,
       thresholdDialog, [this](DataWindow* closing) { return commands_.ConfirmClose({closing}); },
       &pollResults, writeSelectionDialog});
  connect(window, &DataWindow::Closed, this, &MainWindow::UpdateCloseAll);
  window->SetConnections(ConnectionChoices());
  window->SetConnection(connectionId);
  window->SetChanged(false);
  values_->Attach(window);
  actions_.closeAllAction->setEnabled(true);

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
  for (QMdiSubWindow* frame : mdiArea->subWindowList()) {
    auto* window = qobject_cast<DataWindow*>(frame->widget());
    // A window whose slot is empty has closed; one not yet committed is not open yet.
    if (window == nullptr) continue;
    const int32_t slot = window->Document().WindowIndex;
    if (slot >= 0 && dataWindows.At(slot) == &window->Document()) windows.append(window);
  }
  std::sort(windows.begin(), windows.end(), [](const DataWindow* a, const DataWindow* b) {
    return a->Document().WindowIndex < b->Document().WindowIndex;
  });
  return windows;
}

void MainWindow::UpdateCloseAll() {
  actions_.closeAllAction->setEnabled(!OpenDataWindows().isEmpty());
}

void MainWindow::Exit() { close(); }

void MainWindow::ShowAbout() {
  splashScreen->closeTimer->stop();
  splashScreen->exec();
}

void MainWindow::ShowLicense() { licenseWindow->exec(); }

void MainWindow::ShowConnectionSettings() { EditConnectionSettings(0); }

bool MainWindow::EditConnectionSettings(int index) {
  // One past the end: a connection about to be added.
  if (index < 0 || index > connections_.Count() || index >= MaxConnections) return false;
  // The first connection's dialog keeps what it shows between showings, as it always has.
  if (index != 0 || connectionSettingsDialog->ConnectionIndex() != 0) {
    connectionSettingsDialog->LoadConnection(index);
  }
  const QString title = connectionSettingsDialog->windowTitle();
  if (index > 0 && index < connections_.Count()) {
    connectionSettingsDialog->setWindowTitle(title + " - " + connections_.At(index).Name());
  }
  const bool accepted = connectionSettingsDialog->exec() == QDialog::Accepted;
  connectionSettingsDialog->setWindowTitle(title);
  if (accepted && index < connections_.Count()) connections_.SettingsChanged(index);
  return accepted;
}

void MainWindow::ShowConnections() {
  if (connectionsDialog == nullptr) {
    ConnectionsHost host;
    host.entries = [this] {
      std::vector<ConnectionEntry> entries;
      for (int i = 0; i < connections_.Count(); ++i) {
        const ConnectionController& c = connections_.At(i);
        const ExchangeStatistics statistics = c.Statistics();
        using State = ConnectionEntry::State;
        entries.push_back({c.connection.Id(), c.Index(), c.Name(),
                           c.Disconnecting()
                               ? State::Disconnecting
                               : (c.Connected() ? State::Connected : State::NotConnected),
                           c.Status(), c.traffic.TxFrames.load(std::memory_order_relaxed),
                           c.traffic.RxFrames.load(std::memory_order_relaxed),
                           statistics.Count() - statistics.CountOf(ExchangeKind::Ok),
                           statistics.SummaryText(DecimalSeparator()), c.connection.Tls()});
      }
      return entries;
    };
    host.editSettings = [this](int index) { return EditConnectionSettings(index); };
    host.add = [this](const QString& name, const ConnectionKeys& keys) {
      return AddConnection(name, keys);
    };
    host.rename = [this](int index, const QString& name, QString& error) {
      return connections_.Rename(index, name, error);
    };
    host.remove = [this](int index, QString& error) { return connections_.Remove(index, error); };
    host.connect = [this](int index) { connections_.At(index).Connect(); };
    host.disconnect = [this](int index) { connections_.At(index).Disconnect(); };
    connectionsDialog = new ConnectionsDialog(this, settings_, std::move(host));
    connect(&connections_, &ConnectionSet::ListChanged, connectionsDialog,
            &ConnectionsDialog::Refresh);
    connect(&connections_, &ConnectionSet::StateChanged, connectionsDialog,
            &ConnectionsDialog::Refresh);
  }
  connectionsDialog->show();
  connectionsDialog->raise();
  connectionsDialog->activateWindow();
}

std::vector<std::pair<uint16_t, QString>> MainWindow::ConnectionChoices() const {
  std::vector<std::pair<uint16_t, QString>> choices;
  for (int i = 0; i < connections_.Count(); ++i) {
    const ConnectionController& c = connections_.At(i);
    choices.emplace_back(c.connection.Id(), c.Name());
  }
  return choices;
}

void MainWindow::ShowAddressingConvention() {
  // At once in every open window, not at its next layout: the labels would otherwise name
  // registers other than the ones polled, and a typed address would be read in the other way.
  for (DataWindow* window : OpenDataWindows()) window->ShowAddressingConvention();
  if (decodeInspector != nullptr) decodeInspector->Refresh();
}

void MainWindow::UpdateWindowConnections() {
  const auto choices = ConnectionChoices();
  for (DataWindow* window : OpenDataWindows()) window->SetConnections(choices);
}

DataWindow* MainWindow::OpenWindowFor(int connectionIndex, uint8_t unit, uint8_t function,
                                      uint16_t address, uint16_t length) {
  if (connectionIndex < 0 || connectionIndex >= connections_.Count()) return nullptr;
  DataWindow* window = commands_.NewWindow();
  if (window == nullptr) return nullptr;
  window->SetConnection(connections_.At(connectionIndex).connection.Id());
  // Through the controls' handlers, as a user would type them.
  window->deviceIdEdit->setText(QString::number(unit));
  if (function >= 1 && function <= 4) window->functionCombo->setCurrentIndex(function - 1);
  window->addressEdit->setText(QString::number(address + (addressingConvention ? 1 : 0)));
  window->lengthEdit->setText(QString::number(length));
  window->SetChanged(false);
  return window;
}

int MainWindow::AddConnection(const QString& name, const ConnectionKeys& keys) {
  QString error;
  const int index = connections_.Add(name, keys, error);
  if (index < 0) ShowStandardError(this, error);
  return index;
}

void MainWindow::ShowScanRate() { scanRateDialog->exec(); }

void MainWindow::ShowTrafficMonitor() {
  if (trafficMonitor == nullptr) {
    trafficMonitor = new TrafficMonitor(frameSink_, this);
    trafficMonitor->connectionStatistics = [this] {
      if (connections_.Count() == 1) {
        return QString::fromStdString(Connection().StatisticsText(DecimalSeparator()));
      }
      QStringList parts;
      for (int i = 0; i < connections_.Count(); ++i) {
        ConnectionController& c = connections_.At(i);
        parts.append(c.Name() + ": " +
                     QString::fromStdString(c.StatisticsText(DecimalSeparator())));
      }
      return parts.join('\n');
    };
    trafficMonitor->resetConnectionStatistics = [this] {
      for (int i = 0; i < connections_.Count(); ++i) connections_.At(i).ResetStatistics();
    };
  }
  trafficMonitor->show();
  trafficMonitor->raise();
  trafficMonitor->activateWindow();
}

namespace {

class ComposerConnections final : public ComposerLinks {
 public:
  ComposerConnections(ConnectionSet& connections, const SettingsStore& settings)
      : connections_(connections), settings_(settings) {}
  int Count() const override { return connections_.Count(); }
  QString Name(int index) const override { return connections_.At(index).Name(); }
  ConnectionSettings Settings(int index) const override {
    const ConnectionController& c = connections_.At(index);
    return ParseConnectionSettings(settings_.Connection(c.Index()), c.connection.Protocol());
  }
  bool Connected(int index) const override {
    return index >= 0 && index < Count() && connections_.At(index).Connected() &&
           !connections_.At(index).Disconnecting();
  }
  uint64_t Send(int index, std::vector<uint8_t> unitPdu, RequestDone done) override {
    return connections_.At(index).SendRequest(std::move(unitPdu), std::move(done));
  }

 private:
  ConnectionSet& connections_;
  const SettingsStore& settings_;
};

}  // namespace

void MainWindow::ShowRequestComposer() {
  if (requestComposer == nullptr) {
    composerLinks_ = std::make_unique<ComposerConnections>(connections_, settings_);
    requestComposer = new RequestComposer(*composerLinks_, settings_, this);
    const auto changed = [this] { requestComposer->ConnectionsChanged(); };
    connect(&connections_, &ConnectionSet::ListChanged, requestComposer, changed);
    connect(&connections_, &ConnectionSet::StateChanged, requestComposer, changed);
    connect(&connections_, &ConnectionSet::Disconnected, requestComposer, changed);
  }
  requestComposer->show();
  requestComposer->raise();
  requestComposer->activateWindow();
}

void MainWindow::ShowScanDialog() {
  if (scanDialog == nullptr) {
    ScanDialog::Host host;
    host.currentSettings = [this] { return CurrentConnectionSettings(); };
    host.portHolder = [this](const std::string& port) {
      return connections_.HolderOfPort(port).toStdString();
    };
    scanDialog = new ScanDialog(this, std::move(host));
    connect(scanDialog, &ScanDialog::OpenWindowRequested, this,
            [this](const ScanFinding& finding, bool onCurrentConnection) {
              OpenScannedDevice(finding, onCurrentConnection);
            });
    connect(scanDialog, &ScanDialog::DeviceIdRequested, this,
            [this](const ScanFinding& finding, bool onCurrentConnection) {
              const int index = ConnectionIndexFor(finding, onCurrentConnection);
              if (index >= 0) ShowDeviceIdWindow(index, finding.Unit);
            });
  }
  scanDialog->show();
  scanDialog->raise();
  scanDialog->activateWindow();
}

ConnectionSettings MainWindow::CurrentConnectionSettings() const {
  const ConnectionController& current = connections_.At(CurrentConnectionIndex());
  return ParseConnectionSettings(settings_.Connection(current.Index()),
                                 current.connection.Protocol());
}

void MainWindow::ShowDeviceIdWindow(std::optional<int> index, int unit) {
  if (deviceIdWindow == nullptr) {
    DeviceIdWindow::Host host;
    host.connectionNames = [this] {
      QStringList names;
      for (int i = 0; i < connections_.Count(); ++i) names.append(connections_.At(i).Name());
      return names;
    };
    host.connected = [this](int i) {
      return i < connections_.Count() && connections_.At(i).Connected();
    };
    host.send = [this](int i, std::vector<uint8_t> unitPdu, RequestDone done) -> uint64_t {
      if (i >= connections_.Count()) return 0;
      return connections_.At(i).SendRequest(std::move(unitPdu), std::move(done));
    };
    deviceIdWindow = new DeviceIdWindow(this, std::move(host));
    connect(&connections_, &ConnectionSet::ListChanged, deviceIdWindow,
            &DeviceIdWindow::UpdateConnections);
    deviceIdWindow->connectionCombo->setCurrentIndex(CurrentConnectionIndex());
  }
  deviceIdWindow->show();
  deviceIdWindow->raise();
  deviceIdWindow->activateWindow();
  if (index) deviceIdWindow->ReadDevice(*index, unit);
}

int MainWindow::ConnectionIndexFor(const ScanFinding& finding, bool onCurrentConnection) {
  int index = CurrentConnectionIndex();
  if (!onCurrentConnection) {
    // A connection that already goes there serves it (one that holds the port, above all);
    // else a slave found elsewhere gets a connection of its own, named after where, which
    // further slaves found there share.
    const bool serial = finding.Link.Kind().Uses(SerialLineSettings);
    const QString name = QString::fromStdString(serial ? finding.Link.Port + " " + finding.LinkText
                                                       : finding.LinkText);
    index = -1;
    for (int i = 0; i < connections_.Count() && index < 0; ++i) {
      const ConnectionController& c = connections_.At(i);
      try {
        if (SameLink(
                ParseConnectionSettings(settings_.Connection(c.Index()), c.connection.Protocol()),
                finding.Link)) {
          index = i;
        }
      } catch (const ConversionError&) {
      }
    }
    if (index < 0) index = connections_.IndexOfName(name);
    if (index < 0) {
      ConnectionSettings settings = finding.Link;
      // The probe's short timeout was for finding slaves; polling keeps the connection's own.
      try {
        const ConnectionSettings current = CurrentConnectionSettings();
        settings.Timeout = current.Timeout;
        settings.Serial.Timeout = current.Serial.Timeout;
        settings.GuardTime = current.GuardTime;
      } catch (const ConversionError&) {
      }
      index = AddConnection(name, settings);
    }
  }
  return index;
}

DataWindow* MainWindow::OpenScannedDevice(const ScanFinding& finding, bool onCurrentConnection) {
  const int index = ConnectionIndexFor(finding, onCurrentConnection);
  if (index < 0) return nullptr;
  const uint16_t address = finding.Probe == ScanProbe::HoldingRegister ? finding.Address : 0;
  return OpenWindowFor(index, finding.Unit, 3, address);
}

void MainWindow::UpdateConnectionActions() {
  // Connect is there while a connection is not; Disconnect while one is and none is ending.
  actions_.connectAction->setEnabled(!connections_.AllConnected());
  actions_.disconnectAction->setEnabled(connections_.AnyConnected() &&
                                        !connections_.AnyDisconnecting());
}

void MainWindow::RefreshTraffic() {
  TrafficCounters total;
  connections_.SumTraffic(total);
  const auto panels = statistics_.Tick(total, TrafficStatistics::Clock::now(), DecimalSeparator());
  for (int i = 0; i < 4; ++i) SetPanelText(i + 1, QString::fromStdString(panels[i]));
}

void MainWindow::UpdateEditActions() {
  auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  const bool selected = edit != nullptr && edit->hasSelectedText();
  actions_.cutAction->setEnabled(selected && !edit->isReadOnly());
  actions_.copyAction->setEnabled(selected);
  if (edit != nullptr) {
    connect(edit, &QLineEdit::selectionChanged, this, &MainWindow::UpdateEditActions,
            Qt::UniqueConnection);
  }
}

QList<QMdiSubWindow*> MainWindow::WindowsToArrange(QRect& area) const {
  QList<QMdiSubWindow*> windows;
  QMdiSubWindow* active = mdiArea->activeSubWindow();
  for (QMdiSubWindow* window : mdiArea->subWindowList(QMdiArea::CreationOrder)) {
    if (window->isMinimized() || window == active) continue;
    windows.append(window);
  }
  // Last, so that it lies on top.
  if (active != nullptr && !active->isMinimized()) windows.append(active);
  for (QMdiSubWindow* window : windows) window->showNormal();
  // What the area shows without scroll bars: once every window lies inside, they go.
  mdiArea->horizontalScrollBar()->setValue(0);
  mdiArea->verticalScrollBar()->setValue(0);
  area = QRect(QPoint(0, 0), mdiArea->contentsRect().size());
  return windows;
}

void MainWindow::TileWindows(bool sideBySide) {
  QRect area;
  const QList<QMdiSubWindow*> windows = WindowsToArrange(area);
  // Down to the size the windows are made for, then smaller: all of them stay in view, and a
  // window's grid scrolls.
  QSize comfortable;
  for (const QMdiSubWindow* window : windows)
    comfortable = comfortable.expandedTo(window->minimumSizeHint());
  const std::vector<QRect> places =
      TileRects(area, static_cast<int>(windows.size()), sideBySide, comfortable);
  for (qsizetype i = 0; i < windows.size(); ++i) windows[i]->setGeometry(places[i]);
}

void MainWindow::CascadeWindows() {
  QRect area;
  const QList<QMdiSubWindow*> windows = WindowsToArrange(area);
  if (windows.isEmpty()) return;
  QSize preferred;
  QSize least;
  for (const QMdiSubWindow* window : windows) {
    preferred = preferred.expandedTo(window->sizeHint());
    least = least.expandedTo(window->minimumSizeHint());
  }
  const int step = std::max(
      16, windows[0]->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, windows[0]));
  const std::vector<QRect> places =
      CascadeRects(area, static_cast<int>(windows.size()), preferred, least, step);
  for (qsizetype i = 0; i < windows.size(); ++i) {
    windows[i]->setGeometry(places[i]);
    windows[i]->raise();
  }
}

void MainWindow::RestoreGeometry() {
  const auto& [left, top, width, height, maximized] = settings_.General().MainWindow;
  if (left && top && width && height && *width > 0 && *height > 0) {
    const QRect saved(*left, *top, *width, *height);
    const QScreen* screen = QGuiApplication::screenAt(saved.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    setGeometry(screen != nullptr ? FitOnScreen(saved, screen->availableGeometry()) : saved);
  }
  if (maximized) {
    setWindowState(windowState() | Qt::WindowMaximized);
  }
}

void MainWindow::SaveGeometry() {
  // Maximised, the size to come back to is the one from before.
  const QRect bounds = isMaximized() ? normalGeometry() : geometry();
  try {
    settings_.SaveMainWindowPlace(bounds.left(), bounds.top(), bounds.width(), bounds.height(),
                                  isMaximized());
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
