#include "modbus/send_pause.h"

#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quelby {

namespace {

int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// How late this thread's sleeps wake, in ns: a running mean, so the next sleep ends that much
// before the pause does. The default timer slack alone adds 50 us.
thread_local bool slackSet = false;
thread_local int64_t wakeLatency = 60'000;

}  // namespace

LinkClock::time_point PauseAfterSend(std::chrono::microseconds pause,
                                     const LinkInterrupt* interrupt, int watchFd) {
  LinkClock::time_point readable = LinkClock::time_point::max();
  if (!slackSet) {
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    slackSet = true;
  }
  const int64_t start = Now();
  const int64_t end = start + std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
  const int64_t wake = end - wakeLatency;
  if (wake > start) {
    if (interrupt != nullptr || watchFd >= 0) {
      // The same sleep, on the interrupt's descriptor (a stop must not wait for a long pause)
      // and the link's: a reply that comes meanwhile is timed from then, not from the pause's end.
      pollfd entries[2] = {InterruptEntry(interrupt), {watchFd, POLLIN, 0}};
      for (int64_t now = start; now < wake && !IsRaised(interrupt); now = Now()) {
        const timespec left{static_cast<time_t>((wake - now) / 1'000'000'000),
                            static_cast<long>((wake - now) % 1'000'000'000)};
        const int ready = ppoll(entries, 2, &left, nullptr);
        if (ready < 0 && errno != EINTR) return readable;
        if (ready > 0 && entries[1].revents != 0) {
          readable = LinkClock::now();
          entries[1].fd = -1;  // heard: the rest of the pause is a sleep
        }
      }
    } else {
      const timespec until{static_cast<time_t>(wake / 1'000'000'000),
                           static_cast<long>(wake % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
    }
    const int64_t late = std::clamp<int64_t>(Now() - wake, 0, 500'000);
    wakeLatency += (late - wakeLatency) / 8;
  }
  // The little that is left after an early wake-up.
  while (Now() < end) {
    if (IsRaised(interrupt)) break;
  }
  return readable;
}

}  // namespace quelby
