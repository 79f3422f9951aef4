// The connection: the transports, the transaction, the polling engine and the transmission log,
// with Connect and Disconnect. It runs the engine's result calls for the data windows on the
// main thread, and reports the connection's state and panel 0's text to the main window.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "modbus/polling_engine.h"
#include "modbus/serial_port.h"
#include "modbus/tcp_client.h"
#include "modbus/transaction.h"
#include "modbus/transport_hooks.h"
#include "traffic/counters.h"
#include "traffic/exchange_stats.h"
#include "traffic/frame_ring_sink.h"
#include "traffic/transmission_log_writer.h"
#include "windows/data_window_table.h"

class QWidget;

namespace quelby {

class DataWindow;

class ConnectionController : public QObject {
  Q_OBJECT

 public:
  // `window` parents the error boxes. The table and the scan rate are the main window's, read
  // by the polling thread; the settings file is read at every Connect. Every frame and timeout
  // also goes to `monitor`.
  ConnectionController(QWidget* window, DataWindowTable& dataWindows,
                       std::atomic<int32_t>& scanRate, std::string settingsPath,
                       FrameRingSink& monitor);
  // Stops the engine and the log writer and closes the log file.
  ~ConnectionController() override;

  // Reads the settings, opens the serial port or connects the TCP client, starts the engine and
  // the transmission log. A bad setting ends it with its message, nothing opened; a port that
  // does not open leaves the program disconnected (after "Port opening error!"), a TCP slave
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

  // The engine and the connection, created before any window and ended after the last.
  TrafficCounters traffic;
  TransmissionLogWriter logWriter;
  TransportHooks hooks;

 private:
  FrameRingSink& monitor_;
  // The transports' frames to the log and to the monitor.
  ForwardingFrameLog frameLog_{&logWriter, monitor_};

 public:
  SerialPort serialPort{traffic, &frameLog_, hooks};
  TcpClient tcpClient{traffic, &frameLog_, hooks};
  ModbusMaster master{serialPort, tcpClient};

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
  PollingEngine engine{master, host_};

  // The outcomes of the exchanges on the current connection (main thread); a new slave or port
  // starts them afresh.
  ExchangeStatistics statistics;

 signals:
  // Connected() or Disconnecting() has changed.
  void StateChanged();
  // The connection's text for status panel 0: where it connected, what is wrong with the link,
  // "Not connected".
  void StatusText(const QString& text);
  // The engine has parked and Disconnect has finished.
  void Disconnected();

 private:
  void FinishDisconnect();
  // Creates "Transmission.log" in the working directory and starts the writer; the file turns
  // into "Transmission.log.1" whenever it would pass `sizeLimit` bytes (0: no limit).
  void StartLog(uint64_t sizeLimit);
  void StopLog();
  void RunResultCall(ResultCall call, int32_t slot);
  // Gives the monitor the connection about to be made: an id of its own when it differs from
  // the last one.
  void IdentifyConnection(MonitoredConnection connection);
  // Polling thread, before the result call that ends an exchange: what the statistics need of
  // its frames.
  void NoteExchange(ResultCall call);
  // Main thread: counts the exchange whose result `call` shows.
  void CountExchange(ResultCall call, DataWindow* window);

  QWidget* window_;
  DataWindowTable& dataWindows_;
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
  uint16_t connectionId_ = 0;
  std::string connectionName_;
  // Of the exchange whose result call runs: written by the polling thread before the call,
  // read by the main thread while it waits.
  int64_t responseMicros_ = -1;
  FrameCheck replyCheck_ = FrameCheck::Ok;
};

}  // namespace quelby
