// A frame sink that keeps every frame handed to it, for tests that check what went on the wire.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "traffic/frame_sink.h"

namespace quelby::test {

using Bytes = std::vector<uint8_t>;

struct LoggedEvent {
  LinkEventKind kind;
  std::string text;
  std::string peerHost;
  uint16_t peerPort, localPort;
};

struct LoggedFrame {
  bool sent;
  Bytes bytes;
  bool operator==(const LoggedFrame&) const = default;
};

class RecordingLog final : public FrameSink {
 public:
  void OnFrame(const TrafficFrame& frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(
        {frame.Direction == FrameDirection::Sent, Bytes(frame.Bytes.begin(), frame.Bytes.end())});
  }

  void OnLinkEvent(const LinkEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event.Kind, std::string(event.Text), std::string(event.PeerHost),
                       event.PeerPort, event.LocalPort});
  }
  std::vector<LoggedEvent> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<LoggedFrame> Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<Bytes> ReceivedFrames() const {
    std::vector<Bytes> received;
    for (const auto& frame : Frames()) {
      if (!frame.sent) received.push_back(frame.bytes);
    }
    return received;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedFrame> frames_;
  std::vector<LoggedEvent> events_;
};

}  // namespace quelby::test
