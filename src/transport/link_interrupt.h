// A way to cut a link's waits short from another thread or from a signal handler: every wait of
// the links, the pause after a request and the recovery's pauses also wake when it is raised,
// and stay short until it is cleared. Raising it is how a stop (Disconnect, the end of a run,
// SIGINT) ends an exchange that would otherwise wait out a long timeout.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>

#include "transport/link.h"

namespace quelby {

class LinkInterrupt {
 public:
  LinkInterrupt();
  ~LinkInterrupt();
  LinkInterrupt(const LinkInterrupt&) = delete;
  LinkInterrupt& operator=(const LinkInterrupt&) = delete;

  // Any thread, and async-signal-safe: a store and a write.
  void Raise();
  // The thread that does the exchanges, while it does none.
  void Clear();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }

  // For a poll beside the link's own descriptor: readable while raised.
  pollfd PollEntry() const { return {fd_, POLLIN, 0}; }

  // Sleeps until `until`; false when raised before (at once when it already is).
  bool SleepUntil(LinkClock::time_point until) const;

 private:
  int fd_ = -1;  // an eventfd
  std::atomic<bool> raised_{false};
};

// The entry of `interrupt` for a poll, one that poll ignores without one.
inline pollfd InterruptEntry(const LinkInterrupt* interrupt) {
  return interrupt != nullptr ? interrupt->PollEntry() : pollfd{-1, 0, 0};
}

inline bool IsRaised(const LinkInterrupt* interrupt) {
  return interrupt != nullptr && interrupt->Raised();
}

}  // namespace quelby
