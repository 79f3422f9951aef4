#include "workspace/chart_series_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace quelby {
namespace {

std::vector<int64_t> Times(const ChartSeriesBuffer& buffer) {
  std::vector<int64_t> times;
  for (std::size_t i = 0; i < buffer.Size(); ++i) times.push_back(buffer.At(i).Time);
  return times;
}

TEST(ChartSeriesBufferTest, KeepsTheSpanBackFromTheNewestAndAtMostTheCapacity) {
  struct Case {
    const char* name;
    int64_t span;
    std::size_t capacity;
    std::vector<int64_t> appended;
    std::vector<int64_t> kept;
  };
  // A point may be as old as the span but no older: with span 100 and newest 150, 50 stays and 0
  // goes. A time before the newest one empties the buffer, so 20 after 1010 leaves nothing of the
  // earlier run.
  const Case cases[] = {
      {"all within the span", 100, 10, {0, 50, 100}, {0, 50, 100}},
      {"older than the span go", 100, 10, {0, 50, 101, 150}, {50, 101, 150}},
      {"the span's edge stays", 100, 10, {0, 100}, {0, 100}},
      {"the capacity drops the oldest", 1000, 3, {0, 1, 2, 3, 4}, {2, 3, 4}},
      {"equal times are kept", 100, 10, {5, 5, 5}, {5, 5, 5}},
      {"a clock set back starts over", 100, 10, {1000, 1010, 20, 30}, {20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChartSeriesBuffer buffer(c.span, c.capacity);
    for (const int64_t t : c.appended) buffer.Append(t, static_cast<double>(t));
    EXPECT_EQ(Times(buffer), c.kept);
  }

  // A shorter span trims at once; a longer one keeps what is there.
  ChartSeriesBuffer buffer(1000, 100);
  for (int64_t t = 0; t <= 1000; t += 100) buffer.Append(t, 0);
  // The newest time is 1000, so the limit moves to 750 and 800 is the oldest point left. Widening
  // the span afterwards cannot bring dropped points back.
  buffer.SetSpan(250);
  EXPECT_EQ(Times(buffer), (std::vector<int64_t>{800, 900, 1000}));
  buffer.SetSpan(10'000);
  EXPECT_EQ(buffer.Size(), 3u);
}

// A day of polls at 100 ms with the default capacity: memory stays bounded.
TEST(ChartSeriesBufferTest, LongRunsStayWithinTheCapacity) {
  // The span covers the whole day, so none of the 864,000 points goes by age and the capacity
  // alone limits the size.
  ChartSeriesBuffer buffer(24 * 3600 * 1000);
  for (int64_t t = 0; t < 24 * 3600 * 1000; t += 100) buffer.Append(t, 1);
  EXPECT_EQ(buffer.Size(), ChartSeriesBuffer::DefaultCapacity);
  EXPECT_EQ(buffer.Newest().Time, 24 * 3600 * 1000 - 100);
}

TEST(ChartSeriesBufferTest, DownsamplingKeepsEachColumnsLowestAndHighest) {
  struct Case {
    const char* name;
    std::vector<ChartPoint> points;
    int64_t from, to;
    int columns;
    std::vector<ChartPoint> shown;
  };
  // Both ends of the range are included: from 10 to 20 returns the points at 10 and at 20.
  const Case cases[] = {
      {"few points are shown as they are",
       {{0, 1}, {10, 5}, {20, 3}},
       0,
       20,
       2,
       {{0, 1}, {10, 5}, {20, 3}}},
      {"only the range", {{0, 1}, {10, 5}, {20, 3}, {30, 4}}, 10, 20, 5, {{10, 5}, {20, 3}}},
      // Two columns of 50 ms: a spike in each survives, in time order.
      {"min and max per column in time order",
       {{0, 2}, {10, 9}, {20, 3}, {30, -4}, {40, 2}, {50, 1}, {60, 1}, {70, -8}, {80, 7}, {99, 1}},
       0,
       99,
       2,
       {{10, 9}, {30, -4}, {70, -8}, {80, 7}}},
      {"a flat column gives one point",
       {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}},
       0,
       4,
       1,
       {{0, 4}}},
      {"nothing in the range", {{0, 1}, {100, 2}}, 10, 90, 4, {}},
      {"no columns", {{0, 1}}, 0, 10, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChartSeriesBuffer buffer(1000, 100);
    for (const ChartPoint& p : c.points) buffer.Append(p.Time, p.Value);
    EXPECT_EQ(buffer.Downsampled(c.from, c.to, c.columns), c.shown);
  }

  // A sine of 100 000 points on 500 columns: at most two points per column, and its extremes.
  ChartSeriesBuffer wave(1'000'000, 100'000);
  // One step is 1/997 radian, so some sample lies within 1/1994 of each peak and its sine is at
  // most about 1.3e-7 short of 1. The tolerance of 1e-6 below therefore holds if the real extremes
  // survive, each column standing for 200 points.
  for (int64_t t = 0; t < 100'000; ++t) wave.Append(t, std::sin(static_cast<double>(t) / 997.0));
  const std::vector<ChartPoint> shown = wave.Downsampled(0, 99'999, 500);
  EXPECT_LE(shown.size(), 1000u);
  EXPECT_GE(shown.size(), 500u);
  EXPECT_TRUE(
      std::is_sorted(shown.begin(), shown.end(), [](auto& a, auto& b) { return a.Time < b.Time; }));
  const auto [low, high] = std::minmax_element(shown.begin(), shown.end(),
                                               [](auto& a, auto& b) { return a.Value < b.Value; });
  EXPECT_NEAR(low->Value, -1.0, 1e-6);
  EXPECT_NEAR(high->Value, 1.0, 1e-6);
}

// A point list in shorthand: a negative value stands for a break at that time.
std::vector<ChartPoint> Points(std::initializer_list<std::pair<int64_t, double>> list) {
  std::vector<ChartPoint> points;
  for (const auto& [time, value] : list) {
    points.push_back(value < 0 ? ChartPoint{time, 0, true} : ChartPoint{time, value});
  }
  return points;
}

void Fill(ChartSeriesBuffer& buffer, const std::vector<ChartPoint>& points) {
  for (const ChartPoint& p : points) {
    if (p.Break) {
      buffer.AppendBreak(p.Time);
    } else {
      buffer.Append(p.Time, p.Value);
    }
  }
}

std::vector<ChartPoint> Kept(const ChartSeriesBuffer& buffer) {
  std::vector<ChartPoint> points;
  for (std::size_t i = 0; i < buffer.Size(); ++i) points.push_back(buffer.At(i));
  return points;
}

TEST(ChartSeriesBufferTest, BreaksStandBetweenPoints) {
  struct Case {
    const char* name;
    std::vector<ChartPoint> appended;
    std::vector<ChartPoint> kept;
  };
  const Case cases[] = {
      {"a break between two points", Points({{0, 1}, {10, -1}, {20, 2}}),
       Points({{0, 1}, {10, -1}, {20, 2}})},
      {"a run of failures is one break", Points({{0, 1}, {10, -1}, {20, -1}, {30, -1}, {40, 2}}),
       Points({{0, 1}, {10, -1}, {40, 2}})},
      {"no break before the first point", Points({{0, -1}, {10, 1}}), Points({{10, 1}})},
      {"a break dated before the newest point goes after it", Points({{50, 1}, {20, -1}}),
       Points({{50, 1}, {50, -1}})},
      {"a trailing break stays", Points({{0, 1}, {10, -1}}), Points({{0, 1}, {10, -1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChartSeriesBuffer buffer(1000, 100);
    Fill(buffer, c.appended);
    EXPECT_EQ(Kept(buffer), c.kept);
  }

  // Trimmed to the span, the series does not start with a break.
  ChartSeriesBuffer buffer(100, 100);
  Fill(buffer, Points({{0, 1}, {10, -1}, {150, 2}}));
  EXPECT_EQ(Kept(buffer), Points({{150, 2}}));
}

TEST(ChartSeriesBufferTest, DownsamplingKeepsTheBreaks) {
  struct Case {
    const char* name;
    std::vector<ChartPoint> points;
    int columns;
    std::vector<ChartPoint> shown;
  };
  const Case cases[] = {
      {"few points as they are", Points({{0, 1}, {10, -1}, {20, 3}}), 4,
       Points({{0, 1}, {10, -1}, {20, 3}})},
      // One column of 100 ms: the runs either side of the break are reduced apart, so that the
      // line does not join across it.
      {"a break splits a column",
       Points({{0, 5}, {10, 9}, {20, 1}, {30, -1}, {40, 4}, {50, 8}, {60, 2}, {99, 6}}), 1,
       Points({{10, 9}, {20, 1}, {30, -1}, {50, 8}, {60, 2}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChartSeriesBuffer buffer(1000, 100);
    Fill(buffer, c.points);
    EXPECT_EQ(buffer.Downsampled(0, 99, c.columns), c.shown);
  }
}

TEST(ChartSeriesBufferTest, ValueAtIsTheLastPolledUnlessBroken) {
  ChartSeriesBuffer buffer(1000, 100);
  Fill(buffer, Points({{100, 1}, {200, 2}, {300, -1}, {400, 4}}));
  struct Case {
    int64_t time;
    std::optional<double> value;
  };
  const Case cases[] = {{99, std::nullopt},  {100, 1}, {199, 1}, {250, 2}, {300, std::nullopt},
                        {399, std::nullopt}, {400, 4}, {5000, 4}};
  for (const Case& c : cases) EXPECT_EQ(buffer.ValueAt(c.time), c.value) << c.time;
  EXPECT_EQ(ChartSeriesBuffer().ValueAt(0), std::nullopt);
}

}  // namespace
}  // namespace quelby
