// One connection of a front end, without a user interface: its Connection (link, framing, master,
// recovery, counters), the polling engine that serves the windows of the connection and the
// engine's host, the connection's exchange statistics and the demo device it keeps, with Connect
// and Disconnect. Outcomes leave through an OutcomeSink, status texts and the engine's park
// through callbacks; what a front end shows of them (boxes, signals, the monitor, rows) is its
// own. The application and quelby-cli run both drive their engines through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "modbus/connection.h"
#include "modbus/polling_engine.h"
#include "session/transmission_log.h"
#include "traffic/exchange_stats.h"
#include "transport/connection_settings.h"
#include "workspace/workspace.h"

namespace quelby {

class DemoDevice;

// Where a session's engine finds the windows it polls; called on the polling thread (see
// PollHost).
class WindowSource {
 public:
  virtual int32_t DataWindowCount() = 0;
  virtual bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                          bool& writePending) = 0;

 protected:
  ~WindowSource() = default;
};

// Where each exchange's outcome goes once the session has counted it: on the polling thread, and
// it must return soon (see PollHost::Deliver).
class OutcomeSink {
 public:
  virtual void Deliver(const ExchangeOutcome& outcome) = 0;

 protected:
  ~OutcomeSink() = default;
};

// The windows of one connection in a workspace, and their outcomes delivered into it.
class WorkspaceWindows final : public WindowSource, public OutcomeSink {
 public:
  WorkspaceWindows(Workspace& workspace, uint16_t connectionId)
      : workspace_(workspace), connectionId_(connectionId) {}
  int32_t DataWindowCount() override { return workspace_.DataWindowCount(); }
  bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                  bool& writePending) override {
    return workspace_.Take(slot, poll, write, writePending, connectionId_);
  }
  void Deliver(const ExchangeOutcome& outcome) override { workspace_.Deliver(outcome); }

 private:
  Workspace& workspace_;
  const uint16_t connectionId_;
};

// How a Connect ended.
struct ConnectResult {
  enum class Status : uint8_t {
    Opened,       // the engine runs
    NotOpened,    // the link of a kind that must open at Connect did not: disconnected
    BadSettings,  // a key holds no valid value: nothing was opened
    Busy,         // connected or disconnecting already: nothing done
  };
  Status Outcome = Status::Busy;
  // Opened: the connection's status text (where it connected, or what is wrong with a network
  // link the engine keeps trying); NotOpened: the kind's open-failure text ("Port opening
  // error!"); BadSettings: the key's message.
  std::string Text;
  std::string Detail;  // NotOpened: why, when known
  // Said before connecting, whatever the outcome: a key file others may read.
  std::string Warning;
  // What was connected with (Opened and NotOpened).
  ConnectionSettings Settings;

  bool Opened() const { return Outcome == Status::Opened; }
};

// What the program's Connect hands a session: the connection's keys as the settings file has
// them, the name it goes by, and where the program's scan rate comes from: the keys' own (the
// first connection's), else `ScanRate`'s integer (kept as it is when that holds none).
struct ConnectRequest {
  ConnectionKeys Keys;
  std::string Name;
  std::optional<std::string> ScanRate;
  // The TLS key file's passphrase, asked at Connect (never in the file): copied into the
  // settings connected with.
  std::string KeyPassphrase;
};

class ConnectionSession {
 public:
  using StatusCallback = std::function<void(std::string_view text)>;

  // The engine serves the windows of `windows` and hands each outcome, counted, to `sink`; it
  // waits `scanRate` ms after each cycle. Every frame goes to `log` when there is one. `id`
  // tells the connection's frames and results from other connections'.
  ConnectionSession(WindowSource& windows, OutcomeSink& sink, std::atomic<int32_t>& scanRate,
                    TransmissionLog* log = nullptr, uint16_t id = 0);
  // Shuts the engine down.
  ~ConnectionSession();
  ConnectionSession(const ConnectionSession&) = delete;
  ConnectionSession& operator=(const ConnectionSession&) = delete;

  // Set before the first Connect. The connection's status texts, on whichever thread has them
  // (the polling thread's while it runs); none after Shutdown.
  void SetStatusCallback(StatusCallback callback);
  // The engine has parked after Disconnect, on the polling thread; FinishDisconnect is the
  // caller's to call then, on its own thread.
  void SetParkedCallback(std::function<void()> parked) { parked_ = std::move(parked); }

  // The calls below are the controlling thread's (the application's main thread).
  //
  // Parses the keys (a bad one: BadSettings), takes the scan rate, then connects as the other
  // Connect does.
  ConnectResult Connect(const ConnectRequest& request);
  // Opens the link of the kind `settings` name, the transmission log, and starts the engine. A
  // network slave that does not answer still connects: the engine keeps trying.
  ConnectResult Connect(ConnectionSettings settings);
  // Asks the engine to stop at the end of its cycle; the parked callback follows. False when
  // there was nothing to disconnect.
  bool Disconnect();
  // Cuts an exchange under way short (a Disconnect that should not wait out a long timeout).
  void Interrupt() { connection.Interrupt(); }
  // After the park: closes the connection and releases the log.
  void FinishDisconnect();
  // No outcome is delivered, no status text told and no exchange started after this; for the
  // end of the program. Returns once the engine's thread has ended.
  void Shutdown();
  bool ShuttingDown() const { return shuttingDown_; }

  // Sends a request (unit identifier + PDU) between two exchanges of the windows (see
  // PollingEngine::Submit); `done` hears how it ended, on the polling thread. 0, without a call
  // of `done`, while not connected, disconnecting or with too many requests waiting.
  uint64_t SendRequest(std::vector<uint8_t> unitPdu, RequestDone done);

  // Connected: the engine runs (between Connect and FinishDisconnect).
  bool Connected() const { return connected_; }
  // Disconnect has been asked for and waits for the engine to park.
  bool Disconnecting() const { return disconnecting_; }

  // Response times and errors by cause of every exchange of the connection, counted on the
  // polling thread; any thread may read or reset them.
  ExchangeStatistics Statistics() const;
  std::string StatisticsText(char decimalSeparator) const;
  void ResetStatistics();

  // Created before the engine and ended after it.
  Connection connection;

 private:
  // How the engine reaches the session: called on the polling thread.
  class Host final : public PollHost {
   public:
    explicit Host(ConnectionSession& session) : session_(session) {}
    int32_t DataWindowCount() override { return session_.windows_.DataWindowCount(); }
    bool TakeWindow(int32_t slot, PollDefinition& poll, WriteRequest& write,
                    bool& writePending) override {
      return session_.windows_.TakeWindow(slot, poll, write, writePending);
    }
    int32_t ScanRate() override { return session_.scanRate_.load(std::memory_order_relaxed); }
    void Deliver(const ExchangeOutcome& outcome) override;
    void Parked() override;

   private:
    ConnectionSession& session_;
  };

  WindowSource& windows_;
  OutcomeSink& sink_;
  std::atomic<int32_t>& scanRate_;
  TransmissionLog* log_;
  std::function<void()> parked_;
  // Made at the first Connect to the demo device and kept, so that it keeps what was written, as
  // a slave on a line would.
  std::shared_ptr<DemoDevice> demoDevice_;
  bool connected_ = false;
  bool disconnecting_ = false;
  std::atomic<bool> shuttingDown_{false};
  mutable std::mutex statisticsLock_;
  ExchangeStatistics statistics_;  // under statisticsLock_
  Host host_{*this};

 public:
  PollingEngine engine{connection, host_};
};

}  // namespace quelby
