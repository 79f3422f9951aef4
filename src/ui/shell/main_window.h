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
#include "traffic/transmission_log_writer.h"
#include "traffic/traffic_stats.h"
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

class TFormSettings;
class TSetupForm;
class TWriteCoilForm;
class TWriteRegisterForm;
class TSplashScreenForm;
class TLicense;
class TFreeWnd;
class TLogWindowForm;
class TThresholdWindow;
class Ti;

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // `settingsPath` is where the settings live (the executable's folder in the application;
  // tests pass a file of their own).
  explicit TMainForm(std::string settingsPath, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Shared program state.
  DataWindowTable DataWindows;
  std::atomic<int32_t> ScanRate{0};
  std::atomic<bool> AddressingConvention{false};
  int LogFile = -1;
  uint8_t ProtocolMode() const { return Master.ProtocolMode.load(); }
  int32_t DataWindowCount() const { return DataWindows.DataWindowCount(); }

  // The engine and the connection, created before any window and ended after the last.
  TrafficCounters Traffic;
  CLogThread LogThread;
  TransportHooks Hooks;
  SerialSettings Serial;
  std::string ConnectionText;
  SerialPort Port{Traffic, &LogThread, Hooks};
  quelby::TcpClient TcpClient{Traffic, &LogThread, Hooks};
  ModbusMaster Master{Port, TcpClient};

 private:
  // How the engine reaches the program: called on the polling thread.
  class EngineHost final : public PollHost {
   public:
    explicit EngineHost(TMainForm& form) : form_(form) {}
    int32_t DataWindowCount() override { return form_.DataWindows.DataWindowCount(); }
    bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                    bool& writePending) override {
      return form_.DataWindows.Take(slot, poll, write, writePending);
    }
    int32_t ScanRate() override { return form_.ScanRate.load(std::memory_order_relaxed); }
    void Synchronize(ResultCall call) override;
    void Parked() override;

   private:
    TMainForm& form_;
  };
  EngineHost host_{*this};

 public:
  Pool Engine{Master, host_};

  // Whether the start-up splash is shown when the window is first shown.
  bool ShowSplashAtStart = true;

  // Components.
  QMdiArea* MdiArea = nullptr;
  std::array<QLabel*, 6> StatusPanels{};
  QTimer* Timer1 = nullptr;
  QToolBar* ToolBar2 = nullptr;
  TFormSettings* FormSettings = nullptr;
  TWriteCoilForm* WriteCoilForm = nullptr;
  TWriteRegisterForm* WriteRegisterForm = nullptr;
  TSetupForm* SetupForm = nullptr;
  TSplashScreenForm* SplashScreen = nullptr;
  TLicense* License = nullptr;
  TFreeWnd* FreeWnd = nullptr;
  TLogWindowForm* LogWindowForm = nullptr;
  TThresholdWindow* ThresholdWindow = nullptr;

  // Commands, by their designer names.
  QAction* FileNew1 = nullptr;
  QAction* FileOpen1 = nullptr;
  QAction* FileClose1 = nullptr;
  QAction* FileSaveItem = nullptr;
  QAction* Savewindowas1 = nullptr;
  QAction* Zapiszscene1 = nullptr;
  QAction* Wczytajscene1 = nullptr;
  QAction* ExportToCsv1 = nullptr;
  QAction* ImportFromCsv1 = nullptr;
  QAction* FileExit1 = nullptr;
  QAction* EditCut1 = nullptr;
  QAction* EditCopy1 = nullptr;
  QAction* EditPaste1 = nullptr;
  QAction* Connec1 = nullptr;
  QAction* Disconnect1 = nullptr;
  QAction* Settings1 = nullptr;
  QAction* Datadefinition1 = nullptr;
  QAction* WindowCascade1 = nullptr;
  QAction* WindowTileHorizontal1 = nullptr;
  QAction* WindowTileVertical1 = nullptr;
  QAction* WindowMinimizeAll1 = nullptr;
  QAction* WindowArrangeAll1 = nullptr;
  QAction* CloseAll1 = nullptr;
  QAction* HelpAbout1 = nullptr;
  QAction* License1 = nullptr;
  QToolButton* tbConnect = nullptr;
  QToolButton* tbDisconnect = nullptr;
  QToolButton* ToolButton13 = nullptr;
  QToolButton* SpeedButton1 = nullptr;

  // Handlers.
  void FormShow();
  Ti* FileNew1Execute();
  void FileExit1Execute();
  void CloseAll1Click();
  void HelpAbout1Execute();
  void License1Click();
  void Settings1Click();
  void Datadefinition1Click();
  void Connect1Click();
  void Disconnect1Click();
  void Timer1Timer();
  // The window file commands. FileOpen1Execute gives the window it created, or null.
  Ti* FileOpen1Execute();
  void FileSaveItemClick();
  void Savewindowas1Click();
  void Zapiszscene1Click();
  void Wczytajscene1Click();

  // The file dialogs of the window file commands, created (non-native) on first use.
  QFileDialog* OpenDialog = nullptr;
  QFileDialog* SaveDialog = nullptr;
  QFileDialog* OpenSceneDialog = nullptr;
  QFileDialog* SaveSceneDialog = nullptr;
  // Shows a file dialog and gives the chosen path, empty when cancelled. Tests replace it to
  // answer without a screen.
  std::function<QString(QFileDialog&)> ChooseFile = ExecFileDialog;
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
  QList<Ti*> OpenDataWindows() const;
  // Asks once, for all of `windows` that hold unsaved changes, whether to save them, drop them
  // or keep the windows open; saves them when told to. True when they may close.
  bool ConfirmClose(const QList<Ti*>& windows);
  // Saves `window` to its file, asking for a path when `ask` is set or it has none; the caption
  // then names the file. False when cancelled or refused (after saying so).
  bool SaveDataWindow(Ti* window, bool ask);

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
  Ti* AddDataWindow(const QString& caption);
  // A data window sharing what every data window shares, whichever command creates it.
  Ti* NewDataWindow(const QString& caption);
  // False, after telling the user, once all slots of the run have been handed out.
  bool RoomForWindow();
  // File Open and the window set load: a window captioned with the path, stored, filled from the
  // file and committed also when the load fails. False when the load failed.
  bool OpenWindowFile(const QString& path, Ti*& window);
  QString AskPath(QFileDialog*& dialog, const char* name, bool save, const QString& filter,
                  const QString& suffix);
  void SaveWindow(bool ask);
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
