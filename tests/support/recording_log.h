// A FrameLog that keeps every frame handed to it, for tests that check what went on the wire.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "traffic/frame_log.h"

namespace quelby::test {

using Bytes = std::vector<uint8_t>;

struct LoggedFrame {
  bool sent;
  Bytes bytes;
  bool operator==(const LoggedFrame&) const = default;
};

class RecordingLog final : public FrameLog {
 public:
  void LogSentFrame(const uint8_t* bytes, int32_t count) override { Add(true, bytes, count); }
  void LogReceivedFrame(const uint8_t* bytes, int32_t count) override { Add(false, bytes, count); }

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
  void Add(bool sent, const uint8_t* bytes, int32_t count) {
    std::lock_guard lock(mutex_);
    frames_.push_back({sent, count > 0 ? Bytes(bytes, bytes + count) : Bytes{}});
  }

  mutable std::mutex mutex_;
  std::vector<LoggedFrame> frames_;
};

}  // namespace quelby::test
