// Who hears which window's outcomes: the window's own observers and those of every window,
// in the order they subscribed, also when a call unsubscribes or subscribes.
#include "workspace/poll_result_hub.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quelby {
namespace {

struct Recorder final : PollObserver {
  Recorder(std::string who, std::vector<std::string>& log) : name(std::move(who)), heard(log) {}
  void OnOutcomes(const WindowDocument& window, const OutcomeBatch& batch,
                  unsigned changes) override {
    heard.push_back(name + " window " + std::to_string(window.WindowIndex) + " polls " +
                    std::to_string(batch.Polls) + " changes " + std::to_string(changes));
    if (onResult) onResult();
  }
  std::string name;
  std::vector<std::string>& heard;
  std::function<void()> onResult;
};

TEST(PollResultHubTest, WindowObserversHearTheirWindowAndAllObserversEvery) {
  PollResultHub hub;
  WindowDocument one, two;
  one.WindowIndex = 0;
  two.WindowIndex = 1;
  std::vector<std::string> heard;
  Recorder first("first", heard), all("all", heard), second("second", heard);
  hub.Subscribe(first, &one);
  hub.Subscribe(all);
  hub.Subscribe(second, &two);

  OutcomeBatch batch;
  batch.Polls = 2;
  hub.Publish(one, batch, ChangedCounters);
  batch.Polls = 1;
  hub.Publish(two, batch, ChangedErrorLine);
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "first window 0 polls 2 changes 1", "all window 0 polls 2 changes 1",
                       "all window 1 polls 1 changes 4", "second window 1 polls 1 changes 4"}));
}

TEST(PollResultHubTest, UnsubscribingInsideACallStopsOnlyThatObserver) {
  PollResultHub hub;
  WindowDocument window;
  window.WindowIndex = 4;
  std::vector<std::string> heard;
  Recorder closing("closing", heard), staying("staying", heard), late("late", heard);
  closing.onResult = [&] {
    hub.Unsubscribe(closing);
    hub.Subscribe(late, &window);  // heard from the next batch on
  };
  hub.Subscribe(closing, &window);
  hub.Subscribe(staying);
  const OutcomeBatch batch;
  hub.Publish(window, batch, 0);
  hub.Publish(window, batch, 0);
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "closing window 4 polls 0 changes 0", "staying window 4 polls 0 changes 0",
                       "staying window 4 polls 0 changes 0", "late window 4 polls 0 changes 0"}));
  hub.Unsubscribe(staying);
  hub.Unsubscribe(late);
  heard.clear();
  hub.Publish(window, batch, 0);
  EXPECT_TRUE(heard.empty());
}

}  // namespace
}  // namespace quelby
