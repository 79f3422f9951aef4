#include "traffic/frame_ring_sink.h"

#include <utility>

namespace quelby {

void FrameRingSink::OnFrameSent(uint16_t connectionId, std::span<const uint8_t> bytes) {
  // Appended under our lock too, so that a reply on another thread cannot pair with a request
  // whose Sequence is not yet recorded.
  std::lock_guard guard(lock_);
  Pending& pending = pending_[connectionId];
  pending.request = ring_.AppendFrame(connectionId, FrameDirection::Sent, bytes);
  pending.answered = false;
  pending.frames.Request.assign(bytes.begin(), bytes.end());
  // Otherwise Last would pair the new request with the previous reply.
  pending.frames.Reply.clear();
}

void FrameRingSink::OnFrameReceived(uint16_t connectionId, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::lock_guard guard(lock_);
  uint64_t request = 0;
  // Without an open request the number stays 0 and the frame is recorded unpaired, leaving the
  // stored reply as it was.
  if (auto it = pending_.find(connectionId); it != pending_.end() && !it->second.answered) {
    request = it->second.request;
    it->second.answered = true;
    it->second.frames.Reply.assign(bytes.begin(), bytes.end());
  }
  ring_.AppendFrame(connectionId, FrameDirection::Received, bytes, request);
}

void FrameRingSink::OnTimeout(uint16_t connectionId) {
  std::lock_guard guard(lock_);
  uint64_t request = 0;
  if (auto it = pending_.find(connectionId); it != pending_.end()) {
    request = it->second.request;
    // A reply arriving after the timeout then stands alone.
    it->second.answered = true;
  }
  ring_.AppendTimeout(connectionId, request);
}

void FrameRingSink::OnFrame(const TrafficFrame& frame) {
  if (frame.Direction == FrameDirection::Sent) {
    OnFrameSent(frame.ConnectionId, frame.Bytes);
  } else {
    OnFrameReceived(frame.ConnectionId, frame.Bytes);
  }
  taps_.Forward(frame);
}

void FrameRingSink::OnLinkEvent(const LinkEvent& event) {
  const FrameRing::Stamp at{std::chrono::time_point_cast<std::chrono::microseconds>(event.Time),
                            std::chrono::steady_clock::now() -
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::system_clock::now() - event.Time)};
  ring_.AppendLinkEvent(event.ConnectionId, event.Kind, event.Text, at);
  taps_.PublishEvent(event);
}

LastFrames FrameRingSink::Last(uint16_t connectionId) const {
  std::lock_guard guard(lock_);
  const auto it = pending_.find(connectionId);
  return it == pending_.end() ? LastFrames{} : it->second.frames;
}

void FrameRingSink::SetConnection(uint16_t connectionId, MonitoredConnection connection) {
  std::lock_guard guard(lock_);
  connections_[connectionId] = std::move(connection);
}

MonitoredConnection FrameRingSink::Connection(uint16_t connectionId) const {
  std::lock_guard guard(lock_);
  const auto it = connections_.find(connectionId);
  return it == connections_.end() ? MonitoredConnection{} : it->second;
}

}  // namespace quelby
