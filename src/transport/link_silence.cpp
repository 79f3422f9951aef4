#include "transport/link_silence.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "transport/link_interrupt.h"

namespace quelby {

namespace {

using Clock = LinkClock;

// Discarded bytes are handed over in pieces of at most this many, so a late reply shows as one
// line of the log.
constexpr int32_t kDiscardFrame = 260;

// Collects discarded bytes and hands them over a piece at a time.
class DiscardedBytes {
 public:
  explicit DiscardedBytes(DiscardSink& sink) : sink_(sink) {}
  ~DiscardedBytes() { Flush(); }

  uint8_t* Space() { return buffer_ + count_; }
  int32_t Room() const { return kDiscardFrame - count_; }
  void Took(int32_t n) {
    count_ += n;
    if (count_ == kDiscardFrame) Flush();
  }
  void Flush() {
    if (count_ == 0) return;
    sink_.Discarded(std::span<const uint8_t>(buffer_, static_cast<std::size_t>(count_)));
    count_ = 0;
  }

 private:
  DiscardSink& sink_;
  uint8_t buffer_[kDiscardFrame];
  int32_t count_ = 0;
};

enum class ReadOutcome { Bytes, Empty, Gone };

ReadOutcome ReadSome(int fd, ZeroRead zeroRead, DiscardedBytes& discarded) {
  for (;;) {
    if (zeroRead == ZeroRead::EmptyDatagram) {
      // One datagram is one piece; what does not fit the buffer is cut off.
      discarded.Flush();
      const ssize_t n =
          ::recv(fd, discarded.Space(), static_cast<size_t>(discarded.Room()), MSG_DONTWAIT);
      if (n >= 0) {
        discarded.Took(static_cast<int32_t>(n));
        discarded.Flush();
        return ReadOutcome::Bytes;
      }
      if (errno == EINTR) continue;
      // A refused datagram earlier (ICMP port unreachable) is no end of the link.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) {
        return ReadOutcome::Empty;
      }
      return ReadOutcome::Gone;
    }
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
                     Clock::time_point quietSince, Clock::time_point giveUp, DiscardSink& sink,
                     const LinkInterrupt* interrupt) {
  DiscardedBytes discarded(sink);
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
    pollfd p[2] = {{fd, POLLIN, 0}, InterruptEntry(interrupt)};
    const int ready = ::ppoll(p, interrupt != nullptr ? 2 : 1, &span, nullptr);
    if (ready < 0 && errno != EINTR) return Silence::Gone;
    if (ready > 0 && p[1].revents != 0) return Silence::Interrupted;
    if (ready > 0 && (p[0].revents & (POLLHUP | POLLNVAL)) != 0) hungUp = true;
    // A datagram socket reports an earlier refused datagram as POLLERR; the read clears it.
    if (ready > 0 && (p[0].revents & POLLERR) != 0 && zeroRead != ZeroRead::EmptyDatagram) {
      hungUp = true;
    }
  }
}

Silence DiscardWaiting(int fd, ZeroRead zeroRead, DiscardSink& sink) {
  // Bounded like any wait: bytes that keep coming are left for the guard to deal with.
  constexpr auto kLimit = std::chrono::milliseconds(20);
  const Clock::time_point now = Clock::now();
  return AwaitSilence(fd, zeroRead, std::chrono::nanoseconds::zero(), now, now + kLimit, sink);
}

}  // namespace quelby
