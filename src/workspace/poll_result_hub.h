// Who hears the results of which window's polls and writes: observers subscribed to one data
// window, or to every window. The application hands each result here on the main thread, for the
// window whose slot it came from. Main thread only.
#pragma once

#include <vector>

#include "modbus/poll_observer.h"
#include "workspace/window_document.h"

namespace quelby {

class PollResultHub {
 public:
  // `window` null: the results of every window. An observer may subscribe more than once.
  void Subscribe(PollObserver& observer, const WindowDocument* window = nullptr);
  // Every subscription of the observer; also from inside one of its calls.
  void Unsubscribe(PollObserver& observer);

  // To the window's observers and to those of every window, in the order they subscribed.
  void PollStarted(const WindowDocument& window, const PollStart& start);
  void Publish(const WindowDocument& window, const PollResult& result);
  void Publish(const WindowDocument& window, const WriteResult& result);

 private:
  struct Subscription {
    PollObserver* observer;
    const WindowDocument* window;
  };
  template <typename Call>
  void Deliver(const WindowDocument& window, Call call);

  std::vector<Subscription> subscriptions_;
  int delivering_ = 0;  // calls under way; unsubscribing then only marks the entry
  bool removed_ = false;
};

}  // namespace quelby
