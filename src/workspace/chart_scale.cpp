#include "workspace/chart_scale.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quelby {

namespace {

// The floor of a / b for b > 0, also for a negative a.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }

}  // namespace

ValueTicks NiceValueTicks(double low, double high, int maxTicks) {
  maxTicks = std::max(maxTicks, 3);
  if (!(low <= high) || !std::isfinite(low) || !std::isfinite(high)) return {};
  if (low == high) {
    const double margin = std::max(1.0, std::abs(low) * 0.05);
    low -= margin;
    high += margin;
  }
  const double rough = (high - low) / (maxTicks - 1);
  double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
  if (!std::isfinite(magnitude) || magnitude <= 0) return {};
  static constexpr std::array<double, 3> kMantissas{1, 2, 5};
  // At most a few rounds: the first step at or above the rough one covers the values in
  // maxTicks + 1 ticks at worst, and the next in fewer.
  for (int round = 0; round < 8; ++round) {
    const double step = kMantissas[static_cast<std::size_t>(round % 3)] * magnitude;
    if (round % 3 == 2) magnitude *= 10;
    if (step < rough) continue;
    // A little slack, so that a value on a multiple of the step does not add a tick.
    const double first = std::floor(low / step + 1e-9) * step;
    const double last = std::ceil(high / step - 1e-9) * step;
    const double count = std::round((last - first) / step) + 1;
    if (count > maxTicks) continue;
    const double exponent = std::log10(step);
    const int decimals = static_cast<int>(std::max(0.0, -std::floor(exponent + 1e-9)));
    return {first, last, step, static_cast<int>(count), std::abs(exponent) > 6 ? -1 : decimals};
  }
  return {};
}

int64_t NiceTimeStep(int64_t span, int maxIntervals) {
  constexpr int64_t s = 1000, min = 60 * s, h = 60 * min;
  static constexpr std::array<int64_t, 18> kSteps{
      1 * s,    2 * s,    5 * s,    10 * s, 15 * s, 30 * s, 1 * min, 2 * min, 5 * min,
      10 * min, 15 * min, 30 * min, 1 * h,  2 * h,  3 * h,  6 * h,   12 * h,  24 * h};
  maxIntervals = std::max(maxIntervals, 1);
  for (const int64_t step : kSteps) {
    if ((span + step - 1) / step <= maxIntervals) return step;
  }
  return kSteps.back();
}

TimeRange FollowingTimeRange(int64_t newest, int64_t span, int64_t step, int64_t utcOffset) {
  step = std::max<int64_t>(step, 1);
  const int64_t steps = std::max<int64_t>((span + step - 1) / step, 1);
  const int64_t to = -FloorDiv(-(newest + utcOffset), step) * step - utcOffset;
  return {to - steps * step, to, static_cast<int>(steps) + 1};
}

}  // namespace quelby
