// The TCP transport of Modbus TCP on a POSIX socket. Connect and Disconnect run on the main
// thread (Connect, Disconnect); TcpSend and TcpReceive on the polling thread, which also
// renews the connection inside TcpReceive. The main thread never touches the socket while the
// polling thread runs: Disconnect stops the polling thread first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "modbus/link_silence.h"
#include "modbus/transport_hooks.h"
#include "traffic/counters.h"
#include "traffic/frame_log.h"

namespace quelby {

// TcpReceive's result for a frame whose MBAP length is 0 or over 254.
inline constexpr int32_t TcpBadFrame = -1;
// TcpReceive's result when the connection ended (closed by the slave, reset, or not there)
// before a whole frame came.
inline constexpr int32_t TcpLinkLost = -2;
// The largest Modbus TCP frame: a 6-byte MBAP header and at most 254 bytes after it.
inline constexpr int32_t MaxTcpFrame = 260;

class TcpClient {
 public:
  // `log` may be null (no transmission log). `hooks` (ShowStatusText) hears when the connection
  // is lost or comes back on the polling thread; it must outlive the client.
  TcpClient(TrafficCounters& counters, FrameLog* log, const TransportHooks& hooks = NoHooks());
  ~TcpClient();  // disconnects
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  std::string RemoteHost = "127.0.0.1";  // host name, IPv4 or IPv6 address
  std::string RemotePort = "502";        // service name or decimal port
  int32_t Timeout = 1000;                // ms: bounds a connect and the wait for a reply

  // Resolves RemoteHost (getaddrinfo) and connects with TCP_NODELAY, trying each address in
  // turn; name resolution and connecting together end within Timeout ms. Disconnects first.
  // Returns whether a connection was made; when not, LinkErrorText() says why ("No connection
  // to 127.0.0.1:502: Connection refused": host and port as configured, then the reason).
  bool Connect();
  void Disconnect();  // a second disconnect does nothing
  bool Connected() const;
  // Why the link is down; empty while connected. Polling thread, or the main thread while the
  // polling thread is parked.
  const std::string& LinkErrorText() const { return linkError_; }
  // "host:port", as configured: the status bar's connection text.
  std::string ConnectionText() const;

  // Polling thread. True when connected. Otherwise tries to connect, at most once every
  // ReconnectInterval (false at once in between); a change of state goes to the status bar.
  bool EnsureLink();
  // Connects again at once (a connection the slave closed is often one it closed while idle);
  // the outcome goes to the status bar.
  bool ReconnectNow();

  // Drops complete or partial frames that are waiting before a request goes out (logged and
  // counted as received): a stale frame would otherwise answer it. False, after closing the
  // connection, when the slave has closed it.
  bool DiscardInput();
  // Waits until nothing has come for `guard` since `quietSince`, discarding what comes; gives
  // up at `giveUp` (see AwaitSilence). Gone closes the connection.
  Silence AwaitSilence(std::chrono::nanoseconds guard,
                       std::chrono::steady_clock::time_point quietSince,
                       std::chrono::steady_clock::time_point giveUp);

  // Sends the frame (never raising SIGPIPE on a closed connection), hands what went out to the
  // log and counts it; a frame of which nothing went out is neither logged nor counted. False
  // when the connection is not there or failed (it is then closed); a send that stalls past
  // Timeout is not reported here: it shows as a missing reply.
  bool TcpSend(const uint8_t* bytes, int32_t length);

  // Reads one whole Modbus TCP frame, by its MBAP length, however many segments it comes in,
  // all within Timeout ms of the call (one deadline on the monotonic clock). Returns the
  // frame's length. When no byte came, or the frame is still incomplete at the deadline, the
  // connection is renewed (100 ms pause, disconnect, 100 ms, connect, 100 ms) and 0 is
  // returned. A frame whose MBAP length is 0 or over 254 renews the connection too and gives
  // TcpBadFrame. When the connection ends first (closed by the slave, reset, or not there),
  // it is closed without renewal and TcpLinkLost is returned. Bytes that arrived are logged as
  // one received frame and counted, also when the frame stays incomplete. `capacity` must be
  // at least MaxTcpFrame.
  int32_t TcpReceive(uint8_t* buffer, int32_t capacity);

 private:
  using Clock = std::chrono::steady_clock;

  static const TransportHooks& NoHooks();
  // Connect without telling anyone; LinkErrorText says why it failed.
  bool Open();
  Clock::time_point DeadlineFromNow() const;
  // Reads exactly `count` bytes into `into` unless the deadline passes or the connection ends
  // first (then `ended` is set); returns how many came.
  int32_t ReceiveUpTo(uint8_t* into, int32_t count, Clock::time_point deadline, bool& ended);
  void HandOverReceived(const uint8_t* bytes, int32_t count);
  void RenewConnection();
  // The connection ended under us: close it and say why.
  void LoseConnection(const std::string& reason);
  void SetLinkError(const std::string& reason);
  void ReportLink();

  TrafficCounters& counters_;
  FrameLog* log_;
  const TransportHooks& hooks_;
  std::string linkError_;
  // What the status bar was last told.
  bool reportedDown_ = false;
  std::string reportedError_;
  Clock::time_point nextAttempt_{};
  // Read by Connected() from any thread; -1 when not connected.
  std::atomic<int> socket_{-1};
};

}  // namespace quelby
