// The frame fan-out: several sinks at once, each frame with its connection, direction, bytes and
// time, and a sink that unsubscribes is called no more, also while frames flow from another
// thread.
#include "traffic/frame_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "recording_log.h"

namespace quelby {
namespace {

using test::Bytes;

// Keeps the parts of a frame that the recording logs' comparison leaves out: connection id, name
// and wall time.
struct Noting final : FrameSink {
  void OnFrame(const TrafficFrame& frame) override {
    ids.push_back(frame.ConnectionId);
    names.emplace_back(frame.ConnectionName);
    wall.push_back(frame.Wall);
  }
  std::vector<uint16_t> ids;
  std::vector<std::string> names;
  std::vector<std::chrono::system_clock::time_point> wall;
};

TEST(FrameFanOutTest, EverySinkGetsEveryFrameInOrder) {
  FrameFanOut frames;
  EXPECT_FALSE(frames.HasSinks());
  test::RecordingLog first, second;
  Noting noting;
  ASSERT_TRUE(frames.Subscribe(first));
  ASSERT_TRUE(frames.Subscribe(second));
  ASSERT_TRUE(frames.Subscribe(noting));
  const Bytes request{1, 3, 0, 0, 0, 1};
  const Bytes reply{1, 3, 2, 0, 7};
  const auto before = std::chrono::system_clock::now();
  frames.Publish(3, "plc", FrameDirection::Sent, request);
  frames.Publish(3, "plc", FrameDirection::Received, reply);
  // An empty frame is passed on like the others; the sinks are expected to see it as a third
  // entry.
  frames.Publish(3, "plc", FrameDirection::Received, {});
  const std::vector<test::LoggedFrame> expected = {{true, request}, {false, reply}, {false, {}}};
  EXPECT_EQ(first.Frames(), expected);
  EXPECT_EQ(second.Frames(), expected);
  EXPECT_EQ(noting.ids, (std::vector<uint16_t>{3, 3, 3}));
  EXPECT_EQ(noting.names, (std::vector<std::string>{"plc", "plc", "plc"}));
  EXPECT_GE(noting.wall.front(), before);

  frames.Unsubscribe(second);
  frames.Publish(3, "plc", FrameDirection::Sent, request);
  // The remaining sink goes on to its fourth frame, so taking one out does not disturb the others.
  EXPECT_EQ(first.Frames().size(), 4u);
  EXPECT_EQ(second.Frames().size(), 3u) << "unsubscribed";
}

TEST(FrameFanOutTest, HoldsAFixedNumberOfSinks) {
  FrameFanOut frames;
  // One sink more than the fan-out takes, to be refused until another gives up its place.
  std::vector<test::RecordingLog> sinks(FrameFanOut::MaxSinks + 1);
  for (int i = 0; i < FrameFanOut::MaxSinks; ++i) EXPECT_TRUE(frames.Subscribe(sinks[i]));
  EXPECT_FALSE(frames.Subscribe(sinks.back()));
  frames.Unsubscribe(sinks[0]);
  EXPECT_TRUE(frames.Subscribe(sinks.back())) << "room again";
}

// A monitor that closes while frames flow must never be called after it unsubscribed.
TEST(FrameFanOutTest, UnsubscribedSinkIsNotCalledAgainWhileFramesFlow) {
  struct Guarded final : FrameSink {
    void OnFrame(const TrafficFrame&) override {
      // gone is set only after Unsubscribe has returned, so a call that sees it came too late.
      if (gone) ++callsAfterGone;
      ++calls;
    }
    // Atomic because the polling thread and the test thread both use these.
    std::atomic<bool> gone{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterGone{0};
  };
  FrameFanOut frames;
  std::atomic<bool> flowing{true};
  const uint8_t byte = 0x55;
  std::thread polling([&] {
    while (flowing) frames.Publish(0, "", FrameDirection::Received, std::span(&byte, 1));
  });
  for (int round = 0; round < 200; ++round) {
    Guarded sink;
    frames.Subscribe(sink);
    while (sink.calls == 0) std::this_thread::yield();
    // Must not return while a call to this sink is still running: the sink is destroyed at the end
    // of the round, and the polling thread would be left using a dead object.
    frames.Unsubscribe(sink);
    sink.gone = true;
    // The period an absence needs: the publisher, spinning, would call a sink still subscribed
    // many times within it.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ASSERT_EQ(sink.callsAfterGone, 0) << "round " << round;
  }
  // The thread uses frames, flowing and byte by reference, so it has to be stopped and joined
  // before they go out of scope.
  flowing = false;
  polling.join();
}

}  // namespace
}  // namespace quelby
