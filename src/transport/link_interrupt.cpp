#include "transport/link_interrupt.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace quelby {

LinkInterrupt::LinkInterrupt() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LinkInterrupt::~LinkInterrupt() {
  if (fd_ >= 0) close(fd_);
}

void LinkInterrupt::Raise() {
  raised_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // A full counter (it never is) is as readable as any other.
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

void LinkInterrupt::Clear() {
  raised_.store(false, std::memory_order_release);
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t taken = read(fd_, &count, sizeof count);
}

bool LinkInterrupt::SleepUntil(LinkClock::time_point until) const {
  pollfd entry = PollEntry();
  for (;;) {
    if (Raised()) return false;
    const auto left = until - LinkClock::now();
    if (left <= LinkClock::duration::zero()) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec span{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    if (ppoll(&entry, 1, &span, nullptr) < 0 && errno != EINTR) return !Raised();
  }
}

}  // namespace quelby
