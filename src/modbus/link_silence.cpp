#include "modbus/link_silence.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace quelby {

namespace {

using Clock = std::chrono::steady_clock;

// Discarded bytes are logged in frames of at most this many, so a late reply shows as one line.
constexpr int32_t kDiscardFrame = 260;

// Collects discarded bytes and hands them over a frame at a time.
class DiscardedBytes {
 public:
  DiscardedBytes(FrameLog* log, TrafficCounters& counters) : log_(log), counters_(counters) {}
  ~DiscardedBytes() { Flush(); }

  uint8_t* Space() { return buffer_ + count_; }
  int32_t Room() const { return kDiscardFrame - count_; }
  void Took(int32_t n) {
    count_ += n;
    if (count_ == kDiscardFrame) Flush();
  }

 private:
  void Flush() {
    if (count_ == 0) return;
    if (log_ != nullptr) log_->LogReceivedFrame(buffer_, count_);
    counters_.CountReceived(static_cast<uint32_t>(count_));
    count_ = 0;
  }

  FrameLog* log_;
  TrafficCounters& counters_;
  uint8_t buffer_[kDiscardFrame];
  int32_t count_ = 0;
};

enum class ReadOutcome { Bytes, Empty, Gone };

ReadOutcome ReadSome(int fd, ZeroRead zeroRead, DiscardedBytes& discarded) {
  for (;;) {
    const ssize_t n = ::read(fd, discarded.Space(), static_cast<size_t>(discarded.Room()));
    if (n > 0) {
      discarded.Took(static_cast<int32_t>(n));
      return ReadOutcome::Bytes;
    }
    if (n == 0 && zeroRead == ZeroRead::NothingWaiting) return ReadOutcome::Empty;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::Empty;
    // End of stream (a closed socket) or an I/O error (a vanished device).
    return ReadOutcome::Gone;
  }
}

}  // namespace

Silence AwaitSilence(int fd, ZeroRead zeroRead, std::chrono::nanoseconds guard,
                     Clock::time_point quietSince, Clock::time_point giveUp, FrameLog* log,
                     TrafficCounters& counters) {
  DiscardedBytes discarded(log, counters);
  Clock::time_point lastByte = quietSince;
  bool hungUp = false;
  for (;;) {
    switch (ReadSome(fd, zeroRead, discarded)) {
      case ReadOutcome::Bytes:
        lastByte = Clock::now();
        hungUp = false;
        // A peer that floods faster than we read must not keep us here either.
        if (lastByte >= giveUp) return Silence::NeverSilent;
        continue;
      case ReadOutcome::Gone:
        return Silence::Gone;
      case ReadOutcome::Empty:
        // A hang-up that still reads as empty would otherwise be waited on until giveUp.
        if (hungUp) return Silence::Gone;
        break;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point silentAt = lastByte + guard;
    if (now >= silentAt) return Silence::Reached;
    if (now >= giveUp) return Silence::NeverSilent;
    const auto wait =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(silentAt, giveUp) - now);
    const timespec span{static_cast<time_t>(wait.count() / 1'000'000'000),
                        static_cast<long>(wait.count() % 1'000'000'000)};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, &span, nullptr);
    if (ready < 0 && errno != EINTR) return Silence::Gone;
    if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) hungUp = true;
  }
}

Silence DiscardWaiting(int fd, ZeroRead zeroRead, FrameLog* log, TrafficCounters& counters) {
  // Bounded like any wait: bytes that keep coming are left for the guard to deal with.
  constexpr auto kLimit = std::chrono::milliseconds(20);
  const Clock::time_point now = Clock::now();
  return AwaitSilence(fd, zeroRead, std::chrono::nanoseconds::zero(), now, now + kLimit, log,
                      counters);
}

}  // namespace quelby
