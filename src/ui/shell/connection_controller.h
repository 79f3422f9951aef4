// One connection of the main window: its Connection (link, framing, master, recovery, counters)
// and its polling engine, which serves the data windows that chose this connection, with Connect
// and Disconnect. The engine's outcomes go into the workspace's inboxes on the polling thread,
// counted in the connection's statistics there; the controller reports the connection's state
// and status text. The transmission log is shared by every connection (TransmissionLog).
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "files/settings_store.h"
#include "modbus/connection.h"
#include "modbus/polling_engine.h"
#include "traffic/counters.h"
#include "traffic/exchange_stats.h"
#include "traffic/frame_ring_sink.h"
#include "traffic/transmission_log_writer.h"
#include "workspace/workspace.h"

class QWidget;

namespace quelby {

// "Transmission.log" in the working directory, written while any connection is connected. Every
// connection's frames go to its one writer.
class TransmissionLog {
 public:
  ~TransmissionLog();
  TransmissionLogWriter writer;

  // A connection's Connect: a log that no connected connection holds is created anew, with
  // `sizeLimit` bytes (0: no limit); one in use is left as it is.
  void Open(uint64_t sizeLimit);
  // A connection has connected or has ended its Disconnect; the last to end closes the file.
  void Hold() { ++holders_; }
  void Release();

 private:
  void Close();
  int file_ = -1;
  int holders_ = 0;
};

class ConnectionController : public QObject {
  Q_OBJECT

 public:
  // `window` parents the error boxes. The workspace and the scan rate are the main window's, read
  // by the polling thread, which delivers every exchange's outcome to the workspace; every frame
  // goes to `log` and, with every timeout, to `monitor`. `id` tells the connection's windows,
  // frames and results from others'; `index` is its place in the settings file's list (0: the
  // original's keys), which Connect reads from `settings`.
  ConnectionController(QWidget* window, Workspace& dataWindows, std::atomic<int32_t>& scanRate,
                       SettingsStore& settings, FrameRingSink& monitor, TransmissionLog& log,
                       uint16_t id = 0, int index = 0);
  // Stops the engine.
  ~ConnectionController() override;

  // The connection's place in the list and the name it goes by ("Connection 1").
  int Index() const { return index_; }
  void SetIndex(int index) { index_ = index; }
  const QString& Name() const { return name_; }
  // Also what the traffic monitor calls the connection from now on.
  void SetName(const QString& name);
  // The last status text (panel 0's when it is the only connection).
  const QString& Status() const { return status_; }

  // Reads the settings, opens the link of the kind they name, starts the engine and the
  // transmission log. A bad setting ends it with its message, nothing opened; a serial port that
  // does not open leaves the program disconnected (after "Port opening error!"), a network slave
  // that does not answer does not: the engine keeps trying.
  void Connect();
  // Asks the engine to stop; Disconnected follows once it has parked and everything is closed.
  void Disconnect();
  // No outcome is delivered and no exchange starts after this; for the end of the program.
  void Shutdown();

  // Connected: the engine runs (between Connect and the end of Disconnect).
  bool Connected() const { return connected_; }
  // Disconnect has been asked for and waits for the engine to park.
  bool Disconnecting() const { return disconnecting_; }
  // A text of the link's for panel 0, from any thread (the connection's status callback).
  void ShowLinkStatus(std::string_view text);

  // Created before any window and ended after the last, with its engine.
  Connection connection;
  TrafficCounters& traffic = connection.Counters();
  TransmissionLogWriter& logWriter;
  // Response times and errors by cause of every exchange of the connection (the monitor's
  // header), counted on the polling thread; "Reset frame counters" resets them.
  ExchangeStatistics Statistics() const;
  std::string StatisticsText(char decimalSeparator) const;
  void ResetStatistics();

 private:
  // How the engine reaches the program: called on the polling thread.
  class EngineHost final : public PollHost {
   public:
    explicit EngineHost(ConnectionController& controller) : controller_(controller) {}
    int32_t DataWindowCount() override;
    bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                    bool& writePending) override;
    int32_t ScanRate() override;
    void Deliver(const ExchangeOutcome& outcome) override;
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

  QWidget* window_;
  Workspace& dataWindows_;
  FrameRingSink& monitor_;
  std::atomic<int32_t>& scanRate_;
  SettingsStore& settings_;
  TransmissionLog& log_;
  int index_ = 0;
  QString name_;
  // The demo device this connection polls when its kind is the demo's: made at the first such
  // Connect and kept, so that it keeps what was written, as a slave on a line would.
  std::shared_ptr<DemoDevice> demoDevice_;
  // What the monitor was last told of the connection (at Connect); empty Name before.
  MonitoredConnection monitored_;
  QString status_ = QStringLiteral("Not connected");
  bool connected_ = false;
  bool disconnecting_ = false;
  mutable std::mutex statisticsLock_;
  ExchangeStatistics statistics_;  // under statisticsLock_
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace quelby
