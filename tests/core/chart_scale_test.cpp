#include "workspace/chart_scale.h"

#include <gtest/gtest.h>

namespace quelby {
namespace {

TEST(ChartScaleTest, ValueTicksLieOnRoundNumbers) {
  struct Case {
    const char* name;
    double low, high;
    int maxTicks;
    ValueTicks ticks;
  };
  const Case cases[] = {
      {"a step of two", 0.5, 9.5, 6, {0, 10, 2, 6, 0}},
      {"values on the ends add no tick", 0, 10, 6, {0, 10, 2, 6, 0}},
      {"negative low end", -3.2, 47, 6, {-20, 60, 20, 5, 0}},
      {"too many ticks at 0.05 take 0.1", 0.12, 0.31, 5, {0.1, 0.4, 0.1, 4, 1}},
      {"one value gets room around it", 20, 20, 6, {19, 21, 0.5, 5, 1}},
      {"zero alone", 0, 0, 6, {-1, 1, 0.5, 5, 1}},
      {"large values want no fixed point", 1e9, 3e9, 5, {1e9, 3e9, 5e8, 5, -1}},
      {"not a range", 5, 1, 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValueTicks ticks = NiceValueTicks(c.low, c.high, c.maxTicks);
    EXPECT_NEAR(ticks.Min, c.ticks.Min, 1e-9 * std::abs(c.ticks.Step));
    EXPECT_NEAR(ticks.Max, c.ticks.Max, 1e-9 * std::abs(c.ticks.Step));
    EXPECT_DOUBLE_EQ(ticks.Step, c.ticks.Step);
    EXPECT_EQ(ticks.Count, c.ticks.Count);
    EXPECT_EQ(ticks.Decimals, c.ticks.Decimals);
  }
}

TEST(ChartScaleTest, TimeStepsAreRoundAndFewEnough) {
  constexpr int64_t s = 1000, min = 60 * s, h = 60 * min;
  struct Case {
    int64_t span;
    int64_t step;
  };
  const Case cases[] = {{1 * s, 1 * s},        {10 * s, 2 * s},   {60 * s, 10 * s},
                        {15 * min, 2 * min},   {1 * h, 10 * min}, {24 * h, 3 * h},
                        {400 * 24 * h, 24 * h}};
  for (const Case& c : cases) EXPECT_EQ(NiceTimeStep(c.span, 8), c.step) << c.span;
}

TEST(ChartScaleTest, FollowingRangeEndsOnTheNextTick) {
  constexpr int64_t h = 3'600'000;
  struct Case {
    const char* name;
    int64_t newest, span, step, utcOffset;
    TimeRange range;
  };
  const Case cases[] = {
      {"rounded up", 61'500, 60'000, 10'000, 0, {10'000, 70'000, 7}},
      {"on a tick already", 70'000, 60'000, 10'000, 0, {10'000, 70'000, 7}},
      {"a span not a multiple of the step",
       61'500,
       15 * 60'000,
       120'000,
       0,
       {120'000 - 8 * 120'000, 120'000, 9}},
      // 00:01:01.5 UTC is 05:31:01.5 at +5:30: the next whole hour is 06:00 local.
      {"hours counted in local time", 61'500, 6 * h, h, 5 * h + h / 2, {h / 2 - 6 * h, h / 2, 7}},
      {"before the epoch", -1'500, 2'000, 1'000, 0, {-3'000, -1'000, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimeRange range = FollowingTimeRange(c.newest, c.span, c.step, c.utcOffset);
    EXPECT_EQ(range.From, c.range.From);
    EXPECT_EQ(range.To, c.range.To);
    EXPECT_EQ(range.Ticks, c.range.Ticks);
  }
}

}  // namespace
}  // namespace quelby
