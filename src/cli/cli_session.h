// The connection of a quelby-cli command, without a user interface: status texts are dropped,
// frames go to the transmission log writer when there is a log file and to a capture file with
// --pcap.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "modbus/connection.h"
#include "traffic/frame_sink.h"
#include "traffic/frame_summary.h"
#include "traffic/pcapng_file.h"
#include "traffic/transmission_log_writer.h"
#include "transport/connection_settings.h"

namespace quelby::cli {

// Writes every frame and link event to a pcapng capture file as the traffic monitor exports
// it: one interface for the connection, MBAP or RTU frames over a network link as TCP segments
// or UDP datagrams to the slave's address (127.0.0.1:502 for the demo device), serial frames
// for Wireshark's RTU dissector. Frames come from one thread at a time.
class PcapSink final : public FrameSink {
 public:
  // Throws PcapWriteError when the file cannot be created.
  PcapSink(const std::string& path, const ConnectionSettings& settings);
  void OnFrame(const TrafficFrame& frame) override;
  void OnLinkEvent(const LinkEvent& event) override;
  // Closes the file: empty, or why something was not written.
  std::string Close();

 private:
  void Describe(uint16_t connectionId);  // at its first frame or event, which bring its id

  PcapngWriter writer_;
  CaptureConnection connection_;
  bool described_ = false;
  std::string error_;
};

// The settings of the connection the options describe, through the settings file's keys, so
// that every kind of link is set up as Connect sets it up.
ConnectionSettings SettingsOf(const Options& options);

// While it lives, SIGINT and SIGTERM do not end the program but ask it to stop: StopRequested()
// turns true and WakeFd() becomes readable.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int WakeFd() const { return pipe_[0]; }
  // Makes WakeFd() readable from any thread, as a signal does, without asking to stop.
  static void Wake();
  // Waits until WakeFd() is readable or `timeoutMs` have passed (-1: no limit), and drains it.
  // Whether a stop has been asked for.
  bool Wait(int timeoutMs) const;

 private:
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

bool StopRequested();

// While a StopSignals lives, SIGINT and SIGTERM also cut the exchange of `connection` under way
// short (Connection::Interrupt), until the session that owns it ends.
void InterruptOnStop(Connection& connection);

// Runs `start` with SIGINT and SIGTERM blocked, so that the threads it starts leave them to the
// calling thread.
void StartThreadsWithoutStopSignals(const std::function<void()>& start);

// Modbus TCP Security's: warns of a key file others may read, and takes a locked key's
// passphrase (from --key-pass-file, else asked on the terminal). ExitOk, or ExitTls once it has
// said why not.
int TakeKeyPassphrase(const Options& options, ConnectionSettings& settings);

// Prints why a connection did not open (the kind's failure text, the port, the detail when
// known); returns the status to end with.
int ReportOpenFailure(const std::string& failure, const std::string& detail,
                      const ConnectionSettings& settings);

class Session {
 public:
  // With a connection of its own.
  Session();
  // With `connection`, another's (a ConnectionSession's, whose engine polls over it).
  explicit Session(Connection& other) : connection(other) {}
  ~Session();  // Close(), when not called yet
  // Opens the log and capture files and the connection. ExitOk, or the status to end with once
  // the reason has been printed.
  int Open(const Options& options, const ConnectionSettings& settings);
  // Opens only the log and capture files, for a command that opens the link itself.
  int OpenFiles(const Options& options, const ConnectionSettings& settings);
  // Closes the connection, then the capture and the log with everything they were given.
  // `status`, or ExitFailure once it has printed why a file did not get everything: a record
  // with holes is no success.
  int Close(int status);

 private:
  std::unique_ptr<Connection> own_;

 public:
  Connection& connection;

 private:
  TransmissionLogWriter log_;
  int logFd_ = -1;
  std::string logPath_;
  std::unique_ptr<PcapSink> pcap_;
  bool closed_ = false;
};

}  // namespace quelby::cli
