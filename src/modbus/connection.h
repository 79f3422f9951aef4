// A connection to slaves: its settings, its link and framing (made by the kind of link the
// settings name), its master, its recovery, its traffic counters, its status text and the fan-out
// of its frames. The program may hold several, each with its own polling engine on its own thread;
// the first is the one the settings file's original keys describe.
//
// Threads: Open and Close on the main thread while no exchange runs (before the engine starts,
// after it parked). Transactions, Recover and Settle on the one thread that does the exchanges.
// Counters and Frames from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modbus/frame_tap.h"
#include "modbus/link_recovery.h"
#include "modbus/transaction.h"
#include "protocol/framing.h"
#include "traffic/counters.h"
#include "traffic/frame_sink.h"
#include "traffic/frame_summary.h"
#include "traffic/pcapng_file.h"
#include "transport/connection_settings.h"
#include "transport/link.h"
#include "transport/link_interrupt.h"
#include "transport/link_kinds.h"
#include "transport/tls_link.h"

namespace quelby {

// How the frames of a kind of link read (MBAP, RTU or ASCII), by its framing: for the traffic
// monitor, statistics and capture files. RTU for an unknown kind.
FrameFormat FrameFormatOf(std::string_view protocol);

// What a capture and the traffic monitor know of a connection named `name` with `settings`.
// The demo device's frames go as a Modbus TCP connection to 127.0.0.1:502, which Wireshark
// decodes by itself.
CaptureConnection CaptureConnectionOf(const ConnectionSettings& settings, std::string name);

class Connection final : private LinkWatcher {
 public:
  // `id` tells this connection's frames and results from those of others.
  explicit Connection(uint16_t id = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint16_t Id() const { return id_; }
  // The settings' name, or else where the link goes ("127.0.0.1:502"); set by Open.
  const std::string& Name() const { return name_; }
  // The kind of link of the last Open: "ModbusRTU" before the first, as the original starts.
  const std::string& Protocol() const { return protocol_; }

  // Makes the link and framing of the settings' kind and opens the link. A kind that must open
  // at Connect (a serial port) and does not returns false, with the kind's message ("Port
  // opening error!") in `failure`: the connection stays closed. A network link that does not
  // open leaves the connection open all the same: its exchanges bring the link up, and the
  // status says what is wrong meanwhile. Any earlier link is closed first.
  bool Open(const ConnectionSettings& settings, std::string& failure);
  // Closes the link for good, until the next Open.
  void Close();

  // Cuts the exchange under way short (it ends as ExchangeStopped, at once), and every one after
  // it until the next Open or Resume: each then ends as ExchangeStopped without sending. Any
  // thread, and async-signal-safe.
  void Interrupt() { interrupt_.Raise(); }
  // Exchanges run again. The thread that does them, while it does none.
  void Resume() { interrupt_.Clear(); }
  bool Interrupted() const { return interrupt_.Raised(); }
  bool IsOpen() const { return open_; }
  // What the last TLS handshake told (version, cipher, both certificates, why it failed);
  // nullopt for a kind without TLS. Any thread.
  std::optional<TlsState> Tls() const;
  // The link of the last Open; null before it. For tests and the bench.
  ByteLink* Link() const { return link_.get(); }

  // Silence owed after a bad exchange, ms; below 0 the link's timeout. Set by Open from the
  // settings; read at every wait.
  std::atomic<int32_t> GuardTime{-1};

  // For a scan: a stream outlives a reply that never came, its requests numbered so that a late
  // reply is dropped (see LinkRecovery::KeepStreamAfterSilence). Polling leaves it off. Taken at
  // the next Open.
  void SetKeepStreamsThroughTimeouts(bool keep) { keepStreams_ = keep; }

  // One exchange: the recovery's preparation (bringing the link back, an owed silence), one
  // attempt, and on a stream the slave closed one more. Returns a TransactionResult; a refusal,
  // LinkDown and LineBusy send nothing. `values` holds the data to write, or takes the data read
  // (untouched on any failure). A closed connection gives LinkDown.
  int32_t ModbusTransaction(uint8_t function, uint8_t deviceId, uint16_t address, uint16_t count,
                            std::span<uint16_t> values);
  // The same for a request the codec does not build (report server ID, device identification):
  // `unitPdu` is the unit identifier and PDU. ReplyOk when a whole, intact frame came that is no
  // exception reply; LastReply() then holds its unit and PDU for the caller to check.
  int32_t RawTransaction(std::span<const uint8_t> unitPdu);
  // The same for any request a master sends (protocol/requests.h), its reply checked strictly
  // against the request (ModbusMaster::RunRequest); a request CheckUnitPdu refuses is refused
  // before anything else, with or without a link.
  int32_t RequestTransaction(std::span<const uint8_t> unitPdu);
  // The unit and PDU of the last exchange's reply (RawTransaction's, RequestTransaction's); empty
  // without one.
  std::span<const uint8_t> LastReply() const;
  // How the last exchange ended.
  const Exchange& LastExchange() const { return last_; }
  // Between exchanges: what the last one left the link needing (see LinkRecovery::Recover).
  void Recover();
  // Waits now for a silence the last exchanges owe (see LinkRecovery::Settle).
  int32_t Settle();

  // Why the link is down ("No connection to 127.0.0.1:502: Connection refused"); empty while it
  // is up.
  std::string LinkErrorText() const;
  // Why the last Open's link did not open, in plain words where the link can tell (a serial
  // port's diagnosis); empty otherwise.
  const std::string& OpenFailureDetail() const { return openFailureDetail_; }
  // The user's text for a result: LinkErrorText for LinkDown, else ResultText; an invalid reply
  // of the last exchange with its cause ("Invalid response to Modbus message: CRC error").
  std::string ErrorText(int32_t result) const;

  // Panel 0's text: where the link goes while it is up, "TIMEOUT" after a serial read that got
  // nothing, the link's error text while it is down. The callback hears every change, on the
  // thread that does the exchanges (the application carries it to its main thread); Open sets
  // the text without calling it, for its caller shows it.
  std::string StatusText() const;
  void SetStatusCallback(std::function<void(std::string_view text)> callback);

  TrafficCounters& Counters() { return counters_; }
  const TrafficCounters& Counters() const { return counters_; }
  // Every frame sent and received, and every link event (up, closed by us or the peer, a
  // reconnect begun) on the thread that caused it; subscribe the transmission log, a traffic
  // monitor.
  FrameFanOut& Frames() { return frames_; }

 private:
  enum class Status : uint8_t { Up, Timeout, Down };
  // An exchange with the recovery around it: `run` is one attempt of the master.
  template <typename Run>
  int32_t Attempt(Run run);
  Status CurrentStatus() const;
  void ReportStatus();
  // Link events: what the recovery does, and what the link's state tells after each step.
  void Closing(std::string_view why) override;
  void Reopening() override;
  void Reopened(bool up) override;
  void NoteLinkLost();
  void Tell(LinkEventKind kind, std::string_view text);

  const uint16_t id_;
  std::string name_;
  std::string protocol_ = "ModbusRTU";
  TrafficCounters counters_;
  FrameFanOut frames_;
  FrameTap tap_{counters_, frames_, id_, name_};
  LinkInterrupt interrupt_;  // before the link, which holds it
  std::unique_ptr<ByteLink> link_;
  const Framing* framing_ = nullptr;
  std::unique_ptr<ModbusMaster> master_;
  std::unique_ptr<LinkRecovery> recovery_;
  bool open_ = false;
  bool keepStreams_ = false;
  Exchange last_;
  // Status: the last one reported, and whether a serial read last got nothing.
  bool timedOut_ = false;
  Status reported_ = Status::Up;
  std::string reportedError_;
  std::function<void(std::string_view)> statusCallback_;
  std::string openFailureDetail_;
  bool linkUp_ = false;     // as the last event told
  uint16_t localPort_ = 0;  // the socket's while it was up, for the event of its end
};

}  // namespace quelby
