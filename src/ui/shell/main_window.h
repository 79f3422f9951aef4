// The main window: an MDI frame that owns the table of data windows, the connection and the
// engine, the status bar and every command of the program. It lives for the whole run.
#pragma once

#include <QList>
#include <QMainWindow>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "modbus/polling_engine.h"
#include "modbus/serial_port.h"
#include "modbus/tcp_client.h"
#include "modbus/transaction.h"
#include "traffic/counters.h"
#include "traffic/traffic_stats.h"
#include "traffic/transmission_log_writer.h"
#include "windows/data_window_table.h"

class QAction;
class QFileDialog;
class QLabel;
class QMdiArea;
class QMenu;
class QTimer;
class QToolBar;
class QToolButton;

namespace quelby {

class ConnectionSettingsDialog;
class ScanRateDialog;
class WriteCoilDialog;
class WriteRegisterDialog;
class SplashScreen;
class LicenseWindow;
class TrafficWindow;
class LogWindow;
class ThresholdDialog;
class DataWindow;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `settingsPath` is where the settings live (the executable's folder in the application;
  // tests pass a file of their own).
  explicit MainWindow(std::string settingsPath, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Shared program state.
  DataWindowTable dataWindows;
  std::atomic<int32_t> scanRate{0};
  std::atomic<bool> addressingConvention{false};
  int logFile = -1;
  uint8_t ProtocolMode() const { return master.ProtocolMode.load(); }
  int32_t DataWindowCount() const { return dataWindows.DataWindowCount(); }

  // The engine and the connection, created before any window and ended after the last.
  TrafficCounters traffic;
  TransmissionLogWriter logWriter;
  TransportHooks hooks;
  SerialSettings serialSettings;
  std::string connectionText;
  SerialPort serialPort{traffic, &logWriter, hooks};
  quelby::TcpClient tcpClient{traffic, &logWriter, hooks};
  ModbusMaster master{serialPort, tcpClient};

 private:
  // How the engine reaches the program: called on the polling thread.
  class EngineHost final : public PollHost {
   public:
    explicit EngineHost(MainWindow& form) : form_(form) {}
    int32_t DataWindowCount() override { return form_.dataWindows.DataWindowCount(); }
    bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                    bool& writePending) override {
      return form_.dataWindows.Take(slot, poll, write, writePending);
    }
    int32_t ScanRate() override { return form_.scanRate.load(std::memory_order_relaxed); }
    void Synchronize(ResultCall call) override;
    void Parked() override;

   private:
    MainWindow& form_;
  };
  EngineHost host_{*this};

 public:
  PollingEngine engine{master, host_};

  // Whether the start-up splash is shown when the window is first shown.
  bool showSplashAtStart = true;

  // Controls; objectName() is each one's designer name.
  QMdiArea* mdiArea = nullptr;
  std::array<QLabel*, 6> statusPanels{};
  QTimer* trafficTimer = nullptr;
  QToolBar* toolBar = nullptr;
  ConnectionSettingsDialog* connectionSettingsDialog = nullptr;
  WriteCoilDialog* writeCoilDialog = nullptr;
  WriteRegisterDialog* writeRegisterDialog = nullptr;
  ScanRateDialog* scanRateDialog = nullptr;
  SplashScreen* splashScreen = nullptr;
  LicenseWindow* licenseWindow = nullptr;
  TrafficWindow* trafficWindow = nullptr;
  LogWindow* logWindow = nullptr;
  ThresholdDialog* thresholdDialog = nullptr;

  // Commands; objectName() is each one's designer name.
  QAction* newAction = nullptr;
  QAction* openAction = nullptr;
  QAction* closeAction = nullptr;
  QAction* saveWindowAction = nullptr;
  QAction* saveWindowAsAction = nullptr;
  QAction* saveWindowSetAction = nullptr;
  QAction* loadWindowSetAction = nullptr;
  QAction* exportCsvAction = nullptr;
  QAction* importCsvAction = nullptr;
  QAction* exitAction = nullptr;
  QAction* cutAction = nullptr;
  QAction* copyAction = nullptr;
  QAction* pasteAction = nullptr;
  QAction* connectAction = nullptr;
  QAction* disconnectAction = nullptr;
  QAction* settingsAction = nullptr;
  QAction* dataDefinitionAction = nullptr;
  QAction* cascadeAction = nullptr;
  QAction* tileHorizontallyAction = nullptr;
  QAction* tileVerticallyAction = nullptr;
  QAction* minimizeAllAction = nullptr;
  QAction* arrangeAllAction = nullptr;
  QAction* closeAllAction = nullptr;
  QAction* aboutAction = nullptr;
  QAction* licenseAction = nullptr;
  QToolButton* connectButton = nullptr;
  QToolButton* disconnectButton = nullptr;
  QToolButton* settingsButton = nullptr;
  QToolButton* trafficButton = nullptr;

  // Handlers.
  void OnFirstShow();
  DataWindow* NewWindow();
  void Exit();
  void CloseAll();
  void ShowAbout();
  void ShowLicense();
  void ShowConnectionSettings();
  void ShowScanRate();
  void Connect();
  void Disconnect();
  void RefreshTraffic();
  // The window file commands. OpenWindow gives the window it created, or null.
  DataWindow* OpenWindow();
  void SaveWindow();
  void SaveWindowAs();
  void SaveWindowSet();
  void LoadWindowSet();

  // The file dialogs of the window file commands, created (non-native) on first use.
  QFileDialog* openDialog = nullptr;
  QFileDialog* saveDialog = nullptr;
  QFileDialog* openSetDialog = nullptr;
  QFileDialog* saveSetDialog = nullptr;
  // Shows a file dialog and gives the chosen path, empty when cancelled. Tests replace it to
  // answer without a screen.
  std::function<QString(QFileDialog&)> chooseFile = ExecFileDialog;
  static QString ExecFileDialog(QFileDialog& dialog);

  // Connected: the engine runs (between Connect and the end of Disconnect).
  bool Connected() const { return connected_; }
  // Disconnect has been asked for and waits for the engine to park.
  bool Disconnecting() const { return disconnecting_; }
  // Panel 0..5 of the status bar. Panel 0 keeps the last text written here (the connection or
  // the transport's status) and shows it again when a hint ends.
  QString PanelText(int panel) const;
  void SetPanelText(int panel, const QString& text);

  // The data windows open now, in slot order.
  QList<DataWindow*> OpenDataWindows() const;
  // Asks once, for all of `windows` that hold unsaved changes, whether to save them, drop them
  // or keep the windows open; saves them when told to. True when they may close.
  bool ConfirmClose(const QList<DataWindow*>& windows);
  // Saves `window` to its file, asking for a path when `ask` is set or it has none; the caption
  // then names the file. False when cancelled or refused (after saying so).
  bool SaveDataWindow(DataWindow* window, bool ask);

 signals:
  // The engine has parked and Disconnect has finished.
  void Disconnected();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void CreateActions();
  void CreateMenus();
  void CreateToolBar();
  void CreateStatusBar();
  void SetConnectedState(bool connected);
  void FinishDisconnect();
  // Creates "Transmission.log" in the working directory and starts the writer; the file turns
  // into "Transmission.log.1" whenever it would pass `sizeLimit` bytes (0: no limit).
  void StartLog(uint64_t sizeLimit);
  void StopLog();
  void TileWindows(bool sideBySide);
  void ArrangeIcons();
  void UpdateEditActions();
  void RunResultCall(ResultCall call, int32_t slot);
  DataWindow* AddDataWindow(const QString& caption);
  // A data window sharing what every data window shares, whichever command creates it.
  DataWindow* NewDataWindow(const QString& caption);
  // False, after telling the user, once all slots of the run have been handed out.
  bool RoomForWindow();
  // File Open and the window set load: a window captioned with the path, stored, filled from the
  // file and committed also when the load fails. False when the load failed.
  bool OpenWindowFile(const QString& path, DataWindow*& window);
  QString AskPath(QFileDialog*& dialog, const char* name, bool save, const QString& filter,
                  const QString& suffix);
  void SaveActiveWindow(bool ask);
  // Close All is enabled exactly while a data window is open.
  void UpdateCloseAll();
  void ShowInConnectionPanel(const QString& text);
  // The main window's place in the settings file (section MainWindow).
  void RestoreGeometry();
  void SaveGeometry();

  std::string settingsPath_;
  TrafficStatistics statistics_;
  bool connected_ = false;
  bool disconnecting_ = false;
  bool firstShow_ = true;
  QString statusText_;  // panel 0's own text, under a hint
  // The hand-over of result calls (see EngineHost::Synchronize).
  std::mutex syncLock_;
  std::condition_variable syncDone_;
  uint64_t syncIssued_ = 0;
  uint64_t syncCompleted_ = 0;
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace quelby
