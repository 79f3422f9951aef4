// One connection of the main window: the adapter between its session (connection, engine,
// statistics: ConnectionSession) and the screen. It reads the connection's keys from the settings
// at Connect, shows why a Connect failed, reports the connection's state and status text by
// signals on the main thread, gives a Disconnect its grace time and tells the traffic monitor what
// the connection is and of each timeout. The engine's outcomes go into the workspace's inboxes on
// the polling thread. The transmission log is shared by every connection (TransmissionLog).
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "files/settings_store.h"
#include "modbus/connection.h"
#include "session/connection_session.h"
#include "session/transmission_log.h"
#include "traffic/counters.h"
#include "traffic/exchange_stats.h"
#include "traffic/frame_ring_sink.h"
#include "traffic/transmission_log_writer.h"
#include "transport/tls_certificate.h"
#include "workspace/workspace.h"

class QWidget;

namespace quelby {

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
  // The name of another of the program's connections that holds a serial port (a device path)
  // now, empty for none: a port Connect cannot open is then said to be held by it.
  std::function<QString(const std::string& port)> portHolder;
  // Modbus TCP Security: the passphrase of an encrypted key, asked at every Connect and kept only
  // by the connection it opens (nullopt: the user cancelled, and Connect ends); and whether to
  // trust and pin a self-signed server no authority vouches for, asked once a Connect. Each
  // shows its dialog when not set (tests answer in their place).
  std::function<std::optional<std::string>(const QString& keyPath)> askPassphrase;
  std::function<bool(const CertificateFacts& server)> askTrust;
  // Asks the engine to stop; Disconnected follows once it has parked and everything is closed.
  void Disconnect();
  // No outcome is delivered and no exchange starts after this; for the end of the program.
  void Shutdown() { session_.Shutdown(); }

  // Connected: the engine runs (between Connect and the end of Disconnect).
  bool Connected() const { return session_.Connected(); }
  // Disconnect has been asked for and waits for the engine to park.
  bool Disconnecting() const { return session_.Disconnecting(); }
  // A text of the link's for panel 0, from any thread (the connection's status callback).
  void ShowLinkStatus(std::string_view text);

  // Response times and errors by cause of every exchange of the connection (the monitor's
  // header), counted on the polling thread; "Reset frame counters" resets them.
  ExchangeStatistics Statistics() const { return session_.Statistics(); }
  std::string StatisticsText(char decimalSeparator) const {
    return session_.StatisticsText(decimalSeparator);
  }
  void ResetStatistics() { session_.ResetStatistics(); }
  // A request between two polls (ConnectionSession::SendRequest).
  uint64_t SendRequest(std::vector<uint8_t> unitPdu, RequestDone done) {
    return session_.SendRequest(std::move(unitPdu), std::move(done));
  }

 private:
  // The connection's windows' outcomes into the workspace, each timeout told to the monitor on
  // the way; on the polling thread.
  class Outcomes final : public OutcomeSink {
   public:
    Outcomes(WorkspaceWindows& windows, FrameRingSink& monitor, uint16_t id)
        : windows_(windows), monitor_(monitor), id_(id) {}
    void Deliver(const ExchangeOutcome& outcome) override;

   private:
    WorkspaceWindows& windows_;
    FrameRingSink& monitor_;
    const uint16_t id_;
  };

  WorkspaceWindows windows_;
  Outcomes outcomes_;
  ConnectionSession session_;

 public:
  // Created before any window and ended after the last, with its engine.
  Connection& connection = session_.connection;
  TrafficCounters& traffic = connection.Counters();
  TransmissionLogWriter& logWriter;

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
  // Fills in what a TLS connection needs at Connect: an encrypted key's passphrase; false when
  // the user cancelled.
  bool PrepareTls(ConnectRequest& request);
  // Asks whether to trust the server when the last handshake met an unknown self-signed
  // certificate, once a Connect; a yes pins it and connects again.
  void OfferTrust();

  QWidget* window_;
  FrameRingSink& monitor_;
  SettingsStore& settings_;
  int index_ = 0;
  QString name_;
  // What the monitor was last told of the connection (at Connect); empty Name before.
  MonitoredConnection monitored_;
  QString status_ = QStringLiteral("Not connected");
  // "host:port" of the last Connect, for the trust dialog.
  QString where_;
  bool trustOffered_ = false;
  // Disconnected for a reconnect (a server just trusted): Connect again once it has ended, with
  // the passphrase the Connect before was given (held no longer than that).
  bool reconnect_ = false;
  std::string passphrase_;
};

}  // namespace quelby
