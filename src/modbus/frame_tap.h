// Where a connection's exchanges hand the frames they send and receive: the traffic counters and
// the frame fan-out (the transmission log, a traffic monitor). Polling thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "traffic/counters.h"
#include "traffic/frame_sink.h"
#include "transport/link.h"

namespace quelby {

class FrameTap final : public DiscardSink {
 public:
  FrameTap(TrafficCounters& counters, FrameFanOut& frames, uint16_t connectionId,
           const std::string& connectionName)
      : counters_(counters), frames_(frames), id_(connectionId), name_(connectionName) {}

  // A frame that went out (some of it: what did) at `at`.
  void Sent(std::span<const uint8_t> bytes, LinkClock::time_point at) {
    counters_.CountSent(static_cast<uint32_t>(bytes.size()));
    frames_.Publish(id_, name_, FrameDirection::Sent, bytes, at);
  }
  // A frame that came in at `at`; an empty one (a serial read that got nothing) is logged, not
  // counted.
  void Received(std::span<const uint8_t> bytes, LinkClock::time_point at) {
    if (!bytes.empty()) counters_.CountReceived(static_cast<uint32_t>(bytes.size()));
    frames_.Publish(id_, name_, FrameDirection::Received, bytes, at);
  }
  // What the link threw away came in all the same, just now as far as anyone knows.
  void Discarded(std::span<const uint8_t> bytes) override { Received(bytes, LinkClock::now()); }

 private:
  TrafficCounters& counters_;
  FrameFanOut& frames_;
  const uint16_t id_;
  const std::string& name_;
};

}  // namespace quelby
