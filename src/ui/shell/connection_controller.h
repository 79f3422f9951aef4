// The connection of the main window: its Connection (link, framing, master, recovery, counters),
// its polling engine and the transmission log, with Connect and Disconnect. It runs the engine's
// result calls on the main thread, handing each result to the observers of its window, and
// reports the connection's state and panel 0's text to the main window.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "modbus/connection.h"
#include "modbus/polling_engine.h"
#include "traffic/counters.h"
#include "traffic/exchange_stats.h"
#include "traffic/frame_ring_sink.h"
#include "traffic/transmission_log_writer.h"
#include "windows/data_window_table.h"
#include "windows/poll_result_hub.h"

class QWidget;

namespace quelby {

class ConnectionController : public QObject {
  Q_OBJECT

 public:
  // `window` parents the error boxes. The table and the scan rate are the main window's, read
  // by the polling thread; `results` hears every poll's outcome; every frame and timeout also
  // goes to `monitor`. The settings file is read at every Connect.
  ConnectionController(QWidget* window, DataWindowTable& dataWindows, PollResultHub& results,
                       std::atomic<int32_t>& scanRate, std::string settingsPath,
                       FrameRingSink& monitor);
  // Stops the engine and the log writer and closes the log file.
  ~ConnectionController() override;

  // Reads the settings, opens the link of the kind they name, starts the engine and the
  // transmission log. A bad setting ends it with its message, nothing opened; a serial port that
  // does not open leaves the program disconnected (after "Port opening error!"), a network slave
  // that does not answer does not: the engine keeps trying.
  void Connect();
  // Asks the engine to stop; Disconnected follows once it has parked and everything is closed.
  void Disconnect();
  // No result call runs and no exchange starts after this; for the end of the program.
  void Shutdown();

  // Connected: the engine runs (between Connect and the end of Disconnect).
  bool Connected() const { return connected_; }
  // Disconnect has been asked for and waits for the engine to park.
  bool Disconnecting() const { return disconnecting_; }
  // A text of the link's for panel 0, from any thread (the connection's status callback).
  void ShowLinkStatus(std::string_view text);

  // The first connection: the settings file's original keys describe it. Created before any
  // window and ended after the last, with its engine and the log writer.
  Connection connection;
  TrafficCounters& traffic = connection.Counters();
  TransmissionLogWriter logWriter;
  // Response times and errors by cause of every exchange of the connection (the monitor's
  // header); "Reset frame counters" resets them.
  ExchangeStatistics statistics;

 private:
  // How the engine reaches the program: called on the polling thread.
  class EngineHost final : public PollHost {
   public:
    explicit EngineHost(ConnectionController& controller) : controller_(controller) {}
    int32_t DataWindowCount() override;
    bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                    bool& writePending) override;
    int32_t ScanRate() override;
    void Synchronize(ResultCall call) override;
    void Parked() override;

   private:
    ConnectionController& controller_;
  };
  EngineHost host_{*this};

 public:
  PollingEngine engine{connection, host_};

 signals:
  // Connected() or Disconnecting() has changed.
  void StateChanged();
  // The connection's text for status panel 0: where it connected, "TIMEOUT", what is wrong with
  // the link, "Not connected".
  void StatusText(const QString& text);
  // The engine has parked and Disconnect has finished.
  void Disconnected();

 private:
  void FinishDisconnect();
  // Creates "Transmission.log" in the working directory and starts the writer; the file turns
  // into "Transmission.log.1" whenever it would pass `sizeLimit` bytes (0: no limit).
  void StartLog(uint64_t sizeLimit);
  void StopLog();
  // Main thread: hands the poll in the engine's buffer to the observers of its window.
  void PublishResult(ResultCall call, int32_t slot);

  QWidget* window_;
  DataWindowTable& dataWindows_;
  PollResultHub& results_;
  FrameRingSink& monitor_;
  std::atomic<int32_t>& scanRate_;
  std::string settingsPath_;
  int logFile_ = -1;
  bool connected_ = false;
  bool disconnecting_ = false;
  // The hand-over of result calls (see EngineHost::Synchronize).
  std::mutex syncLock_;
  std::condition_variable syncDone_;
  uint64_t syncIssued_ = 0;
  uint64_t syncCompleted_ = 0;
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace quelby
