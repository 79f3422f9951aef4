// The status bar's traffic texts.

#include "traffic/traffic_stats.h"

#include <gtest/gtest.h>

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Clock = TrafficStatistics::Clock;

// A fixed start, so that every tick's time is exact.
const Clock::time_point T0 = Clock::time_point(1000s);

TEST(TrafficStatisticsTest, StartUpShowsZeros) {
  TrafficCounters counters;
  TrafficStatistics stats;
  const auto panels = stats.Tick(counters, T0, '.');
  EXPECT_EQ(panels[0], "Tx : 0 B    0.000 KB/s");
  EXPECT_EQ(panels[1], "Rx : 0 B    0.000 KB/s");
  EXPECT_EQ(panels[2], "Requests : 0   0.00/s");
  EXPECT_EQ(panels[3], "Responses : 0   0.00/s");
}

TEST(TrafficStatisticsTest, AmountsAndUnits) {
  struct Case {
    uint32_t bytes;
    const char* tx;
    const char* rx;
  };
  const Case cases[] = {
      {1023, "Tx : 1023 B ", "Rx : 1023 B "},
      {1024, "Tx : 1.00 KB ", "Rx : 1.00 KB "},
      {1048575, "Tx : 1024.00 KB ", "Rx : 1024.00 KB "},
      {1048576, "Tx : 1.00 MB ", "Rx : 1.00 MB"},
      {1073741824, "Tx : 1.00 GB ", "Rx : 1.00 GB"},
      {4294967295u, "Tx : 4.00 GB ", "Rx : 4.00 GB"},
  };
  for (const Case& c : cases) {
    TrafficCounters counters;
    counters.TxBytes = c.bytes;
    counters.RxBytes = c.bytes;
    TrafficStatistics stats;
    stats.Tick(counters, T0, '.');  // the amount, not the first tick's rate, is under test
    const auto panels = stats.Tick(counters, T0 + 200ms, '.');
    EXPECT_EQ(panels[0], std::string(c.tx) + "   0.000 KB/s") << c.bytes;
    EXPECT_EQ(panels[1], std::string(c.rx) + "   0.000 KB/s") << c.bytes;
  }
}

TEST(TrafficStatisticsTest, RatesOverMeasuredTime) {
  TrafficCounters counters;
  TrafficStatistics stats;
  stats.Tick(counters, T0, ',');
  counters.CountSent(1024);
  counters.CountSent(1024);
  counters.CountSent(0);
  counters.CountReceived(512);
  const auto panels = stats.Tick(counters, T0 + 200ms, ',');
  EXPECT_EQ(panels[0], "Tx : 2,00 KB    10,000 KB/s");
  EXPECT_EQ(panels[1], "Rx : 512 B    2,500 KB/s");
  EXPECT_EQ(panels[2], "Requests : 3   15,00/s");
  EXPECT_EQ(panels[3], "Responses : 1   5,00/s");
  // A late tick divides by the time that really passed, not by the timer's interval.
  counters.CountSent(1024);
  const auto late = stats.Tick(counters, T0 + 400ms, ',');
  EXPECT_EQ(late[0], "Tx : 3,00 KB    7,500 KB/s");
  EXPECT_EQ(late[2], "Requests : 4   10,00/s");
}

TEST(TrafficStatisticsTest, OnePollASecondReadsAsOnePerSecond) {
  // Ticks every 200 ms, one 8-byte request a second: every tick after the first five seconds
  // shows the true rate, where a per-tick rate jumped between 0 and 5 per second.
  TrafficCounters counters;
  TrafficStatistics stats;
  for (int tick = 0; tick <= 100; ++tick) {
    if (tick % 5 == 1) counters.CountSent(8);
    const auto panels = stats.Tick(counters, T0 + tick * 200ms, '.');
    if (tick < 30) continue;
    SCOPED_TRACE(tick);
    EXPECT_EQ(panels[2], "Requests : " + std::to_string(counters.TxFrames.load()) + "   1.00/s");
    EXPECT_EQ(panels[0], "Tx : " + std::to_string(counters.TxBytes.load()) + " B    0.008 KB/s");
  }
}

TEST(TrafficStatisticsTest, RateFallsToZeroOnceTheBurstLeavesTheWindow) {
  TrafficCounters counters;
  TrafficStatistics stats;
  stats.Tick(counters, T0, '.');
  counters.CountSent(2048);
  stats.Tick(counters, T0 + 200ms, '.');
  EXPECT_EQ(stats.Tick(counters, T0 + 4s, '.')[2], "Requests : 1   0.25/s");
  // After a stall of the timer the rate covers the stall.
  EXPECT_EQ(stats.Tick(counters, T0 + 20s, '.')[2], "Requests : 1   0.00/s");
  EXPECT_EQ(stats.Tick(counters, T0 + 20s + 200ms, '.')[0], "Tx : 2.00 KB    0.000 KB/s");
}

TEST(TrafficStatisticsTest, WrapKeepsTheTrueRate) {
  TrafficCounters counters;
  counters.TxBytes = 4294967295u - 1023;
  TrafficStatistics stats;
  stats.Tick(counters, T0, '.');
  counters.CountSent(2048);  // wraps past 2^32
  const auto panels = stats.Tick(counters, T0 + 200ms, '.');
  EXPECT_EQ(panels[0], "Tx : 1.00 KB    10.000 KB/s");
}

}  // namespace
}  // namespace quelby
