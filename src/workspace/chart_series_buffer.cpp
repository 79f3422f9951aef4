#include "workspace/chart_series_buffer.h"

#include <algorithm>

namespace quelby {

ChartSeriesBuffer::ChartSeriesBuffer(int64_t span, std::size_t capacity)
    : span_(std::max<int64_t>(span, 1)), capacity_(std::max<std::size_t>(capacity, 1)) {}

void ChartSeriesBuffer::Append(int64_t time, double value) {
  if (!points_.empty() && time < points_.back().Time) points_.clear();
  points_.push_back({time, value});
  Trim();
}

void ChartSeriesBuffer::AppendBreak(int64_t time) {
  if (points_.empty() || points_.back().Break) return;
  points_.push_back({std::max(time, points_.back().Time), 0, true});
  Trim();
}

void ChartSeriesBuffer::SetSpan(int64_t span) {
  span_ = std::max<int64_t>(span, 1);
  Trim();
}

void ChartSeriesBuffer::Trim() {
  while (points_.size() > capacity_) points_.pop_front();
  if (points_.empty()) return;
  const int64_t oldest = points_.back().Time - span_;
  while (!points_.empty() && (points_.front().Time < oldest || points_.front().Break)) {
    points_.pop_front();
  }
}

std::vector<ChartPoint> ChartSeriesBuffer::Downsampled(int64_t from, int64_t to,
                                                       int columns) const {
  std::vector<ChartPoint> shown;
  if (to < from || columns <= 0) return shown;
  const auto first = std::lower_bound(points_.begin(), points_.end(), from,
                                      [](const ChartPoint& p, int64_t t) { return p.Time < t; });
  const auto last = std::upper_bound(first, points_.end(), to,
                                     [](int64_t t, const ChartPoint& p) { return t < p.Time; });
  const auto count = static_cast<std::size_t>(last - first);
  if (count <= 2 * static_cast<std::size_t>(columns)) return {first, last};

  // Column c holds the times from + c * width / columns up to the next column's start. A break
  // ends the column's run: the points either side of it are reduced apart.
  const double width = static_cast<double>(to - from) + 1;
  const auto columnOf = [&](const ChartPoint& p) {
    return static_cast<int64_t>(static_cast<double>(p.Time - from) * columns / width);
  };
  shown.reserve(2 * static_cast<std::size_t>(columns));
  auto it = first;
  while (it != last) {
    if (it->Break) {
      shown.push_back(*it++);
      continue;
    }
    const int64_t column = columnOf(*it);
    auto low = it, high = it;
    for (++it; it != last && !it->Break && columnOf(*it) == column; ++it) {
      if (it->Value < low->Value) low = it;
      if (it->Value > high->Value) high = it;
    }
    if (low == high) {
      shown.push_back(*low);
    } else if (low->Time <= high->Time) {
      shown.push_back(*low);
      shown.push_back(*high);
    } else {
      shown.push_back(*high);
      shown.push_back(*low);
    }
  }
  return shown;
}

std::optional<double> ChartSeriesBuffer::ValueAt(int64_t time) const {
  const auto after = std::upper_bound(points_.begin(), points_.end(), time,
                                      [](int64_t t, const ChartPoint& p) { return t < p.Time; });
  if (after == points_.begin() || std::prev(after)->Break) return std::nullopt;
  return std::prev(after)->Value;
}

}  // namespace quelby
