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
#include <vector>

#include "traffic/frame_ring.h"
#include "traffic/frame_sink.h"
#include "traffic/frame_summary.h"
#include "traffic/pcapng_file.h"

namespace quelby {

// What the monitor shows of a connection and how it writes its frames to a capture file (the
// Host as configured, which may be a name).
using MonitoredConnection = CaptureConnection;

// The last request of a connection and the reply that came after it (empty: none yet).
struct LastFrames {
  std::vector<uint8_t> Request, Reply;
};

// Subscribed to each connection's frame fan-out.
class FrameRingSink final : public FrameSink {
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
  void OnFrame(const TrafficFrame& frame) override;
  // A row of its own. A reply that comes after it still answers the request before it.
  void OnLinkEvent(const LinkEvent& event) override;

  // Sinks that get every frame and link event this one gets, after it (a continuous capture).
  FrameFanOut& Taps() { return taps_; }

  // What an exchange's result was made of, for telling a checksum error from another invalid
  // reply. Read while the connection's polling thread waits (during its result call).
  LastFrames Last(uint16_t connectionId) const;

  // The main thread says what a connection is; any thread reads it (unknown: empty Name).
  void SetConnection(uint16_t connectionId, MonitoredConnection connection);
  MonitoredConnection Connection(uint16_t connectionId) const;

  FrameRing& Ring() { return ring_; }

 private:
  struct Pending {
    uint64_t request = 0;  // the last request's Sequence
    bool answered = false;
    LastFrames frames;
  };

  FrameRing& ring_;
  FrameFanOut taps_;
  mutable std::mutex lock_;  // held only to look up or update the maps
  std::unordered_map<uint16_t, Pending> pending_;
  std::unordered_map<uint16_t, MonitoredConnection> connections_;
};

}  // namespace quelby
