// Feeds the traffic monitor's ring from the threads that run exchanges: each frame sent or
// received and each timeout of a connection becomes a record, a reply or timeout naming the
// request it answers. Also where the main thread tells the monitor what each connection is.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "traffic/frame_log.h"
#include "traffic/frame_ring.h"

namespace quelby {

// What the monitor shows of a connection and how it writes its frames to a capture file.
struct MonitoredConnection {
  std::string Name;   // "127.0.0.1:502", "/dev/ttyUSB0 19200"
  bool Tcp = false;   // Modbus TCP frames, else RTU
  std::string Host;   // TCP: the slave's address as configured
  uint16_t Port = 0;  // TCP: the slave's port
};

class FrameRingSink {
 public:
  explicit FrameRingSink(FrameRing& ring) : ring_(ring) {}
  FrameRingSink(const FrameRingSink&) = delete;
  FrameRingSink& operator=(const FrameRingSink&) = delete;

  // Any thread; frames of one connection come from one thread at a time, a request before its
  // reply. A received frame answers the connection's last request unless something already
  // did (a late or stray frame stands alone); a timeout always names the last request. An empty
  // received frame (a read that got nothing) is left out: the timeout says it.
  void OnFrameSent(uint16_t connectionId, std::span<const uint8_t> bytes);
  void OnFrameReceived(uint16_t connectionId, std::span<const uint8_t> bytes);
  void OnTimeout(uint16_t connectionId);

  // The main thread says what a connection is; any thread reads it (unknown: empty Name).
  void SetConnection(uint16_t connectionId, MonitoredConnection connection);
  MonitoredConnection Connection(uint16_t connectionId) const;

  FrameRing& Ring() { return ring_; }

 private:
  struct Pending {
    uint64_t request = 0;  // the last request's Sequence
    bool answered = false;
  };

  FrameRing& ring_;
  mutable std::mutex lock_;  // held only to look up or update the maps
  std::unordered_map<uint16_t, Pending> pending_;
  std::unordered_map<uint16_t, MonitoredConnection> connections_;
};

// A frame log that hands every frame to a second log (the transmission log, may be null) and
// to the monitor's sink, for one connection. It keeps the last request and the reply that came
// after it, so that the thread running the exchanges can tell what its result was made of.
class ForwardingFrameLog final : public FrameLog {
 public:
  ForwardingFrameLog(FrameLog* next, FrameRingSink& sink) : next_(next), sink_(sink) {}

  // Set by the main thread before the polling thread starts.
  void SetConnectionId(uint16_t id) { connectionId_ = id; }
  uint16_t ConnectionId() const { return connectionId_; }

  void LogSentFrame(const uint8_t* bytes, int32_t count) override;
  void LogReceivedFrame(const uint8_t* bytes, int32_t count) override;

  // The thread that logs (the polling thread) only. The last frame sent, and what was received
  // after it (empty: nothing yet).
  std::span<const uint8_t> LastRequest() const { return {request_.data(), requestLength_}; }
  std::span<const uint8_t> LastReply() const { return {reply_.data(), replyLength_}; }
  // From the last request to the reply after it; -1 when none came.
  int64_t ResponseMicros() const;

 private:
  FrameLog* next_;
  FrameRingSink& sink_;
  uint16_t connectionId_ = 0;
  std::array<uint8_t, MaxStoredFrameBytes> request_{}, reply_{};
  std::size_t requestLength_ = 0, replyLength_ = 0;
  std::chrono::steady_clock::time_point sentAt_{}, receivedAt_{};
};

}  // namespace quelby
