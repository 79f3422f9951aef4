#include "traffic/frame_ring_sink.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quelby {

void FrameRingSink::OnFrameSent(uint16_t connectionId, std::span<const uint8_t> bytes) {
  // Appended under our lock too, so that a reply on another thread cannot pair with a request
  // whose Sequence is not yet recorded.
  std::lock_guard guard(lock_);
  pending_[connectionId] = {ring_.AppendFrame(connectionId, FrameDirection::Sent, bytes), false};
}

void FrameRingSink::OnFrameReceived(uint16_t connectionId, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::lock_guard guard(lock_);
  uint64_t request = 0;
  if (auto it = pending_.find(connectionId); it != pending_.end() && !it->second.answered) {
    request = it->second.request;
    it->second.answered = true;
  }
  ring_.AppendFrame(connectionId, FrameDirection::Received, bytes, request);
}

void FrameRingSink::OnTimeout(uint16_t connectionId) {
  std::lock_guard guard(lock_);
  uint64_t request = 0;
  if (auto it = pending_.find(connectionId); it != pending_.end()) {
    request = it->second.request;
    it->second.answered = true;
  }
  ring_.AppendTimeout(connectionId, request);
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

namespace {

std::size_t Keep(std::array<uint8_t, MaxStoredFrameBytes>& into, const uint8_t* bytes,
                 int32_t count) {
  const std::size_t n = std::min<std::size_t>(count > 0 ? count : 0, into.size());
  if (n > 0) std::memcpy(into.data(), bytes, n);
  return n;
}

}  // namespace

void ForwardingFrameLog::LogSentFrame(const uint8_t* bytes, int32_t count) {
  if (next_ != nullptr) next_->LogSentFrame(bytes, count);
  requestLength_ = Keep(request_, bytes, count);
  replyLength_ = 0;
  sentAt_ = std::chrono::steady_clock::now();
  sink_.OnFrameSent(connectionId_, {bytes, count > 0 ? static_cast<std::size_t>(count) : 0});
}

void ForwardingFrameLog::LogReceivedFrame(const uint8_t* bytes, int32_t count) {
  if (next_ != nullptr) next_->LogReceivedFrame(bytes, count);
  if (count > 0) {
    replyLength_ = Keep(reply_, bytes, count);
    receivedAt_ = std::chrono::steady_clock::now();
  }
  sink_.OnFrameReceived(connectionId_, {bytes, count > 0 ? static_cast<std::size_t>(count) : 0});
}

int64_t ForwardingFrameLog::ResponseMicros() const {
  if (replyLength_ == 0) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(receivedAt_ - sentAt_).count();
}

}  // namespace quelby
