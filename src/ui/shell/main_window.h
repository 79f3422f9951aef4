// The main window: the MDI frame of the data windows, the status bar, the dialogs that live for
// the whole run and the state every part of the program shares. The connection, the commands on
// data windows and their files, and the table of actions are parts of their own. It lives for
// the whole run.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QStringList>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "files/settings_store.h"
#include "traffic/frame_ring.h"
#include "traffic/frame_ring_sink.h"
#include "traffic/traffic_stats.h"
#include "ui/charts/value_commands.h"
#include "ui/shell/action_table.h"
#include "ui/shell/connection_controller.h"
#include "ui/shell/connection_set.h"
#include "ui/shell/outcome_drain.h"
#include "ui/shell/window_commands.h"
#include "workspace/cell_selection.h"
#include "workspace/poll_result_hub.h"
#include "workspace/workspace.h"

class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QTimer;

namespace quelby {

class ConnectionSettingsDialog;
class ConnectionsDialog;
class ScanRateDialog;
class ScanDialog;
class DeviceIdWindow;
struct ScanFinding;
class WriteCoilDialog;
class WriteRegisterDialog;
class WriteSelectionDialog;
class SplashScreen;
class LicenseWindow;
class TrafficWindow;
class LogWindow;
class ThresholdDialog;
class DataWindow;
class TrafficMonitor;
class DecodeInspector;
class RequestComposer;
class ComposerLinks;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `settingsPath` is where the settings live (the executable's folder in the application;
  // tests pass a file of their own); the window's store reads them once, here.
  explicit MainWindow(std::string settingsPath, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Shared program state: the polling thread reads the table and the scan rate.
  Workspace dataWindows;
  std::atomic<int32_t> scanRate{0};
  std::atomic<bool> addressingConvention{false};
  // The cell the write and threshold commands act on: the last one selected in any data window.
  CellSelection selection;
  // Who hears the outcomes of the windows' exchanges, once drained into their documents: each
  // data window its own; a traffic view, a chart or a logger those of one window or of all.
  PollResultHub pollResults;
  // The folder of the last file (or folder) chosen in any of the commands' file dialogs, where
  // the next one starts; for the session only.
  QString lastFolder;
  int32_t DataWindowCount() const { return dataWindows.DataWindowCount(); }

  // The settings every part of the program reads and saves.
  SettingsStore& Settings() { return settings_; }
  // The first connection, and all of them.
  ConnectionController& Connection() { return connections_.At(0); }
  ConnectionSet& Connections() { return connections_; }
  WindowCommands& Commands() { return commands_; }
  ActionTable& Actions() { return actions_; }
  ValueCommands& Values() { return *values_; }

  // Whether the start-up splash is shown when the window is first shown.
  bool showSplashAtStart = true;
  // Window and window set files to open when the window is first shown (the command line's).
  QStringList filesAtStart;

  // Controls; objectName() is each one's designer name.
  QMdiArea* mdiArea = nullptr;
  std::array<QLabel*, 6> statusPanels{};
  QTimer* trafficTimer = nullptr;
  ConnectionSettingsDialog* connectionSettingsDialog = nullptr;
  // Connection > Connections..., created when first asked for.
  ConnectionsDialog* connectionsDialog = nullptr;
  WriteCoilDialog* writeCoilDialog = nullptr;
  WriteRegisterDialog* writeRegisterDialog = nullptr;
  WriteSelectionDialog* writeSelectionDialog = nullptr;
  ScanRateDialog* scanRateDialog = nullptr;
  SplashScreen* splashScreen = nullptr;
  LicenseWindow* licenseWindow = nullptr;
  TrafficWindow* trafficWindow = nullptr;
  LogWindow* logWindow = nullptr;
  ThresholdDialog* thresholdDialog = nullptr;
  // Created when first asked for.
  TrafficMonitor* trafficMonitor = nullptr;
  ScanDialog* scanDialog = nullptr;
  // Tools > Request composer, created when first asked for and kept, hidden, when closed.
  RequestComposer* requestComposer = nullptr;
  DeviceIdWindow* deviceIdWindow = nullptr;

  // The frames of every connection, for the traffic monitor.
  FrameRing& Frames() { return frameRing_; }
  FrameRingSink& FrameSink() { return frameSink_; }

  // A dock, hidden at start; Window > "Decode inspector" shows it.
  DecodeInspector* decodeInspector = nullptr;

  // Handlers.
  void OnFirstShow();
  void Exit();
  void ShowAbout();
  void ShowLicense();
  void ShowConnectionSettings();
  // The settings dialog on connection `index` of the list (or one past its end, for a connection
  // being added); true when OK wrote them.
  bool EditConnectionSettings(int index);
  void ShowConnections();
  void ShowScanRate();
  void ShowTrafficMonitor();
  // Tools > Scan for devices.
  void ShowScanDialog();
  void ShowRequestComposer();
  // A data window polling a slave the scan found: on the current connection when it was found
  // over its settings, else on a connection made for the serial settings it answered at. Null
  // when there is no room (the user is told).
  DataWindow* OpenScannedDevice(const ScanFinding& finding, bool onCurrentConnection);
  // The connection a slave the scan found is reached on: the current one when it was found over
  // its settings, else one made for the serial settings it answered at; -1 when there is no room.
  int ConnectionIndexFor(const ScanFinding& finding, bool onCurrentConnection);
  // Tools > Device identification, reading `unit` of connection `index` when one is given.
  void ShowDeviceIdWindow(std::optional<int> index = std::nullopt, int unit = 1);
  // The current connection's settings as Connect reads them; throws ConversionError.
  ConnectionSettings CurrentConnectionSettings() const;
  // The 200 ms timer: the traffic totals and rates of panels 1 to 4.
  void RefreshTraffic();

  // Panel 0..5 of the status bar. Panel 0 keeps the last text written here (the connection or
  // the transport's status) and shows it again when a hint ends.
  QString PanelText(int panel) const;
  void SetPanelText(int panel, const QString& text);

  // The data windows open now, in slot order.
  QList<DataWindow*> OpenDataWindows() const;
  // A data window sharing what every data window shares, whichever command creates it, placed
  // in cascade after the one before. Not yet in the table: the caller stores and commits it.
  DataWindow* NewDataWindow(const QString& caption);
  // False, after telling the user, once all slots of the run have been handed out.
  bool RoomForWindow();
  // Close All is enabled exactly while a data window is open.
  void UpdateCloseAll();

  // A new data window polling `length` items of table `function` (1 coils, 2 discrete inputs,
  // 3 holding registers, 4 input registers) from `address` (a protocol address) of unit `unit`
  // on connection `connectionIndex` of the list; null when there is no room or no such
  // connection.
  // The connection a new window takes: the active window's, or the first.
  int CurrentConnectionIndex() const;
  DataWindow* OpenWindowFor(int connectionIndex, uint8_t unit, uint8_t function, uint16_t address,
                            uint16_t length = 10);
  // Adds a connection to the list and the settings file; its index, or -1 after telling the
  // user why not.
  int AddConnection(const QString& name, const ConnectionKeys& keys);
  int AddConnection(const QString& name, const ConnectionSettings& settings) {
    return AddConnection(name, KeysOf(settings));
  }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void ConnectActions();
  void CreateStatusBar();
  // Enables Connect and Disconnect by the connection's state.
  void UpdateConnectionActions();
  // Window > Tile and Cascade: every window not minimised, inside what the area shows.
  void TileWindows(bool sideBySide);
  void CascadeWindows();
  // The windows to tile or cascade, the active one last, shown normal; `area` is the room they
  // get.
  QList<QMdiSubWindow*> WindowsToArrange(QRect& area) const;
  void ArrangeIcons();
  void UpdateEditActions();
  void ShowInConnectionPanel(const QString& text);
  // Every data window's connection list, after the list has changed.
  void UpdateWindowConnections();
  // What the open windows and the decode inspector show, after the addressing convention has
  // changed.
  void ShowAddressingConvention();
  std::vector<std::pair<uint16_t, QString>> ConnectionChoices() const;
  // File > Recent files, from the settings.
  void UpdateRecentMenu();
  // The main window's place in the settings file (section MainWindow).
  void RestoreGeometry();
  void SaveGeometry();

  SettingsStore settings_;
  // The connections as the request composer reaches them.
  std::unique_ptr<ComposerLinks> composerLinks_;
  SettingsStore::Subscription recentFilesHeard_;
  FrameRing frameRing_;
  FrameRingSink frameSink_{frameRing_};
  // Before the connections: their engines deliver through it, and end before it does.
  OutcomeDrain outcomes_{dataWindows, pollResults};
  ConnectionSet connections_;
  WindowCommands commands_{*this};
  ActionTable actions_;
  ValueCommands* values_ = nullptr;
  TrafficStatistics statistics_;
  bool firstShow_ = true;
  QString statusText_;  // panel 0's own text, under a hint
};

}  // namespace quelby
