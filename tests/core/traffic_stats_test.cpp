// The status bar's traffic texts.

#include "traffic/traffic_stats.h"

#include <gtest/gtest.h>

namespace quelby {
namespace {

TEST(TrafficStatisticsTest, StartUpShowsZeros) {
  TrafficCounters counters;
  TrafficStatistics stats;
  const auto panels = stats.Tick(counters, 200, '.');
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
    stats.Tick(counters, 200, '.');  // the amount, not the first tick's rate, is under test
    const auto panels = stats.Tick(counters, 200, '.');
    EXPECT_EQ(panels[0], std::string(c.tx) + "   0.000 KB/s") << c.bytes;
    EXPECT_EQ(panels[1], std::string(c.rx) + "   0.000 KB/s") << c.bytes;
  }
}

TEST(TrafficStatisticsTest, RatesPerTick) {
  TrafficCounters counters;
  TrafficStatistics stats;
  stats.Tick(counters, 200, ',');
  counters.CountSent(1024);
  counters.CountSent(1024);
  counters.CountSent(0);
  counters.CountReceived(512);
  const auto panels = stats.Tick(counters, 200, ',');
  EXPECT_EQ(panels[0], "Tx : 2,00 KB    10,000 KB/s");
  EXPECT_EQ(panels[1], "Rx : 512 B    2,500 KB/s");
  EXPECT_EQ(panels[2], "Requests : 3   15,00/s");
  EXPECT_EQ(panels[3], "Responses : 1   5,00/s");
  // Nothing new: the rates fall back to zero, the totals stay.
  const auto idle = stats.Tick(counters, 200, ',');
  EXPECT_EQ(idle[0], "Tx : 2,00 KB    0,000 KB/s");
  EXPECT_EQ(idle[2], "Requests : 3   0,00/s");
}

TEST(TrafficStatisticsTest, WrapKeepsTheTrueRate) {
  TrafficCounters counters;
  counters.TxBytes = 4294967295u - 1023;
  TrafficStatistics stats;
  stats.Tick(counters, 200, '.');
  counters.CountSent(2048);  // wraps past 2^32
  const auto panels = stats.Tick(counters, 200, '.');
  EXPECT_EQ(panels[0], "Tx : 1.00 KB    10.000 KB/s");
}

}  // namespace
}  // namespace quelby
