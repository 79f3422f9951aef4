// Where a chart's axes put their ticks: on round numbers of values and on round times, so that
// a reading between two ticks is easy. No Qt: tested without a screen.
#pragma once

#include <cstdint>

namespace quelby {

// Ticks from Min to Max, Step apart: Count of them.
struct ValueTicks {
  double Min = 0;
  double Max = 1;
  double Step = 1;
  int Count = 2;
  // Digits after the point that tell the ticks apart; -1 when the step is too large or too
  // small for a fixed-point label.
  int Decimals = 0;
};

// The ticks of an axis holding `low` to `high`: a step of 1, 2 or 5 times a power of ten, the
// smallest that needs at most `maxTicks` ticks (at least 3) to cover the values; the ends on
// multiples of the step. A single value gets a range around it.
ValueTicks NiceValueTicks(double low, double high, int maxTicks);

// The time axis' step for `span` milliseconds: the smallest of 1, 2, 5, 10, 15, 30 s, 1, 2, 5, 10,
// 15, 30 min, 1, 2, 3, 6, 12 h and 1 day that divides the span into at most `maxIntervals`.
int64_t NiceTimeStep(int64_t span, int maxIntervals);

struct TimeRange {
  int64_t From = 0;
  int64_t To = 0;
  int Ticks = 2;
};

// The range a chart following its newest point shows: ending at the first multiple of `step` at
// or after `newest` (counted in local time, `utcOffset` ms ahead of UTC), and as many steps long
// as cover `span`; ticks on every step.
TimeRange FollowingTimeRange(int64_t newest, int64_t span, int64_t step, int64_t utcOffset);

}  // namespace quelby
