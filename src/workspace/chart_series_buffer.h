// The points of one chart series: time and value pairs in time order, bounded by a time span
// back from the newest point and by a count, and reduced for drawing to the lowest and highest
// point of each pixel column. A break marks where no good poll came (a failed poll, a
// disconnect): the line stops there and starts again at the next point. No Qt: tested without a
// screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quelby {

struct ChartPoint {
  int64_t Time = 0;  // milliseconds since the epoch
  double Value = 0;
  // A break in the line, not a value: nothing was polled between the points either side.
  bool Break = false;
  friend bool operator==(const ChartPoint&, const ChartPoint&) = default;
};

class ChartSeriesBuffer {
 public:
  static constexpr int64_t DefaultSpan = 60'000;
  static constexpr std::size_t DefaultCapacity = 100'000;

  explicit ChartSeriesBuffer(int64_t span = DefaultSpan, std::size_t capacity = DefaultCapacity);

  // Keeps the points no older than `span` before the newest; at most `capacity`, the oldest go
  // first. A point earlier than the newest one (the clock was set back) starts the series over,
  // so the points stay in time order.
  void Append(int64_t time, double value);
  // Breaks the line at `time` (no earlier than the newest point). Nothing before the first point
  // or right after another break: one break stands for a whole run of failures.
  void AppendBreak(int64_t time);
  void SetSpan(int64_t span);
  int64_t Span() const { return span_; }
  std::size_t Capacity() const { return capacity_; }

  std::size_t Size() const { return points_.size(); }
  bool Empty() const { return points_.empty(); }
  const ChartPoint& At(std::size_t i) const { return points_[i]; }
  const ChartPoint& Newest() const { return points_.back(); }
  void Clear() { points_.clear(); }

  // The points from `from` to `to` (inclusive) for a plot `columns` pixels wide: each column's
  // lowest and highest point, in time order, so that no peak is lost; the points as they are
  // when there are no more than two per column.
  // The breaks in the range are kept, each between the points it separates.
  std::vector<ChartPoint> Downsampled(int64_t from, int64_t to, int columns) const;

  // The value polled last at `time`: the newest point no later than it; nothing before the
  // first point or when a break lies between that point and `time`.
  std::optional<double> ValueAt(int64_t time) const;

 private:
  void Trim();

  int64_t span_;
  std::size_t capacity_;
  std::deque<ChartPoint> points_;
};

}  // namespace quelby
