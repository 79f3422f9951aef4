// The TCP transport of Modbus TCP on a POSIX socket. Connect and Disconnect run on the main
// thread (Connect, Disconnect); TcpSend and TcpReceive on the polling thread, which also
// renews the connection inside TcpReceive. The main thread never touches the socket while the
// polling thread runs: Disconnect stops the polling thread first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "traffic/counters.h"
#include "traffic/frame_log.h"

namespace quelby {

// TcpReceive's result for a frame whose MBAP length is 0 or over 254.
inline constexpr int32_t TcpBadFrame = -1;
// The largest Modbus TCP frame: a 6-byte MBAP header and at most 254 bytes after it.
inline constexpr int32_t MaxTcpFrame = 260;

class TcpClient {
 public:
  // `log` may be null (no transmission log).
  TcpClient(TrafficCounters& counters, FrameLog* log);
  ~TcpClient();  // disconnects
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  std::string RemoteHost = "127.0.0.1";  // host name, IPv4 or IPv6 address
  std::string RemotePort = "502";        // service name or decimal port
  int32_t Timeout = 1000;                // ms: bounds a connect and the wait for a reply

  // Resolves RemoteHost (getaddrinfo) and connects with TCP_NODELAY, trying each address in
  // turn; name resolution and connecting together end within Timeout ms. Disconnects first.
  // Returns whether a connection was made.
  bool Connect();
  void Disconnect();  // a second disconnect does nothing
  bool Connected() const;

  // Sends the frame (never raising SIGPIPE on a closed connection), hands it to the log and
  // counts it. The result of the send is not examined: a lost request shows as a missing reply.
  void TcpSend(const uint8_t* bytes, int32_t length);

  // Reads one whole Modbus TCP frame, by its MBAP length, however many segments it comes in,
  // all within Timeout ms of the call (one deadline on the monotonic clock). Returns the
  // frame's length. When no byte came, or the frame is still incomplete at the deadline, or
  // the connection fails, the connection is renewed (100 ms pause, disconnect, 100 ms,
  // connect, 100 ms) and 0 is returned. A frame whose MBAP length is 0 or over 254 renews the
  // connection too and gives TcpBadFrame. Bytes that arrived are logged as one received frame
  // and counted, also when the frame stays incomplete. `capacity` must be at least MaxTcpFrame.
  int32_t TcpReceive(uint8_t* buffer, int32_t capacity);

  // Implementation-defined members follow.
 private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point DeadlineFromNow() const;
  // Reads exactly `count` bytes into `into` unless the deadline passes or the connection fails
  // first; returns how many came.
  int32_t ReceiveUpTo(uint8_t* into, int32_t count, Clock::time_point deadline);
  void HandOverReceived(const uint8_t* bytes, int32_t count);
  void RenewConnection();

  TrafficCounters& counters_;
  FrameLog* log_;
  // Read by Connected() from any thread; -1 when not connected.
  std::atomic<int> socket_{-1};
};

}  // namespace quelby
