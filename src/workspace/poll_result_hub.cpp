#include "workspace/poll_result_hub.h"

#include <algorithm>

namespace quelby {

void PollResultHub::Subscribe(PollObserver& observer, const WindowDocument* window) {
  subscriptions_.push_back({&observer, window});
}

void PollResultHub::Unsubscribe(PollObserver& observer) {
  for (Subscription& s : subscriptions_) {
    if (s.observer == &observer) {
      s.observer = nullptr;
      removed_ = true;
    }
  }
  if (delivering_ == 0 && removed_) {
    std::erase_if(subscriptions_, [](const Subscription& s) { return s.observer == nullptr; });
    removed_ = false;
  }
}

template <typename Call>
void PollResultHub::Deliver(const WindowDocument& window, Call call) {
  ++delivering_;
  // By index: a call may subscribe (the new one hears the next result) or unsubscribe.
  const std::size_t count = subscriptions_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Subscription s = subscriptions_[i];
    if (s.observer != nullptr && (s.window == nullptr || s.window == &window)) call(*s.observer);
  }
  if (--delivering_ == 0 && removed_) {
    std::erase_if(subscriptions_, [](const Subscription& s) { return s.observer == nullptr; });
    removed_ = false;
  }
}

void PollResultHub::Publish(const WindowDocument& window, const OutcomeBatch& batch,
                            unsigned changes) {
  Deliver(window, [&](PollObserver& o) { o.OnOutcomes(window, batch, changes); });
}

}  // namespace quelby
