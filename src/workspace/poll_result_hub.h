// Who hears the outcomes of which window's polls and writes: observers subscribed to one data
// window, or to every window. The application hands each drained batch here on the main thread,
// once it is applied to the window's document. Main thread only.
#pragma once

#include <vector>

#include "workspace/poll_observer.h"

namespace quelby {

class PollResultHub {
 public:
  // `window` null: the results of every window. An observer may subscribe more than once.
  void Subscribe(PollObserver& observer, const WindowDocument* window = nullptr);
  // Every subscription of the observer; also from inside one of its calls.
  void Unsubscribe(PollObserver& observer);

  // To the window's observers and to those of every window, in the order they subscribed.
  void Publish(const WindowDocument& window, const OutcomeBatch& batch, unsigned changes);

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
