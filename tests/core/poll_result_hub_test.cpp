// Who hears which window's poll results: the window's own observers and those of every window,
// in the order they subscribed, also when a call unsubscribes or subscribes.
#include "workspace/poll_result_hub.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quelby {
namespace {

struct Recorder final : PollObserver {
  Recorder(std::string name, std::vector<std::string>& heard)
      : name(std::move(name)), heard(heard) {}
  void OnPollStarted(const PollStart& start) override {
    heard.push_back(name + " start " + std::to_string(start.Slot));
  }
  void OnPollResult(const PollResult& result) override {
    std::string values;
    for (const uint16_t v : result.Values) values += " " + std::to_string(v);
    heard.push_back(name + " result " + std::to_string(result.Slot) + " " +
                    std::to_string(result.Result) + values);
    if (onResult) onResult();
  }
  void OnWriteResult(const WriteResult& result) override {
    heard.push_back(name + " write " + std::to_string(result.Slot) + " " +
                    std::string(result.ErrorText));
  }
  std::string name;
  std::vector<std::string>& heard;
  std::function<void()> onResult;
};

TEST(PollResultHubTest, WindowObserversHearTheirWindowAndAllObserversEvery) {
  PollResultHub hub;
  WindowDocument one, two;
  std::vector<std::string> heard;
  Recorder first("first", heard), all("all", heard), second("second", heard);
  hub.Subscribe(first, &one);
  hub.Subscribe(all);
  hub.Subscribe(second, &two);

  const uint16_t values[] = {7, 8};
  hub.PollStarted(one, {0, 0, {3, 1, 0, 2}});
  hub.Publish(one, PollResult{0, 0, {3, 1, 0, 2}, ReplyOk, {}, values, {}, {}, {}});
  hub.Publish(
      two, PollResult{0, 1, {3, 1, 0, 2}, ReplyTimeout, "Modbus message timeout", {}, {}, {}, {}});
  hub.Publish(two, WriteResult{0, 1, {}, LinkDown, "No connection", {}, {}, {}});
  EXPECT_EQ(heard, (std::vector<std::string>{"first start 0", "all start 0", "first result 0 0 7 8",
                                             "all result 0 0 7 8", "all result 1 129",
                                             "second result 1 129", "all write 1 No connection",
                                             "second write 1 No connection"}));
}

TEST(PollResultHubTest, UnsubscribingInsideACallStopsOnlyThatObserver) {
  PollResultHub hub;
  WindowDocument window;
  std::vector<std::string> heard;
  Recorder closing("closing", heard), staying("staying", heard), late("late", heard);
  closing.onResult = [&] {
    hub.Unsubscribe(closing);
    hub.Subscribe(late, &window);  // heard from the next result on
  };
  hub.Subscribe(closing, &window);
  hub.Subscribe(staying);
  const PollResult result{0, 4, {3, 1, 0, 0}, ReplyInvalid, {}, {}, {}, {}, {}};
  hub.Publish(window, result);
  hub.Publish(window, result);
  EXPECT_EQ(heard, (std::vector<std::string>{"closing result 4 128", "staying result 4 128",
                                             "staying result 4 128", "late result 4 128"}));
  hub.Unsubscribe(staying);
  hub.Unsubscribe(late);
  heard.clear();
  hub.Publish(window, result);
  EXPECT_TRUE(heard.empty());
}

}  // namespace
}  // namespace quelby
