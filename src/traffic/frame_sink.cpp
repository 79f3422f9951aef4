#include "traffic/frame_sink.h"

#include <algorithm>

namespace quelby {

bool FrameFanOut::Subscribe(FrameSink& sink) {
  std::lock_guard lock(lock_);
  const int count = count_.load(std::memory_order_relaxed);
  if (count >= MaxSinks) return false;
  sinks_[count] = &sink;
  count_.store(count + 1, std::memory_order_relaxed);
  return true;
}

void FrameFanOut::Unsubscribe(FrameSink& sink) {
  std::lock_guard lock(lock_);
  int count = count_.load(std::memory_order_relaxed);
  // Drops every entry of a sink subscribed twice and closes the gap, keeping the rest in order.
  const auto end = std::remove(sinks_.begin(), sinks_.begin() + count, &sink);
  count = static_cast<int>(end - sinks_.begin());
  std::fill(end, sinks_.end(), nullptr);
  count_.store(count, std::memory_order_relaxed);
}

void FrameFanOut::Publish(uint16_t connectionId, std::string_view connectionName,
                          FrameDirection direction, std::span<const uint8_t> bytes) {
  if (!HasSinks()) return;
  Publish(connectionId, connectionName, direction, bytes, std::chrono::steady_clock::now());
}

void FrameFanOut::Publish(uint16_t connectionId, std::string_view connectionName,
                          FrameDirection direction, std::span<const uint8_t> bytes,
                          std::chrono::steady_clock::time_point at) {
  if (!HasSinks()) return;
  const auto ago = std::chrono::steady_clock::now() - at;
  const TrafficFrame frame{connectionId,
                           connectionName,
                           direction,
                           bytes,
                           std::chrono::system_clock::now() -
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(ago),
                           at};
  Forward(frame);
}

void FrameFanOut::Forward(const TrafficFrame& frame) {
  if (!HasSinks()) return;
  std::lock_guard lock(lock_);
  const int count = count_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) sinks_[i]->OnFrame(frame);
}

void FrameFanOut::PublishEvent(const LinkEvent& event) {
  if (!HasSinks()) return;
  std::lock_guard lock(lock_);
  const int count = count_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) sinks_[i]->OnLinkEvent(event);
}

}  // namespace quelby
